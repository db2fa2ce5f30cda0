#include "WindowRaise.h"

#include "XdgActivation.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

namespace WindowRaise {

void raise(QWidget *window, const QByteArray &activationToken)
{
    // Maximised stays maximised; only the minimised state goes.
    const Qt::WindowStates state = window->windowState() & ~Qt::WindowMinimized;
    if (QGuiApplication::platformName().startsWith("wayland")) {
        window->setWindowState(state);
        window->show();
        window->raise();
        // Only the compositor can bring a window back: ask it with an
        // activation token (Qt 6.4 asks only with a token it was given).
        if (QWindow *handle = window->windowHandle()) {
            handle->requestActivate();
            XdgActivation::activate(handle, activationToken);
        }
        return;
    }
    window->setWindowState(state | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
}

} // namespace WindowRaise
