#include "Unit1.h"
#include <QApplication>
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    TMainform w;
    w.show();
    return app.exec();
}
