// The track list's part of the window's start, on the offscreen platform: the
// list file loaded (PathList::loadFromFile), the list box filled with the
// name parts (ListBox::appendNamesOf, or with --strings as a vector of names
// through appendMany), and shown up to its first paint. Prints the times and
// the process's peak resident memory:
//   list_start_driver [--strings] FILE
//   "entries N load MS fill MS show MS total MS VmHWM KB"
// Built against a build tree's libraries (from the source folder, one line):
//   g++ -std=c++20 -O2 -fPIC bench/list_start_driver.cpp -Iwidgets -Ifiles -Ibuild/widgets
//     -Ibuild/widgets/corvanta_widgets_autogen/include $(pkg-config --cflags Qt6Widgets)
//     build/widgets/libcorvanta_widgets.a build/files/libcorvanta_files.a
//     $(pkg-config --libs Qt6Widgets) -ljpeg -o build/list_start_driver
#include "FileHelpers.h"
#include "ListBox.h"
#include "PathList.h"
#include "PlatformError.h"

#include <QApplication>
#include <QImage>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

double nowMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long peakKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    const bool strings = argc > 1 && std::strcmp(argv[1], "--strings") == 0;
    if (argc != (strings ? 3 : 2)) {
        std::fprintf(stderr, "usage: %s [--strings] FILE\n", argv[0]);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ListBox box;
    box.resize(400, 800);
    try {
        const double t0 = nowMs();
        PathList list;
        list.loadFromFile(argv[strings ? 2 : 1]);
        const double t1 = nowMs();
        if (strings) {
            std::vector<std::string> rows;
            rows.reserve(static_cast<size_t>(list.count()));
            for (int i = 0; i < list.count(); ++i)
                rows.push_back(FileHelpers::fileNamePart(list.get(i)));
            box.appendMany(rows);
        } else {
            box.appendNamesOf(list);
        }
        const double t2 = nowMs();
        box.show();
        QImage image(box.size(), QImage::Format_RGB32);
        box.render(&image);
        QApplication::processEvents();
        const double t3 = nowMs();
        std::printf("entries %d load %.0f fill %.0f show %.0f total %.0f ms VmHWM %ld kB\n", list.count(), t1 - t0,
                    t2 - t1, t3 - t2, t3 - t0, peakKb());
    } catch (const PlatformError &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
