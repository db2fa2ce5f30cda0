// The seam between the player's threads: the ring that carries the sound from
// the decoder to the output, and a stream's failure, which the output publishes
// for the UI thread. Each test runs the two sides on two threads, as the player
// does; built with ThreadSanitizer (scripts/sanitize --thread) a missing
// ordering between them is reported as a race even when the bytes happen to
// arrive intact.
#include "AudioOutput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The byte at position i of the stream: no period of a power of two, so that a
// byte from the wrong lap of the ring, or a stale one, shows.
unsigned char patternAt(uint64_t i) { return static_cast<unsigned char>((i * 131) ^ (i >> 11) ^ (i / 4093)); }

// Piece sizes that cross the ring's end at many different offsets.
size_t pieceSize(uint64_t n) { return 1 + (n * 389) % 1531; }

} // namespace

// The decoder writes in place and commits; the output reads on another thread.
// Everything arrives in order, exactly once, across many laps of the ring.
TEST(PcmRing, CarriesEveryByteInOrderBetweenTwoThreads)
{
    PcmRing ring(4096);
    ASSERT_EQ(ring.capacity(), 4096u);
    const uint64_t total = 64 * ring.capacity() + 777;   // many laps, ending mid-lap

    std::thread writer([&] {
        uint64_t written = 0;
        for (uint64_t n = 0; written < total; ++n) {
            auto [area, size] = ring.writeArea();
            while (size == 0) {   // full: wait for the reader to free some
                std::this_thread::yield();
                std::tie(area, size) = ring.writeArea();
            }
            const size_t piece = std::min<uint64_t>({size, pieceSize(n), total - written});
            for (size_t i = 0; i < piece; ++i)
                area[i] = patternAt(written + i);
            ring.commit(piece);
            written += piece;
        }
    });

    std::vector<unsigned char> got;
    got.reserve(total);
    std::vector<unsigned char> piece(2048);
    for (uint64_t n = 0; got.size() < total; ++n) {
        const size_t asked = std::min<size_t>(pieceSize(n * 7 + 3), piece.size());
        const size_t read = ring.read(piece.data(), asked);
        ASSERT_LE(read, asked);
        got.insert(got.end(), piece.begin(), piece.begin() + read);
        if (read == 0)
            std::this_thread::yield();   // empty: wait for the writer
    }
    writer.join();

    ASSERT_EQ(got.size(), total);
    for (uint64_t i = 0; i < total; ++i)
        ASSERT_EQ(got[i], patternAt(i)) << "byte " << i;
    EXPECT_EQ(ring.readable(), 0u);
    EXPECT_EQ(ring.writable(), ring.capacity());
}

// The UI thread reads a failure's text and kind as soon as it sees the state
// Failed: both must be there by then, from whichever state the stream failed.
struct FailCase {
    const char *name;
    OutputStream::State before;
    bool output;
};

class OutputStreamFailure : public testing::TestWithParam<FailCase> {};

TEST_P(OutputStreamFailure, TextAndKindAreThereForWhoeverSeesFailed)
{
    const FailCase c = GetParam();
    // Longer than a string keeps inline: writing it takes an allocation, which
    // leaves a reader that runs ahead plenty of time to see it missing.
    const std::string text = "The sound server refused to play \"Faixa 01.mp3\": Connection terminated";
    // Many rounds: in an ordinary build a reader that runs ahead of the writer
    // is caught only now and then; under ThreadSanitizer every round would be
    // reported.
    constexpr int rounds = 250;
    std::vector<std::unique_ptr<OutputStream>> streams;
    for (int round = 0; round < rounds; ++round) {
        streams.push_back(std::make_unique<OutputStream>(0));
        streams.back()->state.store(c.before);
    }
    std::atomic<int> watching{-1};
    std::vector<std::string> seenText(rounds);
    std::vector<char> seenOutput(rounds, !c.output);
    std::thread ui([&] {
        for (int round = 0; round < rounds; ++round) {
            const OutputStream &stream = *streams[round];
            watching.store(round);
            while (stream.state.load() != OutputStream::State::Failed) {
            }
            seenText[round] = stream.failureText;
            seenOutput[round] = stream.failureIsOutput;
        }
    });
    for (int round = 0; round < rounds; ++round) {
        while (watching.load() != round)
            std::this_thread::yield();
        streams[round]->fail(text, c.output);
    }
    ui.join();
    for (int round = 0; round < rounds; ++round) {
        ASSERT_EQ(seenText[round], text) << "round " << round;
        ASSERT_EQ(bool(seenOutput[round]), c.output) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(, OutputStreamFailure,
                         testing::Values(FailCase{"WhileWaiting", OutputStream::State::Waiting, true},
                                         FailCase{"WhilePlaying", OutputStream::State::Playing, false}),
                         [](const testing::TestParamInfo<FailCase> &info) { return std::string(info.param.name); });

// Which track is heard as the sound goes on: each from the frame after the
// one before has been heard to its end, one with no sound at all passed over
// in the same step, the last at the run's end.
TEST(TrackMarks, TheTrackHeardFollowsTheFramesHeard)
{
    TrackMarks marks;
    for (int64_t begin : {0, 100, 100, 250})
        marks.add(begin);
    struct Step {
        int64_t heard;
        int track;
        bool moved;
        int64_t nextBoundary;
    };
    const Step steps[] = {
        {0, 0, true, 100},  {99, 0, false, 100}, {100, 2, true, 250},
        {249, 2, false, 250}, {250, 3, true, -1}, {INT64_MAX, 3, false, -1},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.heard);
        EXPECT_EQ(marks.hear(step.heard), step.moved);
        EXPECT_EQ(marks.heardTrack(), step.track);
        EXPECT_EQ(marks.nextBoundary(), step.nextBoundary);
    }
}

// A cut takes the tracks from a frame on; those added afterwards follow on
// from the ones left, and a track heard before the cut reached the output is
// no longer the one heard.
TEST(TrackMarks, ACutTakesTheTracksFromItsFrameOn)
{
    TrackMarks marks;
    for (int64_t begin : {0, 100, 200})
        marks.add(begin);
    marks.hear(200);
    ASSERT_EQ(marks.heardTrack(), 2);
    marks.cutFrom(100);
    EXPECT_EQ(marks.count(), 1);
    EXPECT_EQ(marks.heardTrack(), 0);
    EXPECT_EQ(marks.add(100), 1);
    EXPECT_EQ(marks.begin(1), 100);
    EXPECT_EQ(marks.begin(2), -1);
}

namespace {

// A run of 4-byte frames whose 16-bit samples count the frames written.
std::shared_ptr<OutputStream> countingRun(size_t ringFrames)
{
    auto run = std::make_shared<OutputStream>(0);
    run->rate = 44100;
    run->channels = 2;
    run->ring = std::make_unique<PcmRing>(ringFrames * run->frameBytes());
    run->marks.add(0);
    return run;
}

// Writes frames numbered from `first` on, as many as fit and at most `count`.
int64_t writeFrames(OutputStream &run, int64_t first, int64_t count)
{
    int64_t done = 0;
    while (done < count) {
        auto [area, bytes] = run.ring->writeArea();
        const int64_t fit = std::min<int64_t>(int64_t(bytes / run.frameBytes()), count - done);
        if (fit == 0)
            break;
        auto *samples = reinterpret_cast<int16_t *>(area);
        for (int64_t i = 0; i < fit; ++i)
            samples[2 * i] = samples[2 * i + 1] = int16_t(first + done + i);
        run.ring->commit(size_t(fit) * run.frameBytes());
        done += fit;
    }
    return done;
}

} // namespace

// The output never takes a frame beyond a cut the player has announced; once
// the decoder asks for it, what lies beyond goes from the ring, and what the
// output had taken beyond it is counted for it to take back from the server.
TEST(OutputStreamCut, KeepsWhatLiesBeforeAndCountsWhatWasTakenBeyond)
{
    struct Case {
        const char *name;
        int64_t taken;   // frames the output took before the cut
        int64_t cutAt;
        int64_t takenBack;
        size_t left;     // frames left in the ring
    };
    for (const Case &c : {Case{"ahead of the output", 100, 300, 0, 200}, Case{"at the output", 300, 300, 0, 0},
                          Case{"behind the output", 450, 300, 150, 0}}) {
        SCOPED_TRACE(c.name);
        auto run = countingRun(1024);
        ASSERT_EQ(writeFrames(*run, 0, 500), 500);
        run->marks.add(300);
        std::vector<int16_t> sink(2 * size_t(c.taken));
        run->ring->read(sink.data(), size_t(c.taken) * run->frameBytes());

        run->cutAt.store(c.cutAt);
        EXPECT_EQ(run->readable(c.taken), size_t(std::max<int64_t>(c.cutAt - c.taken, 0)) * run->frameBytes())
            << "nothing beyond the cut is taken while it waits";
        EXPECT_EQ(run->applyCut(c.taken), -1) << "not before the decoder asks";
        run->cutAsked.store(true);
        EXPECT_EQ(run->applyCut(c.taken), c.takenBack);
        EXPECT_EQ(run->ring->readable(), c.left * run->frameBytes());
        EXPECT_EQ(run->marks.count(), 1);
        EXPECT_EQ(run->cuts.load(), 1u);
        EXPECT_EQ(run->cutAt.load(), -1);
    }
}

// The decoder cuts while the output reads on its own thread: the output keeps
// every frame before the cut once, then the frames written after it, and none
// of those that were cut away (what it had taken beyond the cut it takes back,
// as it does from the server; the decoder waits for the output's cut, as the
// player's decoder thread does).
TEST(OutputStreamCut, BetweenTwoThreadsNothingCutIsTakenAndNothingKeptIsLost)
{
    constexpr int64_t before = 30000, cutAway = 5000, after = 30000;
    auto run = countingRun(4096);
    std::thread decoder([&] {
        int64_t written = 0;
        auto fill = [&](int64_t first, int64_t count) {
            for (int64_t done = 0; done < count;) {
                const uint32_t seen = run->wakes();
                const int64_t n = writeFrames(*run, first + done, count - done);
                done += n;
                if (n == 0)
                    run->sleepUntilWoken(seen);
            }
            written += count;
        };
        fill(0, before + cutAway);
        // What follows changed: the frames from `before` on go.
        const uint32_t cuts = run->cuts.load();
        run->cutAt.store(before);
        run->cutAsked.store(true);
        while (run->cuts.load() == cuts) {
            const uint32_t seen = run->wakes();
            if (run->cuts.load() != cuts)
                break;
            run->sleepUntilWoken(seen);
        }
        fill(100000, after);
        run->endOfData.store(true);
        run->wakeDecoder();
    });
    std::vector<int16_t> heard;
    int64_t taken = 0;
    std::vector<int16_t> piece(2 * 700);
    for (;;) {
        if (const int64_t back = run->applyCut(taken); back > 0) {
            heard.resize(heard.size() - size_t(back));
            taken -= back;
        }
        const size_t bytes = std::min(run->readable(taken), piece.size() * sizeof(int16_t));
        const bool end = run->endOfData.load();
        const size_t got = run->ring->read(piece.data(), bytes);
        for (size_t i = 0; i < got / sizeof(int16_t); i += 2)
            heard.push_back(piece[i]);
        taken += int64_t(got / run->frameBytes());
        run->wakeDecoder();
        if (got == 0 && end && run->ring->readable() == 0)
            break;
        if (got == 0)
            std::this_thread::yield();
    }
    decoder.join();
    ASSERT_EQ(heard.size(), size_t(before + after));
    for (int64_t i = 0; i < before; ++i)
        ASSERT_EQ(heard[size_t(i)], int16_t(i)) << "frame " << i;
    for (int64_t i = 0; i < after; ++i)
        ASSERT_EQ(heard[size_t(before + i)], int16_t(100000 + i)) << "frame " << before + i;
}
