#include "Panel.h"

#include "FixedColours.h"

#include <QChildEvent>
#include <QMouseEvent>

Panel::Panel(QWidget *parent) : QLabel(parent)
{
    setAlignment(Qt::AlignCenter);
    setAutoFillBackground(true);
}

bool Panel::event(QEvent *event)
{
    // A control on the panel is held to the fixed colours once its style sheet
    // has been applied, before it is first drawn.
    if (event->type() == QEvent::ChildPolished)
        if (auto *child = qobject_cast<QWidget *>(static_cast<QChildEvent *>(event)->child()))
            FixedColours::hold(child);
    return QLabel::event(event);
}

void Panel::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        emit doubleClicked();
    QLabel::mouseDoubleClickEvent(event);
}
