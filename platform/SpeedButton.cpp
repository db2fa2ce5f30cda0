#include "SpeedButton.h"

#include <QBitmap>

SpeedButton::SpeedButton(QWidget *parent) : QToolButton(parent)
{
    setFocusPolicy(Qt::NoFocus);
    setAutoRaise(false);
    setToolButtonStyle(Qt::ToolButtonIconOnly);
}

void SpeedButton::setGlyph(const QString &path)
{
    glyph_ = path;
    QPixmap pixmap = glyphPixmap(QImage(path));
    setIcon(QIcon(pixmap));
    setIconSize(pixmap.size());
}

QPixmap SpeedButton::glyphPixmap(const QImage &strip)
{
    if (strip.isNull())
        return {};
    QImage first = strip.copy(0, 0, strip.height(), strip.height()).convertToFormat(QImage::Format_ARGB32);
    const QRgb transparent = first.pixel(0, first.height() - 1);
    for (int y = 0; y < first.height(); ++y)
        for (int x = 0; x < first.width(); ++x)
            if (first.pixel(x, y) == transparent)
                first.setPixel(x, y, qRgba(0, 0, 0, 0));
    return QPixmap::fromImage(first);
}
