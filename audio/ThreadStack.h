#pragma once
// The resident part of a thread's stack. A thread that once ran deep (the
// PulseAudio threads read the client configuration when they connect, about
// 20 kB of stack) and then lives shallow keeps those pages for good; the C
// library gives a thread's stack back only when the thread ends.

namespace ThreadStack {

// Gives back the pages of the calling thread's stack below the current frame
// (they hold nothing live; touched again, they come back as zeros). One system
// call, no I/O. Does nothing on the process's main thread, whose stack the
// kernel grows on demand.
void releaseUnused();

} // namespace ThreadStack
