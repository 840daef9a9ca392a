#include "os/heap.hpp"

#include <malloc.h>

namespace tarvix::os {

namespace {
// Beside the main heap: the encoders and the host thread allocate most, and a few heaps keep
// them from waiting on one another while one thread's free memory still serves another.
constexpr int kHeaps = 4;
constexpr int kMapThreshold = 128 * 1024;
}  // namespace

void tune_heap() {
  (void)::mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  (void)::mallopt(M_TRIM_THRESHOLD, kMapThreshold);
  (void)::mallopt(M_ARENA_MAX, kHeaps);
}

void return_free_memory() {
  (void)::malloc_trim(0);
}

}  // namespace tarvix::os
