// Corvanta: a small player for a personal list of MP3 files.
// Usage: Corvanta [--help] [--version] [--] [FILE...]
#include "AppIcon.h"
#include "AppSetup.h"
#include "CommandLine.h"
#include "FileHelpers.h"
#include "ListPreload.h"
#include "SingleInstance.h"
#include "Startup.h"
#include "Unit1.h"
#include "XdgActivation.h"

#include <QApplication>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <malloc.h>

#ifndef CORVANTA_VERSION
#define CORVANTA_VERSION "?"
#endif

static bool handedOver(SingleInstance::Outcome outcome, const std::string &program, int &status)
{
    switch (outcome) {
    case SingleInstance::Outcome::HandedOver:
        status = 0;
        return true;
    case SingleInstance::Outcome::Unanswered:
        std::fprintf(stderr, "%s: o tocador aberto a partir desta pasta não respondeu\n", program.c_str());
        status = 1;
        return true;
    case SingleInstance::Outcome::TooLarge:
        std::fprintf(stderr, "%s: arquivos demais para entregar ao tocador aberto a partir desta pasta\n",
                     program.c_str());
        status = 1;
        return true;
    case SingleInstance::Outcome::NoneRunning:
        break;
    }
    return false;
}

// The token a launcher gives a program it starts, that the program may take
// the focus: a Wayland compositor's, else an X11 startup notification's.
static QByteArray launcherToken()
{
    for (const char *name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"})
        if (const QByteArray token = qgetenv(name); !token.isEmpty())
            return token;
    return {};
}

// Hands the files to the running player, or becomes it and runs until the
// window closes or a signal ends it (then `endedBy` says which). At file scope,
// not in a namespace: Q_INIT_RESOURCE declares a function where it is used.
static int run(int argc, char **argv, const std::string &program, const std::vector<std::string> &files,
        SingleInstance &instance, int &endedBy)
{
    int status = 0;
    if (handedOver(instance.handOver(files), program, status))
        return status;
    // This start makes the window: the list is read meanwhile.
    ListPreload listRead(TMainform::listFilePath());

    // The arguments are ours: Qt sees none of them.
    int qtArgc = 1;
    char name[] = "Corvanta";
    char *qtArgv[] = {argc > 0 ? argv[0] : name, nullptr};
    AppSetup::beforeApplication();
    QApplication app(qtArgc, qtArgv);
    QuitOnSignals quit; // before the socket exists, so that it never outlives a signal
    if (handedOver(instance.listen(files), program, status))
        return status;

    AppSetup::prepare(app);
    XdgActivation::load(); // on a Wayland display; now rather than when the window is first raised
    Q_INIT_RESOURCE(corvanta);
    app.setWindowIcon(AppIcon::compiledIn(":/icons/corvanta-128.png", QSize(128, 128)));
    TMainform Mainform;
    FileHandOver handOver(Mainform);
    handOver.receiveFrom(instance);
    Mainform.show();
    Mainform.activateWindow(); // also where no window manager hands out the focus
    // The files of the command line once the window is up.
    QTimer::singleShot(0, &handOver, [&handOver, files] { handOver.deliver(files); });
    status = app.exec();
    instance.close(); // before the application object goes
    endedBy = quit.received();
    return status;
}

int main(int argc, char **argv)
{
    // One malloc arena for the whole process. By default glibc gives each thread
    // that allocates an arena of its own (up to eight per core), each keeping its
    // own partly used pages: with the window, the two sound-server threads, the
    // bus, the tag reader and the decoder and length-scan threads of a file, that
    // is a few hundred kilobytes of memory held for little use. None of these
    // threads allocates in a loop (the decoder fills a preallocated ring, the
    // small blocks go through each thread's cache without the lock), so they
    // hardly ever meet on the arena's lock, and then only for a moment.
    // Before any thread exists.
    mallopt(M_ARENA_MAX, 1);

    const std::string program = argc > 0 ? FileHelpers::fileNamePart(argv[0]) : "Corvanta";
    const CommandLine::Request request = CommandLine::parse(argc, argv, CommandLine::currentFolder());
    switch (request.action) {
    case CommandLine::Request::Action::Help:
        std::fputs(CommandLine::helpText(program).c_str(), stdout);
        return 0;
    case CommandLine::Request::Action::Version:
        std::fputs(CommandLine::versionText(CORVANTA_VERSION).c_str(), stdout);
        return 0;
    case CommandLine::Request::Action::Error:
        std::fprintf(stderr, "%s: %s\nUse \"%s --help\" para ver as opções.\n", program.c_str(),
                     request.error.c_str(), program.c_str());
        return 2;
    case CommandLine::Request::Action::Refused:
        std::fprintf(stderr, "%s: %s\n", program.c_str(), request.error.c_str());
        return 2;
    case CommandLine::Request::Action::Run:
        break;
    }

    // One player per folder: a player already running from here takes the files,
    // and the token the launcher gave this start, to bring its window forward.
    SingleInstance instance(FileHelpers::executableDirectory());
    instance.setActivationToken(launcherToken());
    int endedBy = 0;
    const int status = run(argc, argv, program, request.files, instance, endedBy);
    if (endedBy != 0) {
        // Cleaned up: now end as the signal asked, so that whoever sent it sees so.
        std::signal(endedBy, SIG_DFL);
        std::raise(endedBy);
    }
    return status;
}