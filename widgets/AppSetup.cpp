#include "AppSetup.h"

#include "HintStyle.h"
#include "PlainBarStyle.h"

#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QStyleFactory>
#include <QTranslator>

namespace AppSetup {

void beforeApplication()
{
    // Repaints go to the X server on the socket, not through shared memory:
    // there Qt waits for the server (a round trip, which wakes two threads)
    // before it paints again over what it last sent, as the progress bar does
    // at every tick. The window's repaints are small.
    qputenv("QT_XCB_NO_MITSHM", "1");
}

void prepare(QApplication &app)
{
    QGuiApplication::setDesktopFileName(ApplicationId);
    QCoreApplication::setApplicationName("Corvanta");

    // Qt's dialog buttons and the file dialog speak Portuguese.
    auto *translator = new QTranslator(&app);
    if (translator->load(QLocale(QLocale::Portuguese, QLocale::Brazil), "qtbase", "_",
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        app.installTranslator(translator);

    // The layout names Windows fonts; these look alike and ship with Debian.
    QFont::insertSubstitution("MS Sans Serif", "Liberation Sans");
    QFont::insertSubstitution("Comic Sans MS", "Comic Neue");

    app.setStyle(new HintStyle(new PlainBarStyle(QStyleFactory::create("Fusion"))));
}

} // namespace AppSetup
