// The main window as the user meets it: its layout, the track list and its file,
// the exit command, the picture area, the banner and the splitter.
#include "ErrorDisplay.h"
#include "FileHelpers.h"
#include "FakeDialogs.h"
#include "JpegFixtures.h"
#include "ListPreload.h"
#include "TestSupport.h"
#include "Unit1.h"

#include <QApplication>
#include <QMimeData>
#include <QUrl>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The name is appended with no separator, so this relies on executableDirectory() ending in a
// slash.
std::string besideExecutable(const std::string &name) { return FileHelpers::executableDirectory() + name; }

// Tests put regular files, symlinks, pipes and folders under these names. Both calls are tried and
// their results ignored: unlink takes everything but a folder, rmdir takes an empty folder, and a
// missing name does no harm. For a symlink the link itself goes, not its target.
void removeBesideExecutable(const std::string &name)
{
    const std::string path = besideExecutable(name);
    ::unlink(path.c_str());
    ::rmdir(path.c_str());
}

// A test first writes the files it needs beside the executable and then calls create(), because
// the window reads them while it is being constructed. The files sit at fixed paths, so two runs
// of the same executable at once would disturb each other.
class MainformTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Cleared here as well as in TearDown, since a run that was cut short may have left its
        // files behind.
        removeBesideExecutable("Lista.txt");
        removeBesideExecutable("MPj0431323000010.jpg");
        // Tocando and FaixaAtual are globals that outlive a window, so values left by an earlier
        // test would otherwise leak into this one.
        Tocando = false;
        FaixaAtual = 0;
    }
    void TearDown() override
    {
        // The window goes first, while its files and the fake dialogs still exist.
        form.reset();
        removeBesideExecutable("Lista.txt");
        removeBesideExecutable("MPj0431323000010.jpg");
    }
    TMainform &create()
    {
        // The new window is constructed before the assignment destroys the previous one. Tests
        // that make several windows in a loop therefore reset form at the end of each pass, so
        // that two are never alive together.
        form = std::make_unique<TMainform>();
        return *form;
    }
    // What the user sees, row by row, to be compared with paths(): an entry must stand at the same
    // index in both lists.
    std::vector<std::string> rows() const
    {
        std::vector<std::string> texts;
        for (int i = 0; i < form->ListBox1->count(); ++i)
            texts.push_back(form->ListBox1->row(i));
        return texts;
    }
    // Reads the global ListaFaixas, which holds the full paths, whereas the list box holds just
    // the file names.
    std::vector<std::string> paths() const
    {
        std::vector<std::string> texts;
        for (int i = 0; i < ListaFaixas->count(); ++i)
            texts.push_back(ListaFaixas->get(i));
        return texts;
    }

    // Declared before form: members are destroyed in reverse order, so the dialogs outlast the
    // window even without TearDown.
    FakeDialogs dialogs;
    std::unique_ptr<TMainform> form;
};

} // namespace

TEST_F(MainformTest, ControlsAreLaidOutAsDesigned)
{
    TMainform &f = create();
    EXPECT_TRUE(f.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(f.windowTitle(), "Corvanta");
    EXPECT_EQ(f.size(), QSize(688, 446));
    f.show();
    f.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f)); // the first activation maximises: undo it
    f.setWindowState(Qt::WindowNoState);
    f.resize(688, 446);
    // Lets the pending resize and layout events run. The geometries below would otherwise still be
    // those of the maximised window.
    QApplication::processEvents();

    // The expected numbers fit together: 441 + 3 + 244 = 688 across and 113 + 333 = 446 down.
    // Panel3 exceeds its design size by 244 - 217 = 27 and 333 - 288 = 45. So the list grows by
    // both, the buttons move down 45, and the two bars move down 45 and widen by 27.
    struct Expect {
        QWidget *widget;
        QWidget *parent;
        QRect geometry;
        QString hint;
    };
    // Panel3 fills 244 x 333 instead of its design 217 x 288: anchored controls follow.
    const Expect table[] = {
        {f.Panel1, &f, {0, 0, 688, 113}, ""},
        {f.Panel2, &f, {0, 113, 441, 333}, ""},
        {f.Image1, f.Panel2, {12, 5, 421, 324}, ""},
        {f.Splitter1, &f, {441, 113, 3, 333}, ""},
        {f.Panel3, &f, {444, 113, 244, 333}, ""},
        {f.ListBox1, f.Panel3, {16, 16, 189 + 27, 185 + 45}, ""},
        {f.BtnBack, f.Panel3, {14, 215 + 45, 26, 21}, "Anterior"},
        {f.BtnNext, f.Panel3, {47, 215 + 45, 26, 21}, "Próxima"},
        {f.BtnPlay, f.Panel3, {80, 215 + 45, 26, 21}, "Tocar"},
        {f.BtnPause, f.Panel3, {113, 215 + 45, 26, 21}, "Pausar"},
        {f.BtnStop, f.Panel3, {146, 215 + 45, 26, 21}, "Parar "},
        {f.BtnSair, f.Panel3, {180, 215 + 45, 26, 21}, "Sair do aplicativo"},
        {f.TrackBar1, f.Panel3, {12, 236 + 45, 195 + 27, 25}, "Volume"},
        {f.ProgressBar1, f.Panel3, {18, 269 + 45, 184 + 27, 11}, ""},
    };
    for (const Expect &e : table) {
        // Names the control in any failure message, since all rows of the table share the same
        // checks.
        SCOPED_TRACE(e.widget->objectName().toStdString());
        EXPECT_EQ(e.widget->parentWidget(), e.parent);
        EXPECT_EQ(e.widget->geometry(), e.geometry);
        EXPECT_EQ(e.widget->toolTip(), e.hint);
        if (!e.hint.isEmpty()) {
            EXPECT_EQ(e.widget->toolTipDuration(), 2500);
        }
    }
    EXPECT_EQ(f.Panel1->text(), "C O R V A N T A");
    EXPECT_EQ(f.TrackBar1->minimum(), 0);
    EXPECT_EQ(f.TrackBar1->maximum(), 99);
    EXPECT_EQ(f.TrackBar1->pageStep(), 2);
    EXPECT_EQ(f.ProgressBar1->maximum(), 100);
    EXPECT_EQ(f.ProgressBar1->value(), 0);
    EXPECT_EQ(f.Timer1->interval(), 500);
    EXPECT_FALSE(f.Timer1->isActive());
    EXPECT_EQ(f.menuAdicionar->text(), "Adicionar música...");
    EXPECT_EQ(f.menuRemover->text(), "Remover faixa...");
    EXPECT_EQ(f.PopupMenu1->actions(), (QList<QAction *>{f.menuAdicionar, f.menuRemover}));
}

TEST_F(MainformTest, OnlyTheListAndTheSliderTakeTheFocusStartingInTheList)
{
    TMainform &f = create();
    for (QWidget *w : f.findChildren<QWidget *>()) {
        // The list's own inner widgets, such as its viewport, are left out too: they belong to the
        // list and may have their own focus policy.
        if (w == f.ListBox1 || w == f.TrackBar1 || f.ListBox1->isAncestorOf(w))
            continue;
        EXPECT_EQ(w->focusPolicy(), Qt::NoFocus) << w->objectName().toStdString();
    }
    f.show();
    f.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
    EXPECT_EQ(QApplication::focusWidget(), f.ListBox1);
    // Two Tabs lead from the list to the slider and back, which shows that the tab chain has no
    // third stop.
    QTest::keyClick(f.ListBox1, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), f.TrackBar1);
    QTest::keyClick(f.TrackBar1, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), f.ListBox1);
}

TEST_F(MainformTest, FirstActivationMaximisesAndTheBannerMinimises)
{
    TMainform &f = create();
    f.show();
    f.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
    EXPECT_TRUE(f.windowState() & Qt::WindowMaximized);

    QTest::mouseDClick(f.Panel1, Qt::LeftButton);
    // The window state is a set of flags, so minimised and maximised can both be set; hence the
    // tests with & instead of a comparison.
    EXPECT_TRUE(f.windowState() & Qt::WindowMinimized);
    EXPECT_TRUE(f.windowState() & Qt::WindowMaximized) << "restoring brings it back maximised";

    // A later activation does not run the maximise again.
    f.setWindowState(Qt::WindowNoState);
    f.activateWindow();
    QApplication::processEvents();
    EXPECT_FALSE(f.windowState() & Qt::WindowMaximized);
}

TEST_F(MainformTest, ListFileLoadsIntoBothListsWithFileNameParts)
{
    // Both \r\n and a bare \n end a line. The last \r\n stands alone and gives an empty fourth
    // entry, while nothing after it means no fifth. A row is what follows the last slash or
    // backslash, so "D:\\b.mp3" shows as "b.mp3". The byte \xe7 must come through unconverted.
    writeBytes(besideExecutable("Lista.txt"), "C:\\Musica\\a.mp3\r\nD:\\b.mp3\r\n/m/c\xe7.mp3\n\r\n");
    create();
    EXPECT_EQ(paths(), (std::vector<std::string>{"C:\\Musica\\a.mp3", "D:\\b.mp3", "/m/c\xe7.mp3", ""}));
    EXPECT_EQ(rows(), (std::vector<std::string>{"a.mp3", "b.mp3", "c\xe7.mp3", ""}));
    EXPECT_TRUE(dialogs.shown.empty());
}

// The list read while the window was being made is the list file as it is
// when the window is made: a file changed meanwhile is read again.
TEST_F(MainformTest, TheListReadAtTheStartIsTheFileAsTheWindowFindsIt)
{
    for (const bool changed : {false, true}) {
        writeBytes(besideExecutable("Lista.txt"), "/m/a.mp3\r\n/m/b.mp3\r\n");
        ListPreload preload(TMainform::listFilePath());
        // Waits until the early read is complete, so that in the second pass it surely holds the
        // old content before the file is replaced.
        preload.finish();
        if (changed) {
            writeBytes(besideExecutable("Lista.txt.new"), "/m/c.mp3\r\n");
            // Renaming puts a different file under the name in one step, so there is no moment at
            // which Lista.txt is missing or half written.
            ASSERT_EQ(::rename(besideExecutable("Lista.txt.new").c_str(), besideExecutable("Lista.txt").c_str()), 0);
        }
        // The preload is still in scope here: its result has to be available while the window is
        // constructed.
        create();
        const std::vector<std::string> expected = changed ? std::vector<std::string>{"/m/c.mp3"}
                                                          : std::vector<std::string>{"/m/a.mp3", "/m/b.mp3"};
        EXPECT_EQ(paths(), expected) << (changed ? "changed" : "unchanged");
        EXPECT_EQ(rows().size(), expected.size());
        EXPECT_TRUE(dialogs.shown.empty());
        form.reset();
    }
}

TEST_F(MainformTest, WithoutFilesTheListIsEmptyAndNothingIsShown)
{
    TMainform &f = create();
    EXPECT_EQ(ListaFaixas->count(), 0);
    EXPECT_EQ(f.ListBox1->count(), 0);
    EXPECT_FALSE(f.Image1->hasPicture());
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(MainformTest, UnreadableListFileIsShownAndTheRestOfCreationSkipped)
{
    // /proc/self/mem opens without trouble, but reading from its start fails with an input/output
    // error because address 0 is not mapped. This gives a read failure that does not depend on
    // file permissions, which root would bypass.
    ASSERT_EQ(::symlink("/proc/self/mem", besideExecutable("Lista.txt").c_str()), 0);
    // The picture is a valid one, so an empty picture area below can be put down to the skipped
    // step and not to a missing file.
    writeBytes(besideExecutable("MPj0431323000010.jpg"), plainJpeg(8, 8, 200));
    TMainform &f = create();
    EXPECT_EQ(dialogs.errors(),
              std::vector<std::string>{"Cannot open file \"" + besideExecutable("Lista.txt") + "\". Input/output error.\n"
                                       "O arquivo que não pôde ser lido será guardado como \"" +
                                       besideExecutable("Lista.txt.bak") + "\" ao sair."});
    EXPECT_EQ(ListaFaixas->count(), 0);
    EXPECT_EQ(f.ListBox1->count(), 0);
    EXPECT_FALSE(f.Image1->hasPicture()) << "the picture step must be skipped";
}

TEST_F(MainformTest, AListThatCouldNotBeReadIsKeptAsideNotWrittenOver)
{
    ASSERT_EQ(::symlink("/proc/self/mem", besideExecutable("Lista.txt").c_str()), 0);
    TMainform &f = create();
    ASSERT_EQ(dialogs.errors().size(), 1u);
    // A track is added so that the exit has a new list to write, which must not go through the
    // link into the old file.
    dialogs.files = {"/m/nova.mp3"};
    f.menuAdicionarClick(&f);
    f.show();
    dialogs.answers = {true};
    f.BtnSairClick(&f);
    // readlink does not terminate its result. The zeroed buffer and the size less one keep a
    // terminator at the end.
    char target[64] = {};
    // A successful readlink proves that the link itself was moved to the .bak name and not a copy
    // of what it points to.
    EXPECT_GT(::readlink(besideExecutable("Lista.txt.bak").c_str(), target, sizeof target - 1), 0) << "the old list is gone";
    EXPECT_STREQ(target, "/proc/self/mem");
    EXPECT_EQ(readBytes(besideExecutable("Lista.txt")), "/m/nova.mp3\r\n");
    // TearDown does not know this name, so the test removes it itself.
    removeBesideExecutable("Lista.txt.bak");
}

TEST_F(MainformTest, AListFileOrPictureThatIsAPipeOrADeviceIsTakenAsNoFile)
{
    // Opening a pipe with no writer, or reading /dev/zero, would hold up the start for good.
    for (const char *kind : {"pipe", "device"}) {
        SCOPED_TRACE(kind);
        for (const char *name : {"Lista.txt", "MPj0431323000010.jpg"}) {
            // The pipes of the first pass are still there in the second, and symlink fails on a
            // name that exists.
            removeBesideExecutable(name);
            if (std::string(kind) == "pipe")
                ASSERT_EQ(::mkfifo(besideExecutable(name).c_str(), 0644), 0);
            else
                ASSERT_EQ(::symlink("/dev/zero", besideExecutable(name).c_str()), 0);
        }
        dialogs.shown.clear();
        TMainform &f = create();
        EXPECT_TRUE(dialogs.shown.empty());
        EXPECT_EQ(ListaFaixas->count(), 0);
        EXPECT_EQ(f.ListBox1->count(), 0);
        EXPECT_FALSE(f.Image1->hasPicture());
        form.reset();
    }
}

TEST_F(MainformTest, RemoveQuestionQuotesALongRowShortened)
{
    // Far longer than a file system allows for a name, which is fine because the list holds text
    // and the file need not exist.
    const std::string longName = std::string(300000, 'n') + ".mp3";
    writeBytes(besideExecutable("Lista.txt"), "/m/a.mp3\r\n/m/" + longName + "\r\n");
    TMainform &f = create();
    // The short name must be quoted whole, the long one as pathForMessage shortens it. The
    // question quotes the row's text, so the folder "/m/" is not part of it.
    for (const auto &[row, quoted] : {std::pair<int, std::string>{0, "a.mp3"},
                                      std::pair<int, std::string>{1, FileHelpers::pathForMessage(longName)}}) {
        dialogs.shown.clear();
        // Answering no keeps both entries, so row 1 is still the long one in the second pass.
        dialogs.answers = {false};
        f.ListBox1->select(row);
        f.menuRemoverClick(&f);
        ASSERT_EQ(dialogs.shown.size(), 1u);
        EXPECT_EQ(dialogs.shown[0].text, "Remover faixa " + quoted + "?");
        // The fixed words take 15 characters ("Remover faixa " and "?"), which leaves at most 384
        // for the quoted name.
        EXPECT_LT(dialogs.shown[0].text.size(), 400u);
    }
    EXPECT_EQ(ListaFaixas->count(), 2);
    EXPECT_EQ(ListaFaixas->get(1), "/m/" + longName) << "the entry itself is kept whole";
}

TEST_F(MainformTest, PictureBesideTheExecutableFillsThePictureArea)
{
    writeBytes(besideExecutable("MPj0431323000010.jpg"), plainJpeg(8, 8, 200));
    TMainform &f = create();
    EXPECT_TRUE(f.Image1->hasPicture());
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(MainformTest, BrokenPictureHeaderIsShownAsAJpegError)
{
    // A PNG signature under a .jpg name: the data does not begin with the JPEG start-of-image
    // marker, and libjpeg reports that as JERR_NO_SOI.
    writeBytes(besideExecutable("MPj0431323000010.jpg"), "\x89PNG\r\n\x1a\nnot a jpeg");
    TMainform &f = create();
    // The number is taken from the library's own constant, as message numbers can differ between
    // builds of libjpeg.
    EXPECT_EQ(dialogs.errors(), std::vector<std::string>{"JPEG error #" + std::to_string(JERR_NO_SOI) + "."});
    EXPECT_FALSE(f.Image1->hasPicture());
}

TEST_F(MainformTest, AddingATrackAppendsToBothListsAndRemembersThePath)
{
    TMainform &f = create();
    // One answer for each click, in order; nullopt stands for a cancelled dialog. The same path
    // twice and a path that does not exist are both meant to be accepted, so adding neither
    // removes duplicates nor looks for the file.
    dialogs.files = {std::nullopt, "/music/one.mp3", "/music/one.mp3", "/nao/existe.mp3"};
    f.menuAdicionarClick(&f); // cancelled
    EXPECT_EQ(ListaFaixas->count(), 0);
    for (int i = 0; i < 3; ++i)
        f.menuAdicionarClick(&f);
    EXPECT_EQ(paths(), (std::vector<std::string>{"/music/one.mp3", "/music/one.mp3", "/nao/existe.mp3"}));
    EXPECT_EQ(rows(), (std::vector<std::string>{"one.mp3", "one.mp3", "existe.mp3"}));

    ASSERT_EQ(dialogs.openRequests.size(), 4u);
    EXPECT_EQ(dialogs.openRequests[0].title, "Procurar arquivos de áudio");
    EXPECT_EQ(dialogs.openRequests[0].filterName, "Arquivos de áudio MP3");
    EXPECT_EQ(dialogs.openRequests[0].pattern, "*.mp3");
    EXPECT_EQ(dialogs.openRequests[0].initialPath, "");
    // The cancelled dialog before this one left no path to remember. From the third request on,
    // the dialog starts from the file chosen last.
    EXPECT_EQ(dialogs.openRequests[1].initialPath, "");
    EXPECT_EQ(dialogs.openRequests[2].initialPath, "/music/one.mp3");
    EXPECT_EQ(dialogs.openRequests[3].initialPath, "/music/one.mp3");
}

TEST_F(MainformTest, ExitAnsweredNoChangesNothing)
{
    writeBytes(besideExecutable("Lista.txt"), "a.mp3\n");
    TMainform &f = create();
    f.show();
    dialogs.answers = {false};
    f.BtnSairClick(&f);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].kind, "question");
    EXPECT_EQ(dialogs.shown[0].caption, "Corvanta");
    EXPECT_EQ(dialogs.shown[0].text, "Sair do aplicativo?");
    EXPECT_TRUE(f.isVisible());
    // The bare \n matters: saving ends lines with \r\n, so even a rewrite of the same entries
    // would show here.
    EXPECT_EQ(readBytes(besideExecutable("Lista.txt")), "a.mp3\n");
}

TEST_F(MainformTest, ExitAnsweredYesWritesTheListByteForByteThenCloses)
{
    // \xff\xfe is not valid UTF-8 and would be damaged by a round trip through Unicode text. The
    // last line has no line end, yet on saving every entry gets \r\n, so the added track starts on
    // a line of its own.
    writeBytes(besideExecutable("Lista.txt"), "/m/\xff\xfe a.mp3\nD:\\b.mp3");
    TMainform &f = create();
    f.show();
    dialogs.files = {"/novo/c.mp3"};
    f.menuAdicionarClick(&f);
    dialogs.answers = {true};
    f.BtnSairClick(&f);
    EXPECT_FALSE(f.isVisible());
    EXPECT_EQ(readBytes(besideExecutable("Lista.txt")), "/m/\xff\xfe a.mp3\r\nD:\\b.mp3\r\n/novo/c.mp3\r\n");
}

TEST_F(MainformTest, ExitWhoseWriteFailsShowsTheErrorAndKeepsTheWindow)
{
    TMainform &f = create();
    f.show();
    // Made after the window, so that start-up finds no list and it is the write on exit that
    // fails.
    ASSERT_EQ(::mkdir(besideExecutable("Lista.txt").c_str(), 0755), 0);
    dialogs.answers = {true};
    f.BtnSair->click(); // through the error display, as a real click
    EXPECT_TRUE(f.isVisible());
    EXPECT_EQ(dialogs.errors(), std::vector<std::string>{"Cannot create file \"" + besideExecutable("Lista.txt") +
                                                         "\". Is a directory."});
}

TEST_F(MainformTest, ClosingOtherwiseAsksNothingAndSavesNothing)
{
    writeBytes(besideExecutable("Lista.txt"), "a.mp3\n");
    TMainform &f = create();
    f.show();
    dialogs.files = {"/x/b.mp3"};
    f.menuAdicionarClick(&f);
    // Closes the window without the exit command. The added track is lost, and the bare \n in the
    // file shows that it was not rewritten.
    f.close();
    EXPECT_FALSE(f.isVisible());
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_EQ(readBytes(besideExecutable("Lista.txt")), "a.mp3\n");
}

TEST_F(MainformTest, TypingSelectsTheFirstRowBeginningWithWhatWasTyped)
{
    // Rows 0 to 4 are Banana, abacaxi, Abacate, amora and Ágata, the last one in UTF-8. The two
    // that begin with "abaca" differ in case and in their sixth letter.
    writeBytes(besideExecutable("Lista.txt"), "/a/Banana.mp3\n/a/abacaxi.mp3\n/a/Abacate.mp3\n/a/amora.mp3\n/a/\xc3\x81gata.mp3\n");
    TMainform &f = create();
    f.show();
    QTest::keyClicks(f.ListBox1, "ab");
    EXPECT_EQ(f.ListBox1->itemIndex(), 1);
    // Typed without a pause, this extends the search to "abacat". Row 1 no longer fits and the
    // selection moves on to row 2.
    QTest::keyClicks(f.ListBox1, "acat");
    EXPECT_EQ(f.ListBox1->itemIndex(), 2);
    QTest::qWait(520); // a pause starts a new search
    QTest::keyClicks(f.ListBox1, "am");
    EXPECT_EQ(f.ListBox1->itemIndex(), 3);
    // The search text is now "amx", because no pause came before the x.
    QTest::keyClicks(f.ListBox1, "x"); // no row begins so: the selection stays
    EXPECT_EQ(f.ListBox1->itemIndex(), 3);
    QTest::qWait(520);
    QKeyEvent accented(QEvent::KeyPress, Qt::Key_Aacute, Qt::NoModifier, "á"); // beyond ASCII, case ignored
    QApplication::sendEvent(f.ListBox1, &accented);
    // Continues the search as "ág", which has to match the capital Á of row 4.
    QTest::keyClicks(f.ListBox1, "g");
    EXPECT_EQ(f.ListBox1->itemIndex(), 4);
}

namespace {

// Takes the position in window coordinates, because the splitter itself moves and its local
// coordinates shift with it. `buttons` is what is held after the event, so a release passes
// NoButton, while the button that caused the event is the left one for a press or release and none
// for a move.
void sendMouse(QWidget *target, QEvent::Type type, QPoint windowPos, Qt::MouseButtons buttons)
{
    QWidget *window = target->window();
    QPointF local = target->mapFrom(window, windowPos);
    QMouseEvent event(type, local, QPointF(windowPos), QPointF(window->mapToGlobal(windowPos)),
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// Presses, moves once and releases, with x in window coordinates. With `escape` the key arrives
// while the button is still down, and the release that follows must no longer apply the drag.
void drag(Splitter *splitter, int fromX, int toX, bool escape = false)
{
    const int y = splitter->mapTo(splitter->window(), QPoint(0, 50)).y();
    sendMouse(splitter, QEvent::MouseButtonPress, {fromX, y}, Qt::LeftButton);
    sendMouse(splitter, QEvent::MouseMove, {toX, y}, Qt::LeftButton);
    if (escape)
        QTest::keyClick(splitter, Qt::Key_Escape);
    sendMouse(splitter, QEvent::MouseButtonRelease, {toX, y}, Qt::NoButton);
    // Lets the layout settle, so that the caller can read the new widths at once.
    QApplication::processEvents();
}

} // namespace

TEST_F(MainformTest, SplitterResizesThePictureAreaOnlyOnRelease)
{
    TMainform &f = create();
    f.show();
    f.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
    // Undoes the maximising of the first activation; the widths below assume a client width of
    // 688.
    f.setWindowState(Qt::WindowNoState);
    f.resize(688, 446);
    QApplication::processEvents();
    ASSERT_EQ(f.Panel2->width(), 441);

    // While the button is held only the hatched line moves.
    const int y = 200;
    // The bar starts at x = 441, so 442 is one pixel into it. Moving to 301 shifts the edge by
    // -141, and 441 - 141 = 300 is the width expected after the release.
    sendMouse(f.Splitter1, QEvent::MouseButtonPress, {442, y}, Qt::LeftButton);
    sendMouse(f.Splitter1, QEvent::MouseMove, {301, y}, Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(f.Panel2->width(), 441);
    sendMouse(f.Splitter1, QEvent::MouseButtonRelease, {301, y}, Qt::NoButton);
    QApplication::processEvents();
    EXPECT_EQ(f.Panel2->width(), 300);
    EXPECT_EQ(f.Image1->width(), 300 - 20) << "the picture follows its panel";

    struct Case {
        int lineAt, width; // where the drag puts the panel's right edge, the width it gets
        bool escape;
    };
    // The cases run on the same window, each starting from the width the one before it left. The
    // order matters: 200 is dragged out of the collapsed state, and the cancelled drag must leave
    // the 655 of the case before it (688 - 33).
    const Case cases[] = {
        {100, 100, false},      // plain
        {20, 0, false},         // less than 30 collapses the picture area
        {200, 200, false},      // and it can be dragged out again
        {30, 0, false},         // 30 collapses too
        {31, 31, false},        // just above the limit
        {680, 688 - 33, false}, // no wider than the client width less 33
        {400, 655, true},       // Escape cancels
    };
    for (const Case &c : cases) {
        // Took hold one pixel into the bar, so the edge lands one pixel left of the pointer.
        int from = f.Splitter1->mapTo(&f, QPoint(1, 0)).x();
        // The target gets the same one-pixel offset as the grip. With the bar at 300, a drag from
        // 301 to 101 gives a width of 100.
        drag(f.Splitter1, from, c.lineAt + 1, c.escape);
        EXPECT_EQ(f.Panel2->width(), c.width) << "to " << c.lineAt;
    }
}

TEST_F(MainformTest, DroppedMp3FilesAreAddedLikeChosenOnes)
{
    writeBytes(besideExecutable("Lista.txt"), "/a/first.mp3\n");
    TMainform &f = create();
    f.show();
    QMimeData data;
    // Two of the four are to be taken. The web address is not a local file and notes.txt has
    // another extension, while .MP3 in capitals counts. %E7 and %E3 are single bytes that are not
    // valid UTF-8 and must reach the path as they are.
    data.setUrls({QUrl::fromLocalFile("/m/one.mp3"), QUrl("https://example.org/remote.mp3"),
                  QUrl::fromLocalFile("/m/notes.txt"), QUrl::fromEncoded("file:///m/can%E7%E3o.MP3")});
    QDragEnterEvent enterWithFiles(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // Sent to the viewport, the widget inside the scrolling list that lies under the pointer in a
    // real drag.
    QApplication::sendEvent(f.ListBox1->viewport(), &enterWithFiles);
    EXPECT_TRUE(enterWithFiles.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(f.ListBox1->viewport(), &drop);
    // One usable file is enough for the drop as a whole to be accepted; the others are passed over
    // silently.
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_EQ(paths(), (std::vector<std::string>{"/a/first.mp3", "/m/one.mp3", "/m/can\xe7\xe3o.MP3"}));
    EXPECT_EQ(rows(), (std::vector<std::string>{"first.mp3", "one.mp3", "can\xe7\xe3o.MP3"}));

    // Nothing to add: the drop is refused.
    QMimeData text;
    // Plain text that looks like a path carries no URL, so it does not count as a file.
    text.setText("/m/one.mp3");
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(f.ListBox1->viewport(), &enter);
    EXPECT_FALSE(enter.isAccepted());
    EXPECT_EQ(ListaFaixas->count(), 3);
}

TEST_F(MainformTest, AFolderNamedLikeTheListFileIsNoList)
{
    // Unlike a list that fails to read, a folder under this name is treated as if there were no
    // list, without a message.
    ASSERT_EQ(::mkdir(besideExecutable("Lista.txt").c_str(), 0755), 0);
    TMainform &f = create();
    EXPECT_EQ(ListaFaixas->count(), 0);
    EXPECT_EQ(f.ListBox1->count(), 0);
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(MainformTest, AMillionEntriesLoadIntoBothListsAndSaveBack)
{
    std::string text;
    text.reserve(30'000'000);
    for (int i = 0; i < 1'000'000; ++i)
        text += "/musica/pasta " + std::to_string(i % 100) + "/faixa " + std::to_string(i) + ".mp3\r\n";
    writeBytes(besideExecutable("Lista.txt"), text);
    TMainform &f = create();
    ASSERT_EQ(ListaFaixas->count(), 1'000'000);
    ASSERT_EQ(f.ListBox1->count(), 1'000'000);
    EXPECT_EQ(f.ListBox1->row(999'999), "faixa 999999.mp3");
    f.show();
    dialogs.answers = {true};
    f.BtnSairClick(&f);
    // The text was built with \r\n after every entry, the form in which the list is saved, so
    // loading and saving must give back the same bytes.
    EXPECT_EQ(readBytes(besideExecutable("Lista.txt")), text);
}

TEST_F(MainformTest, FilesHandedOverAreAppendedAndTheFirstIsStarted)
{
    writeBytes(besideExecutable("Lista.txt"), "/a/first.mp3\r\n");
    TMainform &f = create();
    f.show();
    ErrorDisplay::run([&] { f.AbreFaixas({"/m/missing one.mp3", "/m/two.mp3"}); });
    EXPECT_EQ(paths(), (std::vector<std::string>{"/a/first.mp3", "/m/missing one.mp3", "/m/two.mp3"}));
    EXPECT_EQ(rows(), (std::vector<std::string>{"first.mp3", "missing one.mp3", "two.mp3"}));
    // Indexes start at 0 and the track from the list file holds 0, so the first file appended
    // stands at 1.
    EXPECT_EQ(FaixaAtual, 1) << "the first handed-over file is the one started";
    EXPECT_EQ(f.ListBox1->itemIndex(), 1);
    // The open's answer comes from the player's thread.
    ASSERT_TRUE(waitUntil([&] { return !dialogs.errors().empty(); }, 10000));
    EXPECT_FALSE(Tocando) << "a missing file does not play";
    EXPECT_EQ(dialogs.errors(), (std::vector<std::string>{"Cannot open \"/m/missing one.mp3\": No such file or directory."}));

    // An empty hand-over must leave the list as it is.
    f.AbreFaixas({});
    EXPECT_EQ(ListaFaixas->count(), 3);
}
