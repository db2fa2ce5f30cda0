// The window for keyboard and screen-reader users: the names assistive tools
// read, the slider they turn up, playing a row by keyboard alone, and the row
// that clicks leave selected for the commands.
#include "AudioFixtures.h"
#include "FileHelpers.h"
#include "FakeDialogs.h"
#include "TestSupport.h"
#include "Unit1.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QMenu>
#include <QProcess>
#include <QStyleOptionSlider>
#include <QTest>
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

std::string besideExecutable(const std::string &name) { return FileHelpers::executableDirectory() + name; }

// Makes the real window with scripted dialogs. Its list file lies beside the test program, so it
// is removed both before and after each test to keep one test's tracks out of the next.
class AccessibilityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::unlink(besideExecutable("Lista.txt").c_str());
        Tocando = false;
        FaixaAtual = 0;
    }
    void TearDown() override
    {
        form.reset();
        ::unlink(besideExecutable("Lista.txt").c_str());
    }
    // With no text given, no list file is written and the window starts without one. Waiting for
    // exposure matters because the mouse tests need rows that are laid out and a native window to
    // click on.
    TMainform &create(const std::string &listFile = "")
    {
        if (!listFile.empty())
            writeBytes(besideExecutable("Lista.txt"), listFile);
        form = std::make_unique<TMainform>();
        form->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        return *form;
    }
    // The centre of a row in the window's coordinates. The row's rectangle is relative to the
    // list's viewport, while the clicks are sent to the whole window, hence the mapping.
    QPoint onRow(int row) const
    {
        ListBox *list = form->ListBox1;
        return list->viewport()->mapTo(form.get(), list->visualRect(list->model()->index(row, 0)).center());
    }
    // A point in the list's empty area, 30 pixels under the last row. It needs at least one row,
    // since the position is taken from the last one.
    QPoint belowTheRows() const
    {
        ListBox *list = form->ListBox1;
        const QRect last = list->visualRect(list->model()->index(list->count() - 1, 0));
        return list->viewport()->mapTo(form.get(), QPoint(last.center().x(), last.bottom() + 30));
    }

    // Declared before the form so that the scripted dialogs are still there while the window is
    // being destroyed.
    FakeDialogs dialogs;
    std::unique_ptr<TMainform> form;
};

} // namespace

TEST_F(AccessibilityTest, EveryControlHasAPortugueseNameAndADescription)
{
    TMainform &f = create();
    const struct {
        QWidget *control;
        QString name;
    } controls[] = {
        {f.Panel1, "Corvanta"},         {f.Panel2, "Área da imagem"},
        {f.Image1, "Imagem de fundo"},  {f.Splitter1, "Divisor"},
        {f.Panel3, "Controles"},        {f.ListBox1, "Lista de faixas"},
        {f.BtnBack, "Anterior"},        {f.BtnNext, "Próxima"},
        {f.BtnPlay, "Tocar"},           {f.BtnPause, "Pausar"},
        {f.BtnStop, "Parar"},           {f.BtnSair, "Sair do aplicativo"},
        {f.TrackBar1, "Volume"},        {f.ProgressBar1, "Progresso da faixa"},
    };
    // The window itself is a frame to assistive tools.
    ASSERT_NE(QAccessible::queryAccessibleInterface(&f), nullptr);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&f)->role(), QAccessible::Window);
    for (const auto &c : controls) {
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(c.control);
        ASSERT_NE(accessible, nullptr) << c.control->objectName().toStdString();
        EXPECT_EQ(accessible->text(QAccessible::Name), c.name) << c.control->objectName().toStdString();
        // The names are compared exactly, but a description only has to exist, so its wording can
        // change freely.
        EXPECT_FALSE(accessible->text(QAccessible::Description).isEmpty()) << c.control->objectName().toStdString();
    }
    // Nothing of the window is left without a name.
    for (QWidget *w : f.findChildren<QWidget *>()) {
        // Skips the unnamed helper widgets that Qt makes, the inner parts of the list, and
        // controls hidden within the window. A new visible control with an object name is
        // therefore checked here even if nobody adds it to the table above.
        if (w->objectName().isEmpty() || f.ListBox1->isAncestorOf(w) || !w->isVisibleTo(&f))
            continue;
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(w);
        EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty()) << w->objectName().toStdString();
    }
}

TEST_F(AccessibilityTest, IncreaseOnTheVolumeSliderMakesItLouder)
{
    TMainform &f = create();
    f.TrackBar1->setValue(30);
    QAccessibleInterface *slider = QAccessible::queryAccessibleInterface(f.TrackBar1);
    ASSERT_NE(slider->actionInterface(), nullptr);
    ASSERT_NE(slider->valueInterface(), nullptr);
    // The slider's own value runs opposite to loudness, and assistive tools are given 100 minus
    // it: 30 reads as 70. "Increase" must therefore lower the value to 29, which reads as 71.
    EXPECT_EQ(slider->valueInterface()->currentValue().toInt(), 70);
    slider->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
    EXPECT_EQ(f.TrackBar1->value(), 29);
    EXPECT_EQ(slider->valueInterface()->currentValue().toInt(), 71);

    // Drawn in the window, under its style sheet, the thumb is 14 x 14.
    QStyleOptionSlider option;
    // This fills in only what all widgets share, such as state and rectangle; the slider's own
    // fields are set by hand below.
    option.initFrom(f.TrackBar1);
    option.orientation = Qt::Horizontal;
    option.maximum = 99;
    option.tickPosition = QSlider::TicksAbove;
    // The slider is passed as the widget too, because the style sheet's rules are looked up
    // through it.
    const QRect thumb = f.TrackBar1->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, f.TrackBar1);
    EXPECT_EQ(thumb.size(), QSize(14, 14));
}

TEST_F(AccessibilityTest, EnterPlaysTheSelectedRowByKeyboardAlone)
{
    if (!std::getenv("PULSE_SERVER"))
        GTEST_SKIP() << "needs the test sound server (PULSE_SERVER)";
    ScratchDir dir;
    const std::string a = makeToneMp3(dir.path(), "a.mp3", 440, 3000);
    const std::string b = makeToneMp3(dir.path(), "b.mp3", 660, 3000);
    TMainform &f = create(a + "\r\n" + b + "\r\n");
    f.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
    // Nothing is clicked in this test, so the list must have the focus from the start.
    ASSERT_EQ(QApplication::focusWidget(), f.ListBox1);

    // No row is selected at first: one Down selects row 0 and the next row 1.
    QTest::keyClick(f.ListBox1, Qt::Key_Down);
    QTest::keyClick(f.ListBox1, Qt::Key_Down);
    ASSERT_EQ(f.ListBox1->itemIndex(), 1);
    QTest::keyClick(f.ListBox1, Qt::Key_Return);
    EXPECT_TRUE(Tocando);
    EXPECT_EQ(FaixaAtual, 1);
    EXPECT_EQ(f.MediaPlayer1.FileName, b);

    QTest::keyClick(f.ListBox1, Qt::Key_Up);
    // The keypad's Enter has a key code of its own, apart from Return, so both have to be handled.
    // Here it also switches tracks while another is playing.
    QTest::keyClick(f.ListBox1, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_TRUE(Tocando);
    EXPECT_EQ(FaixaAtual, 0);
    EXPECT_EQ(f.MediaPlayer1.FileName, a);
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_EQ(QApplication::focusWidget(), f.ListBox1);
}

TEST_F(AccessibilityTest, EnterWithNoRowSelectedShowsTheIndexError)
{
    TMainform &f = create("/x/a.mp3\r\n");
    QTest::keyClick(f.ListBox1, Qt::Key_Return);
    EXPECT_EQ(dialogs.errors(), std::vector<std::string>{"List index out of bounds (-1)"});
    // FaixaAtual has taken the selection's -1 even though looking up that row failed.
    EXPECT_EQ(FaixaAtual, -1);
}

TEST_F(AccessibilityTest, DoubleClickBesideTheNamesPlaysTheSelectedRow)
{
    TMainform &f = create("/nowhere/a.mp3\r\n/nowhere/b.mp3\r\n");
    f.ListBox1->select(1);
    // Sent to the native window rather than to the list, so that Qt itself finds the widget under
    // the point, as with a real mouse.
    QTest::mouseDClick(f.windowHandle(), Qt::LeftButton, {}, belowTheRows());
    EXPECT_EQ(f.ListBox1->itemIndex(), 1);
    EXPECT_EQ(FaixaAtual, 1) << "the selected row, never an index error";
    EXPECT_EQ(f.MediaPlayer1.FileName, "/nowhere/b.mp3");
    // The tracks don't exist, so an error about opening one is acceptable here; only an index
    // error is not.
    for (const std::string &error : dialogs.errors())
        EXPECT_EQ(error.find("List index out of bounds"), std::string::npos) << error;
}

TEST_F(AccessibilityTest, RemoveActsOnTheRowSelectedBeforeTheRightClick)
{
    TMainform &f = create("/x/a.mp3\r\n/x/b.mp3\r\n/x/c.mp3\r\n");
    f.ListBox1->select(0);
    // Right-clicks row 2 while row 0 is selected; the selection must not follow the click, or the
    // wrong track would be removed.
    QTest::mouseClick(f.windowHandle(), Qt::RightButton, {}, onRow(2));
    ASSERT_TRUE(waitUntil([&] { return f.PopupMenu1->isVisible(); }, 2000)) << "the context menu opens";
    f.PopupMenu1->close();
    EXPECT_EQ(f.ListBox1->itemIndex(), 0);
    // The scripted yes to the confirmation asked by the next call.
    dialogs.answers = {true};
    f.menuRemoverClick(&f);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "Remover faixa a.mp3?");
    EXPECT_EQ(f.ListBox1->count(), 2);
    EXPECT_EQ(f.ListBox1->row(0), "b.mp3");
}

// Run only as the window of the test below, in a process of its own on an X
// server: shows the window with the slider at 30 and ends once something has
// moved it to 29.
TEST(AccessibilityWindow, DISABLED_ShownUntilTheSliderMovesToTwentyNine)
{
    FakeDialogs dialogs;
    TMainform f;
    f.TrackBar1->setValue(30);
    f.show();
    // If the slider doesn't move in time, this fails and the process ends with a nonzero code,
    // which is how the parent test learns of it.
    ASSERT_TRUE(waitUntil([&] { return f.TrackBar1->value() == 29; }, 60000));
}

namespace {

// Reads the window of process PID through AT-SPI, as a screen reader does:
// prints the name of every named object, the slider's level and its actions,
// then runs "Increase".
const char *const AtspiProbe = R"(
import sys, time, pyatspi
pid = int(sys.argv[1])
def walk(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    for child in node:
        yield from walk(child, depth + 1)
slider, names = None, []
deadline = time.time() + 30
while slider is None and time.time() < deadline:
    for app in pyatspi.Registry.getDesktop(0):
        try:
            if app is None or app.get_process_id() != pid:
                continue
            names = [n.name for n in walk(app) if n.name]
            slider = next((n for n in walk(app) if n.getRoleName() == 'slider'), None)
        except Exception:
            slider = None
    if slider is None:
        time.sleep(0.1)
if slider is None:
    sys.exit('no slider')
for name in names:
    print('name=' + name)
value = slider.queryValue()
print('level=%d' % value.currentValue)
action = slider.queryAction()
actions = [action.getName(i) for i in range(action.nActions)]
print('actions=' + ','.join(actions))
# The window ends as soon as its slider has moved (it reports where to), so the
# slider is not read again here.
action.doAction(actions.index('Increase'))
)";

// Counts a command as available only if it runs and exits with 0, so the same helper can test for
// a program, a file or a Python module.
bool haveProgram(const std::vector<std::string> &argv) { return runProgram(argv) == 0; }

} // namespace

TEST(AccessibilityAtspi, AnotherProcessReadsTheNamesAndIncreaseMakesItLouder)
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") || qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        GTEST_SKIP() << "needs a private session bus and runtime folder (scripts/with-test-services)";
    if (!haveProgram({"sh", "-c", "command -v Xvfb"}) || !haveProgram({"test", "-x", "/usr/libexec/at-spi-bus-launcher"}) ||
        !haveProgram({"/usr/bin/python3", "-c", "import pyatspi"}))
        GTEST_SKIP() << "needs Xvfb, at-spi2-core and python3-pyatspi";
    ::unlink(besideExecutable("Lista.txt").c_str());

    QProcess x;
    // With -displayfd the server picks a free display number itself and writes it to the given
    // descriptor, here standard output, once it accepts connections. Parallel runs thus don't
    // fight over a number, and the line doubles as the sign that the server is ready.
    x.start("Xvfb", {"-displayfd", "1", "-noreset", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    ASSERT_TRUE(x.waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return x.canReadLine(); }, 30000)) << "the X server starts";
    const QString display = ":" + QString::fromLatin1(x.readLine()).trimmed();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    env.insert("QT_QPA_PLATFORM", "xcb");
    // Makes Qt publish its accessibility tree at once, without first detecting a screen reader.
    env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    env.insert("PULSE_SERVER", "unix:/nonexistent/corvanta-test/native"); // the test sink keeps its volume
    QProcess window;
    window.setProcessEnvironment(env);
    // Only errors pass through to this test's output.
    window.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Runs this same test program again, with the filter choosing just the window test. That test
    // is marked DISABLED, so it needs the extra flag to run at all.
    window.start(QCoreApplication::applicationFilePath(),
                 {"--gtest_also_run_disabled_tests", "--gtest_filter=AccessibilityWindow.*"});
    ASSERT_TRUE(window.waitForStarted());

    QProcess probe;
    probe.setProcessEnvironment(env);
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The probe gets the window's process id to pick it out from other applications on the
    // accessibility bus.
    probe.start("/usr/bin/python3", {"-c", AtspiProbe, QString::number(window.processId())});
    // Longer than the 30 seconds the probe spends looking for the slider, so a missing slider is
    // reported by the probe itself and not as a timeout here.
    ASSERT_TRUE(probe.waitForFinished(120000));
    const QStringList lines = QString::fromUtf8(probe.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(probe.exitCode(), 0);
    if (probe.exitCode() != 0)
        window.kill(); // nothing will move its slider

    // Whole lines are compared, so a name that merely contains one of these doesn't count.
    for (const char *name : {"Lista de faixas", "Anterior", "Próxima", "Tocar", "Pausar", "Parar", "Sair do aplicativo",
                             "Volume", "Progresso da faixa"})
        EXPECT_TRUE(lines.contains(QStringLiteral("name=") + QString::fromUtf8(name))) << name;
    // The window sets its slider to 30, which is published as 100 - 30 = 70.
    EXPECT_TRUE(lines.contains("level=70")) << lines.join(' ').toStdString();

    // The window ends by itself once the probe's "Increase" has arrived, so its exit code proves
    // that the action crossed from one process to the other.
    EXPECT_TRUE(window.waitForFinished(60000));
    EXPECT_EQ(window.exitCode(), 0) << "the window saw its slider move to 29";
    window.kill();
    window.waitForFinished();
    // The X server goes last, after its client has ended, so that the window never loses its
    // display while running.
    x.terminate();
    x.waitForFinished();
}
