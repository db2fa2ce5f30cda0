/*
 * A press puts a line on the window, each move recomputes newSize_ through widthFor(), and the
 * release applies that width to the control. A non-null line_ marks a drag under way. Positions
 * are compared in window coordinates, since the line is the window's child.
 */
#include "Splitter.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace {

class HatchedLine : public QWidget {
public:
    using QWidget::QWidget;
protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter(this).fillRect(rect(), QBrush(Qt::black, Qt::Dense4Pattern));
    }
};

} // namespace

Splitter::Splitter(QWidget *parent) : QWidget(parent)
{
    setCursor(Qt::SplitHCursor);
    setAttribute(Qt::WA_StyledBackground); // its colour comes from the style sheet
}

int Splitter::widthFor(int pointerX) const
{
    // Taking off grabOffset_ keeps the grabbed point under the pointer: with the control at x 10
    // and a grab at 3, pointer x 213 gives 200, while 43 gives 30 and so 0.
    int size = pointerX - grabOffset_ - control_->mapTo(window(), QPoint(0, 0)).x();
    if (size <= minSize)
        return 0;
    return std::min(size, maxSize_);
}

void Splitter::moveLine(int pointerX)
{
    newSize_ = widthFor(pointerX);
    int left = control_->mapTo(window(), QPoint(0, 0)).x() + newSize_;
    line_->setGeometry(left, mapTo(window(), QPoint(0, 0)).y(), width(), height());
}

void Splitter::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !control_)
        return;
    maxSize_ = window()->width() - 33;
    grabOffset_ = event->position().toPoint().x();
    line_ = new HatchedLine(window());
    line_->raise();
    line_->show();
    moveLine(event->scenePosition().toPoint().x());
    grabKeyboard(); // Escape must reach us whatever has the focus
}

void Splitter::mouseMoveEvent(QMouseEvent *event)
{
    if (line_)
        moveLine(event->scenePosition().toPoint().x());
}

void Splitter::mouseReleaseEvent(QMouseEvent *event)
{
    if (!line_ || event->button() != Qt::LeftButton)
        return;
    moveLine(event->scenePosition().toPoint().x());
    int size = newSize_;
    endDrag();
    control_->setFixedWidth(size);
}

void Splitter::keyPressEvent(QKeyEvent *event)
{
    if (line_ && event->key() == Qt::Key_Escape)
        endDrag();
    else
        QWidget::keyPressEvent(event);
}

// Leaves the control's width alone; with line_ null, later moves and the button's release after
// Escape do nothing.
void Splitter::endDrag()
{
    releaseKeyboard();
    delete line_;
    line_ = nullptr;
}
