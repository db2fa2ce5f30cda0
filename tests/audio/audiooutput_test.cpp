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
