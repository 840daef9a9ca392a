// The process's allocator: how it keeps freed memory, and giving what it keeps back.
#pragma once

namespace tarvix::os {

// Once at start, before any other thread: big buffers (a codec's, a technician's) are mapped
// on their own and go back to the system when freed; a freed top of a heap goes back past a
// small size; and the threads share a few heaps instead of each keeping its own, so that what
// one thread freed serves the next instead of staying with a thread that has gone.
void tune_heap();

// Gives the free pages inside the heaps back to the system (the memory stays the process's to
// use again). Costs a walk over the free memory: for after a large release (a technician or an
// encoder gone), not for every pass.
void return_free_memory();

}  // namespace tarvix::os
