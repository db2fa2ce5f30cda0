#include "AudioFixtures.h"

#include "TestSupport.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" char **environ;

namespace {

// Starts argv with stdin from /dev/null, stdout to outFd (or /dev/null) and
// stderr discarded, in a session of its own, with "NAME=value" entries added to
// the environment. Returns the child's pid, or -1. posix_spawn: the test process
// has threads, so nothing may allocate or touch the environment between fork
// and exec; everything is prepared here first. Through setpriv the child is
// killed when the test process dies, so a crashed test leaves no helper behind.
pid_t spawn(const std::vector<std::string> &argv, int outFd = -1,
            const std::vector<std::string> &env = {})
{
    std::vector<std::string> command;
    if (::access("/usr/bin/setpriv", X_OK) == 0)
        command = {"/usr/bin/setpriv", "--pdeathsig", "KILL", "--"};
    command.insert(command.end(), argv.begin(), argv.end());
    std::vector<char *> args;
    for (auto &a : command)
        args.push_back(a.data());
    args.push_back(nullptr);

    std::vector<std::string> environment;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto &o : env)
            replaced = replaced || o.compare(0, name.size(), name) == 0;
        if (!replaced)
            environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char *> envp;
    for (auto &e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (outFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int failed = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return failed ? -1 : pid;
}

int reap(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stop(pid_t pid)
{
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        reap(pid);
    }
}

} // namespace

int runProgram(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    pid_t pid = spawn(argv, -1, env);
    return pid < 0 ? -1 : reap(pid);
}

std::string programOutput(const std::vector<std::string> &argv)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {};
    pid_t pid = spawn(argv, fds[1]);
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buf, size_t(n));
    ::close(fds[0]);
    return pid > 0 && reap(pid) == 0 ? out : std::string();
}

namespace {

// sox's length: "<n>s" counts samples per channel.
std::string makeMp3(const std::string &dir, const std::string &name, int hz, const std::string &length, int rate = 44100,
                    int channels = 2)
{
    std::string wav = dir + "/" + name + ".wav";
    std::string mp3 = dir + "/" + name;
    std::vector<std::string> sox = {"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-b", "16", wav};
    if (length == "0s")
        sox.insert(sox.end(), {"trim", "0", "0"}); // no samples at all
    else
        sox.insert(sox.end(), {"synth", length, "sine", std::to_string(hz), "vol", "0.5"});
    if (runProgram(sox) != 0)
        throw std::runtime_error("sox could not make " + wav);
    if (runProgram({"lame", "--quiet", "-b", "128", wav, mp3}) != 0)
        throw std::runtime_error("lame could not make " + mp3);
    ::unlink(wav.c_str());
    return mp3;
}

} // namespace

std::string makeToneMp3(const std::string &dir, const std::string &name, int hz, int ms, int rate, int channels)
{
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%d.%03d", ms / 1000, ms % 1000);
    return makeMp3(dir, name, hz, seconds, rate, channels);
}

std::string makeShortMp3(const std::string &dir, const std::string &name, int samples)
{
    return makeMp3(dir, name, 440, std::to_string(samples) + "s");
}

std::string testSink()
{
    const char *sink = std::getenv("CORVANTA_TEST_SINK");
    return sink && *sink ? sink : "corvanta_null";
}

namespace {

// A new null sink mixes in blocks of its longest latency (two seconds) until
// something wakes it: streams that join it wait for the end of that block. Once
// a stream of zeros is on it, a suspend and resume restarts it at the latency
// its streams ask for. `server`: a server address, or empty for PULSE_SERVER's.
void wakeSink(const std::string &sink, const std::string &server)
{
    auto pactl = [&server](std::vector<std::string> args) {
        if (!server.empty())
            args.insert(args.begin(), "--server=" + server);
        args.insert(args.begin(), "pactl");
        return args;
    };
    const std::string sinks = "\n" + programOutput(pactl({"list", "short", "sinks"}));
    const size_t at = sinks.find("\t" + sink + "\t");
    if (at == std::string::npos)
        return;
    const size_t lineStart = sinks.rfind('\n', at) + 1;
    const std::string index = sinks.substr(lineStart, at - lineStart);
    // Each line of the listing: the input's index, then its sink's.
    const auto zerosArePlaying = [&] {
        const std::string inputs = "\n" + programOutput(pactl({"list", "short", "sink-inputs"}));
        for (size_t line = inputs.find('\n'); line != std::string::npos; line = inputs.find('\n', line + 1)) {
            const size_t tab = inputs.find('\t', line + 1);
            if (tab != std::string::npos && inputs.compare(tab + 1, index.size() + 1, index + "\t") == 0)
                return true;
        }
        return false;
    };
    if (waitUntil(zerosArePlaying, 5000)) {
        runProgram(pactl({"suspend-sink", sink, "1"}));
        runProgram(pactl({"suspend-sink", sink, "0"}));
    }
}

} // namespace

MonitorRecorder::MonitorRecorder(Sink sink)
{
    static int count = 0;
    if (sink == Sink::Own) {
        sink_ = "corvanta_rec_" + std::to_string(::getpid()) + "_" + std::to_string(++count);
        module_ = programOutput({"pactl", "load-module", "module-null-sink", "sink_name=" + sink_,
                                 "rate=44100", "channels=2"});
        while (!module_.empty() && (module_.back() == '\n' || module_.back() == ' '))
            module_.pop_back();
    }
    if (module_.empty()) {
        sink_ = testSink();   // asked for, or a server that loads no modules
    } else {
        if (const char *old = std::getenv("PULSE_SINK"))
            oldPulseSink_ = old;
        ::setenv("PULSE_SINK", sink_.c_str(), 1);
    }

    const std::string format[] = {"--raw", "--format=s16le", "--rate=44100", "--channels=2"};
    // At a low latency, as a sound card would run the sink: with pacat's default
    // of two seconds the sink mixes in lumps that long, and what a test plays
    // reaches the monitor up to two seconds late.
    zeros_ = spawn({"pacat", "--playback", format[0], format[1], format[2], format[3], "--latency-msec=20",
                    "-d", sink_, "/dev/zero"});
    int fds[2];
    if (zeros_ < 0 || ::pipe2(fds, O_CLOEXEC) != 0) {
        shutdown();
        throw std::runtime_error("cannot start the monitor recorder");
    }
    // parec writing to a file of its own drops the start; its standard output does not.
    recorder_ = spawn({"parec", format[0], format[1], format[2], format[3], "--latency-msec=10",
                       "-d", sink_ + ".monitor"}, fds[1]);
    ::close(fds[1]);
    pipe_ = fds[0];
    if (recorder_ < 0) {
        shutdown();
        throw std::runtime_error("cannot start parec");
    }
    reader_ = std::thread([this] { readLoop(); });
    if (!module_.empty())
        wakeSink(sink_, "");
    // Wait until a fifth of a second of zeros has come through, so that the
    // recording surely covers whatever the test plays next.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (samples_.size() >= size_t(kRate * kChannels) / 5)
                return;
        }
        ::usleep(10000);
    }
    shutdown();
    throw std::runtime_error("the monitor of " + sink_ + " delivers nothing");
}

MonitorRecorder::~MonitorRecorder() { shutdown(); }

void MonitorRecorder::shutdown()
{
    if (recorder_ > 0)
        ::kill(recorder_, SIGTERM);
    if (reader_.joinable())
        reader_.join();
    if (recorder_ > 0)
        reap(recorder_);
    recorder_ = -1;
    if (pipe_ >= 0)
        ::close(pipe_);
    pipe_ = -1;
    stop(zeros_);
    zeros_ = -1;
    if (!module_.empty()) {
        if (oldPulseSink_)
            ::setenv("PULSE_SINK", oldPulseSink_->c_str(), 1);
        else
            ::unsetenv("PULSE_SINK");
        runProgram({"pactl", "unload-module", module_});
        module_.clear();
    }
}

void MonitorRecorder::readLoop()
{
    std::vector<int16_t> chunk(4096);
    size_t carry = 0;   // bytes of a sample split across two reads
    for (;;) {
        auto *bytes = reinterpret_cast<char *>(chunk.data());
        ssize_t n = ::read(pipe_, bytes + carry, chunk.size() * 2 - carry);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        auto arrived = Clock::now();
        size_t total = carry + size_t(n);
        size_t count = total / 2;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!firstSound_) {
            for (size_t i = 0; i < count; ++i) {
                if (std::abs(int(chunk[i])) > kSoundThreshold) {
                    firstSound_ = arrived;
                    break;
                }
            }
        }
        samples_.insert(samples_.end(), chunk.begin(), chunk.begin() + long(count));
        carry = total % 2;
        if (carry)
            bytes[0] = bytes[total - 1];
    }
}

std::vector<int16_t> MonitorRecorder::samples() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
}

size_t MonitorRecorder::sampleCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_.size();
}

bool MonitorRecorder::serverMixes(int ms) const
{
    const size_t target = sampleCount() + size_t(ms) * kRate / 1000 * kChannels;
    return waitUntil([&] { return sampleCount() >= target; }, 60000);
}

std::optional<MonitorRecorder::Clock::time_point> MonitorRecorder::firstSoundTime() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return firstSound_;
}

std::vector<int16_t> soundPart(const std::vector<int16_t> &interleaved, int channels, int threshold)
{
    size_t first = interleaved.size(), last = 0;
    for (size_t i = 0; i < interleaved.size(); ++i) {
        if (std::abs(int(interleaved[i])) > threshold) {
            first = std::min(first, i);
            last = i;
        }
    }
    if (first > last)
        return {};
    first -= first % size_t(channels);
    last += size_t(channels) - last % size_t(channels);
    return std::vector<int16_t>(interleaved.begin() + long(first), interleaved.begin() + long(last));
}

double dominantFrequency(const std::vector<int16_t> &interleaved, int channels, int rate)
{
    const int hysteresis = 300;
    size_t frames = interleaved.size() / size_t(channels);
    if (frames < 2)
        return 0;
    long crossings = 0;
    int side = 0;   // +1 above the band, -1 below, 0 not yet known
    for (size_t f = 0; f < frames; ++f) {
        int v = interleaved[f * size_t(channels)];
        int now = v > hysteresis ? 1 : v < -hysteresis ? -1 : side;
        if (side != 0 && now != side)
            ++crossings;
        side = now;
    }
    return crossings / 2.0 / (double(frames) / rate);
}

PrivatePulseServer::PrivatePulseServer(const std::string &dir) : dir_(dir) { start(); }

PrivatePulseServer::~PrivatePulseServer() { kill(); }

std::string PrivatePulseServer::address() const { return "unix:" + dir_ + "/native"; }

void PrivatePulseServer::start()
{
    kill();
    std::string config = dir_ + "/server.pa";
    FILE *f = std::fopen(config.c_str(), "w");
    if (!f)
        throw std::runtime_error("cannot write " + config);
    std::fprintf(f, "load-module module-native-protocol-unix socket=%s/native auth-anonymous=1\n"
                    "load-module module-null-sink sink_name=%s rate=44100 channels=2\n"
                    "set-default-sink %s\n", dir_.c_str(), testSink().c_str(), testSink().c_str());
    std::fclose(f);
    // Its home and runtime folders are its own, so that no user's server is touched.
    std::vector<std::string> env = {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_, "XDG_CONFIG_HOME=" + dir_};
    pid_ = spawn({"pulseaudio", "-n", "-F", config, "--daemonize=no", "--exit-idle-time=-1",
                  "--use-pid-file=no", "--log-target=file:" + dir_ + "/server.log"}, -1, env);
    for (int i = 0; pid_ > 0 && i < 100; ++i) {
        if (runProgram({"pactl", "info"}, {"PULSE_SERVER=" + address()}) == 0) {
            // Keeps the null sink running at a low latency, as a sound card
            // would: an idle null sink keeps a new stream waiting for the end
            // of a render block of up to two seconds.
            zeros_ = spawn({"pacat", "--raw", "--latency-msec=20", "-d", testSink(), "/dev/zero"}, -1,
                           {"PULSE_SERVER=" + address()});
            wakeSink(testSink(), address());
            return;
        }
        ::usleep(100000);
    }
    kill();
    throw std::runtime_error("a private PulseAudio server did not start in " + dir_);
}

void PrivatePulseServer::kill()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        reap(pid_);
    }
    pid_ = -1;
    stop(zeros_);
    zeros_ = -1;
    ::unlink((dir_ + "/native").c_str());
}

ServerAddress::ServerAddress(const std::string &address)
{
    if (const char *old = std::getenv("PULSE_SERVER"))
        saved_ = old;
    ::setenv("PULSE_SERVER", address.c_str(), 1);
}

ServerAddress::~ServerAddress()
{
    if (saved_)
        ::setenv("PULSE_SERVER", saved_->c_str(), 1);
    else
        ::unsetenv("PULSE_SERVER");
}
