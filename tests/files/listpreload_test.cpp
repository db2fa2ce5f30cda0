// Reading the list while the program starts: the window gets the list read
// only when the file is still the one that was read, and reads it itself in
// every other case.
#include "ListPreload.h"
#include "TestSupport.h"

#include <cstdio>
#include <functional>
#include <optional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::vector<std::string> entriesOf(const PathList &list)
{
    std::vector<std::string> out;
    for (int i = 0; i < list.count(); ++i)
        out.push_back(list.get(i));
    return out;
}

std::string listOf(int count, const std::string &tag)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "/m/" + tag + " " + std::to_string(i % 7) + "/" + std::to_string(i) + ".mp3\r\n";
    return text;
}

} // namespace

TEST(ListPreload, HandsOverTheListAsTheFileHoldsIt)
{
    ScratchDir dir;
    const std::string file = dir.file("Lista.txt");
    writeBytes(file, listOf(3000, "a") + "sem fim de linha.mp3");
    PathList expected;
    expected.loadFromFile(file);

    ListPreload preload(file);
    std::optional<PathList> read = ListPreload::take(file);
    ASSERT_TRUE(read);
    EXPECT_EQ(entriesOf(*read), entriesOf(expected));
    EXPECT_TRUE(read->unreadFile().empty());
    EXPECT_FALSE(ListPreload::take(file)) << "handed over twice";
}

// Each case changes the file (or asks for another) once the reading has
// ended: the caller must read for itself.
TEST(ListPreload, GivesNothingForAFileThatIsNoLongerTheOneRead)
{
    struct Case {
        const char *what;
        std::function<void(const std::string &file)> change;
        bool askElsewhere = false;
    };
    const std::vector<Case> cases{
        {"replaced by another file", [](const std::string &file) {
             writeBytes(file + ".new", listOf(3000, "b"));
             ASSERT_EQ(std::rename((file + ".new").c_str(), file.c_str()), 0);
         }},
        {"written in place, longer", [](const std::string &file) { writeBytes(file, listOf(3001, "a")); }},
        {"removed", [](const std::string &file) { ASSERT_EQ(std::remove(file.c_str()), 0); }},
        {"another path asked for", [](const std::string &) {}, true},
    };
    for (const Case &c : cases) {
        ScratchDir dir;
        const std::string file = dir.file("Lista.txt");
        writeBytes(file, listOf(3000, "a"));
        ListPreload preload(file);
        preload.finish();
        c.change(file);
        EXPECT_FALSE(ListPreload::take(c.askElsewhere ? dir.file("Outra.txt") : file)) << c.what;
    }
}

TEST(ListPreload, GivesNothingWhenTheFileCannotBeRead)
{
    ScratchDir dir;
    for (const std::string &file : {dir.file("nenhuma.txt"), dir.path()}) {
        ListPreload preload(file);
        EXPECT_FALSE(ListPreload::take(file)) << file;
    }
    EXPECT_FALSE(ListPreload::take(dir.file("nenhuma.txt"))) << "no reading under way";
}
