#pragma once
// The window's colours do not follow the desktop's: the layout fixes its own
// (the banner, the panels, the list's text, in the layout's style sheet), and
// everything else is drawn in Qt's own light palette, whatever palette a
// desktop theme (a dark one, say) gives the application, at start or later.
#include <QPalette>

class QWidget;

namespace FixedColours {

// Qt's light palette (as Qt 6.4 draws where the desktop sets none): white list
// background, light grey button faces, blue bar and selection. Every role of
// every group is set, so that no application palette shows through.
QPalette light();

// Gives `widget` and the controls inside it the light palette, keeping each
// colour a widget has of its own (set by a style sheet or by the program):
// only what it would take from the application's palette is replaced. Call it
// once the widget is polished (its style sheet applied), before it is drawn.
void hold(QWidget *widget);

} // namespace FixedColours
