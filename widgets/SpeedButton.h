#pragma once
// A raised button that shows only its glyph and never takes the keyboard focus.
// The glyph image may hold several 16-pixel-high images side by side (normal,
// greyed, ...); the first is shown. Its bottom-left pixel's colour is transparent.
#include <QToolButton>

class SpeedButton : public QToolButton {
    Q_OBJECT
    Q_PROPERTY(QString glyph READ glyph WRITE setGlyph)
public:
    explicit SpeedButton(QWidget *parent = nullptr);

    QString glyph() const { return glyph_; }
    void setGlyph(const QString &path);

    // The first square image of a glyph strip, its transparent colour masked out.
    static QPixmap glyphPixmap(const QImage &strip);
    // A glyph for a screen scaled by a whole factor: every pixel repeated as a
    // scale x scale block (nearest neighbour), device pixel ratio set to scale.
    static QPixmap scaledGlyph(const QPixmap &glyph, int scale);

private:
    QString glyph_;
};
