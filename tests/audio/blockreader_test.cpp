// The reader every read of a track goes through: large read calls however
// small the requests, each reader on its own, and a bad spot that costs only
// what lies at it.
#include "BlockReader.h"
#include "ReadFaults.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace {

// Bytes that tell every offset from the next, the same on every run.
std::string patternBytes(size_t n)
{
    std::mt19937 random(11);
    std::string bytes(n, '\0');
    for (char &c : bytes)
        c = static_cast<char>(random() & 0xFF);
    return bytes;
}

class BlockReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bytes = patternBytes(300000);   // four and a half blocks
        path = dir.file("file.bin");
        writeBytes(path, bytes);
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override { ::close(fd); }

    // Reads the whole file in pieces of `piece` bytes, in order.
    std::string readThrough(BlockReader &reader, size_t piece)
    {
        std::string got;
        std::string buffer(piece, '\0');
        for (int64_t at = 0;;) {
            const ssize_t n = reader.read(buffer.data(), piece, at);
            EXPECT_GE(n, 0) << "at " << at;
            if (n <= 0)
                break;
            got.append(buffer, 0, size_t(n));
            at += n;
        }
        return got;
    }

    ScratchDir dir;
    std::string bytes, path;
    int fd = -1;
};

class BlockReaderPieces : public BlockReaderTest, public ::testing::WithParamInterface<size_t> {};

} // namespace

// Whatever the requests (a frame header, a frame, a block and a bit), the file
// comes out byte for byte and each read call takes a block or more: five calls
// for four and a half blocks, where a frame at a time took hundreds.
TEST_P(BlockReaderPieces, ReadInBlocksWhateverTheRequests)
{
    const size_t piece = GetParam();
    BlockReader reader(fd);
    ReadCount count("file.bin");
    EXPECT_EQ(readThrough(reader, piece), bytes);
    const std::vector<ReadCount::Call> calls = count.calls();
    const size_t blocks = (bytes.size() + BlockReader::BlockBytes - 1) / BlockReader::BlockBytes;
    EXPECT_LE(calls.size(), blocks + 1);   // the last may find only the end
    for (const ReadCount::Call &call : calls)
        EXPECT_GE(call.bytes, BlockReader::BlockBytes) << "at " << call.offset;
    EXPECT_EQ(reader.error(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlockReaderPieces,
                         ::testing::Values(size_t(1), size_t(4), size_t(417), size_t(4096), BlockReader::BlockBytes - 1,
                                           BlockReader::BlockBytes, BlockReader::BlockBytes * 2 + 3),
                         [](const auto &info) { return "Bytes" + std::to_string(info.param); });

// Two readers of one descriptor (the decoder and the length scan of one
// track) each keep their own place and buffer.
TEST_F(BlockReaderTest, ReadersOfOneFileKeepTheirOwnPlaces)
{
    BlockReader a(fd), b(fd);
    std::string fromA, fromB;
    char buffer[1000];
    for (int64_t at = 0; at < int64_t(bytes.size()); at += 1000) {
        const int64_t atB = int64_t(bytes.size()) - 1000 - at;   // the other from the end backwards
        ASSERT_EQ(a.read(buffer, 1000, at), 1000);
        fromA.append(buffer, 1000);
        ASSERT_EQ(b.read(buffer, 1000, atB), 1000);
        fromB.insert(0, buffer, 1000);
    }
    EXPECT_EQ(fromA, bytes);
    EXPECT_EQ(fromB, bytes);
}

// A bad spot in the middle of a block: what comes before it still reads, in
// the pieces asked for, up to the piece that takes it in, which fails with
// the system's error; the bytes behind it read again when asked for.
TEST_F(BlockReaderTest, ABadSpotCostsOnlyWhatLiesAtIt)
{
    const int64_t spot = 100000;
    ReadFault fault("file.bin", EIO, spot, spot + 1);
    BlockReader reader(fd);
    std::string got;
    char buffer[400];
    int64_t at = 0;
    for (;;) {
        const ssize_t n = reader.read(buffer, sizeof buffer, at);
        if (n <= 0) {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(errno, EIO);
            break;
        }
        got.append(buffer, size_t(n));
        at += n;
    }
    EXPECT_EQ(at, spot / 400 * 400);   // the piece that takes in the spot is the first to fail
    EXPECT_EQ(got, bytes.substr(0, size_t(at)));
    EXPECT_EQ(reader.error(), EIO);

    reader.clearError();
    ASSERT_EQ(reader.read(buffer, sizeof buffer, spot + 1), ssize_t(sizeof buffer));
    EXPECT_EQ(std::string(buffer, sizeof buffer), bytes.substr(size_t(spot) + 1, sizeof buffer));
    EXPECT_EQ(reader.error(), 0);
}

// A cancelled reader reads nothing more, not even what it holds already.
TEST_F(BlockReaderTest, ACancelledReaderReadsNothing)
{
    std::atomic<bool> cancel{false};
    BlockReader reader(fd, &cancel);
    char buffer[16];
    ASSERT_EQ(reader.read(buffer, sizeof buffer, 0), ssize_t(sizeof buffer));
    cancel.store(true);
    EXPECT_EQ(reader.read(buffer, sizeof buffer, 16), -1);
    EXPECT_EQ(errno, ECANCELED);
    EXPECT_EQ(reader.error(), ECANCELED);
}
