#pragma once
// Brings a top-level window to the user: out of the minimised state, shown,
// raised and given the focus. On Wayland a window may not take the focus itself;
// it asks the compositor, which (with the activation protocol) grants it.
#include <QByteArray>

class QWidget;

namespace WindowRaise {

// activationToken: the one a launcher gave the start that asks for the window
// (XDG_ACTIVATION_TOKEN), which lets a Wayland compositor grant the request;
// empty when there is none (the media controls), and then the compositor may
// only mark the window as wanting attention.
void raise(QWidget *window, const QByteArray &activationToken = {});

} // namespace WindowRaise
