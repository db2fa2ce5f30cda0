/*
 * Turns a glyph strip into a button icon: the strip's first square is cut out, its background made
 * transparent, and enlarged copies are added to the same icon for scaled screens.
 */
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
    const QPixmap pixmap = glyphPixmap(QImage(path));
    QIcon icon(pixmap);
    // On a scaled screen the glyph keeps its hard pixel edges: each pixel
    // becomes a square block instead of being smoothed into its neighbours.
    for (int scale : {2, 3})
        icon.addPixmap(scaledGlyph(pixmap, scale));
    setIcon(icon);
    setIconSize(pixmap.size());
}

QPixmap SpeedButton::glyphPixmap(const QImage &strip)
{
    if (strip.isNull())
        return {};
    // Only the leftmost square is kept: a 32x16 strip gives a 16x16 glyph. Its bottom-left pixel
    // names the background colour, and every pixel of exactly that colour is cleared.
    QImage first = strip.copy(0, 0, strip.height(), strip.height()).convertToFormat(QImage::Format_ARGB32);
    const QRgb transparent = first.pixel(0, first.height() - 1);
    for (int y = 0; y < first.height(); ++y)
        for (int x = 0; x < first.width(); ++x)
            if (first.pixel(x, y) == transparent)
                first.setPixel(x, y, qRgba(0, 0, 0, 0));
    return QPixmap::fromImage(first);
}

QPixmap SpeedButton::scaledGlyph(const QPixmap &glyph, int scale)
{
    if (glyph.isNull())
        return {};
    QPixmap scaled = QPixmap::fromImage(
        glyph.toImage().scaled(glyph.size() * scale, Qt::IgnoreAspectRatio, Qt::FastTransformation));
    // A 16x16 glyph at scale 2 has 32x32 pixels but still measures 16x16 in layout units.
    scaled.setDevicePixelRatio(scale);
    return scaled;
}
