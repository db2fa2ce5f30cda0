#pragma once
// A plain coloured panel with an optional centred caption that reports
// double-clicks.
#include <QLabel>

class Panel : public QLabel {
    Q_OBJECT
public:
    explicit Panel(QWidget *parent = nullptr);

signals:
    void doubleClicked();

protected:
    void mouseDoubleClickEvent(QMouseEvent *event) override;
};
