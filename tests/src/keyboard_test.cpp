// The window driven from the keyboard alone: window-wide keys press the
// transport and exit buttons (which never take the focus), typing in the list
// still searches, a space during a search is part of it, and Shift+F10 and the
// Menu key open the list's menu at its row.
#include "AudioFixtures.h"
#include "Shortcuts.h"
#include "TestSupport.h"
#include "WindowFixture.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <map>

namespace {

// Members are initialised in the order they are declared, so `dir` has to stay first: each path
// below it is built from `dir.path()`.
struct Tones {
    ScratchDir dir;
    std::string a = makeToneMp3(dir.path(), "a.mp3", 440, 2000);
    std::string b = makeToneMp3(dir.path(), "b.mp3", 660, 2000);
    std::string rio = makeToneMp3(dir.path(), "Rio.mp3", 550, 500);
    std::string rioNegro = makeToneMp3(dir.path(), "Rio Negro.mp3", 550, 500);
    std::string longOne = makeToneMp3(dir.path(), "long.mp3", 330, 8000);
};

// The files are generated on the first call and stay until the program exits, so tests share them
// and must not change them. A test that only needs names uses made-up `/x/` paths instead and
// never comes here.
Tones &tones()
{
    static Tones made; // made once for the whole run
    return made;
}

// These are looked up as object names by open() and are also the strings clicked() returns, so a
// button renamed in the window must be renamed here too; findChild() gives null for a name it does
// not find.
const char *const ButtonNames[] = {"BtnBack", "BtnNext", "BtnPlay", "BtnPause", "BtnStop", "BtnSair"};

// Puts a spy on each button named above, so that a test can send a key and then ask which buttons
// it pressed. The list search reads `now`, which moves only when a test adds to it; no test has to
// wait for a search to run out.
class KeyboardTest : public FakeClockWindowTest {
protected:
    // The window, active, with the keys it installs, the list's search
    // measured on a clock of the test's.
    TMainform &open(const std::vector<std::string> &tracks)
    {
        TMainform &f = create(tracks);
        f.ListBox1->setSearchClock([this] { return now; });
        f.activateWindow();
        // Keys are sent to QApplication::focusWidget(), which is null while no window of the
        // program is active, so nothing may be typed before this wait succeeds.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&f));
        EXPECT_EQ(QApplication::focusWidget(), f.ListBox1);
        // emplace() leaves an existing entry alone: a second open() in one test would keep the
        // spies of the first window.
        for (const char *name : ButtonNames)
            clicks.emplace(name, std::make_unique<QSignalSpy>(f.findChild<QAbstractButton *>(name),
                                                              &QAbstractButton::clicked));
        return f;
    }

    // The buttons clicked since the window opened, each as often as it was.
    std::vector<std::string> clicked() const
    {
        // The names come out in the map's alphabetical order, not in the order of the clicks: Play
        // followed by Back gives {"BtnBack", "BtnPlay"}.
        std::vector<std::string> names;
        for (const auto &[name, spy] : clicks)
            for (int i = 0; i < spy->count(); ++i)
                names.push_back(name);
        return names;
    }

    // A key pressed and released where the focus is, as the keyboard does.
    // (With the text a keyboard gives: QTest knows none for the media keys.)
    static void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // Qt's key codes from 0x20 to 0x7e equal the ASCII characters, with letters in upper case.
        // Key_N therefore gives "n", or "N" with Shift, and Key_Space gives " ". With Ctrl or Alt,
        // and for keys outside that range, the text stays empty.
        QString text;
        if (key >= 0x20 && key <= 0x7e && !(modifiers & (Qt::ControlModifier | Qt::AltModifier)))
            text = modifiers & Qt::ShiftModifier ? QString(QChar(key)) : QString(QChar(key)).toLower();
        QTest::sendKeyEvent(QTest::Click, QApplication::focusWidget(), key, text, modifiers);
    }
    static void type(const char *text)
    {
        QTest::keyClicks(QApplication::focusWidget(), text);
    }

    qint64 now = 0; // the list search's clock, in ms
    std::map<std::string, std::unique_ptr<QSignalSpy>> clicks;
};

// The state the player is brought to before the key is pressed, since the same key may press a
// different button in each.
enum class Before { Stopped, Playing, Paused };

// One row of the key table. GoogleTest finds PrintTo by argument-dependent lookup and so reports a
// failing case by its name instead of by its bytes.
struct KeyCase {
    const char *name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    Before before;
    const char *presses; // the button clicked, or none
    friend void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.name; }
};

class WindowKeys : public KeyboardTest, public ::testing::WithParamInterface<KeyCase> {};

} // namespace

// Brings the player to the wanted state with the buttons themselves, sends one key and expects
// exactly one click on the named button, or no click at all where `presses` is null.
TEST_P(WindowKeys, PressTheirButton)
{
    const KeyCase &c = GetParam();
    TMainform &f = open({tones().a, tones().b});
    if (c.before != Before::Stopped) {
        f.BtnPlay->click();
        if (c.before == Before::Paused)
            f.BtnPause->click();
        // The clicks that set up the state were recorded too; without clearing them they would be
        // counted as the key's.
        for (auto &[name, spy] : clicks)
            spy->clear();
    }
    // `Tocando` stays true while paused, so only the stopped cases expect false here.
    ASSERT_EQ(Tocando, c.before != Before::Stopped);

    key(c.key, c.modifiers);

    // The null check comes first because a std::string must not be built from a null pointer.
    EXPECT_EQ(clicked(), c.presses ? std::vector<std::string>{c.presses} : std::vector<std::string>{});
    EXPECT_EQ(QApplication::focusWidget(), f.ListBox1) << "the buttons take no focus";
    if (c.presses && std::string(c.presses) == "BtnSair") {
        // The exit still asks first; answered No, the window stays.
        ASSERT_EQ(dialogs.shown.size(), 1u);
        EXPECT_EQ(dialogs.shown[0].text, "Sair do aplicativo?");
        EXPECT_TRUE(f.isVisible());
    } else {
        EXPECT_TRUE(dialogs.shown.empty());
    }
}

// The state decides for some keys. Space and the media Play key press Play when stopped but Pause
// when playing or paused, where Pause resumes; Ctrl+Enter presses Play even when paused. The media
// Pause key acts only while playing, so it never resumes. The lambda turns each name into part of
// the test's name, so names must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Keys, WindowKeys,
    ::testing::Values(
        KeyCase{"SpaceStopped", Qt::Key_Space, Qt::NoModifier, Before::Stopped, "BtnPlay"},
        KeyCase{"SpacePlaying", Qt::Key_Space, Qt::NoModifier, Before::Playing, "BtnPause"},
        KeyCase{"SpacePaused", Qt::Key_Space, Qt::NoModifier, Before::Paused, "BtnPause"},
        KeyCase{"TogglePlayPauseStopped", Qt::Key_MediaTogglePlayPause, Qt::NoModifier, Before::Stopped, "BtnPlay"},
        KeyCase{"TogglePlayPausePlaying", Qt::Key_MediaTogglePlayPause, Qt::NoModifier, Before::Playing, "BtnPause"},
        KeyCase{"CtrlReturn", Qt::Key_Return, Qt::ControlModifier, Before::Stopped, "BtnPlay"},
        KeyCase{"CtrlKeypadEnter", Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier, Before::Paused, "BtnPlay"},
        KeyCase{"MediaPlay", Qt::Key_MediaPlay, Qt::NoModifier, Before::Stopped, "BtnPlay"},
        KeyCase{"MediaPlayPlaying", Qt::Key_MediaPlay, Qt::NoModifier, Before::Playing, "BtnPause"},
        KeyCase{"MediaPlayPaused", Qt::Key_MediaPlay, Qt::NoModifier, Before::Paused, "BtnPause"},
        KeyCase{"CtrlComma", Qt::Key_Comma, Qt::ControlModifier, Before::Playing, "BtnPause"},
        KeyCase{"MediaPausePlaying", Qt::Key_MediaPause, Qt::NoModifier, Before::Playing, "BtnPause"},
        KeyCase{"MediaPausePaused", Qt::Key_MediaPause, Qt::NoModifier, Before::Paused, nullptr},
        KeyCase{"MediaPauseStopped", Qt::Key_MediaPause, Qt::NoModifier, Before::Stopped, nullptr},
        KeyCase{"CtrlPeriod", Qt::Key_Period, Qt::ControlModifier, Before::Playing, "BtnStop"},
        KeyCase{"MediaStop", Qt::Key_MediaStop, Qt::NoModifier, Before::Playing, "BtnStop"},
        KeyCase{"AltUp", Qt::Key_Up, Qt::AltModifier, Before::Playing, "BtnBack"},
        KeyCase{"MediaPrevious", Qt::Key_MediaPrevious, Qt::NoModifier, Before::Stopped, "BtnBack"},
        KeyCase{"AltDown", Qt::Key_Down, Qt::AltModifier, Before::Stopped, "BtnNext"},
        KeyCase{"MediaNext", Qt::Key_MediaNext, Qt::NoModifier, Before::Playing, "BtnNext"},
        KeyCase{"CtrlQ", Qt::Key_Q, Qt::ControlModifier, Before::Playing, "BtnSair"},
        // The list's and the slider's own keys press nothing.
        KeyCase{"Down", Qt::Key_Down, Qt::NoModifier, Before::Playing, nullptr},
        KeyCase{"ShiftSpace", Qt::Key_Space, Qt::ShiftModifier, Before::Stopped, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(KeyboardTest, KeysPlayPauseAndSkipAsTheButtonsDo)
{
    TMainform &f = open({tones().a, tones().b});
    key(Qt::Key_Space);
    EXPECT_TRUE(Tocando);
    EXPECT_EQ(f.MediaPlayer1.FileName, tones().a);
    play(500);
    key(Qt::Key_Space);
    EXPECT_EQ(f.MediaPlayer1.mode(), TMediaPlayer::Mode::Paused);
    play(500);
    // 500 ms were played before the pause; the 500 ms that passed since must add nothing.
    EXPECT_EQ(position(), 500) << "paused";
    key(Qt::Key_Space);
    EXPECT_EQ(f.MediaPlayer1.mode(), TMediaPlayer::Mode::Playing) << "the toggle resumes";
    key(Qt::Key_Down, Qt::AltModifier);
    EXPECT_EQ(FaixaAtual, 1);
    EXPECT_EQ(f.MediaPlayer1.FileName, tones().b);
    key(Qt::Key_Period, Qt::ControlModifier);
    EXPECT_FALSE(Tocando);
    EXPECT_TRUE(dialogs.shown.empty());
}

// Alt+Right and Alt+Left move 5 s forward and back in the track heard, paused
// or playing; stopped, they do nothing.
TEST_F(KeyboardTest, AltRightAndLeftMoveFiveSecondsInTheTrack)
{
    // The track is long enough for a full step forward: 1000 + 5000 = 6000 ms, then 6000 - 5000 =
    // 1000 ms. The next step back would reach -4000 and is held at 0.
    TMainform &f = open({tones().longOne});
    key(Qt::Key_Space);
    waitForLength(8000);
    play(1000);
    key(Qt::Key_Right, Qt::AltModifier);
    EXPECT_EQ(position(), 6000);
    EXPECT_EQ(f.ProgressBar1->value(), 6000) << "the bar at once";
    key(Qt::Key_Space); // paused
    key(Qt::Key_Left, Qt::AltModifier);
    EXPECT_EQ(position(), 1000);
    EXPECT_EQ(f.MediaPlayer1.mode(), TMediaPlayer::Mode::Paused);
    key(Qt::Key_Left, Qt::AltModifier);
    EXPECT_EQ(position(), 0) << "not before the start";
    key(Qt::Key_Period, Qt::ControlModifier); // stopped
    key(Qt::Key_Right, Qt::AltModifier);
    EXPECT_EQ(position(), 0);
    EXPECT_TRUE(dialogs.shown.empty());
}

// A key held down presses its button once: the keyboard's repeats that follow
// do not skip on through the list (nor toggle Pause back and forth).
TEST_F(KeyboardTest, AKeyHeldDownPressesItsButtonOnce)
{
    open({tones().a, tones().b});
    QWidget *focus = QApplication::focusWidget();
    // key() sends a whole press and release, so a held key is built by hand: one press, five more
    // marked as repeats by the last argument, then one release. If repeats counted, BtnNext would
    // be listed six times.
    QTest::simulateEvent(focus, true, Qt::Key_Down, Qt::AltModifier, QString(), false);
    for (int i = 0; i < 5; ++i)
        QTest::simulateEvent(focus, true, Qt::Key_Down, Qt::AltModifier, QString(), true);
    QTest::simulateEvent(focus, false, Qt::Key_Down, Qt::AltModifier, QString(), false);
    EXPECT_EQ(clicked(), std::vector<std::string>{"BtnNext"});
}

TEST_F(KeyboardTest, KeysWorkWhileTheSliderHasTheFocusAndLeaveItsOwnKeysToIt)
{
    TMainform &f = open({tones().a});
    f.TrackBar1->setValue(40);
    f.TrackBar1->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), f.TrackBar1);
    key(Qt::Key_Space);
    EXPECT_EQ(clicked(), std::vector<std::string>{"BtnPlay"});
    // These two belong to the slider: together they take it from 40 to 39, and the list of clicks
    // still holds only the Play from the space.
    key(Qt::Key_Right);
    key(Qt::Key_PageUp);
    EXPECT_EQ(f.TrackBar1->value(), 39);
    EXPECT_EQ(clicked(), std::vector<std::string>{"BtnPlay"});
}

TEST_F(KeyboardTest, EveryLetterStillSearchesTheList)
{
    // Row and letter match, 'a' at row 0 up to 'z' at row 25, so `c - 'a'` is the row expected.
    // The files need not exist, as nothing is played.
    std::vector<std::string> tracks;
    for (char c = 'a'; c <= 'z'; ++c)
        tracks.push_back(std::string("/x/") + c + ".mp3");
    TMainform &f = open(tracks);
    // Going from z to a makes each new letter find a row above the selected one. The shifted
    // letter, typed 500 ms after the plain one, is a new search and must find the same row.
    for (char c = 'z'; c >= 'a'; --c) {
        now += 500; // each letter a search of its own
        for (Qt::KeyboardModifiers modifiers : {Qt::NoModifier, Qt::ShiftModifier}) {
            // Only for the failure message: the key code is the same with and without Shift.
            const char typed[] = {modifiers == Qt::ShiftModifier ? char(c - 'a' + 'A') : c, 0};
            QTest::keyClick(f.ListBox1, Qt::Key(Qt::Key_A + (c - 'a')), modifiers);
            EXPECT_EQ(f.ListBox1->itemIndex(), c - 'a') << typed;
            now += 500;
        }
    }
    EXPECT_TRUE(clicked().empty());
}

TEST_F(KeyboardTest, SpaceWithinASearchIsPartOfTheName)
{
    // Keys fall at 0, 499, 799 and 1299 ms on the search clock. The first two gaps are under 500
    // ms, so the search goes on; the last is exactly 500 and ends it. "rio" stops at row 0, and
    // the added space leaves only "Rio Negro" at row 1.
    TMainform &f = open({tones().rio, tones().rioNegro, "/x/Riacho.mp3"});
    type("rio");
    EXPECT_EQ(f.ListBox1->itemIndex(), 0);
    now += 499; // still the same search
    key(Qt::Key_Space);
    EXPECT_EQ(f.ListBox1->itemIndex(), 1);
    now += 300;
    type("n");
    EXPECT_EQ(f.ListBox1->itemIndex(), 1) << "\"rio n\"";
    EXPECT_TRUE(clicked().empty());
    EXPECT_FALSE(Tocando);

    now += 500; // the search is over: the space is Tocar/Pausar again
    key(Qt::Key_Space);
    EXPECT_EQ(clicked(), std::vector<std::string>{"BtnPlay"});
    EXPECT_TRUE(Tocando);
    // The search left row 1 selected, yet the current track is still 0.
    EXPECT_EQ(FaixaAtual, 0) << "Tocar plays the current track, not the row found";
}

namespace {

struct MenuKey {
    const char *name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    friend void PrintTo(const MenuKey &c, std::ostream *os) { *os << c.name; }
};

class ListMenuKey : public KeyboardTest, public ::testing::WithParamInterface<MenuKey> {};

} // namespace

TEST_P(ListMenuKey, OpensTheListsMenuAtTheSelectedRow)
{
    TMainform &f = open({"/x/a.mp3", "/x/b.mp3", "/x/c.mp3"});
    // The last row is selected, so a menu opened at the top of the list would fail the check
    // below.
    f.ListBox1->select(2);
    QSignalSpy asked(f.ListBox1, &QWidget::customContextMenuRequested);
    key(GetParam().key, GetParam().modifiers);
    ASSERT_EQ(asked.count(), 1);
    // The first argument of the first signal: a point in the coordinates of the list's viewport,
    // the same that visualRect() uses. It must be mapped to the screen before it can be compared
    // with the menu's position.
    const QPoint at = asked.at(0).at(0).toPoint();
    EXPECT_TRUE(f.ListBox1->visualRect(f.ListBox1->model()->index(2, 0)).contains(at)) << at.x() << "," << at.y();
    ASSERT_TRUE(waitUntil([&] { return f.PopupMenu1->isVisible(); }, 2000)) << "the menu opens";
    EXPECT_EQ(f.PopupMenu1->pos(), f.ListBox1->viewport()->mapToGlobal(at));
    f.PopupMenu1->close();
    EXPECT_EQ(f.ListBox1->itemIndex(), 2);
    EXPECT_TRUE(clicked().empty());
}

INSTANTIATE_TEST_SUITE_P(Keys, ListMenuKey,
                         ::testing::Values(MenuKey{"ShiftF10", Qt::Key_F10, Qt::ShiftModifier},
                                           MenuKey{"MenuKey", Qt::Key_Menu, Qt::NoModifier}),
                         [](const auto &info) { return std::string(info.param.name); });
