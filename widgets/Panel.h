#pragma once
// A plain coloured panel with an optional centred caption that reports
// double-clicks. The controls put on it are drawn in fixed colours
// (FixedColours), not in the desktop's: a dark desktop theme leaves them as
// the layout has them.
#include <QLabel>

class Panel : public QLabel {
    Q_OBJECT
public:
    explicit Panel(QWidget *parent = nullptr);

signals:
    void doubleClicked();

protected:
    bool event(QEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
};
