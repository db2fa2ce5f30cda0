#pragma once
// What the xdg-activation module offers the program (see XdgActivation.h), by
// these unmangled names, which the program looks up when it loads the module.
#include <QtGlobal>

class QWindow;

extern "C" {
// XdgActivation::activate for a window on a Wayland display; token: null for none.
Q_DECL_EXPORT bool corvanta_xdg_activate(QWindow *window, const char *token);
// XdgActivation::requestsSent.
Q_DECL_EXPORT int corvanta_xdg_requests_sent();
}
