/*
 * Each box is recorded before its answer is looked up, so it shows in the record even when the
 * queue is empty. The modal variants get their answer from the same code and only then hold the
 * box open in a nested event loop. By the time whileOpen runs, the box's own answer has therefore
 * left the queue.
 */
#include "FakeDialogs.h"

#include <QEventLoop>
#include <algorithm>

FakeDialogs::FakeDialogs() { Dialogs::install(this); }
FakeDialogs::~FakeDialogs() { Dialogs::install(nullptr); }

std::vector<std::string> FakeDialogs::errors() const
{
    std::vector<std::string> texts;
    for (const auto &box : shown)
        if (box.kind == "error")
            texts.push_back(box.text);
    return texts;
}

bool FakeDialogs::question(QWidget *, const std::string &caption, const std::string &text)
{
    shown.push_back({"question", caption, text});
    if (answers.empty())
        return false;
    bool yes = answers.front();
    answers.pop_front();
    return yes;
}

void FakeDialogs::error(const std::string &title, const std::string &text)
{
    shown.push_back({"error", title, text});
}

bool ModalDialogs::question(QWidget *parent, const std::string &caption, const std::string &text)
{
    const bool yes = FakeDialogs::question(parent, caption, text);
    hold();
    return yes;
}

void ModalDialogs::error(const std::string &title, const std::string &text)
{
    FakeDialogs::error(title, text);
    hold();
}

std::optional<std::string> ModalDialogs::openFile(QWidget *parent, const OpenFileRequest &request)
{
    std::optional<std::string> file = FakeDialogs::openFile(parent, request);
    hold();
    return file;
}

void ModalDialogs::hold()
{
    // A box opened from whileOpen nests here: depth goes 1, 2, 1, 0 and deepest stays 2.
    deepest = std::max(deepest, ++depth);
    QEventLoop loop;
    // Queued, so that it runs inside loop.exec(); a quit() before exec() would have no effect and
    // the box would stay open.
    QMetaObject::invokeMethod(
        &loop,
        [&] {
            if (whileOpen)
                whileOpen();
            loop.quit();
        },
        Qt::QueuedConnection);
    loop.exec();
    --depth;
}

std::optional<std::string> FakeDialogs::openFile(QWidget *, const OpenFileRequest &request)
{
    openRequests.push_back(request);
    if (files.empty())
        return std::nullopt;
    auto file = files.front();
    files.pop_front();
    return file;
}
