// Corvanta: a small player for a personal list of MP3 files.
#include "AppSetup.h"
#include "Unit1.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    AppSetup::prepare(app);
    Q_INIT_RESOURCE(corvanta);
    app.setWindowIcon(QIcon(":/icons/corvanta-128.png"));
    QGuiApplication::setDesktopFileName("corvanta"); // Wayland shells find the icon by it
    TMainform Mainform;
    Mainform.show();
    Mainform.activateWindow(); // also where no window manager hands out the focus
    return app.exec();
}
