#pragma once
// Brings a top-level window to the user: out of the minimised state, shown,
// raised and given the focus. On Wayland a window may not take the focus itself;
// it asks the compositor, which (with the activation protocol) grants it.
class QWidget;

namespace WindowRaise {

void raise(QWidget *window);

} // namespace WindowRaise
