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

TEST(Appearance, QtsOwnButtonsSpeakPortuguese)
{
    QMessageBox box(QMessageBox::Question, "Corvanta", "Sair do aplicativo?", QMessageBox::Yes | QMessageBox::No);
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
    strip.setPixel(5, 1, qRgb(128, 128, 128));
    const QImage glyph = SpeedButton::glyphPixmap(strip).toImage();
    ASSERT_EQ(glyph.size(), QSize(4, 4));
    EXPECT_EQ(glyph.pixel(1, 1), qRgb(255, 0, 0));
    EXPECT_EQ(qAlpha(glyph.pixel(0, 3)), 0);
    EXPECT_EQ(qAlpha(glyph.pixel(3, 0)), 0);
}

TEST(Glyphs, EveryButtonGlyphLoads)
{
    Q_INIT_RESOURCE(corvanta);
    for (const char *name : {"back", "next", "play", "pause", "stop"}) {
        QImage strip(QString(":/glyphs/%1.xpm").arg(name));
        EXPECT_EQ(strip.size(), QSize(32, 16)) << name << ": a normal and a greyed image";
        EXPECT_EQ(strip.pixel(0, 15), qRgb(128, 128, 0)) << name << ": olive outside the framed square";
    }
    QImage exit(":/glyphs/exit.xpm");
    EXPECT_EQ(exit.size(), QSize(16, 16));
    EXPECT_EQ(exit.pixel(0, 15), qRgb(255, 0, 255));
}
