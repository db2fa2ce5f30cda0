#pragma once
#include <QWidget>
class TMainform : public QWidget {
    Q_OBJECT
public:
    explicit TMainform(QWidget *parent = nullptr);
};
