/*
 * Makes an existing progress bar seek by mouse, through an event filter that turns the pointer's x
 * into a time in milliseconds. A left press and its release each emit seekTo, while a drag between
 * them only moves the bar. The position last given to show() is kept apart from the bar's value,
 * so showAgain() can restore it.
 */
#include "SeekBar.h"

#include <QAccessibleWidget>
#include <QEvent>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QProgressBar>
#include <QToolTip>
#include <algorithm>

namespace {

// The constructor sets this property on the bar, and the accessibility factory reads it to tell
// seeking bars from plain ones.
const char *const SeekProperty = "SeekBar::installed";

// A bar that seeks is read out as a time ("1:23 de 4:56"): Qt's own progress
// bar gives its number (milliseconds here) as its value. Made when asked,
// not kept as the bar's text: a new text repaints the bar.
class SeekBarAccessible : public QAccessibleWidget {
public:
    explicit SeekBarAccessible(QProgressBar *bar) : QAccessibleWidget(bar, QAccessible::ProgressBar) {}
    QString text(QAccessible::Text t) const override
    {
        if (t != QAccessible::Value)
            return QAccessibleWidget::text(t);
        const auto *bar = static_cast<QProgressBar *>(widget());
        return SeekBar::timeText(bar->value()) + " de " + SeekBar::timeText(bar->maximum());
    }
};

QAccessibleInterface *seekBarAccessible(const QString &className, QObject *object)
{
    if (className == QLatin1String("QProgressBar") && object && object->property(SeekProperty).toBool())
        return new SeekBarAccessible(static_cast<QProgressBar *>(object));
    // Null lets Qt go on to its other factories.
    return nullptr;
}

} // namespace

// The bar becomes the parent of the new object and deletes it along with itself.
SeekBar *SeekBar::install(QProgressBar *bar) { return new SeekBar(bar); }

SeekBar::SeekBar(QProgressBar *bar) : QObject(bar), bar_(bar)
{
    // A static is initialised once, so the factory is installed with the first bar and not again.
    static const bool factory = (QAccessible::installFactory(seekBarAccessible), true);
    (void)factory;
    bar_->setProperty(SeekProperty, true);
    bar_->installEventFilter(this);
    bar_->setMouseTracking(true);
}

QString SeekBar::timeText(long ms)
{
    // Part seconds are dropped and a negative time counts as 0: 83999 gives "1:23", 3723000 gives
    // "1:02:03".
    const long seconds = std::max(0L, ms) / 1000;
    const QString ss = QString("%1").arg(seconds % 60, 2, 10, QChar('0'));
    if (seconds < 3600)
        return QString("%1:%2").arg(seconds / 60).arg(ss);
    return QString("%1:%2:%3").arg(seconds / 3600).arg(seconds / 60 % 60, 2, 10, QChar('0')).arg(ss);
}

void SeekBar::show(long position, long length)
{
    shown_ = position;
    // The maximum goes first, because QProgressBar ignores a value outside its range.
    bar_->setMaximum(int(length));
    bar_->setValue(int(position));
}

void SeekBar::showAgain()
{
    bar_->setValue(int(shown_));
}

// On a bar 200 pixels wide running from 0 to 240000, x = 50 gives 60000. During a drag x can lie
// outside the bar, so it is held to its ends.
long SeekBar::timeAt(int x) const
{
    const int width = std::max(1, bar_->width());
    const long range = long(bar_->maximum()) - bar_->minimum();
    return bar_->minimum() + range * std::clamp(x, 0, width) / width;
}

bool SeekBar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != bar_)
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        const long at = timeAt(int(mouse->position().x()));
        if (event->type() == QEvent::MouseMove) {
            if (held_)
                bar_->setValue(int(at));
            else if (QToolTip::isVisible())
                QToolTip::showText(mouse->globalPosition().toPoint(), timeText(at) + " / " + timeText(bar_->maximum()),
                                   bar_);
            // A drag is kept from the bar; a plain move still reaches it.
            return held_;
        }
        if (mouse->button() != Qt::LeftButton)
            return false;
        const bool release = event->type() == QEvent::MouseButtonRelease;
        // A further press while the button counts as held is swallowed without a second seek.
        if (!release && held_)
            return true;
        held_ = !release;
        emit seekTo(at);
        return true;
    }
    case QEvent::ToolTip: {
        auto *help = static_cast<QHelpEvent *>(event);
        QToolTip::showText(help->globalPos(), timeText(timeAt(help->pos().x())) + " / " + timeText(bar_->maximum()),
                           bar_);
        // Handled here, so the bar's own tooltip does not replace the time.
        return true;
    }
    default:
        return false;
    }
}
