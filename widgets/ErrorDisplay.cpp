#include "ErrorDisplay.h"

#include "Dialogs.h"

#include <QCoreApplication>
#include <cctype>
#include <deque>

namespace ErrorDisplay {
namespace {

std::deque<std::string> waiting; // box texts not shown yet, oldest first
bool boxOpen = false;            // one of these boxes is open (maybe further up the stack)
bool showScheduled = false;

// Shows the waiting boxes one after another; a box queued meanwhile (by a tick
// running inside the open box) is shown when its turn comes.
void showWaiting()
{
    if (boxOpen)
        return;
    boxOpen = true;
    const std::string exe = QCoreApplication::applicationFilePath().toUtf8().toStdString(); // shown, as UTF-8
    while (!waiting.empty()) {
        const std::string text = std::move(waiting.front());
        waiting.pop_front();
        Dialogs::current().error(applicationTitle(exe), text);
    }
    boxOpen = false;
}

} // namespace

std::string applicationTitle(const std::string &executablePath)
{
    std::string name = executablePath.substr(executablePath.find_last_of('/') + 1);
    name = name.substr(0, name.find('.'));
    for (size_t i = 1; i < name.size(); ++i)
        name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    return name;
}

std::string boxText(const std::string &message)
{
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.')
        return message + ".";
    return message;
}

void show(const std::exception &error)
{
    waiting.push_back(boxText(error.what()));
    showWaiting();
}

void run(const std::function<void()> &handler)
{
    try {
        handler();
    } catch (const std::exception &error) {
        show(error);
    }
}

void post(const std::exception &error)
{
    waiting.push_back(boxText(error.what()));
    if (showScheduled)
        return;
    showScheduled = true;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [] {
            showScheduled = false;
            showWaiting();
        },
        Qt::QueuedConnection);
}

void runThenShow(const std::function<void()> &handler)
{
    try {
        handler();
    } catch (const std::exception &error) {
        post(error);
    }
}

void showPosted() { showWaiting(); }

} // namespace ErrorDisplay
