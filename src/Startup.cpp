#include "Startup.h"

#include "ErrorDisplay.h"
#include "SingleInstance.h"
#include "Unit1.h"
#include "WindowRaise.h"

FileHandOver::FileHandOver(TMainform &window, QObject *parent) : QObject(parent), window_(window) {}

void FileHandOver::deliver(const std::vector<std::string> &files)
{
    if (files.empty())
        return;
    hold_.run([this, files] {
        ErrorDisplay::run([this, &files] { window_.AbreFaixas(files); });
        window_.MediaKeys->refresh();
    });
}

void FileHandOver::receiveFrom(SingleInstance &instance)
{
    connect(&instance, &SingleInstance::filesReceived, this, [this](const std::vector<std::string> &files) {
        WindowRaise::raise(&window_);
        deliver(files);
    });
}
