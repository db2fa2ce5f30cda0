#pragma once
// The modal boxes and the file-open dialog, behind one seam so that tests can
// answer them without a person. The program calls the free functions below; they
// go to the installed implementation (Qt's widgets unless a test installs another).
#include <optional>
#include <string>

class QWidget;

class Dialogs {
public:
    virtual ~Dialogs() = default;

    // Question box: question icon, Yes and No, Yes the default. True on Yes.
    virtual bool question(QWidget *parent, const std::string &caption, const std::string &text) = 0;

    // Error box: stop icon, one OK button.
    virtual void error(const std::string &title, const std::string &text) = 0;

    struct OpenFileRequest {
        std::string title;       // dialog title
        std::string filterName;  // display text of the only filter
        std::string pattern;     // its pattern, e.g. "*.mp3"
        std::string initialPath; // filled in as the file name; empty for none
    };
    // File-open dialog returning one full path, or nothing when cancelled. The
    // chosen file need not exist.
    virtual std::optional<std::string> openFile(QWidget *parent, const OpenFileRequest &request) = 0;

    // The implementation in use (Qt's widgets by default), reached through a
    // counter that knows while one of its boxes or dialogs is open.
    static Dialogs &current();
    // Installs another implementation (tests); nullptr brings back the default.
    static void install(Dialogs *dialogs);

    // True while a box or the file dialog is open: one shown through current(),
    // or any other application-modal window. The window takes no input then,
    // and commands from outside it are not run either.
    static bool anyOpen();
};
