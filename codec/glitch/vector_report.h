// Warnings of the vector layer shared by the MPEG-1/2 and MPEG-4 / H.263
// decoders.
#pragma once

namespace zarvo {

// Import, for the vectors given for a direction a macroblock does not
// predict from (its entry exports as zeros there): the once-per-frame
// warning with their count (nothing when count is 0).
void vector_report_unused(const void* log_ctx, int count, long long frame);

}  // namespace zarvo
