// What the text of ID3 frames means: a frame's values, genres by name, track
// numbers. Through a whole file, with libmpg123, in tracktags_test.
#include "Id3Text.h"

#include <gtest/gtest.h>
#include <string>

void PrintTo(const QStringList &list, std::ostream *os) { *os << '[' << list.join(", ").toStdString() << ']'; }

namespace {

// A frame's text as stored in a version 2.4 tag (UTF-8), as libmpg123 gives it.
QString stored(const std::string &bytes) { return QString::fromUtf8(bytes.data(), qsizetype(bytes.size())); }

// How genres are written: by name, by the number of version 1's list, alone
// ("17", version 2.4) or in brackets ("(17)"), refined by a name, or several.
struct GenreCase {
    const char *name;
    std::string stored;
    QStringList expected;
    friend void PrintTo(const GenreCase &c, std::ostream *os) { *os << c.name; }
};

class GenresOfAFrame : public ::testing::TestWithParam<GenreCase> {};

} // namespace

TEST_P(GenresOfAFrame, AreGivenByName)
{
    const GenreCase &c = GetParam();
    EXPECT_EQ(Id3Text::genresOf(stored(c.stored)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GenresOfAFrame,
    ::testing::Values(GenreCase{"name", "Forró", {"Forró"}}, GenreCase{"number", "0", {"Blues"}},
                      GenreCase{"reference", "(79)", {"Hard Rock"}},
                      GenreCase{"references", "(17)(13)", {"Rock", "Pop"}},
                      GenreCase{"refined", "(4)Eurodisco", {"Eurodisco"}},
                      GenreCase{"remix_and_cover", "(RX)(CR)", {"Remix", "Cover"}},
                      GenreCase{"bracket_in_name", "((Rock) Progressivo", {"(Rock) Progressivo"}},
                      GenreCase{"several", std::string("17\0Axé\0Rock", 12), {"Rock", "Axé"}},
                      GenreCase{"unknown_number", "(250)", {}},
                      GenreCase{"unknown_number_alone", "250", {}},
                      GenreCase{"last_of_the_list", "79", {"Hard Rock"}},
                      GenreCase{"unclosed_bracket", "(17", {"(17"}},
                      GenreCase{"none", "", {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Id3TextValues, AreTrimmedWithoutEmptyOnesOrRepeats)
{
    EXPECT_EQ(Id3Text::valuesOf(stored("Vários")), QStringList{"Vários"});
    EXPECT_EQ(Id3Text::valuesOf(stored(std::string(" Ana \0Bob\0\0Ana\0 ", 16))), (QStringList{"Ana", "Bob"}));
    EXPECT_EQ(Id3Text::valuesOf(stored("")), QStringList{});
    EXPECT_EQ(Id3Text::valuesOf(QString()), QStringList{});
}

namespace {

struct TrackCase {
    const char *text;
    int expected;
};

class TrackNumber : public ::testing::TestWithParam<TrackCase> {};

} // namespace

TEST_P(TrackNumber, IsTheNumberTheTextStartsWith)
{
    EXPECT_EQ(Id3Text::trackNumberOf(GetParam().text), GetParam().expected) << '"' << GetParam().text << '"';
}

INSTANTIATE_TEST_SUITE_P(Cases, TrackNumber,
                         ::testing::Values(TrackCase{"3", 3}, TrackCase{"03", 3}, TrackCase{"3/12", 3},
                                           TrackCase{"11/11", 11}, TrackCase{" 7 ", 7}, TrackCase{"", 0},
                                           TrackCase{"A1", 0}, TrackCase{"/12", 0}, TrackCase{"-2", 0},
                                           TrackCase{"1234567890123", 123456789}));
