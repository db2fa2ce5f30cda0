#pragma once
// Files that reach the window from outside it: those named on the command line
// and those a later start of the program hands over; and the signals that end
// the program from outside.
#include <QObject>
#include <string>
#include <vector>

#include "ModalHold.h"

class QSocketNotifier;
class SingleInstance;
class TMainform;

class FileHandOver : public QObject {
    Q_OBJECT
public:
    explicit FileHandOver(TMainform &window, QObject *parent = nullptr);

    // Appends the files and plays the first (TMainform::AbreFaixas, errors shown
    // in the error box); while a box or dialog is open, once it has closed.
    void deliver(const std::vector<std::string> &files);
    // What a later start sends is delivered, and the window comes to the front
    // (with the start's activation token, when it had one).
    void receiveFrom(SingleInstance &instance);

    size_t held() const { return hold_.held(); }

private:
    TMainform &window_;
    ModalHold hold_;
};

// SIGTERM, SIGINT and SIGHUP end the event loop (nested ones too: an open box
// is closed, answered with nothing) rather than the process, so that the usual
// clean-up after it runs: the one-instance socket and lock go. The list is not
// saved: only the exit button saves it. A signal ignored when the program
// started (nohup, a background job's SIGINT) stays ignored.
// One at a time, on the thread of the event loop; the handlers are installed
// while it lives, and the previous ones restored after.
class QuitOnSignals : public QObject {
    Q_OBJECT
public:
    explicit QuitOnSignals(QObject *parent = nullptr);
    ~QuitOnSignals() override;

    // The signal that ended the event loop; 0 while none has.
    int received() const { return received_; }

private:
    QSocketNotifier *notifier_ = nullptr;
    int received_ = 0;
};
