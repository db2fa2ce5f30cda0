#pragma once
// A Dialogs implementation for the suites that answers from a script and
// records what it saw, and one whose boxes are really modal.
#include "Dialogs.h"

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
