// Times the player's list file code on a big list, as the window uses it:
//   list_file_driver FILE RUNS
// Per run: load FILE (PathList::loadFromFile), cut every entry to its file name
// part (the rows the list shows), and save the list to FILE.saved
// (PathList::saveToFile, which writes, flushes to disk and renames). Prints one
// line per run: "LOAD_MS ROWS_MS SAVE_MS ENTRIES".
#include "FileHelpers.h"
#include "PathList.h"
#include "PlatformError.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double nowMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE RUNS\n", argv[0]);
        return 2;
    }
    const std::string file = argv[1];
    const int runs = std::atoi(argv[2]);
    try {
        for (int run = 0; run < runs; ++run) {
            PathList list;
            double t0 = nowMs();
            list.loadFromFile(file);
            double t1 = nowMs();
            std::vector<std::string> rows;
            rows.reserve(static_cast<size_t>(list.count()));
            for (int i = 0; i < list.count(); ++i)
                rows.push_back(FileHelpers::fileNamePart(list.get(i)));
            double t2 = nowMs();
            list.saveToFile(file + ".saved");
            double t3 = nowMs();
            std::printf("%.1f %.1f %.1f %d\n", t1 - t0, t2 - t1, t3 - t2, list.count());
        }
    } catch (const PlatformError &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
