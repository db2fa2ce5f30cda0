#include "TrackMarks.h"

#include <algorithm>

int TrackMarks::add(int64_t frame)
{
    std::lock_guard<std::mutex> lock(mutex_);
    begins_.push_back(frame);
    return int(begins_.size()) - 1;
}

void TrackMarks::cutFrom(int64_t frame)
{
    std::lock_guard<std::mutex> lock(mutex_);
    while (!begins_.empty() && begins_.back() >= frame)
        begins_.pop_back();
    // A track whose first frames were heard before the cut reached the output
    // is no longer the one heard.
    if (heard_.load() >= int(begins_.size()))
        heard_.store(int(begins_.size()) - 1, std::memory_order_release);
}

bool TrackMarks::hear(int64_t heard)
{
    std::lock_guard<std::mutex> lock(mutex_);
    int now = heard_.load();
    // The next track is heard once the one before has been heard to its last
    // frame (the run's first as soon as anything is said of the run).
    while (now + 1 < int(begins_.size()) && begins_[size_t(now + 1)] <= heard)
        ++now;
    if (now == heard_.load())
        return false;
    heard_.store(now, std::memory_order_release);
    return true;
}

int64_t TrackMarks::nextBoundary() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t next = size_t(heard_.load() + 1);
    return next < begins_.size() ? begins_[next] : -1;
}

int64_t TrackMarks::begin(int number) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return number >= 0 && size_t(number) < begins_.size() ? begins_[size_t(number)] : -1;
}

int TrackMarks::count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return int(begins_.size());
}
