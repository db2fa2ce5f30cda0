/*
 * Checks the error display from its parts up: the title made from a program's path, the full stop
 * added to a message, and a thrown error that ends its handler and reaches FakeDialogs as one box.
 */
#include "ErrorDisplay.h"
#include "PlatformError.h"
#include "FakeDialogs.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

TEST(ApplicationTitle, FileNameCutAtTheFirstDotWithTheRestInLowerCase)
{
    // player.tar.gz must give "Player" or "player" exactly as listed: the cut is at the first dot,
    // not the last.
    const std::pair<std::string, std::string> cases[] = {
        {"C:/Apps/MUSICA.EXE", "Musica"},
        {"/opt/corvanta/Corvanta", "Corvanta"},
        {"/x/player.tar.gz", "player"},
        {"/x/mY.Player", "my"},
        {"NoFolder", "Nofolder"},
    };
    for (const auto &[path, title] : cases)
        EXPECT_EQ(ErrorDisplay::applicationTitle(path), title) << path;
}

TEST(ErrorBoxText, FullStopOnlyAfterCharactersThatSortAfterIt)
{
    // The last character decides: ')' (0x29) and '-' (0x2D) sort before '.' (0x2E) and get no
    // stop, while '/' (0x2F) sorts just after it.
    const std::pair<std::string, std::string> cases[] = {
        {"List index out of bounds (-1)", "List index out of bounds (-1)"},
        {"No MCI device open", "No MCI device open."},
        {"Already a sentence.", "Already a sentence."},
        {"Ends with a dash-", "Ends with a dash-"},
        {"Ends with a slash/", "Ends with a slash/."},
        {"Number 7", "Number 7."},
        {"", ""},
        {"Acentua\xe7\xe3o", "Acentua\xe7\xe3o."},
    };
    for (const auto &[message, text] : cases)
        EXPECT_EQ(ErrorDisplay::boxText(message), text) << message;
}

TEST(ErrorDisplay, AnErrorEndsTheHandlerAndIsShownOnce)
{
    FakeDialogs dialogs;
    int stepsDone = 0;
    ErrorDisplay::run([&] {
        ++stepsDone;
        throw PlatformError("No MCI device open");
        ++stepsDone;
    });
    EXPECT_EQ(stepsDone, 1);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].kind, "error");
    EXPECT_EQ(dialogs.shown[0].caption, "errordisplay_test"); // this program's own file name
    EXPECT_EQ(dialogs.shown[0].text, "No MCI device open.");
}
