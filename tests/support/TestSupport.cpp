#include "TestSupport.h"

#include <QEventLoop>
#include <algorithm>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

ScratchDir::ScratchDir()
{
    if (!dir_.isValid())
        throw std::runtime_error("cannot create a scratch folder");
}

std::string ScratchDir::path() const { return dir_.path().toStdString(); }
std::string ScratchDir::file(const std::string &name) const { return path() + "/" + name; }

std::string readBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeBytes(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

bool isRegularFile(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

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
    deepest = std::max(deepest, ++depth);
    QEventLoop loop;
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

bool waitUntil(const std::function<bool()> &pred, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!pred()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}
