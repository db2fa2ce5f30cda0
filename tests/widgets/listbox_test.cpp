// The track list on its own: which clicks and keys choose a row, Enter, and how
// rows of any bytes and any length are shown.
#include "ListBox.h"
#include "PathList.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QTest>
#include <gtest/gtest.h>

namespace {

class ListBoxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        window.resize(200, 300);
        list = new ListBox(&window);
        list->setGeometry(0, 0, 200, 300);
        list->appendMany({"a.mp3", "b.mp3", "c.mp3"});
        QObject::connect(list, &ListBox::dblClick, [this] { ++dblClicks; });
        QObject::connect(list, &QWidget::customContextMenuRequested, [this] { ++menus; });
        list->setContextMenuPolicy(Qt::CustomContextMenu);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    // Points in the window, where the window system delivers the pointer.
    QPoint onRow(int row) const
    {
        return list->viewport()->mapTo(&window, list->visualRect(list->model()->index(row, 0)).center());
    }
    QPoint belowTheRows() const
    {
        const QRect last = list->visualRect(list->model()->index(list->count() - 1, 0));
        return list->viewport()->mapTo(&window, QPoint(last.center().x(), last.bottom() + 40));
    }
    QWindow *handle() { return window.windowHandle(); }

    QWidget window;
    ListBox *list = nullptr;
    int dblClicks = 0;
    int menus = 0;
};

struct ClickCase {
    const char *name;
    Qt::MouseButton button;
    Qt::KeyboardModifiers modifiers;
    bool onSelectedRow; // else on empty space below the rows
    bool twice;         // a double-click
    friend void PrintTo(const ClickCase &c, std::ostream *os) { *os << c.name; }
};

class ClickKeepsTheSelection : public ListBoxTest, public ::testing::WithParamInterface<ClickCase> {};

} // namespace

TEST_P(ClickKeepsTheSelection, TheSelectedRowStaysSelected)
{
    const ClickCase &c = GetParam();
    list->select(1);
    const QPoint at = c.onSelectedRow ? onRow(1) : belowTheRows();
    if (c.twice)
        QTest::mouseDClick(handle(), c.button, c.modifiers, at);
    else
        QTest::mouseClick(handle(), c.button, c.modifiers, at);
    EXPECT_EQ(list->itemIndex(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClickKeepsTheSelection,
    ::testing::Values(ClickCase{"ClickBelowTheRows", Qt::LeftButton, {}, false, false},
                      ClickCase{"DoubleClickBelowTheRows", Qt::LeftButton, {}, false, true},
                      ClickCase{"CtrlClickOnTheSelectedRow", Qt::LeftButton, Qt::ControlModifier, true, false},
                      ClickCase{"CtrlClickBelowTheRows", Qt::LeftButton, Qt::ControlModifier, false, false},
                      ClickCase{"RightClickBelowTheRows", Qt::RightButton, {}, false, false},
                      ClickCase{"MiddleClickBelowTheRows", Qt::MiddleButton, {}, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ListBoxTest, RightClickOnAnotherRowOpensTheMenuAndChoosesNothing)
{
    list->select(0);
    QTest::mouseClick(handle(), Qt::RightButton, {}, onRow(2));
    EXPECT_EQ(menus, 1);
    EXPECT_EQ(list->itemIndex(), 0);
    EXPECT_EQ(list->currentIndex().row(), 0) << "the keyboard goes on from the selected row";

    // With nothing selected, nothing becomes selected.
    list->remove(0);
    ASSERT_EQ(list->itemIndex(), -1);
    QTest::mouseClick(handle(), Qt::RightButton, {}, onRow(0));
    EXPECT_EQ(menus, 2);
    EXPECT_EQ(list->itemIndex(), -1);
}

TEST_F(ListBoxTest, LeftClicksKeysAndTheProgramStillChooseARow)
{
    QTest::mouseClick(handle(), Qt::LeftButton, {}, onRow(2));
    EXPECT_EQ(list->itemIndex(), 2);
    QTest::mouseClick(handle(), Qt::LeftButton, {}, onRow(0));
    EXPECT_EQ(list->itemIndex(), 0);
    QTest::keyClick(list, Qt::Key_Down);
    EXPECT_EQ(list->itemIndex(), 1);
    QTest::keyClick(list, Qt::Key_End);
    EXPECT_EQ(list->itemIndex(), 2);
    list->select(0);
    EXPECT_EQ(list->itemIndex(), 0);
    // Ctrl+Space on the selected row does not take it away either.
    QTest::keyClick(list, Qt::Key_Space, Qt::ControlModifier);
    EXPECT_EQ(list->itemIndex(), 0);
}

TEST_F(ListBoxTest, DoubleClickAnywhereAndEnterReportADoubleClick)
{
    list->select(1);
    QTest::mouseDClick(handle(), Qt::LeftButton, {}, belowTheRows());
    EXPECT_EQ(dblClicks, 1);
    QTest::mouseDClick(handle(), Qt::LeftButton, {}, onRow(2));
    EXPECT_EQ(dblClicks, 2);
    EXPECT_EQ(list->itemIndex(), 2);
    QTest::mouseDClick(handle(), Qt::RightButton, {}, onRow(0));
    EXPECT_EQ(dblClicks, 2) << "only the left button plays";

    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_EQ(dblClicks, 3);
    QTest::keyClick(list, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(dblClicks, 4);
    // A held Enter plays once.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r", true);
    QApplication::sendEvent(list, &repeat);
    EXPECT_EQ(dblClicks, 4);
    EXPECT_EQ(list->itemIndex(), 2) << "Enter chooses no other row";

    // Typing still searches.
    QTest::keyClicks(list, "a");
    EXPECT_EQ(list->itemIndex(), 0);
}

namespace {

struct ShownCase {
    const char *name;
    std::string bytes;
    QString shown;
    friend void PrintTo(const ShownCase &c, std::ostream *os) { *os << c.name; }
};

class RowShown : public ::testing::TestWithParam<ShownCase> {};

} // namespace

TEST_P(RowShown, AsUtf8WhenItIsElseAsWindows1252AndKeptByteForByte)
{
    const ShownCase &c = GetParam();
    ListBox list;
    list.append(c.bytes);
    EXPECT_EQ(list.model()->data(list.model()->index(0, 0), Qt::DisplayRole).toString(), c.shown);
    EXPECT_EQ(list.shownText(0), c.shown);
    EXPECT_FALSE(c.shown.contains(QChar(0xFFFD)));
    EXPECT_EQ(list.row(0), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RowShown,
    ::testing::Values(
        ShownCase{"Ascii", "a.mp3", "a.mp3"},
        ShownCase{"Utf8", "Ol\xc3\xa1 \xe2\x82\xac \xf0\x9f\x8e\xb5.mp3", QString::fromUtf8("Olá € 🎵.mp3")},
        ShownCase{"Latin1", "Ol\xe1.mp3", QString::fromUtf8("Olá.mp3")},
        // Windows-1252's own characters; the unassigned 0x81, 0x8D, 0x8F, 0x90 and
        // 0x9D come out as the control characters of the same value.
        ShownCase{"Windows1252", "\x80\x85\x8a\x93\x94\x99\x9f\x81\x8d\x8f\x90\x9d",
                  QString::fromUtf8("€…Š“”™Ÿ") + QChar(0x81) + QChar(0x8D) + QChar(0x8F) + QChar(0x90) + QChar(0x9D)},
        ShownCase{"Utf8CutShort", "caf\xc3", QString::fromUtf8("cafÃ")},
        ShownCase{"Overlong", "\xc0\xaf.mp3", QString::fromUtf8("À¯.mp3")},
        ShownCase{"Surrogate", "\xed\xa0\x80.mp3", QString::fromUtf8("í\u00A0€.mp3")},
        ShownCase{"BeyondUnicode", "\xf4\x90\x80\x80", QString::fromUtf8("ô\u0090€€")},
        ShownCase{"MixedLatin1AndUtf8", "\xc3\xa1\xe1", QString::fromUtf8("Ã¡á")}),
    [](const auto &info) { return std::string(info.param.name); });

namespace {

struct LongCase {
    const char *name;
    std::string bytes;
    QString head, tail; // what is shown around "..."
    friend void PrintTo(const LongCase &c, std::ostream *os) { *os << c.name; }
};

std::string bytesTimes(const std::string &piece, size_t times)
{
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

QString textTimes(const char *utf8, int times) { return QString::fromUtf8(utf8).repeated(times); }

class LongRowShown : public ::testing::TestWithParam<LongCase> {};

} // namespace

TEST_P(LongRowShown, ByItsStartAndEndOnly)
{
    const LongCase &c = GetParam();
    ListBox list;
    list.append(c.bytes);
    const QString shown = list.model()->data(list.model()->index(0, 0), Qt::DisplayRole).toString();
    EXPECT_EQ(shown, c.head + "..." + c.tail);
    EXPECT_LE(shown.size(), 250);
    EXPECT_EQ(list.row(0), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LongRowShown,
    ::testing::Values(
        LongCase{"Ascii", "start" + std::string(1000000, 'x') + "end.mp3", "start" + QString(155, 'x'), QString(73, 'x') + "end.mp3"},
        // The cuts fall inside two-byte characters: whole characters are shown.
        LongCase{"Utf8CutInsideCharacters", "x" + bytesTimes("\xc3\xa9", 100000) + "z.mp3",
                 "x" + textTimes("é", 79), textTimes("é", 37) + "z.mp3"},
        // A byte that is not UTF-8 in the part shown: the whole row is Windows-1252.
        LongCase{"Windows1252AtTheEnd", bytesTimes("\xc3\xa9", 100000) + "\xe9.mp3", textTimes("Ã©", 80),
                 QString::fromUtf8("©") + textTimes("Ã©", 37) + QString::fromUtf8("é.mp3")},
        // The middle is never looked at.
        LongCase{"MiddleNotRead", std::string(500, 'a') + "\xff" + std::string(500, 'b'), QString(160, 'a'), QString(80, 'b')}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ListBoxTypeAhead, MatchesRowsAsTheyAreShown)
{
    const struct {
        QString typed;
        int row;
    } cases[] = {
        {QString::fromUtf8("éc"), 1}, // Windows-1252 "École"
        {QString::fromUtf8("ét"), 2}, // UTF-8 "Été"
        {"qq", 3},                    // a 5 MB row, by its start
        {QString::fromUtf8("olá"), 4},
        {QString(169, 'a') + "b", 6}, // a row shown whole is searched whole
    };
    for (const auto &c : cases) {
        ListBox list; // a new search each time
        list.appendMany({"zebra.mp3", "\xc9" "cole.mp3", "\xc3\x89" "t\xc3\xa9.mp3", std::string(5000000, 'q') + ".mp3",
                         "Ol\xe1.mp3", std::string(200, 'a'), std::string(169, 'a') + "b" + std::string(30, 'c')});
        for (QChar ch : c.typed) {
            QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
            QApplication::sendEvent(&list, &key);
        }
        EXPECT_EQ(list.itemIndex(), c.row) << c.typed.toStdString();
    }
}

// The window's rows straight from its path list: each path's file name part
// (after its last '\\', ':' or '/'), byte for byte and shown as any row is,
// after the rows already there; removing a row leaves the others as they were.
TEST(ListBoxNames, AreTheFileNamePartsOfThePaths)
{
    PathList paths;
    // (A folder too long to be kept apart stays with its name in the list.)
    const std::string longFolder = "/" + std::string(5000, 'd') + "/";
    for (const std::string &path : {std::string("/home/u/M\xfasica/a.mp3"), std::string("C:\\Musica\\b.mp3"),
                                    std::string("D:c.mp3"), std::string("sem pasta.mp3"), std::string("/pasta/"),
                                    std::string("/m/\xc9t\xc3\xa9.mp3"), longFolder + "longa.mp3"})
        paths.append(path);
    ListBox list;
    list.append("first.mp3");
    list.appendNamesOf(paths);
    const std::vector<std::string> expected{"first.mp3", "a.mp3", "b.mp3", "c.mp3", "sem pasta.mp3", "",
                                            "\xc9t\xc3\xa9.mp3", "longa.mp3"};
    ASSERT_EQ(list.count(), int(expected.size()));
    for (int i = 0; i < list.count(); ++i) {
        EXPECT_EQ(list.row(i), expected[size_t(i)]) << i;
        EXPECT_EQ(list.shownText(i), ListBox::displayText(expected[size_t(i)])) << i;
    }
    list.remove(2);
    EXPECT_EQ(list.row(1), "a.mp3");
    EXPECT_EQ(list.row(2), "c.mp3");
    EXPECT_EQ(list.row(5), "\xc9t\xc3\xa9.mp3");
    EXPECT_EQ(list.count(), int(expected.size()) - 1);
}

// An empty list shows the path list's own name parts; changes to the path
// list afterwards do not reach the rows, and the rows' own changes do not
// reach the path list, in whichever order the two are changed.
TEST(ListBoxNames, AnEmptyListTakesThemAsTheyAreAndKeepsThemApart)
{
    PathList paths;
    for (const char *path : {"/m/a/1.mp3", "/m/b/2.mp3", "sem pasta.mp3", "C:\\m\\4.mp3"})
        paths.append(path);
    ListBox list;
    list.appendNamesOf(paths);
    std::vector<std::string> rows{"1.mp3", "2.mp3", "sem pasta.mp3", "4.mp3"};
    auto expectRows = [&list, &rows](const char *after) {
        ASSERT_EQ(list.count(), int(rows.size())) << after;
        for (int i = 0; i < list.count(); ++i)
            EXPECT_EQ(list.row(i), rows[size_t(i)]) << after << ", row " << i;
    };
    expectRows("filling");

    paths.remove(0);
    paths.append("/m/a/5.mp3");
    expectRows("the paths changed");
    list.append("5.mp3");
    rows.push_back("5.mp3");
    list.remove(0);
    rows.erase(rows.begin());
    expectRows("the rows changed");
    list.remove(1);
    rows.erase(rows.begin() + 1);
    expectRows("a second row removed");
    EXPECT_EQ(paths.count(), 4);
    EXPECT_EQ(paths.get(0), "/m/b/2.mp3");
    EXPECT_EQ(paths.get(3), "/m/a/5.mp3");
}

// The view asks the rows for their indexes one by one: an index exists for
// each row of the one column, and for nothing else.
TEST(ListBoxRowsIndex, OnlyForTheRowsOfTheOneColumn)
{
    ListBox list;
    list.appendMany({"a.mp3", "b.mp3", "c.mp3"});
    const QAbstractItemModel *rows = list.model();
    const QModelIndex valid = rows->index(1, 0);
    struct Case {
        int row, column;
        QModelIndex parent;
        bool exists;
    };
    for (const Case &c : {Case{0, 0, {}, true}, Case{2, 0, {}, true}, Case{-1, 0, {}, false}, Case{3, 0, {}, false},
                          Case{0, 1, {}, false}, Case{0, -1, {}, false}, Case{0, 0, valid, false}}) {
        const QModelIndex index = rows->index(c.row, c.column, c.parent);
        EXPECT_EQ(index.isValid(), c.exists) << c.row << "," << c.column;
        EXPECT_EQ(rows->hasIndex(c.row, c.column, c.parent), c.exists) << c.row << "," << c.column;
        if (c.exists) {
            EXPECT_EQ(index.row(), c.row);
            EXPECT_EQ(index.column(), 0);
            EXPECT_EQ(index.model(), rows);
            EXPECT_EQ(index.data().toString(), QString::fromStdString(list.row(c.row)));
        }
    }
}
