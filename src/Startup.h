#pragma once
// Files that reach the window from outside it: those named on the command line
// and those a later start of the program hands over.
#include <QObject>
#include <string>
#include <vector>

#include "ModalHold.h"

class SingleInstance;
class TMainform;

class FileHandOver : public QObject {
    Q_OBJECT
public:
    explicit FileHandOver(TMainform &window, QObject *parent = nullptr);

    // Appends the files and plays the first (TMainform::AbreFaixas, errors shown
    // in the error box); while a box or dialog is open, once it has closed.
    void deliver(const std::vector<std::string> &files);
    // What a later start sends is delivered, and the window comes to the front.
    void receiveFrom(SingleInstance &instance);

    size_t held() const { return hold_.held(); }

private:
    TMainform &window_;
    ModalHold hold_;
};
