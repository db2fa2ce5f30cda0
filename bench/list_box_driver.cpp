// Times the track list with hostile rows, on the UI thread, as the window uses
// it:
//   list_box_driver RUNS
// Two lists: one row of 200 MB, and twenty rows of 100 KB. Per list and run:
// filling the list (ListBox::appendMany), showing it up to its first paint, a
// click on the first row up to its repaint, a type-ahead letter, Enter, and
// the row's text as messages quote it (ListBox::displayText). Prints one line
// per list: "NAME FILL_MS SHOW_MS CLICK_MS KEY_MS ENTER_MS TEXT_MS" with the
// median of the runs (the generation of the rows is not timed), then the
// process's peak resident memory.
#include "ListBox.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

double nowMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::vector<std::string> rows(size_t count, size_t bytes)
{
    std::vector<std::string> made;
    for (size_t i = 0; i < count; ++i) {
        std::string row;
        row.reserve(bytes);
        row.append(bytes - 4, static_cast<char>('a' + i % 26));
        row += ".mp3";
        made.push_back(std::move(row));
    }
    return made;
}

void mouse(QWidget *target, QEvent::Type type, QPoint at)
{
    QMouseEvent event(type, at, target->mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

void key(QWidget *target, int code, const QString &text)
{
    QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier, text);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, code, Qt::NoModifier, text);
    QApplication::sendEvent(target, &release);
}

std::string peakResident()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return line.substr(6);
    return "?";
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s RUNS\n", argv[0]);
        return 2;
    }
    const int runs = std::max(1, std::atoi(argv[1]));
    const struct {
        const char *name;
        size_t count, bytes;
    } lists[] = {{"one-200MB-row", 1, 200u * 1000 * 1000}, {"twenty-100KB-rows", 20, 100u * 1000}};

    std::printf("list FILL_MS SHOW_MS CLICK_MS KEY_MS ENTER_MS TEXT_MS\n");
    for (const auto &l : lists) {
        std::vector<double> fill, show, click, typed, enter, text;
        for (int run = 0; run < runs; ++run) {
            std::vector<std::string> made = rows(l.count, l.bytes);
            ListBox list;
            list.resize(189, 185);
            int played = 0;
            QObject::connect(&list, &ListBox::dblClick, [&] { ++played; });

            double t0 = nowMs();
            list.appendMany(std::move(made));
            double t1 = nowMs();
            list.show();
            QApplication::processEvents();
            list.viewport()->repaint();
            double t2 = nowMs();
            const QPoint at = list.visualRect(list.model()->index(0, 0)).center();
            mouse(list.viewport(), QEvent::MouseButtonPress, at);
            mouse(list.viewport(), QEvent::MouseButtonRelease, at);
            list.viewport()->repaint();
            double t3 = nowMs();
            key(&list, Qt::Key_B, "b");
            list.viewport()->repaint();
            double t4 = nowMs();
            key(&list, Qt::Key_Return, "\r");
            double t5 = nowMs();
            const QString shown = ListBox::displayText(list.row(list.count() - 1));
            double t6 = nowMs();
            if (list.itemIndex() < 0 || played != 1 || shown.size() > 250) {
                std::fprintf(stderr, "unexpected: row %d, played %d, shown %lld\n", list.itemIndex(), played,
                             static_cast<long long>(shown.size()));
                return 1;
            }
            fill.push_back(t1 - t0);
            show.push_back(t2 - t1);
            click.push_back(t3 - t2);
            typed.push_back(t4 - t3);
            enter.push_back(t5 - t4);
            text.push_back(t6 - t5);
        }
        std::printf("%s %.2f %.2f %.2f %.2f %.2f %.3f\n", l.name, median(fill), median(show), median(click),
                    median(typed), median(enter), median(text));
    }
    std::printf("peak resident:%s\n", peakResident().c_str());
    return 0;
}
