// The main window with whatever "Lista.txt" and picture lie beside this
// executable: times the start to a drawn window, then watches the UI thread
// (a 10 ms timer; the longest gap between its ticks, less the 10 ms) for a few
// seconds and until the picture has been decoded, and prints one line:
//   start_ms stall_ms peak_rss_mb steady_rss_mb rows errors
// Error boxes are counted and answered at once (their texts go to stderr).
//
// `hostile_files_driver --list FILE` times the list file alone: loading it
// (PathList::loadFromFile), the rows' file-name parts, and saving it again
// beside itself (PathList::saveToFile, flushed to disk); prints
//   load_ms names_ms save_ms peak_rss_mb same
// where same is 1 when the saved file equals the one loaded, byte for byte.
//
// `hostile_files_driver --make-jpeg FILE [sequential]` writes a progressive
// (or a sequential) JPEG that says it is 10000 x 10000 pixels in a few hundred
// bytes.
#include "AppSetup.h"
#include "Dialogs.h"
#include "FileHelpers.h"
#include "JpegFixtures.h"
#include "PathList.h"
#include "Unit1.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

class CountingDialogs : public Dialogs {
public:
    int errors = 0;
    bool question(QWidget *, const std::string &, const std::string &) override { return false; }
    void error(const std::string &, const std::string &text) override
    {
        ++errors;
        std::cerr << "error box: " << text.substr(0, 200) << "\n";
    }
    std::optional<std::string> openFile(QWidget *, const OpenFileRequest &) override { return std::nullopt; }
};

// kB of a line of /proc/self/status, as MB.
double statusMb(const char *key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::atof(line.c_str() + std::strlen(key)) / 1024.0;
    return -1;
}

int makeJpeg(const char *path, bool progressive)
{
    std::string bytes = plainJpeg(16, 16, 160, progressive);
    // The frame header (SOF2, or SOF0) now claims 10000 x 10000.
    const unsigned char sof = progressive ? 0xC2 : 0xC0;
    for (size_t i = 2; i + 9 < bytes.size(); ++i)
        if (static_cast<unsigned char>(bytes[i]) == 0xFF && static_cast<unsigned char>(bytes[i + 1]) == sof) {
            bytes[i + 5] = static_cast<char>(10000 >> 8);
            bytes[i + 6] = static_cast<char>(10000 & 0xFF);
            bytes[i + 7] = static_cast<char>(10000 >> 8);
            bytes[i + 8] = static_cast<char>(10000 & 0xFF);
            std::ofstream(path, std::ios::binary) << bytes;
            return 0;
        }
    std::cerr << "no frame header\n";
    return 1;
}

int timeListFile(const std::string &file)
{
    QElapsedTimer clock;
    clock.start();
    PathList list;
    list.loadFromFile(file);
    const double loadMs = clock.nsecsElapsed() / 1e6;
    clock.restart();
    std::vector<std::string> rows;
    for (int i = 0; i < list.count(); ++i)
        rows.push_back(FileHelpers::fileNamePart(list.get(i)));
    const double namesMs = clock.nsecsElapsed() / 1e6;
    rows.clear();
    rows.shrink_to_fit();
    clock.restart();
    const std::string saved = file + ".saved";
    list.saveToFile(saved);
    const double saveMs = clock.nsecsElapsed() / 1e6;
    const bool same = std::system(("cmp -s '" + file + "' '" + saved + "'").c_str()) == 0;
    std::printf("%.1f %.1f %.1f %.1f %d\n", loadMs, namesMs, saveMs, statusMb("VmHWM:"), same ? 1 : 0);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::string(argv[1]) == "--list")
        return timeListFile(argv[2]);
    if ((argc == 3 || argc == 4) && std::string(argv[1]) == "--make-jpeg")
        return makeJpeg(argv[2], argc == 3);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    AppSetup::prepare(app);
    CountingDialogs dialogs;
    Dialogs::install(&dialogs);

    QElapsedTimer clock;
    clock.start();
    auto form = std::make_unique<TMainform>();
    form->show();
    while (!form->windowHandle() || !form->windowHandle()->isExposed())
        app.processEvents(QEventLoop::WaitForMoreEvents, 10);
    form->repaint(); // the first frame, picture area included
    const double startMs = clock.nsecsElapsed() / 1e6;

    // The UI thread from here on: a tick every 10 ms, for 3 s at least and
    // until the picture is decoded.
    qint64 last = clock.nsecsElapsed(), longest = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
        if (now / 1e6 - startMs > 3000 && !form->Image1->isDecoding())
            app.quit();
    });
    tick.start();
    app.exec();

    const double stallMs = std::max(0.0, longest / 1e6 - 10);
    std::printf("%.1f %.1f %.1f %.1f %d %d\n", startMs, stallMs, statusMb("VmHWM:"), statusMb("VmRSS:"),
                ListaFaixas ? ListaFaixas->count() : -1, dialogs.errors);
    Dialogs::install(nullptr);
    std::fflush(stdout);
    std::_Exit(0); // the figures are out; the window's teardown is not measured
}
