// Long runs: memory, open files and threads stay flat.
#include "AudioFixtures.h"
#include "FileHelpers.h"
#include "TestSupport.h"
#include "Unit1.h"

#include <QDir>
#include <QFile>
#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>
#include <unistd.h>

namespace {

// A snapshot of what this process holds, compared before and after a long run.
struct Usage {
    long residentKb = 0;
    int files = 0;
    int threads = 0;
};

Usage usage()
{
    Usage u;
    QFile status("/proc/self/status");
    status.open(QIODevice::ReadOnly);
    for (const QByteArray &line : status.readAll().split('\n')) {
        // A line such as "VmRSS:   12345 kB" loses its six-character label and the padding, and
        // the first word left is 12345.
        if (line.startsWith("VmRSS:"))
            u.residentKb = line.mid(6).trimmed().split(' ').first().toLong();
        else if (line.startsWith("Threads:"))
            u.threads = line.mid(8).trimmed().toInt();
    }
    // System is needed because descriptors for sockets and pipes are links to no real path. The
    // descriptors this function itself has open are counted in both snapshots, so they cancel out.
    u.files = static_cast<int>(QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
    return u;
}

void report(const char *what, const Usage &start, const Usage &end)
{
    std::cout << what << ": resident " << start.residentKb << " -> " << end.residentKb << " kB, open files "
              << start.files << " -> " << end.files << ", threads " << start.threads << " -> " << end.threads << "\n";
}

class SoakTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("PULSE_SERVER"))
            GTEST_SKIP() << "needs the test sound server (PULSE_SERVER)";
        // These are globals that outlive a window, so an earlier test's values would otherwise
        // carry over.
        Tocando = false;
        FaixaAtual = 0;
    }
    void TearDown() override
    {
        form.reset();
        ::unlink((FileHelpers::executableDirectory() + "Lista.txt").c_str());
    }
    // Writes the list file before making the window, so that the window starts with these tracks.
    void create(int tracks, int ms)
    {
        std::string list;
        for (int i = 0; i < tracks; ++i)
            list += makeToneMp3(dir.path(), "t" + std::to_string(i) + ".mp3", 300 + 100 * i, ms) + "\r\n";
        writeBytes(FileHelpers::executableDirectory() + "Lista.txt", list);
        form = std::make_unique<TMainform>();
        form->show();
    }
    // Declared before the form, and so destroyed after it: the tracks' folder outlasts the window
    // that plays them.
    ScratchDir dir;
    FakeDialogs dialogs;
    std::unique_ptr<TMainform> form;
};

} // namespace

TEST_F(SoakTest, AThousandPlayStopNextCyclesLeaveNothingBehind)
{
    create(2, 300);
    auto cycle = [&] {
        form->BtnPlay->click();
        form->BtnStop->click();
        form->BtnNext->click();
        QCoreApplication::processEvents();
    };
    for (int i = 0; i < 20; ++i) // warm-up: the first cycles fill caches
        cycle();
    const Usage start = usage();
    for (int i = 0; i < 1000; ++i)
        cycle();
    form->BtnStop->click();
    const Usage end = usage();
    report("1000 Play/Stop/Next cycles", start, end);
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_LE(end.files, start.files);
    EXPECT_LE(end.threads, start.threads);
    // Over 1000 cycles, 4096 kB allows about 4 kB each, so a steady leak larger than that fails.
    EXPECT_LT(end.residentKb - start.residentKb, 4096);
}

TEST_F(SoakTest, ThreeHundredAutomaticAdvancesLeaveNothingBehind)
{
    create(3, 60); // shorter than a tick: every tick advances
    int advances = 0;
    int last = FaixaAtual;
    // Counts every change of track seen while polling, including the step back to the first one.
    // The count runs on between calls: after 10 warm-up advances, waiting for 310 measures 300
    // more. The time allowed grows with the count, 20,000 for the first call and 620,000 for the
    // second.
    auto advanceTo = [&](int count) {
        return waitUntil([&] {
            if (FaixaAtual != last) {
                last = FaixaAtual;
                ++advances;
            }
            return advances >= count;
        }, count * 2000);
    };
    form->BtnPlay->click();
    ASSERT_TRUE(advanceTo(10));
    const Usage start = usage();
    ASSERT_TRUE(advanceTo(310)) << "stopped advancing after " << advances;
    const Usage end = usage();
    form->BtnStop->click();
    report("300 automatic advances", start, end);
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_LE(end.files, start.files + 1); // one stream may be between its open and its end
    EXPECT_LE(end.threads, start.threads + 1);
    EXPECT_LT(end.residentKb - start.residentKb, 4096);
}
