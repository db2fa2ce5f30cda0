// Corvanta: a small player for a personal list of MP3 files.
// Usage: Corvanta [--help] [--version] [--] [FILE...]
#include "AppIcon.h"
#include "AppSetup.h"
#include "CommandLine.h"
#include "FileHelpers.h"
#include "SingleInstance.h"
#include "Startup.h"
#include "Unit1.h"
#include "XdgActivation.h"

#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <malloc.h>

#ifndef CORVANTA_VERSION
#define CORVANTA_VERSION "?"
#endif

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
    case CommandLine::Request::Action::Run:
        break;
    }

    // One player per folder: a player already running from here takes the files.
    SingleInstance instance(FileHelpers::executableDirectory());
    SingleInstance::Outcome handed = instance.handOver(request.files);
    if (handed == SingleInstance::Outcome::HandedOver)
        return 0;
    if (handed == SingleInstance::Outcome::Unanswered) {
        std::fprintf(stderr, "%s: o tocador aberto a partir desta pasta não respondeu\n", program.c_str());
        return 1;
    }

    // The arguments are ours: Qt sees none of them.
    int qtArgc = 1;
    char name[] = "Corvanta";
    char *qtArgv[] = {argc > 0 ? argv[0] : name, nullptr};
    QApplication app(qtArgc, qtArgv);
    if (instance.listen(request.files) == SingleInstance::Outcome::HandedOver)
        return 0;

    AppSetup::prepare(app);
    XdgActivation::load(); // on a Wayland display; now rather than when the window is first raised
    Q_INIT_RESOURCE(corvanta);
    app.setWindowIcon(AppIcon::compiledIn(":/icons/corvanta-128.png", QSize(128, 128)));
    QGuiApplication::setDesktopFileName("corvanta"); // Wayland shells find the icon by it
    TMainform Mainform;
    FileHandOver handOver(Mainform);
    handOver.receiveFrom(instance);
    Mainform.show();
    Mainform.activateWindow(); // also where no window manager hands out the focus
    // The files of the command line once the window is up.
    QTimer::singleShot(0, &handOver, [&handOver, files = request.files] { handOver.deliver(files); });
    const int status = app.exec();
    instance.close(); // before the application object goes
    return status;
}
