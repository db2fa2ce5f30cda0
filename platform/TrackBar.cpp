#include "TrackBar.h"

#include <QKeyEvent>

TrackBar::TrackBar(QWidget *parent) : QSlider(Qt::Horizontal, parent)
{
    // A change made by the program reports itself; during a user event the
    // action is reported once, after the event, whatever the value did.
    connect(this, &QSlider::valueChanged, this, [this] {
        if (!inUserEvent_)
            emit changed();
    });
    connect(this, &QSlider::actionTriggered, this, [this] { acted_ = true; });
    connect(this, &QSlider::sliderReleased, this, [this] { acted_ = true; });
}

template <typename Base>
void TrackBar::userEvent(Base &&base)
{
    bool outer = !inUserEvent_;
    inUserEvent_ = true;
    acted_ = false;
    base();
    if (outer) {
        inUserEvent_ = false;
        if (acted_)
            emit changed();
    }
}

void TrackBar::keyPressEvent(QKeyEvent *event)
{
    userEvent([&] {
        // Page Down moves towards the end of the track, like the arrow to the right.
        if (event->key() == Qt::Key_PageDown || event->key() == Qt::Key_PageUp) {
            triggerAction(event->key() == Qt::Key_PageDown ? SliderPageStepAdd : SliderPageStepSub);
            event->accept();
            return;
        }
        QSlider::keyPressEvent(event);
    });
}
void TrackBar::mousePressEvent(QMouseEvent *event) { userEvent([&] { QSlider::mousePressEvent(event); }); }
void TrackBar::mouseMoveEvent(QMouseEvent *event) { userEvent([&] { QSlider::mouseMoveEvent(event); }); }
void TrackBar::mouseReleaseEvent(QMouseEvent *event) { userEvent([&] { QSlider::mouseReleaseEvent(event); }); }
void TrackBar::wheelEvent(QWheelEvent *event) { userEvent([&] { QSlider::wheelEvent(event); }); }
void TrackBar::timerEvent(QTimerEvent *event) { userEvent([&] { QSlider::timerEvent(event); }); }
