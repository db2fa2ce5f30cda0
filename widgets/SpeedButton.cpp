#include "SpeedButton.h"

#include <QBitmap>
#include <QIconEngine>
#include <QPainter>

namespace {

// A glyph's icon. On a scaled screen the glyph keeps its hard pixel edges: each
// pixel becomes a square block instead of being smoothed into its neighbours.
// Those enlargements are made the first time a scaled screen asks for the
// glyph, not up front: most screens never do, and they are several kB of heap
// for each button.
class GlyphIconEngine final : public QIconEngine {
public:
    explicit GlyphIconEngine(const QPixmap &glyph) : glyph_(glyph), icon_(glyph) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        if (painter->device())
            makeScaled(painter->device()->devicePixelRatio());
        icon_.paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QSize actualSize(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return icon_.actualSize(size, mode, state);
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return icon_.pixmap(size, 1.0, mode, state);
    }
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        makeScaled(scale);
        return icon_.pixmap(scale > 1 ? size / scale : size, scale, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return icon_.availableSizes(mode, state);
    }
    bool isNull() override { return glyph_.isNull(); }
    QIconEngine *clone() const override { return new GlyphIconEngine(*this); }

private:
    void makeScaled(qreal scale)
    {
        if (scale <= 1 || scaledMade_ || glyph_.isNull())
            return;
        scaledMade_ = true;
        for (int factor : {2, 3})
            icon_.addPixmap(SpeedButton::scaledGlyph(glyph_, factor));
    }

    QPixmap glyph_;
    QIcon icon_;
    bool scaledMade_ = false;
};

} // namespace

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
    setIcon(QIcon(new GlyphIconEngine(pixmap)));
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

QPixmap SpeedButton::scaledGlyph(const QPixmap &glyph, int scale)
{
    if (glyph.isNull())
        return {};
    QPixmap scaled = QPixmap::fromImage(
        glyph.toImage().scaled(glyph.size() * scale, Qt::IgnoreAspectRatio, Qt::FastTransformation));
    scaled.setDevicePixelRatio(scale);
    return scaled;
}
