#include "Unit1.h"
TMainform::TMainform(QWidget *parent) : QWidget(parent) {}
