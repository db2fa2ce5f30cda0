// A name is shown one way wherever it appears: UTF-8 when its bytes are valid
// UTF-8, else Windows-1252, in the list's rows, the boxes and the desktop's
// media controls alike; the bytes themselves open and save the file.
#include "AudioFixtures.h"
#include "DesktopState.h"
#include "ErrorDisplay.h"
#include "FakeAudio.h"
#include "TestSupport.h"
#include "Unit1.h"
#include "WindowFixture.h"

#include <functional>
#include <gtest/gtest.h>

namespace {

struct NameCase {
    const char *label;
    std::string bytes; // the file's name on disk
    std::string shown; // as UTF-8
    friend void PrintTo(const NameCase &c, std::ostream *os) { *os << c.label; }
};

class NamesShown : public FakeClockWindowTest, public ::testing::WithParamInterface<NameCase> {};

} // namespace

TEST_P(NamesShown, TheSameInTheRowTheQuestionTheErrorAndTheMediaControls)
{
    ScratchDir dir;
    const std::string &bytes = GetParam().bytes;
    const std::string &shown = GetParam().shown;
    const std::string playable = dir.path() + "/" + bytes;
    writeBytes(playable, readBytes(makeToneMp3(dir.path(), "tone.mp3", 440, 400)));
    const std::string missing = dir.path() + "/gone " + bytes;
    TMainform &f = create({playable, missing});

    EXPECT_EQ(f.ListBox1->shownText(0).toStdString(), shown) << "row";

    f.BtnPlay->click();
    FakeAudio::settle(f.MediaPlayer1);
    const Mpris::State desktop = f.MediaKeys->state();
    EXPECT_EQ(desktop.name.toStdString(), shown) << "media-control title";
    EXPECT_EQ(f.MediaPlayer1.FileName, playable) << "the bytes open the file";

    f.BtnNext->click();
    ASSERT_TRUE(waitUntil([&] { return !dialogs.errors().empty(); }, 10000)); // the open's answer
    ASSERT_EQ(dialogs.errors().size(), 1u);
    EXPECT_EQ(dialogs.errors()[0], "Cannot open \"" + dir.path() + "/gone " + shown + "\": No such file or directory.")
        << "error";

    f.ListBox1->select(0);
    f.menuRemover->trigger(); // answered No
    EXPECT_EQ(dialogs.shown.back().text, "Remover faixa " + shown + "?") << "question";
}

INSTANTIATE_TEST_SUITE_P(
    Names, NamesShown,
    ::testing::Values(NameCase{"utf8", "can\xC3\xA7\xC3\xA3o.mp3", "can\xC3\xA7\xC3\xA3o.mp3"},
                      NameCase{"windows_1252", "can\xE7\xE3o.mp3", "can\xC3\xA7\xC3\xA3o.mp3"},
                      // Valid UTF-8 beside a lone Windows-1252 byte: the whole name is Windows-1252.
                      NameCase{"mixed", "caf\xC3\xA9 \xE9.mp3", "caf\xC3\x83\xC2\xA9 \xC3\xA9.mp3"},
                      // 0x80 .. 0x9F are Windows-1252's own, not Latin-1 control characters.
                      NameCase{"windows_1252_high", "\x93x\x94 \x80.mp3", "\xE2\x80\x9Cx\xE2\x80\x9D \xE2\x82\xAC.mp3"},
                      // A sequence cut short is not UTF-8.
                      NameCase{"cut_sequence", "a\xE2\x82.mp3", "a\xC3\xA2\xE2\x80\x9A.mp3"},
                      // A control character is shown by its picture, not obeyed.
                      NameCase{"tab", "a\tb.mp3", "a\xE2\x90\x89" "b.mp3"}),
    [](const auto &info) { return std::string(info.param.label); });

// A line break or a NUL would cut a name into other entries when the list is
// read back: such a name is refused wherever it comes in, and nothing is added.
TEST_F(FakeClockWindowTest, ANameTheListFileCannotHoldIsRefusedWithAMessage)
{
    const std::string broken = std::string("/m/dois\nnomes.mp3");
    const std::string withNul = std::string("/m/nulo\0.mp3", 12);
    TMainform &f = create({"/m/a.mp3"});
    const std::vector<std::pair<const char *, std::function<void()>>> ways = {
        {"drop", [&] { emit f.ListBox1->filesDropped({"/m/b.mp3", broken}); }},
        {"handed_over", [&] { f.AbreFaixas({withNul}); }},
        {"dialog", [&] {
             dialogs.files = {broken};
             f.menuAdicionar->trigger();
         }},
    };
    for (const auto &[way, add] : ways) {
        SCOPED_TRACE(way);
        dialogs.shown.clear();
        try {
            add();
        } catch (const std::exception &e) {
            ErrorDisplay::show(e); // called as a handler is, straight
        }
        ASSERT_EQ(dialogs.errors().size(), 1u);
        EXPECT_NE(dialogs.errors()[0].find("quebra de linha"), std::string::npos) << dialogs.errors()[0];
        EXPECT_TRUE(dialogs.errors()[0].find("nomes.mp3") != std::string::npos ||
                    dialogs.errors()[0].find("nulo\xE2\x90\x80.mp3") != std::string::npos)
            << "the name shown whole, its control character by its picture: " << dialogs.errors()[0];
        EXPECT_EQ(ListaFaixas->count(), 1) << "nothing added";
        EXPECT_EQ(f.ListBox1->count(), 1);
    }
}
