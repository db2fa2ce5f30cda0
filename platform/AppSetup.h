#pragma once
// What the application object needs before the first window: Qt's own texts in
// Portuguese, fonts that stand in for the layout's, the hint timing.
class QApplication;

namespace AppSetup {

void prepare(QApplication &app);

} // namespace AppSetup
