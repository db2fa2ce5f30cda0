#include "Shortcuts.h"

#include <QAbstractButton>
#include <QShortcut>
#include <QWidget>

namespace Shortcuts {

namespace {

// Marks the shortcuts made here, so that a second install replaces them.
const char *const InstalledName = "Shortcuts::install";

} // namespace

Binding press(QList<QKeySequence> keys, QAbstractButton *button)
{
    return {std::move(keys), [button] { return button; }};
}

std::vector<Binding> playerKeys(const Transport &t)
{
    // Audacious' playback keys and Qmmp's Space: each holds Ctrl or Alt, or is a
    // key the list and the slider have no use for, so typing a name into the
    // list still searches, and the arrows and page keys still move the list and
    // the slider.
    const auto playPause = [t]() -> QAbstractButton * { return t.started() ? t.pause : t.play; };
    return {
        // The one play/pause key of most keyboards sends Play: it toggles too.
        {{QKeySequence(Qt::Key_Space), QKeySequence(Qt::Key_MediaTogglePlayPause), QKeySequence(Qt::Key_MediaPlay)},
         playPause},
        press({QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}, t.play),
        press({QKeySequence(Qt::CTRL | Qt::Key_Comma)}, t.pause),
        {{QKeySequence(Qt::Key_MediaPause)}, [t]() -> QAbstractButton * { return t.sounding() ? t.pause : nullptr; }},
        press({QKeySequence(Qt::CTRL | Qt::Key_Period), QKeySequence(Qt::Key_MediaStop)}, t.stop),
        press({QKeySequence(Qt::ALT | Qt::Key_Up), QKeySequence(Qt::Key_MediaPrevious)}, t.previous),
        press({QKeySequence(Qt::ALT | Qt::Key_Down), QKeySequence(Qt::Key_MediaNext)}, t.next),
        {{QKeySequence(Qt::ALT | Qt::Key_Left)}, {}, [t] { t.seekBy(-5000); }},
        {{QKeySequence(Qt::ALT | Qt::Key_Right)}, {}, [t] { t.seekBy(5000); }},
        press({QKeySequence(Qt::CTRL | Qt::Key_Q)}, t.exit),
    };
}

void install(QWidget *window, const std::vector<Binding> &bindings)
{
    for (QShortcut *old : window->findChildren<QShortcut *>(InstalledName, Qt::FindDirectChildrenOnly))
        delete old;
    for (const Binding &binding : bindings) {
        for (const QKeySequence &key : binding.keys) {
            auto *shortcut = new QShortcut(key, window);
            shortcut->setObjectName(InstalledName);
            shortcut->setContext(Qt::WindowShortcut);
            shortcut->setAutoRepeat(false);
            QObject::connect(shortcut, &QShortcut::activated, window,
                             [button = binding.button, action = binding.action] {
                                 if (action) {
                                     action();
                                     return;
                                 }
                                 // click(), not animateClick(): the handler runs now, as for the mouse.
                                 if (QAbstractButton *target = button())
                                     target->click();
                             });
        }
    }
}

} // namespace Shortcuts
