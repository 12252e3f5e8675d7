/*
 * Keeps one process-wide byte limit and compares requested sizes with it; a size equal to the
 * limit passes.
 */
#include "util/memory.h"

#include <climits>

#include "util/error.h"

namespace zarvo {
namespace {
uint64_t g_max_alloc = INT_MAX;
}

void memory_set_max_alloc(uint64_t bytes) { g_max_alloc = bytes; }
uint64_t memory_max_alloc() { return g_max_alloc; }
int memory_check_alloc(uint64_t size) { return size > g_max_alloc ? kErrNoMemory : 0; }

}  // namespace zarvo
