// What the application looks like beyond the layout: Qt's own texts in
// Portuguese, the hint timing, the fonts, the button glyphs.
#include "SpeedButton.h"

#include <QApplication>
#include <QFileDialog>
#include <QFontInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <gtest/gtest.h>
#include <optional>

TEST(Appearance, QtsOwnButtonsSpeakPortuguese)
{
    // The box is built but not shown: its standard buttons carry their texts from construction on.
    QMessageBox box(QMessageBox::Question, "Corvanta", "Sair do aplicativo?", QMessageBox::Yes | QMessageBox::No);
    // An ampersand in a button's text marks its shortcut letter, so it is dropped and the check
    // holds wherever the mark stands.
    EXPECT_EQ(box.button(QMessageBox::Yes)->text().remove('&'), "Sim");
    EXPECT_EQ(box.button(QMessageBox::No)->text().remove('&'), "Não");
}

TEST(Appearance, HintsShowAfterHalfASecond)
{
    EXPECT_EQ(QApplication::style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay), 500);
}

TEST(Appearance, TheLayoutsFontsHaveLookAlikes)
{
    for (const char *family : {"MS Sans Serif", "Comic Sans MS"}) {
        QFont font(family);
        font.setPixelSize(13);
        EXPECT_FALSE(QFont::substitutes(family).isEmpty()) << family;
        // QFontInfo gives the family the font system really matched, while QFont would only repeat
        // the name asked for. So a look-alike must be both registered as the first substitute and
        // installed; letter case is ignored.
        EXPECT_EQ(QFontInfo(font).family().toLower(), QFont::substitutes(family).first().toLower())
            << family << ": the look-alike is not installed";
    }
}

TEST(Glyphs, FirstSquareOfTheStripWithItsBottomLeftColourTransparent)
{
    // Two 4 x 4 images side by side: olive background, a red pixel, then a greyed copy.
    QImage strip(8, 4, QImage::Format_RGB32);
    strip.fill(qRgb(128, 128, 0));
    strip.setPixel(1, 1, qRgb(255, 0, 0));
    // The greyed copy of the red pixel: column 1 of the second image is column 1 + 4 = 5 of the
    // strip.
    strip.setPixel(5, 1, qRgb(128, 128, 128));
    const QImage glyph = SpeedButton::glyphPixmap(strip).toImage();
    ASSERT_EQ(glyph.size(), QSize(4, 4));
    EXPECT_EQ(glyph.pixel(1, 1), qRgb(255, 0, 0));
    // The bottom-left pixel, whose olive is the colour to clear. The opposite corner is checked
    // too, as the colour must go wherever it occurs, not just in that corner.
    EXPECT_EQ(qAlpha(glyph.pixel(0, 3)), 0);
    EXPECT_EQ(qAlpha(glyph.pixel(3, 0)), 0);
}

TEST(Glyphs, EveryButtonGlyphLoads)
{
    Q_INIT_RESOURCE(corvanta);
    for (const char *name : {"back", "next", "play", "pause", "stop"}) {
        QImage strip(QString(":/glyphs/%1.xpm").arg(name));
        // Two 16 x 16 squares side by side; an image that failed to load has size 0 x 0 and fails
        // here.
        EXPECT_EQ(strip.size(), QSize(32, 16)) << name << ": a normal and a greyed image";
        EXPECT_EQ(strip.pixel(0, 15), qRgb(128, 128, 0)) << name << ": olive outside the framed square";
    }
    QImage exit(":/glyphs/exit.xpm");
    // A single square without a greyed copy, on a background colour of its own.
    EXPECT_EQ(exit.size(), QSize(16, 16));
    EXPECT_EQ(exit.pixel(0, 15), qRgb(255, 0, 255));
}

// Where the glyph sits in a button's picture: the offset at which every opaque
// pixel of the glyph appears as a scale x scale block of exactly its colour.
// None when the glyph was drawn smoothed, blurred or at another size.
static std::optional<QPoint> glyphBlocksIn(const QImage &shot, const QImage &glyph, int scale)
{
    // Offsets are tried row by row, only where the whole scaled glyph fits: a 16 x 16 glyph at
    // scale 2 in a 52 x 42 picture leaves 0 to 20 across and 0 to 10 down. A glyph too large for
    // the picture gives none.
    for (int oy = 0; oy + glyph.height() * scale <= shot.height(); ++oy)
        for (int ox = 0; ox + glyph.width() * scale <= shot.width(); ++ox) {
            bool all = true;
            for (int y = 0; all && y < glyph.height(); ++y)
                for (int x = 0; all && x < glyph.width(); ++x) {
                    // The button's own background shows through here, so any colour is accepted.
                    if (qAlpha(glyph.pixel(x, y)) == 0)
                        continue;
                    // At scale 2 and offset (10, 4), glyph pixel (3, 5) must fill columns 16 to 17
                    // and rows 14 to 15. The first mismatch clears the flag, which ends all four
                    // inner loops and moves on to the next offset.
                    for (int j = 0; all && j < scale; ++j)
                        for (int i = 0; all && i < scale; ++i)
                            all = shot.pixel(ox + x * scale + i, oy + y * scale + j) == glyph.pixel(x, y);
                }
            if (all)
                return QPoint(ox, oy);
        }
    return std::nullopt;
}

TEST(Glyphs, StayCrispOnAScreenScaledByTwo)
{
    // Runs with QT_SCALE_FACTOR=2 as a test entry of its own.
    if (qApp->devicePixelRatio() != 2)
        GTEST_SKIP() << "needs QT_SCALE_FACTOR=2 (the appearance.GlyphsAtScaleTwo entry runs it so)";
    Q_INIT_RESOURCE(corvanta);
    for (const char *name : {"back", "next", "play", "pause", "stop", "exit"}) {
        const QString path = QString(":/glyphs/%1.xpm").arg(name);
        const QImage glyph = SpeedButton::glyphPixmap(QImage(path)).toImage().convertToFormat(QImage::Format_ARGB32);
        SpeedButton button;
        button.setGlyph(path);
        button.resize(26, 21);
        const QImage shot = button.grab().toImage().convertToFormat(QImage::Format_ARGB32);
        // 26 x 21 logical pixels at a ratio of 2; at any other size the search for 2 x 2 blocks
        // would mean nothing.
        ASSERT_EQ(shot.size(), QSize(52, 42)) << name;
        EXPECT_TRUE(glyphBlocksIn(shot, glyph, 2)) << name << ": not drawn as 2 x 2 blocks of its own colours";
    }
}

TEST(Glyphs, ScaledGlyphsRepeatEachPixelWithoutNewColours)
{
    QImage glyph(3, 2, QImage::Format_ARGB32);
    const QRgb colours[] = {qRgb(255, 0, 0), qRgb(0, 0, 255), qRgba(0, 0, 0, 0), qRgb(0, 0, 0), qRgb(255, 255, 255),
                            qRgb(128, 0, 0)};
    // Filled row by row: index 2, the transparent one, lands at (2, 0) and index 4 at (1, 1).
    for (int i = 0; i < 6; ++i)
        glyph.setPixel(i % 3, i / 3, colours[i]);
    for (int scale : {2, 3}) {
        const QPixmap scaled = SpeedButton::scaledGlyph(QPixmap::fromImage(glyph), scale);
        // With the ratio equal to the scale, the larger pixmap still takes up 3 x 2 logical pixels
        // when drawn.
        EXPECT_EQ(scaled.devicePixelRatio(), scale);
        const QImage image = scaled.toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(image.size(), glyph.size() * scale);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                ASSERT_EQ(image.pixel(x, y), glyph.pixel(x / scale, y / scale)) << scale << ": " << x << "," << y;
    }
}
