#pragma once
// The process's peak resident memory from a starting point: construction gives
// the heap's free memory back to the system and resets the kernel's high-water
// mark (VmHWM) to what is resident then.
#include <cstdint>

class PeakMemory {
public:
    PeakMemory();
    // Bytes the peak has risen above what was resident at construction.
    int64_t rise() const;
    static bool available();   // the kernel lets the mark be reset

private:
    int64_t start_;
};
