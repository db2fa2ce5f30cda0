#pragma once
// What the xdg-activation module offers the program (see XdgActivation.h), by
// these unmangled names, which the program looks up when it loads the module.
#include <QtGlobal>

class QWindow;

extern "C" {
// XdgActivation::activate for a window on a Wayland display.
Q_DECL_EXPORT bool corvanta_xdg_activate(QWindow *window);
// XdgActivation::requestsSent.
Q_DECL_EXPORT int corvanta_xdg_requests_sent();
}
