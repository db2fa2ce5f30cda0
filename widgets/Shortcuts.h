#pragma once
// Window-wide keys that press the window's buttons. A key clicks its button as
// the mouse does (the button's clicked() signal, so the window's own handler
// runs, errors and all), and the buttons never take the keyboard focus.
//
// Keys act while their window is the active one: while one of its boxes or
// dialogs is open they do nothing, as the window takes no other input then.
// A held key presses once. Media keys reach the window only when the desktop
// has not taken them for itself (it then sends them through the media
// controls instead).
//
// The focused control may keep a key for itself by accepting its
// ShortcutOverride event: the track list keeps Space while a type-ahead search
// is under way, so that a space can be part of the name searched for.
#include <QKeySequence>
#include <QList>
#include <functional>
#include <vector>

class QAbstractButton;
class QWidget;

namespace Shortcuts {

struct Binding {
    QList<QKeySequence> keys;
    // The button a press clicks, chosen when the key is pressed; none: the key
    // does nothing this time.
    std::function<QAbstractButton *()> button;
    // Or what a press does, for a key that has no button.
    std::function<void()> action = {};
};

// A binding that always presses the same button.
Binding press(QList<QKeySequence> keys, QAbstractButton *button);

// The player's buttons, and what the window decides about its state.
struct Transport {
    QAbstractButton *play = nullptr;     // Tocar
    QAbstractButton *pause = nullptr;    // Pausar (a toggle: pauses, or resumes a paused track)
    QAbstractButton *stop = nullptr;     // Parar
    QAbstractButton *previous = nullptr; // Anterior
    QAbstractButton *next = nullptr;     // Próxima
    QAbstractButton *exit = nullptr;     // Sair do aplicativo
    // Whether a track is under way (playing or paused): play/pause keys press
    // Pausar then, else Tocar.
    std::function<bool()> started;
    // Whether a track is sounding now: the Pause media key presses Pausar only
    // then, so that it never resumes a paused track.
    std::function<bool()> sounding;
    // Moves in the track heard by so many ms, back or forward.
    std::function<void(long)> seekBy;
};

// The player's keys (the same table as --help, the manual and the README):
//   Space, Play/Pause media key,    Tocar or Pausar (as the media controls' PlayPause)
//   Play media key
//   Ctrl+Return                     Tocar
//   Ctrl+Comma                      Pausar
//   Pause media key                 Pausar, while a track sounds
//   Ctrl+Period, Stop media key     Parar
//   Alt+Up, Previous media key      Anterior
//   Alt+Down, Next media key        Próxima
//   Alt+Left, Alt+Right             5 seconds back, forward in the track
//   Ctrl+Q                          Sair do aplicativo (which asks first)
std::vector<Binding> playerKeys(const Transport &transport);

// Makes the keys of `bindings` act in `window` (and its children). Installing
// again replaces what was installed before on that window.
void install(QWidget *window, const std::vector<Binding> &bindings);

} // namespace Shortcuts
