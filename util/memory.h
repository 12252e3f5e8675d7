// The allocation limit: the largest single block the program allocates for
// data read from the input (packet data, scan work buffers, JSON file reads).
// Buffers derived from such a block (the re-written packet buffer) are not
// held to it. Set with -max_alloc; the default is INT_MAX bytes.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zarvo {

void memory_set_max_alloc(uint64_t bytes);
uint64_t memory_max_alloc();

// 0 when a block of `size` bytes is within the limit, kErrNoMemory otherwise.
[[nodiscard]] int memory_check_alloc(uint64_t size);

}  // namespace zarvo
