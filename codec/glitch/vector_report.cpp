/*
 * Turns a vector count and frame number into one log warning; no state is kept, so callers must
 * limit it to once per frame.
 */
#include "codec/glitch/vector_report.h"

#include "util/log.h"

namespace zarvo {

void vector_report_unused(const void* log_ctx, int count, long long frame) {
  // A negative count is as silent as zero.
  if (count <= 0) return;
  log_msg(log_ctx, kLogWarning,
          "mv: %d vectors of frame %lld are given for a direction their macroblock does not predict from "
          "and were not applied (its type codes no vector there)\n",
          count, frame);
}

}  // namespace zarvo
