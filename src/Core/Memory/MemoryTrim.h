#pragma once

// Giving memory back. glibc keeps freed heap pages (in every thread's arena)
// for reuse; after an answer has streamed or a window has closed, Kelm does
// not need them again soon, so they go back to the system.
namespace MemoryTrim {

// Trims a second after the call (later calls within that second fold into
// it), on the main thread. Safe from any thread.
void soon();

// Trims now, on the calling thread; returns whether memory was released.
bool now();

// Allocator settings for a long-lived desktop program, called once at the
// start of main(): a fixed mmap threshold, so a large buffer (an image, a
// long answer) is its own mapping and leaves with its free(), instead of
// raising the threshold and staying in the heap.
void configureAllocator();

} // namespace MemoryTrim
