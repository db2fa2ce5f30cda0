#pragma once
// What the application object needs before the first window: Qt's own texts in
// Portuguese, fonts that stand in for the layout's, the hint timing, and the
// names the desktop knows the program by.
class QApplication;

namespace AppSetup {

// The program's application id: the name of its menu entry (ApplicationId +
// ".desktop") and icon, its AppStream id, its Wayland app id and the media
// controls' DesktopEntry. The install rules name the same id (CMakeLists.txt).
inline constexpr char ApplicationId[] = "io.github.corvanta.corvanta";

// Before the application object: how Qt draws on an X11 display.
void beforeApplication();

// Also sets the desktop file name (ApplicationId), by which Wayland shells find
// the menu entry and its icon, and the application name "Corvanta", the X11
// window class the menu entry's StartupWMClass names, whatever name the program
// was started by.
void prepare(QApplication &app);

} // namespace AppSetup
