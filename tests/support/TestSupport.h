#pragma once
// Small helpers shared by the suites: a scratch folder, whole-file read and write,
// and a Dialogs implementation that answers from a script and records what it saw.
#include "Dialogs.h"

#include <QTemporaryDir>
#include <deque>
#include <functional>
#include <string>
#include <vector>

class ScratchDir {
public:
    ScratchDir();
    std::string path() const;                          // no trailing '/'
    std::string file(const std::string &name) const;   // path() + "/" + name
private:
    QTemporaryDir dir_;
};

std::string readBytes(const std::string &path);
void writeBytes(const std::string &path, const std::string &bytes);
bool isRegularFile(const std::string &path);

// Answers question boxes and the file-open dialog from queues, records every box.
class FakeDialogs : public Dialogs {
public:
    FakeDialogs();   // installs itself
    ~FakeDialogs() override; // restores the default

    std::deque<bool> answers;                       // question(): front first; empty -> No
    std::deque<std::optional<std::string>> files;   // openFile(): empty -> cancelled

    struct Box { std::string kind, caption, text; };
    std::vector<Box> shown;                         // every question and error box
    std::vector<OpenFileRequest> openRequests;

    std::vector<std::string> errors() const;        // texts of the error boxes so far

    bool question(QWidget *parent, const std::string &caption, const std::string &text) override;
    void error(const std::string &title, const std::string &text) override;
    std::optional<std::string> openFile(QWidget *parent, const OpenFileRequest &request) override;
};

// Boxes that are really modal: each one runs an event loop of its own, as a
// message box does, and `whileOpen` runs inside it; the box closes (No,
// cancelled, OK) when whileOpen returns.
class ModalDialogs : public FakeDialogs {
public:
    std::function<void()> whileOpen;
    int depth = 0;   // boxes open now
    int deepest = 0; // most boxes ever open at once

    bool question(QWidget *parent, const std::string &caption, const std::string &text) override;
    void error(const std::string &title, const std::string &text) override;
    std::optional<std::string> openFile(QWidget *parent, const OpenFileRequest &request) override;

private:
    void hold();
};

// Runs the event loop until pred() holds or the time is up; returns pred().
bool waitUntil(const std::function<bool()> &pred, int timeoutMs);
