#include "PeakMemory.h"
#include "HeapTrim.h"

#include <fstream>
#include <string>

namespace {

int64_t statusKb(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string name;
    int64_t kb = 0;
    while (status >> name)
        if (name == field && status >> kb)
            return kb;
    return -1;
}

bool resetMark()
{
    std::ofstream refs("/proc/self/clear_refs");
    return static_cast<bool>(refs << "5" << std::flush);
}

} // namespace

bool PeakMemory::available() { return resetMark() && statusKb("VmHWM:") >= 0; }

PeakMemory::PeakMemory()
{
    // Free heap memory still resident (a fixture built a moment ago) would be
    // reused unseen by the mark: it goes back to the system first.
    HeapTrim::giveBack();
    resetMark();
    start_ = statusKb("VmRSS:") * 1024;
}

int64_t PeakMemory::rise() const { return statusKb("VmHWM:") * 1024 - start_; }
