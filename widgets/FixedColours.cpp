/*
 * Builds a complete light palette and puts it on a widget and the controls below it. For each
 * widget, its present palette is compared brush by brush with the application's: what differs is
 * carried over into the light palette, and the rest is replaced. The comparison sees only the
 * colours in force at the call.
 */
#include "FixedColours.h"

#include <QApplication>
#include <QWidget>

namespace FixedColours {

QPalette light()
{
    const QColor face(239, 239, 239);
    const QColor dark(159, 159, 159);
    // In order: window text, button, light, dark, mid, text, bright text, base, window. This and
    // the setColor calls without a group fill all three groups, so the Disabled colours have to
    // come after them.
    QPalette p(Qt::black, face, Qt::white, dark, QColor(184, 184, 184), Qt::black, Qt::white, Qt::white, face);
    p.setColor(QPalette::Midlight, QColor(202, 202, 202));
    p.setColor(QPalette::Shadow, QColor(118, 118, 118));
    p.setColor(QPalette::ButtonText, Qt::black);
    p.setColor(QPalette::Highlight, QColor(48, 140, 198));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, Qt::blue);
    p.setColor(QPalette::LinkVisited, Qt::magenta);
    p.setColor(QPalette::AlternateBase, QColor(247, 247, 247));
    p.setColor(QPalette::ToolTipBase, QColor(255, 255, 220));
    p.setColor(QPalette::ToolTipText, Qt::black);
    p.setColor(QPalette::PlaceholderText, QColor(0, 0, 0, 128));

    const QColor disabledText(190, 190, 190);
    p.setColor(QPalette::Disabled, QPalette::WindowText, disabledText);
    p.setColor(QPalette::Disabled, QPalette::Text, disabledText);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, disabledText);
    p.setColor(QPalette::Disabled, QPalette::Base, face);
    p.setColor(QPalette::Disabled, QPalette::Dark, disabledText);
    p.setColor(QPalette::Disabled, QPalette::Shadow, QColor(177, 177, 177));
    p.setColor(QPalette::Disabled, QPalette::Highlight, QColor(145, 145, 145));

    // Each role marked as set, so that none is taken from the application's.
    for (int group = 0; group < QPalette::NColorGroups; ++group)
        for (int role = 0; role < QPalette::NColorRoles; ++role) {
            const auto g = static_cast<QPalette::ColorGroup>(group);
            const auto r = static_cast<QPalette::ColorRole>(role);
            // Writing a brush back changes no colour but sets its bit in the resolve mask, by
            // which Qt decides what a palette takes from another. NoRole holds no brush to copy.
            if (r != QPalette::NoRole)
                p.setBrush(g, r, p.brush(g, r));
        }
    return p;
}

namespace {

void holdOne(QWidget *widget, const QPalette &fixed)
{
    const QPalette own = widget->palette();
    // The palette for this widget's class, so colours the application gives only to that class
    // count as the application's too.
    const QPalette application = QApplication::palette(widget);
    QPalette held = fixed;
    for (int group = 0; group < QPalette::NColorGroups; ++group)
        for (int role = 0; role < QPalette::NColorRoles; ++role) {
            const auto g = static_cast<QPalette::ColorGroup>(group);
            const auto r = static_cast<QPalette::ColorRole>(role);
            // With a dark application palette, red text from a style sheet differs and stays red,
            // while an untouched button face matches and becomes 239 grey.
            if (r != QPalette::NoRole && own.brush(g, r) != application.brush(g, r))
                held.setBrush(g, r, own.brush(g, r));
        }
    widget->setPalette(held);
}

} // namespace

void hold(QWidget *widget)
{
    // A widget with a style sheet takes its palette from the application, not
    // from its parent (Qt 6.4, without Qt::AA_UseStyleSheetPropagationInWidgetStyles):
    // each one inside is set, not only the outermost.
    const QPalette fixed = light();
    holdOne(widget, fixed);
    // The search goes down all levels; a child that is itself a window is passed over.
    for (QWidget *inside : widget->findChildren<QWidget *>())
        if (!inside->isWindow())
            holdOne(inside, fixed);
}

} // namespace FixedColours
