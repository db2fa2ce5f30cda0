#pragma once
// Asks a Wayland compositor to activate (raise and focus) a window through the
// xdg-activation protocol, which Qt 6.4 uses only when the window was handed a
// token already. Nothing here waits: the protocol's global is found among the
// registry's events and the token arrives as an event, both dispatched by Qt's
// own event loop on the UI thread.
#include <QByteArray>

class QWindow;

namespace XdgActivation {

// Loads the Wayland part of this component, once, when the program runs on a
// Wayland display; nothing otherwise. Reads the disk: call it while the
// program starts (activate() loads it itself when that was not done).
void load();

// Asks the compositor to activate the window with the token given, which a
// launcher made (it weighs the request by the user's input the token came
// from); with no token, requests one for the window itself and activates with
// that when it comes (a compositor may then only mark the window as wanting
// attention). False when the display is not a Wayland one or the compositor
// does not offer the protocol (as far as is known yet), or the Wayland part
// could not be loaded.
bool activate(QWindow *window, const QByteArray &token = {});

// Activation requests sent to the compositor so far (for tools and tests).
int requestsSent();

} // namespace XdgActivation
