#include "WindowRaise.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

namespace WindowRaise {

void raise(QWidget *window)
{
    // Maximised stays maximised; only the minimised state goes.
    const Qt::WindowStates state = window->windowState() & ~Qt::WindowMinimized;
    if (QGuiApplication::platformName().startsWith("wayland")) {
        window->setWindowState(state);
        window->show();
        window->raise();
        // Qt 6.4's Wayland plugin sends an xdg-activation request here when the
        // compositor offers the protocol; without it the compositor decides.
        if (QWindow *handle = window->windowHandle())
            handle->requestActivate();
        return;
    }
    window->setWindowState(state | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
}

} // namespace WindowRaise
