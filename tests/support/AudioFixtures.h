#pragma once
// Audio helpers for the suites that play sound against the test server: tone
// fixtures made on the spot, a recorder of what the null sink plays, and a
// frequency estimate of what was recorded.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// Runs a program (no shell) with its output discarded and "NAME=value" entries
// added to its environment; returns its exit status, or -1 when it did not run.
int runProgram(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});
// Runs a program and returns what it wrote to its standard output; empty on failure.
std::string programOutput(const std::vector<std::string> &argv);

// Writes dir/name: a sine of hz lasting ms (stereo, 44.1 kHz, unless `rate` and
// `channels` say otherwise), as a 128 kbit/s MP3 (lame, with the gapless
// header). Returns the path. Throws std::runtime_error.
std::string makeToneMp3(const std::string &dir, const std::string &name, int hz, int ms, int rate = 44100,
                        int channels = 2);
// The same with a length in samples (per channel), 0 included: a 440 Hz sine.
std::string makeShortMp3(const std::string &dir, const std::string &name, int samples);

// The sink the tests play to (CORVANTA_TEST_SINK, else corvanta_null).
std::string testSink();

// Records a sink's monitor as s16le stereo 44.1 kHz from construction to
// destruction: the test sink's, or (Sink::Own) that of a null sink of its own,
// which PULSE_SINK points at while it lives, so that only players opened
// meanwhile in this process are heard and suites running side by side are not.
// A null sink's monitor leaves out the stretches when no stream is connected,
// so a stream of zeros plays alongside.
class MonitorRecorder {
public:
    static constexpr int kRate = 44100;
    static constexpr int kChannels = 2;
    using Clock = std::chrono::steady_clock;

    enum class Sink { Shared, Own };
    // Returns once samples arrive; throws std::runtime_error.
    explicit MonitorRecorder(Sink sink = Sink::Shared);
    ~MonitorRecorder();   // ends both helper processes
    MonitorRecorder(const MonitorRecorder &) = delete;
    MonitorRecorder &operator=(const MonitorRecorder &) = delete;

    std::string sink() const { return sink_; }
    std::vector<int16_t> samples() const;   // interleaved, everything so far
    size_t sampleCount() const;             // samples().size(), without the copy
    // Waits until the server has mixed `ms` more of the sink (time as the server
    // counts it, not the test); false if that never happens within a minute.
    bool serverMixes(int ms) const;
    // When the first sample louder than kSoundThreshold reached the recorder;
    // empty when none yet. A sink renders ahead of time, so this is when the
    // server mixed it.
    std::optional<Clock::time_point> firstSoundTime() const;
    static constexpr int kSoundThreshold = 1000;

private:
    void readLoop();
    void shutdown();

    std::string sink_;
    std::string module_;                  // the private sink's module, empty if none
    std::optional<std::string> oldPulseSink_;
    pid_t zeros_ = -1;
    pid_t recorder_ = -1;
    int pipe_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::vector<int16_t> samples_;
    std::optional<Clock::time_point> firstSound_;
};

// The stretch from the first to the last sample (of any channel) above threshold,
// as interleaved samples; empty when all is quiet.
std::vector<int16_t> soundPart(const std::vector<int16_t> &interleaved, int channels, int threshold = 1000);
// The frequency of a tone in the first channel, from its zero crossings (with a
// little hysteresis, so that noise around zero does not count).
double dominantFrequency(const std::vector<int16_t> &interleaved, int channels, int rate);

// A PulseAudio server of the test's own (one null sink named like the test sink),
// for tests that take the server away. Its socket lives in dir.
class PrivatePulseServer {
public:
    explicit PrivatePulseServer(const std::string &dir);   // starts it; throws std::runtime_error
    ~PrivatePulseServer();
    PrivatePulseServer(const PrivatePulseServer &) = delete;
    PrivatePulseServer &operator=(const PrivatePulseServer &) = delete;

    std::string address() const;   // for PULSE_SERVER
    void start();                  // (re)starts it and waits until it answers
    void kill();                   // ends it at once, as a crash would

private:
    std::string dir_;
    pid_t pid_ = -1;
    pid_t zeros_ = -1;   // a stream of zeros that keeps the sink running
};

// Points the program at another sound server (PULSE_SERVER) for as long as it
// lives; players and volumes made meanwhile connect there.
class ServerAddress {
public:
    explicit ServerAddress(const std::string &address);
    ~ServerAddress();
    ServerAddress(const ServerAddress &) = delete;
    ServerAddress &operator=(const ServerAddress &) = delete;

private:
    std::optional<std::string> saved_;
};
