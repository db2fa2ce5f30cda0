#include "TrackBar.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QApplication>
#include <QKeyEvent>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QWheelEvent>

namespace {

// The application's style with a thumb of TrackBar::ThumbLength pixels each
// way (Fusion draws 15 x 15). Its hints are the application style's own.
class ThumbStyle : public QProxyStyle {
public:
    explicit ThumbStyle(QStyle *base) : QProxyStyle(base) {}

    int pixelMetric(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const override
    {
        if (metric == PM_SliderLength || metric == PM_SliderThickness)
            return qRound(TrackBar::ThumbLength * (widget ? widget->logicalDpiX() : 96) / 96.0);
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override
    {
        QStyle *application = QApplication::style();
        if (application && application != this)
            return application->styleHint(hint, option, widget, returnData);
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// One for all sliders, made from the application's style as it stands when
// the first slider is made; it lives as long as the application.
QStyle *thumbStyle()
{
    static QStyle *style = [] {
        QStyle *application = QApplication::style();
        while (auto *proxy = qobject_cast<QProxyStyle *>(application))
            application = proxy->baseStyle();
        auto *made = new ThumbStyle(QStyleFactory::create(application ? application->name() : QString()));
        made->setParent(qApp);
        return made;
    }();
    return style;
}

// What assistive tools see of the slider: the level in percent, so that
// "Increase" moves the thumb towards position 0, the loud end.
class TrackBarAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit TrackBarAccessible(TrackBar *bar) : QAccessibleWidget(bar, QAccessible::Slider) {}

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text type) const override
    {
        if (type == QAccessible::Value)
            return QString::number(bar()->level()) + QStringLiteral(" %");
        return QAccessibleWidget::text(type);
    }

    QVariant currentValue() const override { return bar()->level(); }
    void setCurrentValue(const QVariant &value) override { bar()->setLevel(value.toInt()); }
    QVariant maximumValue() const override { return 100 - bar()->minimum(); }
    QVariant minimumValue() const override { return 100 - bar()->maximum(); }
    QVariant minimumStepSize() const override { return bar()->singleStep(); }

    QStringList actionNames() const override
    {
        return QAccessibleWidget::actionNames() << increaseAction() << decreaseAction();
    }
    void doAction(const QString &name) override
    {
        if (name == increaseAction())
            bar()->userAction(QAbstractSlider::SliderSingleStepSub);
        else if (name == decreaseAction())
            bar()->userAction(QAbstractSlider::SliderSingleStepAdd);
        else
            QAccessibleWidget::doAction(name);
    }

private:
    TrackBar *bar() const { return static_cast<TrackBar *>(widget()); }
};

QAccessibleInterface *trackBarAccessible(const QString &className, QObject *object)
{
    if (className == QLatin1String("TrackBar") && object && object->isWidgetType())
        return new TrackBarAccessible(static_cast<TrackBar *>(object));
    return nullptr;
}

} // namespace

TrackBar::TrackBar(QWidget *parent) : QSlider(Qt::Horizontal, parent)
{
    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(trackBarAccessible);
        return true;
    }();
    (void)accessibleInstalled;
    setStyle(thumbStyle());

    // A change made by the program reports itself; during a user event the
    // action is reported once, after the event, whatever the value did.
    connect(this, &QSlider::valueChanged, this, [this] {
        if (!inUserEvent_ && !quiet_)
            emit changed();
    });
    connect(this, &QSlider::actionTriggered, this, [this] { acted_ = true; });
}

template <typename Base>
bool TrackBar::userEvent(Base &&base)
{
    bool outer = !inUserEvent_;
    inUserEvent_ = true;
    acted_ = false;
    base();
    const bool acted = acted_;
    if (outer) {
        inUserEvent_ = false;
        if (acted)
            emit changed();
    }
    return acted;
}

void TrackBar::setValueWithoutReport(int position)
{
    quiet_ = true;
    setValue(position);
    quiet_ = false;
}

void TrackBar::userAction(SliderAction action)
{
    userEvent([&] { triggerAction(action); });
    emit changed(); // the end of the action
}

void TrackBar::keyPressEvent(QKeyEvent *event)
{
    const bool acted = userEvent([&] {
        // Position 0 is the loud end: the keys that mean "up" move towards it.
        SliderAction action = SliderNoAction;
        switch (event->key()) {
        case Qt::Key_Up: action = SliderSingleStepSub; break;
        case Qt::Key_Down: action = SliderSingleStepAdd; break;
        case Qt::Key_PageUp: action = SliderPageStepSub; break;
        case Qt::Key_PageDown: action = SliderPageStepAdd; break;
        default: QSlider::keyPressEvent(event); return;
        }
        triggerAction(action);
        event->accept();
    });
    if (acted)
        keysActing_.insert(event->key());
}

void TrackBar::keyReleaseEvent(QKeyEvent *event)
{
    // A held key steps on every repeat; its action ends when it is let go.
    if (!event->isAutoRepeat() && keysActing_.remove(event->key())) {
        event->accept();
        emit changed();
        return;
    }
    QSlider::keyReleaseEvent(event);
}

void TrackBar::mousePressEvent(QMouseEvent *event)
{
    if (userEvent([&] { QSlider::mousePressEvent(event); }) || isSliderDown())
        mouseActing_ = true;
}

void TrackBar::mouseMoveEvent(QMouseEvent *event) { userEvent([&] { QSlider::mouseMoveEvent(event); }); }

void TrackBar::mouseReleaseEvent(QMouseEvent *event)
{
    userEvent([&] { QSlider::mouseReleaseEvent(event); });
    if (mouseActing_ && event->buttons() == Qt::NoButton) {
        mouseActing_ = false;
        emit changed(); // the end of the click or the drag
    }
}

void TrackBar::wheelEvent(QWheelEvent *event)
{
    // Turned up, the wheel moves the thumb left, as Up does. Each turn is an
    // action of its own: its step, then its end.
    QWheelEvent turned(event->position(), event->globalPosition(), -event->pixelDelta(), -event->angleDelta(),
                       event->buttons(), event->modifiers(), event->phase(), event->inverted(), event->source());
    turned.setAccepted(false);
    if (userEvent([&] { QSlider::wheelEvent(&turned); }))
        emit changed();
    event->setAccepted(turned.isAccepted());
}

void TrackBar::timerEvent(QTimerEvent *event) { userEvent([&] { QSlider::timerEvent(event); }); }
