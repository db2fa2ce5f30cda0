// The main window on a real display server (run under a Wayland compositor by
// wayland_check.sh): it waits until the window is shown, active and maximised
// to the whole screen, then says whether it is frameless. With --raise it then
// minimises the window and raises it as the media controls do, and ends once
// the activation request has gone to the compositor. With --hand-over FOLDER it
// is the running player for the program in FOLDER: it minimises its window,
// says so, and ends once a later start of that program (given a launcher's
// token) has brought the window back to the front: active again, by the
// compositor's word.
// Exit status 0 when all holds; the window's state is printed as it changes.
#include "AppSetup.h"
#include "SingleInstance.h"
#include "Startup.h"
#include "Unit1.h"
#include "WindowRaise.h"
#include "XdgActivation.h"

#include <QApplication>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <cstring>
#include <functional>

static int say(const char *text) { std::printf("%s\n", text); return std::fflush(stdout); }

namespace {

QString describe(TMainform &form)
{
    QWindow *handle = form.windowHandle();
    const QMargins m = handle ? handle->frameMargins() : QMargins();
    return QString("state 0x%1, active %2, geometry %3x%4+%5+%6, frame margins %7 %8 %9 %10, screen %11x%12")
        .arg(int(form.windowState()), 0, 16)
        .arg(form.isActiveWindow())
        .arg(form.width()).arg(form.height()).arg(form.x()).arg(form.y())
        .arg(m.left()).arg(m.top()).arg(m.right()).arg(m.bottom())
        .arg(form.screen()->geometry().width()).arg(form.screen()->geometry().height());
}

// Calls done() once cond() holds, looking again whenever the window changes.
void when(TMainform &form, std::function<bool()> cond, std::function<void()> done)
{
    auto *timer = new QTimer(&form);
    timer->setInterval(20); // looks again after any event; never a deadline
    QObject::connect(timer, &QTimer::timeout, &form, [timer, cond, done, &form, last = QString()]() mutable {
        const QString now = describe(form);
        if (now != last)
            std::fprintf(stderr, "window: %s\n", qPrintable(last = now));
        if (!cond())
            return;
        timer->stop();
        timer->deleteLater();
        done();
    });
    timer->start();
}

} // namespace

int main(int argc, char **argv)
{
    const bool raise = argc > 1 && std::strcmp(argv[1], "--raise") == 0;
    const char *handOverFolder = argc > 2 && std::strcmp(argv[1], "--hand-over") == 0 ? argv[2] : nullptr;
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    AppSetup::prepare(app);
    std::fprintf(stderr, "platform: %s\n", qPrintable(QGuiApplication::platformName()));
    TMainform form;
    SingleInstance instance(handOverFolder ? handOverFolder : "");
    FileHandOver handOver(form);
    if (handOverFolder) {
        if (instance.listen({}) != SingleInstance::Outcome::NoneRunning || !instance.listening())
            return say("could not be the running player"), 1;
        handOver.receiveFrom(instance);
    }
    form.show();
    form.activateWindow();

    auto maximisedToTheScreen = [&] {
        return form.isActiveWindow() && (form.windowState() & Qt::WindowMaximized) &&
               form.windowHandle()->frameGeometry().size() == form.screen()->size();
    };
    when(form, maximisedToTheScreen, [&] {
        // The whole screen is the window's own: no decoration drawn around it.
        const bool frameless = (form.windowHandle()->flags() & Qt::FramelessWindowHint) &&
                               form.windowHandle()->frameMargins().isNull() &&
                               form.windowHandle()->geometry().size() == form.screen()->size();
        say(frameless ? "maximised to the screen, frameless" : "maximised to the screen, WITH A FRAME");
        if (handOverFolder) {
            form.setWindowState(form.windowState() | Qt::WindowMinimized);
            when(form, [&] { return !form.isActiveWindow(); }, [&] {
                say("minimised");
                when(form, [&] { return form.isActiveWindow(); }, [&] {
                    say("raised");
                    app.exit(0);
                });
            });
            return;
        }
        if (!frameless || !raise) {
            app.exit(frameless ? 0 : 1);
            return;
        }
        form.setWindowState(form.windowState() | Qt::WindowMinimized);
        WindowRaise::raise(&form);
        when(form, [] { return XdgActivation::requestsSent() > 0; }, [&] {
            say("activation requested");
            app.exit(0);
        });
    });
    return app.exec();
}
