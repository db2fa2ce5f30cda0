/*
 * Passes files from outside to the window and turns quitting signals into an orderly end of the
 * event loop. A signal handler may do very little, so it only writes the signal's number to a
 * pipe; a notifier on the event loop reads it and asks the application to exit.
 */
#include "Startup.h"

#include "ErrorDisplay.h"
#include "SingleInstance.h"
#include "Unit1.h"
#include "WindowRaise.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <unistd.h>

FileHandOver::FileHandOver(TMainform &window, QObject *parent) : QObject(parent), window_(window) {}

void FileHandOver::deliver(const std::vector<std::string> &files)
{
    if (files.empty())
        return;
    // The list is captured by copy because the call may run only after an open dialog has closed.
    hold_.run([this, files] {
        ErrorDisplay::run([this, &files] { window_.AbreFaixas(files); });
        window_.MediaKeys->refresh();
    });
}

void FileHandOver::receiveFrom(SingleInstance &instance)
{
    connect(&instance, &SingleInstance::filesReceived, this,
            [this](const std::vector<std::string> &files, const QByteArray &activationToken) {
        WindowRaise::raise(&window_, activationToken);
        deliver(files);
    });
}

namespace {

const int Quitting[] = {SIGTERM, SIGINT, SIGHUP};
// The handler's only way out: a byte down a pipe, read by the event loop.
int signalPipe[2] = {-1, -1};
struct sigaction previous[std::size(Quitting)];

void onSignal(int signal)
{
    // The signal may interrupt code that is about to look at errno, which write() can change.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1); // full: one is there already
    errno = saved;
}

} // namespace

QuitOnSignals::QuitOnSignals(QObject *parent) : QObject(parent)
{
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) < 0)
        return; // the signals keep their default: the process ends at once
    notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        // The first signal wins: SIGTERM followed by SIGINT leaves received_ at SIGTERM, and the
        // second byte is read and ignored.
        if (::read(signalPipe[0], &byte, 1) == 1 && received_ == 0) {
            received_ = byte;
            QCoreApplication::exit(0);
        }
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(Quitting); ++i) {
        ::sigaction(Quitting[i], &action, &previous[i]);
        if (previous[i].sa_handler == SIG_IGN) // ignored by whoever started us (nohup): it stays so
            ::sigaction(Quitting[i], &previous[i], nullptr);
    }
}

QuitOnSignals::~QuitOnSignals()
{
    if (signalPipe[0] < 0)
        return;
    // The handlers go before the pipe does; otherwise a late signal would write to a closed
    // descriptor, or to one reused for something else.
    for (size_t i = 0; i < std::size(Quitting); ++i)
        ::sigaction(Quitting[i], &previous[i], nullptr);
    delete notifier_;
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}
