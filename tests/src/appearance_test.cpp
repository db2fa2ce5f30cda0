// What the application looks like beyond the layout: Qt's own texts in
// Portuguese, the hint timing, the fonts, the button glyphs, the window's
// colours under a dark desktop palette.
#include "SpeedButton.h"
#include "WindowFixture.h"

#include <QApplication>
#include <QFileDialog>
#include <QFontInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <gtest/gtest.h>
#include <optional>
#include <set>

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

// Where the glyph sits in a button's picture: the offset at which every opaque
// pixel of the glyph appears as a scale x scale block of exactly its colour.
// None when the glyph was drawn smoothed, blurred or at another size.
static std::optional<QPoint> glyphBlocksIn(const QImage &shot, const QImage &glyph, int scale)
{
    for (int oy = 0; oy + glyph.height() * scale <= shot.height(); ++oy)
        for (int ox = 0; ox + glyph.width() * scale <= shot.width(); ++ox) {
            bool all = true;
            for (int y = 0; all && y < glyph.height(); ++y)
                for (int x = 0; all && x < glyph.width(); ++x) {
                    if (qAlpha(glyph.pixel(x, y)) == 0)
                        continue;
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
        ASSERT_EQ(shot.size(), QSize(52, 42)) << name;
        EXPECT_TRUE(glyphBlocksIn(shot, glyph, 2)) << name << ": not drawn as 2 x 2 blocks of its own colours";
    }
}

TEST(Glyphs, ScaledGlyphsRepeatEachPixelWithoutNewColours)
{
    QImage glyph(3, 2, QImage::Format_ARGB32);
    const QRgb colours[] = {qRgb(255, 0, 0), qRgb(0, 0, 255), qRgba(0, 0, 0, 0), qRgb(0, 0, 0), qRgb(255, 255, 255),
                            qRgb(128, 0, 0)};
    for (int i = 0; i < 6; ++i)
        glyph.setPixel(i % 3, i / 3, colours[i]);
    for (int scale : {2, 3}) {
        const QPixmap scaled = SpeedButton::scaledGlyph(QPixmap::fromImage(glyph), scale);
        EXPECT_EQ(scaled.devicePixelRatio(), scale);
        const QImage image = scaled.toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(image.size(), glyph.size() * scale);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                ASSERT_EQ(image.pixel(x, y), glyph.pixel(x / scale, y / scale)) << scale << ": " << x << "," << y;
    }
}

namespace {

// A dark palette as a desktop theme applies it (qt6ct, as KDE sets it).
QPalette darkPalette()
{
    const QColor window(53, 53, 53);
    QPalette dark(Qt::white, window, QColor(80, 80, 80), QColor(35, 35, 35), QColor(44, 44, 44), Qt::white, Qt::white,
                  QColor(0x3d, 0x3d, 0x3d), window);
    dark.setColor(QPalette::Highlight, QColor(42, 130, 218));
    dark.setColor(QPalette::HighlightedText, Qt::black);
    return dark;
}

// The application's palette, for as long as the object lives.
class ApplicationPalette {
public:
    explicit ApplicationPalette(const QPalette &palette) : saved_(QApplication::palette())
    {
        QApplication::setPalette(palette);
    }
    ~ApplicationPalette() { QApplication::setPalette(saved_); }

private:
    QPalette saved_;
};

class WindowColours : public FakeClockWindowTest {
protected:
    struct Shot {
        QImage image;
        std::vector<std::pair<std::string, QRect>> parts; // each control's rectangle in the window
        QRect listBelowRows, firstRow, banner, background;
    };

    // The window made now, under the application's palette of the moment: two
    // tracks, the second selected, the bar half way.
    Shot shot()
    {
        create({"/x/Alpha.mp3", "/x/Beta.mp3"});
        form->ListBox1->select(1);
        form->ProgressBar1->setValue(50);
        // The volume slider takes the device's level when the server answers:
        // both shots wait for it, or one may show the thumb elsewhere.
        EXPECT_TRUE(startedUp(*form));
        // The focus where the window puts it at start, in both shots alike: a
        // focus frame on another control would differ for that reason alone.
        form->ListBox1->setFocus(Qt::OtherFocusReason);
        QCoreApplication::processEvents();
        Shot s;
        s.image = form->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const auto in = [this](QWidget *w, QRect r) { return QRect(w->mapTo(form.get(), r.topLeft()), r.size()); };
        for (QWidget *w : std::initializer_list<QWidget *>{form->ListBox1, form->BtnBack, form->BtnNext, form->BtnPlay,
                                                          form->BtnPause, form->BtnStop, form->BtnSair, form->TrackBar1,
                                                          form->ProgressBar1})
            s.parts.emplace_back(w->objectName().toStdString(), in(w, w->rect()));
        QWidget *rows = form->ListBox1->viewport();
        const QRect second = form->ListBox1->visualRect(form->ListBox1->model()->index(1, 0));
        s.listBelowRows = in(rows, QRect(0, second.bottom() + 1, rows->width(), rows->height() - second.bottom() - 1));
        s.firstRow = in(rows, form->ListBox1->visualRect(form->ListBox1->model()->index(0, 0)));
        s.banner = in(form->Panel1, form->Panel1->rect());
        s.background = in(form->Panel3, QRect(0, 0, form->Panel3->width(), form->ListBox1->y()));
        form.reset();
        return s;
    }

    // Where two pictures first differ, as text; empty when they are the same.
    static std::string firstDifference(const QImage &a, const QImage &b)
    {
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x)
                if (a.pixel(x, y) != b.pixel(x, y))
                    return "at " + std::to_string(x) + "," + std::to_string(y) + ": " +
                           QColor(a.pixel(x, y)).name().toStdString() + " became " +
                           QColor(b.pixel(x, y)).name().toStdString();
        return {};
    }

    static std::set<QRgb> coloursIn(const QImage &image, QRect area)
    {
        std::set<QRgb> colours;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                colours.insert(image.pixel(x, y) | 0xff000000u);
        return colours;
    }
};

} // namespace

TEST_F(WindowColours, StayAsTheLayoutSaysUnderADarkDesktopPalette)
{
    const Shot light = shot();
    Shot dark;
    {
        const ApplicationPalette desktop(darkPalette());
        dark = shot();
    }
    // The list, every button, the slider and the bar: pixel for pixel as under
    // the default palette.
    ASSERT_EQ(light.image.size(), dark.image.size());
    for (const auto &[name, area] : light.parts)
        EXPECT_EQ(firstDifference(light.image.copy(area), dark.image.copy(area)), "") << name;
    // And the colours the layout names.
    const QRgb white = qRgb(255, 255, 255), teal = qRgb(0, 128, 128);
    for (const Shot *s : std::initializer_list<const Shot *>{&light, &dark}) {
        const char *which = s == &light ? "default palette" : "dark palette";
        EXPECT_EQ(coloursIn(s->image, s->listBelowRows), std::set<QRgb>{white}) << which << ": the list's background";
        const std::set<QRgb> row = coloursIn(s->image, s->firstRow);
        EXPECT_TRUE(row.count(white) && row.count(teal)) << which << ": teal names on white";
        EXPECT_EQ(coloursIn(s->image, s->banner).count(qRgb(0, 0, 160)), 1u) << which << ": the banner";
        EXPECT_EQ(coloursIn(s->image, s->background), std::set<QRgb>{qRgb(251, 234, 115)}) << which << ": the panel";
    }
}
