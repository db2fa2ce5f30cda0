/*
 * Wraps event handlers so that a std::exception ends in a modal box: run() catches it, and show()
 * builds title and text and passes them to the current Dialogs.
 */
#include "ErrorDisplay.h"

#include "Dialogs.h"

#include <QCoreApplication>
#include <cctype>

namespace ErrorDisplay {

std::string applicationTitle(const std::string &executablePath)
{
    // "/opt/MyApp.bin" gives "Myapp"; without a '/', npos + 1 wraps to 0 and keeps the whole path.
    std::string name = executablePath.substr(executablePath.find_last_of('/') + 1);
    name = name.substr(0, name.find('.'));
    for (size_t i = 1; i < name.size(); ++i)
        name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    return name;
}

std::string boxText(const std::string &message)
{
    // Compared unsigned, so bytes from 0x80 up get the full stop too; ')' and '!' sort before '.'
    // and do not.
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.')
        return message + ".";
    return message;
}

void show(const std::exception &error)
{
    std::string exe = QCoreApplication::applicationFilePath().toLocal8Bit().toStdString();
    Dialogs::current().error(applicationTitle(exe), boxText(error.what()));
}

void run(const std::function<void()> &handler)
{
    try {
        handler();
    } catch (const std::exception &error) {
        show(error);
    }
}

} // namespace ErrorDisplay
