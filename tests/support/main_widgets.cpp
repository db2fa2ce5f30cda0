// The main of the suites with widgets: they need a QApplication set up as the program's,
// drawn on the offscreen platform unless the caller chose another (an X server).
#include "AppSetup.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    AppSetup::prepare(app); // as the program does: Portuguese buttons, hint timing
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
