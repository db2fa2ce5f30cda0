/*
 * Shows modal boxes and a file-open dialog with Qt's widgets and keeps count of those in progress.
 * Calls through current() reach a wrapper that raises the count, forwards to the installed
 * implementation or else to Qt's, and lowers the count on return. anyOpen() reads that count and
 * also asks Qt for a modal window shown some other way.
 */
#include "Dialogs.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>

namespace {

// Every text a box shows is UTF-8: the program's own words, and names already
// decoded for display (DisplayText).
QString text(const std::string &utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

class QtDialogs : public Dialogs {
public:
    bool question(QWidget *parent, const std::string &caption, const std::string &message) override
    {
        QMessageBox box(QMessageBox::Question, text(caption), text(message),
                        QMessageBox::Yes | QMessageBox::No, parent);
        box.setDefaultButton(QMessageBox::Yes);
        // Escape or closing the box gives No: Qt takes the sole button of the No role as the
        // escape button.
        return box.exec() == QMessageBox::Yes;
    }

    void error(const std::string &title, const std::string &message) override
    {
        QMessageBox box(QMessageBox::Critical, text(title), text(message), QMessageBox::Ok);
        box.exec();
    }

    std::optional<std::string> openFile(QWidget *parent, const OpenFileRequest &request) override
    {
        QFileDialog dialog(parent, text(request.title));
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::AnyFile); // the chosen file need not exist
        dialog.setOption(QFileDialog::ReadOnly, false);
        // Qt reads the patterns from the parentheses: "MP3 files" and "*.mp3" give "MP3 files
        // (*.mp3)".
        dialog.setNameFilter(text(request.filterName) + " (" + text(request.pattern) + ")");
        if (!request.initialPath.empty())
            dialog.selectFile(QFile::decodeName(request.initialPath.c_str())); // a path: the file system's bytes
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return std::nullopt;
        return QFile::encodeName(dialog.selectedFiles().first()).toStdString();
    }
};

QtDialogs qtDialogs;
// Not owned: whoever installs an object keeps it alive until it is replaced.
Dialogs *installed = nullptr;
int openBoxes = 0; // boxes and dialogs shown through current() that have not returned

// Counts the boxes in progress around the implementation in use.
class Counting : public Dialogs {
public:
    bool question(QWidget *parent, const std::string &caption, const std::string &message) override
    {
        Open open;
        return target().question(parent, caption, message);
    }
    void error(const std::string &title, const std::string &message) override
    {
        Open open;
        target().error(title, message);
    }
    std::optional<std::string> openFile(QWidget *parent, const OpenFileRequest &request) override
    {
        Open open;
        return target().openFile(parent, request);
    }

private:
    // A count, not a flag, since a box's event loop can open another: 2 falls to 1 when the inner
    // one closes, and anyOpen() stays true. The destructor lowers it also when the target throws.
    struct Open {
        Open() { ++openBoxes; }
        ~Open() { --openBoxes; }
        Open(const Open &) = delete;
        Open &operator=(const Open &) = delete;
    };
    // Chosen anew at each call, so a reference kept from current() follows a later install().
    static Dialogs &target() { return installed ? *installed : qtDialogs; }
};

Counting counting;

} // namespace

Dialogs &Dialogs::current() { return counting; }

bool Dialogs::anyOpen() { return openBoxes > 0 || QApplication::activeModalWidget() != nullptr; }

void Dialogs::install(Dialogs *dialogs) { installed = dialogs; }
