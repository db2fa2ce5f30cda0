// The compact string list under the path list and the list box's rows.
#include "PackedStrings.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

template <typename Packed> std::vector<std::string> contents(const Packed &packed)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < packed.size(); ++i)
        out.emplace_back(packed[i]);
    return out;
}

// Entries of 0 to 300 bytes, some empty; with 8-bit low parts the ends pass
// 256 several times, as 32-bit ones pass 4 GiB.
std::vector<std::string> sample()
{
    std::vector<std::string> entries;
    for (int i = 0; i < 40; ++i)
        entries.push_back(std::string(size_t(i * 37 % 301), char('a' + i % 26)));
    return entries;
}

template <typename T> class PackedStringsTest : public ::testing::Test {};
using LowParts = ::testing::Types<uint8_t, uint32_t>;
TYPED_TEST_SUITE(PackedStringsTest, LowParts);

} // namespace

// What goes in comes out, entry by entry, through appends (whole or in
// pieces) and removals at the start, in the middle and at the end.
TYPED_TEST(PackedStringsTest, KeepEveryEntryByteForByte)
{
    BasicPackedStrings<TypeParam> packed;
    std::vector<std::string> expected = sample();
    for (size_t i = 0; i < expected.size(); ++i) {
        if (i % 3 == 0) {
            packed.push_back(expected[i]);
        } else {
            packed.appendToOpen(std::string_view(expected[i]).substr(0, expected[i].size() / 2));
            packed.appendToOpen(std::string_view(expected[i]).substr(expected[i].size() / 2));
            packed.closeOpen();
        }
    }
    EXPECT_FALSE(packed.hasOpen());
    EXPECT_EQ(contents(packed), expected);
    for (size_t at : {size_t(0), size_t(17), size_t(5), expected.size() - 4, size_t(0)}) {
        packed.erase(at);
        expected.erase(expected.begin() + std::ptrdiff_t(at));
        ASSERT_EQ(contents(packed), expected) << "after removing " << at;
    }
    packed.push_back("last");
    expected.push_back("last");
    EXPECT_EQ(contents(packed), expected);
    packed.clear();
    EXPECT_TRUE(packed.empty());
}
