// Long runs: memory, open files and threads stay flat. The window plays on an
// output driven by a fake clock; the decoder threads and files are real.
#include "AddressSanitizer.h"
#include "AudioFixtures.h"
#include "ErrorDisplay.h"
#include "FakeAudio.h"
#include "FileHelpers.h"
#include "FakeDialogs.h"
#include "TestSupport.h"
#include "Unit1.h"

#include <QDir>
#include <QFile>
#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>
#include <unistd.h>

namespace {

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
        if (line.startsWith("VmRSS:"))
            u.residentKb = line.mid(6).trimmed().split(' ').first().toLong();
        else if (line.startsWith("Threads:"))
            u.threads = line.mid(8).trimmed().toInt();
    }
    u.files = static_cast<int>(QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
    return u;
}

void report(const char *what, const Usage &start, const Usage &end)
{
    std::cout << what << ": resident " << start.residentKb << " -> " << end.residentKb << " kB, open files "
              << start.files << " -> " << end.files << ", threads " << start.threads << " -> " << end.threads << "\n";
}

// AddressSanitizer keeps freed memory aside (its quarantine) for a while, so
// there the resident size says nothing; its leak check at exit covers leaks.
void expectFlatMemory(const Usage &start, const Usage &end)
{
#if defined(CORVANTA_ADDRESS_SANITIZER)
    (void)start;
    (void)end;
#else
    EXPECT_LT(end.residentKb - start.residentKb, 4096);
#endif
}

class SoakTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Tocando = false;
        FaixaAtual = 0;
    }
    void TearDown() override
    {
        form.reset();
        ::unlink((FileHelpers::executableDirectory() + "Lista.txt").c_str());
    }
    void create(int tracks, int ms)
    {
        std::string list;
        for (int i = 0; i < tracks; ++i)
            list += makeToneMp3(dir.path(), "t" + std::to_string(i) + ".mp3", 300 + 100 * i, ms) + "\r\n";
        writeBytes(FileHelpers::executableDirectory() + "Lista.txt", list);
        form = std::make_unique<TMainform>();
        form->show();
    }
    // The threads of closed files end by themselves, soon after; wait for that.
    static bool settlesTo(const Usage &start, int moreThreads, int moreFiles)
    {
        return waitUntil([&] {
            const Usage now = usage();
            return now.threads <= start.threads + moreThreads && now.files <= start.files + moreFiles;
        }, 30000);
    }
    ScratchDir dir;
    FakeDialogs dialogs;
    FakeAudio audio;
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
    FakeAudio::settle(form->MediaPlayer1); // the current file opened on its thread
    const Usage start = usage();
    for (int i = 0; i < 1000; ++i)
        cycle();
    form->BtnStop->click();
    FakeAudio::settle(form->MediaPlayer1); // as at the start: the current file's length scan has begun
    EXPECT_TRUE(settlesTo(start, 0, 0));
    const Usage end = usage();
    report("1000 Play/Stop/Next cycles", start, end);
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_LE(end.files, start.files);
    EXPECT_LE(end.threads, start.threads);
    expectFlatMemory(start, end);
}

TEST_F(SoakTest, ThreeHundredAutomaticAdvancesLeaveNothingBehind)
{
    create(3, 60);
    int advances = 0;
    auto advance = [&] {
        const int before = FaixaAtual;
        FakeAudio::settle(form->MediaPlayer1);
        audio.advance(60);
        // The timer's steps: the window follows the track heard, then ticks.
        ErrorDisplay::run([this] {
            form->MediaPlayer1Notify(form.get());
            form->Timer1Timer(form.get());
        });
        if (FaixaAtual != before)
            ++advances;
        QCoreApplication::processEvents();
    };
    form->BtnPlay->click();
    for (int i = 0; i < 10; ++i)
        advance();
    FakeAudio::settle(form->MediaPlayer1); // the current file opened on its thread
    const Usage start = usage();
    for (int i = 0; i < 300; ++i)
        advance();
    EXPECT_EQ(advances, 310) << "every track's end moves on";
    // Stopped first, as the other soak does: the tracks readied to follow the
    // playing one hold their files while they wait.
    form->BtnStop->click();
    EXPECT_TRUE(settlesTo(start, 0, 0));
    const Usage end = usage();
    report("300 automatic advances", start, end);
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_LE(end.files, start.files);
    EXPECT_LE(end.threads, start.threads);
    expectFlatMemory(start, end);
}
