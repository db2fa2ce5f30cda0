#pragma once
// A splitter bar that sets the width of the widget to its left. While the left
// button is held a hatched line follows the pointer and nothing is resized; on
// release the widget takes the width that puts its right edge at the line.
// The width is limited to minSize .. (window client width - 33), both taken at
// the press; minSize or less collapses the widget to 0. Escape cancels a drag.
#include <QPointer>
#include <QWidget>

class Splitter : public QWidget {
    Q_OBJECT
public:
    explicit Splitter(QWidget *parent = nullptr);

    void setControl(QWidget *control) { control_ = control; } // the widget it resizes
    static constexpr int minSize = 30;

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    int widthFor(int pointerX) const;   // window x of the pointer -> new width
    void moveLine(int pointerX);
    void endDrag();

    QPointer<QWidget> control_;
    QWidget *line_ = nullptr;           // the hatched line, on the window while dragging
    int maxSize_ = 0;
    int grabOffset_ = 0;                // where in the bar the pointer took hold
    int newSize_ = 0;
};
