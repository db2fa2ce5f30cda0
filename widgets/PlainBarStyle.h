#pragma once
// The progress bar drawn flat: its groove a rectangle in the base colour with
// an edge, its filled part one in the highlight colour. The style beneath
// draws both with antialiased lines, which the raster engine fills on a pool
// of threads: at every tick of a playing track that woke two threads some
// thirty times for a bar eleven pixels high.
#include <QPainter>
#include <QProxyStyle>
#include <QStyleOptionProgressBar>

class PlainBarStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget = nullptr) const override
    {
        const auto *bar = qstyleoption_cast<const QStyleOptionProgressBar *>(option);
        const bool plain = bar && bar->minimum < bar->maximum && (bar->state & State_Horizontal)
                           && !bar->invertedAppearance;
        if (plain && element == CE_ProgressBarGroove)
            drawGroove(*bar, painter);
        else if (plain && element == CE_ProgressBarContents)
            drawFilled(*bar, painter);
        else
            QProxyStyle::drawControl(element, option, painter, widget);
    }

private:
    static void drawGroove(const QStyleOptionProgressBar &bar, QPainter *painter)
    {
        painter->fillRect(bar.rect, bar.palette.color(QPalette::Window).darker(140));
        painter->fillRect(bar.rect.adjusted(1, 1, -1, -1), bar.palette.color(QPalette::Base));
    }
    static void drawFilled(const QStyleOptionProgressBar &bar, QPainter *painter)
    {
        const qint64 range = qint64(bar.maximum) - bar.minimum;
        const qint64 done = qBound<qint64>(0, qint64(bar.progress) - bar.minimum, range);
        const QRect area = bar.rect.adjusted(1, 1, -1, -1);
        const int width = int(area.width() * done / range);
        if (width <= 0)
            return;
        const QRect filled(bar.direction == Qt::RightToLeft ? area.right() - width + 1 : area.left(), area.top(),
                           width, area.height());
        const QColor highlight = bar.palette.color(QPalette::Highlight);
        painter->fillRect(filled, highlight.darker(140));
        painter->fillRect(filled.adjusted(1, 1, -1, -1), highlight);
    }
};
