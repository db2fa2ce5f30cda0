// PulseOutput on a PulseAudio server of the test's own, given streams of
// silence as the decoder would give them: every stream plays, fails with a
// text, or is dropped, and none that was dropped stays on the server.
#include "AudioFixtures.h"
#include "PrivateServerInUse.h"
#include "PulseConnection.h"
#include "PulseListing.h"
#include "PulseOutput.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using State = OutputStream::State;

// `ms` of silence, all of it in the ring, as a decoder hands a stream over.
std::shared_ptr<OutputStream> silence(int ms, bool ended = false, bool paused = false)
{
    auto stream = std::make_shared<OutputStream>(0);
    stream->rate = 44100;
    stream->channels = 2;
    stream->title = "pulseoutput test";
    const size_t bytes = size_t(stream->rate) * stream->frameBytes() * size_t(ms) / 1000;
    stream->ring = std::make_unique<PcmRing>(bytes);
    while (stream->ring->readable() < bytes) {
        auto [area, room] = stream->ring->writeArea();
        room = std::min(room, bytes - stream->ring->readable());
        std::memset(area, 0, room);
        stream->ring->commit(room);
    }
    stream->endOfData.store(ended);
    stream->paused.store(paused);
    return stream;
}

// What the media player does when it lets a stream go (Stop, Close).
void letGo(PulseOutput &output, const std::shared_ptr<OutputStream> &stream)
{
    stream->cancelled.store(true);
    output.drop(stream);
}

class PulseOutputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!server.started())
            GTEST_SKIP() << server.whyNot();
    }

    std::string pactl(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = {"pactl", "--server=" + server.address()};
        argv.insert(argv.end(), args.begin(), args.end());
        return programOutput(argv);
    }

    // This process's streams on the server.
    int streamsOnServer() const { return entriesOfThisProcess(pactl({"list", "sink-inputs"})); }

    // Waits until the server holds exactly `expected` of this process's streams.
    ::testing::AssertionResult serverHolds(int expected) const
    {
        int seen = -1;
        if (waitUntil([&] { return (seen = streamsOnServer()) == expected; }, 10000))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the server holds " << seen << " streams of this process, not "
                                             << expected;
    }

    bool sinkIsThere() const
    {
        return pactl({"list", "short", "sinks"}).find("\t" + testSink() + "\t") != std::string::npos;
    }

    PrivateServerInUse server;
};

// The stream dies with its sink, and the server goes before the output could
// hear back from it about anything: the stream fails all the same, with a text.
// The output's thread is held (by the connection's lock) until both have
// happened, so that they fall within one round trip.
TEST_F(PulseOutputTest, AStreamWhoseSinkGoesWithTheServerFailsWithAText)
{
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0)
            server.start();
        PulseOutput output;
        auto stream = silence(3000);
        output.start(stream);
        ASSERT_TRUE(waitUntil([&] { return stream->state.load() != State::Waiting; }, 10000));
        ASSERT_EQ(stream->state.load(), State::Playing) << stream->failureText;

        auto connection = PulseConnection::join();   // the output's own
        connection->lock();
        const bool unloaded = runProgram({"pactl", "--server=" + server.address(), "unload-module",
                                          "module-null-sink"}) == 0
                              && waitUntil([&] { return !sinkIsThere(); }, 10000);
        server.kill();
        connection->unlock();
        connection->leave();
        ASSERT_TRUE(unloaded);

        ASSERT_TRUE(waitUntil([&] { return stream->state.load() == State::Failed; }, 10000))
            << "the stream was neither failed nor let go";
        EXPECT_FALSE(stream->failureText.empty());
        letGo(output, stream);
    }
}

// Tracks changed faster than the server confirms new streams (media keys held
// down, a key delivered twice): each stream is let go as soon as it was asked
// for, while the server is still making it. The server keeps none of them.
struct Burst {
    const char *name;
    int bursts;
    int tracks;    // track changes in each burst
    bool paused;   // the streams start paused
};

void PrintTo(const Burst &burst, std::ostream *out) { *out << burst.name; }

class TrackChanges : public PulseOutputTest, public ::testing::WithParamInterface<Burst> {};

TEST_P(TrackChanges, LeaveOnlyTheCurrentStreamOnTheServer)
{
    const Burst &burst = GetParam();
    PulseOutput output;
    auto current = silence(2000, false, burst.paused);
    output.start(current);
    ASSERT_TRUE(waitUntil([&] { return current->state.load() == State::Playing; }, 10000)) << current->failureText;

    for (int round = 0; round < burst.bursts; ++round) {
        SCOPED_TRACE("burst " + std::to_string(round));
        for (int track = 0; track < burst.tracks; ++track) {
            letGo(output, current);
            current = silence(2000, false, burst.paused);
            output.start(current);
        }
        // Streams are made in order: once the last is there, so were the others.
        ASSERT_TRUE(waitUntil([&] { return current->state.load() == State::Playing; }, 10000))
            << current->failureText;
        EXPECT_TRUE(serverHolds(1));
    }
    letGo(output, current);
    EXPECT_TRUE(serverHolds(0));
}

INSTANTIATE_TEST_SUITE_P(Bursts, TrackChanges,
                         ::testing::Values(Burst{"FiveBurstsOfEight", 5, 8, false},
                                           Burst{"FiveBurstsOfEightPaused", 5, 8, true},
                                           Burst{"OneBurstOfSixtyFour", 1, 64, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Paused while the last of the track is on the server, the drain cannot end
// until the stream plays on; Stop then lets it go. The server answers the
// drain as it removes the stream, after the output let go of it.
TEST_F(PulseOutputTest, StopDuringTheFinalDrainLetsTheStreamGo)
{
    PulseOutput output;
    auto ending = silence(50, true, true);
    output.start(ending);
    // Everything left the ring in the callback that found the stream ready,
    // and that callback asked for the drain: it is underway.
    ASSERT_TRUE(waitUntil([&] { return ending->state.load() != State::Waiting && ending->ring->readable() == 0; },
                          10000))
        << ending->failureText;
    ASSERT_EQ(ending->state.load(), State::Playing);
    letGo(output, ending);

    // The server answers in order: once a stream started after is playing,
    // the drain's answer has come and gone.
    auto next = silence(2000);
    output.start(next);
    ASSERT_TRUE(waitUntil([&] { return next->state.load() == State::Playing; }, 10000)) << next->failureText;
    EXPECT_EQ(ending->state.load(), State::Playing) << "a stream let go is left alone: " << ending->failureText;
    EXPECT_TRUE(serverHolds(1));
    letGo(output, next);
    EXPECT_TRUE(serverHolds(0));
}

} // namespace
