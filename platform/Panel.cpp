/*
 * Centres the caption, paints its own background and turns a left-button double-click into the
 * doubleClicked signal.
 */
#include "Panel.h"

#include <QMouseEvent>

Panel::Panel(QWidget *parent) : QLabel(parent)
{
    setAlignment(Qt::AlignCenter);
    setAutoFillBackground(true);
}

void Panel::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        emit doubleClicked();
    QLabel::mouseDoubleClickEvent(event);
}
