// The JPEG picture and the picture area. Every fixture is encoded here with
// libjpeg's compressor and then broken on purpose where a case needs it.
#include "JpegPicture.h"
#include "PictureBox.h"
#include "FakeDialogs.h"
#include "JpegFixtures.h"
#include "TestSupport.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QPalette>
#include <QThreadPool>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace {

// ---- fixtures ---------------------------------------------------------------

RawPicture rgb(int width, int height, const std::function<QColor(int, int)> &colourAt)
{
    // Samples are appended row by row, three to a pixel, so the pixel at x, y starts at index 3 *
    // (y * width + x).
    RawPicture raw{width, height, 3, JCS_RGB, {}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            QColor c = colourAt(x, y);
            raw.samples.insert(raw.samples.end(), {JSAMPLE(c.red()), JSAMPLE(c.green()), JSAMPLE(c.blue())});
        }
    return raw;
}

// Red, green / blue, yellow: tells every corner apart.
QColor quadrant(int x, int y, int width, int height)
{
    // Integer halves: in a 40 x 30 picture the right side starts at x = 20 and the bottom at y =
    // 15.
    bool right = x >= width / 2, bottom = y >= height / 2;
    if (!bottom)
        return right ? QColor(0, 255, 0) : QColor(255, 0, 0);
    return right ? QColor(255, 255, 0) : QColor(0, 0, 255);
}

std::string quadrantsJpeg(int width, int height, bool progressive = false)
{
    return encodeJpeg(rgb(width, height, [=](int x, int y) { return quadrant(x, y, width, height); }),
                  JCS_YCbCr, progressive);
}

std::string solidJpeg(int width, int height, QColor colour)
{
    return encodeJpeg(rgb(width, height, [=](int, int) { return colour; }), JCS_YCbCr);
}

std::string grayJpeg(int width, int height, JSAMPLE level)
{
    // One sample per pixel, all at the same level, so a probe anywhere in the decoded picture
    // expects that level.
    RawPicture raw{width, height, 1, JCS_GRAYSCALE, std::vector<JSAMPLE>(size_t(width * height), level)};
    return encodeJpeg(raw, JCS_GRAYSCALE);
}

// Red (C, M, Y, K = 0, 255, 255, 0) as Adobe's applications store it:
// inverted, and marked so by their APP14 segment.
std::string cmykRedJpeg(J_COLOR_SPACE stored)
{
    RawPicture raw{16, 8, 4, JCS_CMYK, {}};
    // Each ink is stored as 255 minus its amount: 0, 255, 255, 0 becomes 255, 0, 0, 255.
    for (int i = 0; i < 16 * 8; ++i)
        raw.samples.insert(raw.samples.end(), {255, 0, 0, 255});
    return encodeJpeg(raw, stored);
}

// Declared ahead because plainCmykRedJpeg() needs it before its definition among the helpers that
// break fixtures.
std::string withoutSegments(std::string jpeg, unsigned char marker);

// The same red stored plainly, without Adobe's segment.
std::string plainCmykRedJpeg()
{
    RawPicture raw{16, 8, 4, JCS_CMYK, {}};
    for (int i = 0; i < 16 * 8; ++i)
        raw.samples.insert(raw.samples.end(), {0, 255, 255, 0});
    // 0xEE is the APP14 marker. Without that segment a decoder has no sign that the inks are
    // inverted, so the samples above are the plain amounts.
    return withoutSegments(encodeJpeg(raw, JCS_CMYK), 0xEE);
}

// A valid image of another format: its first bytes are not a JPEG's, whatever the file is called.
std::string pngBytes()
{
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return buffer.data().toStdString();
}

// ---- breaking fixtures --------------------------------------------------------

struct Segment {
    size_t at;     // offset of its 0xFF
    unsigned char marker;
    size_t size;   // marker and length included
};

// The header segments, up to and including SOS.
std::vector<Segment> headerSegments(const std::string &jpeg)
{
    std::vector<Segment> list;
    // Starts after the two bytes of the SOI marker, which has no length field.
    size_t at = 2;
    while (at + 4 <= jpeg.size()) {
        auto byte = [&](size_t i) { return static_cast<unsigned char>(jpeg[i]); };
        // The length is big-endian and counts its own two bytes but not the marker's, hence the
        // added 2: FF C0 00 11 gives 2 + 17 = 19 bytes.
        Segment segment{at, byte(at + 1), 2 + size_t(byte(at + 2) << 8 | byte(at + 3))};
        list.push_back(segment);
        // Entropy-coded data follows SOS and has no length of its own, so the walk from segment to
        // segment has to end here.
        if (segment.marker == 0xDA)
            break;
        at += segment.size;
    }
    return list;
}

// Gives the first segment with this marker. When there is none the test is marked failed but goes
// on, with a segment of offset and size 0.
Segment segmentOf(const std::string &jpeg, unsigned char marker)
{
    for (const Segment &segment : headerSegments(jpeg))
        if (segment.marker == marker)
            return segment;
    ADD_FAILURE() << "no marker " << int(marker);
    return {};
}

size_t entropyStart(const std::string &jpeg)
{
    // The coded data begins right behind the SOS segment; cutShort() and the header-only case
    // measure from here.
    Segment sos = segmentOf(jpeg, 0xDA);
    return sos.at + sos.size;
}

std::string withBytes(std::string jpeg, size_t at, std::initializer_list<unsigned char> bytes)
{
    // Overwrites in place, so the length and all later offsets stay as they were. The caller keeps
    // the written range inside the string.
    for (unsigned char b : bytes)
        jpeg[at++] = static_cast<char>(b);
    return jpeg;
}

// SOF0: FF C0, length, precision, height, width, components...
std::string withSof(const std::string &jpeg, size_t offset, std::initializer_list<unsigned char> bytes)
{
    // The offset counts from the segment's 0xFF: 4 is the precision, 5 the height and 7 the width,
    // the last two of two bytes each. Only a 0xC0 frame is found, so this is for sequential
    // fixtures, not progressive ones.
    return withBytes(jpeg, segmentOf(jpeg, 0xC0).at + offset, bytes);
}

std::string withoutSegments(std::string jpeg, unsigned char marker)
{
    auto list = headerSegments(jpeg);
    // Goes from back to front: erasing a segment shifts what lies behind it, so the offsets still
    // to be used stay right.
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if (it->marker == marker)
            jpeg.erase(it->at, it->size);
    return jpeg;
}

// The header and the first `percent` of the entropy-coded data, nothing after.
std::string cutShort(const std::string &jpeg, int percent)
{
    size_t start = entropyStart(jpeg);
    // The 2 is the EOI marker at the end, which is not part of the data. With 1000 bytes of data,
    // 40 percent keeps the first 400 behind the header.
    size_t dataSize = jpeg.size() - 2 - start;
    return jpeg.substr(0, start + dataSize * size_t(percent) / 100);
}

// Cut short, then a second frame header where the data should go on: the
// decoder has rows to show, then rejects the file when it reads on to the end.
std::string cutThenSecondFrame(const std::string &jpeg)
{
    Segment sof = segmentOf(jpeg, 0xC0);
    // The copied segment is a valid frame header, so what the decoder objects to is its being the
    // second one, not its contents.
    return cutShort(jpeg, 40) + jpeg.substr(sof.at, sof.size) + "\xFF\xD9";
}

std::string jpegError(int code)
{
    return "JPEG error #" + std::to_string(code);
}

// ---- checking pixels ------------------------------------------------------------

::testing::AssertionResult near(QColor actual, QColor expected, int tolerance = 24)
{
    // JPEG is lossy, so each channel may be off by the tolerance. Alpha is compared too, which
    // tells transparent black from a decoded black pixel.
    if (std::abs(actual.red() - expected.red()) <= tolerance
        && std::abs(actual.green() - expected.green()) <= tolerance
        && std::abs(actual.blue() - expected.blue()) <= tolerance
        && std::abs(actual.alpha() - expected.alpha()) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got rgba(" << actual.red() << "," << actual.green() << "," << actual.blue() << ","
           << actual.alpha() << "), expected rgba(" << expected.red() << "," << expected.green()
           << "," << expected.blue() << "," << expected.alpha() << ")";
}

const QColor Red(255, 0, 0), Green(0, 255, 0), Blue(0, 0, 255), Yellow(255, 255, 0);
// Grey is what a block without any coefficients decodes to, the middle of the 0 to 255 range.
// Transparent is expected where no row was decoded at all.
const QColor Grey(128, 128, 128), Transparent(0, 0, 0, 0);

// ---- loading --------------------------------------------------------------------

enum class Place { File, Missing, Directory };

// One way for a load to fail: what is put at the path beforehand, and the exact text the error
// must then have.
struct LoadCase {
    const char *name;
    Place place;
    // Called for Place::File only; the other two places leave it null.
    std::function<std::string()> bytes;
    // The error's text; the file's path stands in for "%s".
    std::function<std::string(const std::string &path)> error;
};

std::string noSuchFile(const std::string &path)
{
    return "Cannot open file \"" + path + "\". No such file or directory";
}

std::vector<LoadCase> loadCases()
{
    // Takes the number by value, since the returned function outlives this call, and ignores the
    // path because libjpeg's messages do not name the file.
    auto code = [](int n) { return [n](const std::string &) { return jpegError(n); }; };
    // The patches hit single fields. FF D8 becomes FF D9 for the missing start; the table
    // segment's marker becomes 02, the frame's C3. Offset 7 zeroes the width alone. EA 60 is 234 *
    // 256 + 96 = 60000, written as height and then width; that is under libjpeg's own limit of
    // 65500 a side, so the refusal has a text of its own instead of a libjpeg number.
    return {
        {"MissingFile", Place::Missing, nullptr, noSuchFile},
        {"DirectoryInItsPlace", Place::Directory, nullptr,
         [](const std::string &path) { return "Cannot open file \"" + path + "\". Is a directory"; }},
        {"EmptyFile", Place::File, [] { return std::string(); }, code(JERR_NO_SOI)},
        {"TextFile", Place::File, [] { return std::string("C:\\Musicas\\faixa.mp3\r\n"); }, code(JERR_NO_SOI)},
        {"PngRenamed", Place::File, pngBytes, code(JERR_NO_SOI)},
        {"SoiOnly", Place::File, [] { return std::string("\xFF\xD8"); }, code(JERR_NO_IMAGE)},
        {"SoiWithoutItsMarkerByte", Place::File,
         [] { return withBytes(quadrantsJpeg(16, 16), 1, {0xD9}); }, code(JERR_NO_SOI)},
        {"ReservedMarker", Place::File,
         [] { auto j = quadrantsJpeg(16, 16); return withBytes(j, segmentOf(j, 0xDB).at + 1, {0x02}); },
         code(JERR_UNKNOWN_MARKER)},
        {"LosslessProcess", Place::File,
         [] { auto j = quadrantsJpeg(16, 16); return withBytes(j, segmentOf(j, 0xC0).at + 1, {0xC3}); },
         code(JERR_SOF_UNSUPPORTED)},
        {"ZeroWidth", Place::File, [] { return withSof(quadrantsJpeg(16, 16), 7, {0, 0}); },
         code(JERR_EMPTY_IMAGE)},
        {"TwelveBitSamples", Place::File, [] { return withSof(quadrantsJpeg(16, 16), 4, {12}); },
         code(JERR_BAD_PRECISION)},
        {"AbsurdDimensions", Place::File,
         [] { return withSof(quadrantsJpeg(16, 16), 5, {0xEA, 0x60, 0xEA, 0x60}); },
         [](const std::string &) { return std::string("JPEG image too large (60000 x 60000 pixels)"); }},
    };
}

// GoogleTest finds this by the argument's type and prints the case's name in its messages instead
// of the raw bytes of the struct.
void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.name; }

class LoadFails : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadFails, RaisesTheMessageAndLeavesNothingLoaded)
{
    const LoadCase &c = GetParam();
    ScratchDir dir;
    std::string path = dir.file("MPj0431323000010.jpg");
    if (c.place == Place::File)
        writeBytes(path, c.bytes());
    // Place::Missing falls through both branches, so nothing exists at the path.
    if (c.place == Place::Directory) {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    }

    JpegPicture picture;
    writeBytes(dir.file("good.jpg"), quadrantsJpeg(8, 8));
    // A good picture is loaded first, so that the checks at the end show the failed load dropping
    // it, not merely an object that was empty all along.
    picture.loadFromFile(dir.file("good.jpg"));
    try {
        picture.loadFromFile(path);
        FAIL() << "no error";
    } catch (const PlatformError &error) {
        EXPECT_EQ(error.what(), c.error(path));
    }
    EXPECT_TRUE(picture.isEmpty());
    EXPECT_EQ(picture.width(), 0);
    // Decoding an empty picture is allowed and gives a null image.
    EXPECT_TRUE(picture.decode().image.isNull());
}

// The names become part of the test names, so they have to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(JpegPicture, LoadFails, ::testing::ValuesIn(loadCases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(JpegPicture, PathIsTakenAsRawBytes)
{
    ScratchDir dir;
    std::string path = dir.file("m\xFAsica \xE9.jpg"); // Latin-1, not valid UTF-8
    writeBytes(path, grayJpeg(8, 8, 10));
    JpegPicture picture;
    picture.loadFromFile(path);
    EXPECT_EQ(picture.width(), 8);
    // The picture holds the file's bytes unchanged, and both sides reach the file through the same
    // raw name.
    EXPECT_EQ(picture.bytes(), readBytes(path));

    // Never written, so the load must fail. Byte E3 is an a with tilde in Windows-1252, and the
    // message carries that letter as UTF-8, C3 A3.
    std::string missing = dir.file("n\xE3o.jpg");
    try {
        picture.loadFromFile(missing);
        FAIL() << "no error";
    } catch (const PlatformError &error) {
        // The name is shown as every name is: not UTF-8, so read as Windows-1252.
        EXPECT_EQ(error.what(), noSuchFile(dir.file("n\xC3\xA3o.jpg")));
    }
}

// ---- loading and decoding ---------------------------------------------------

struct Probe {
    int x, y;
    QColor colour;
};

// A file whose header is good, with what the header must say and what decoding must give, even
// when the data behind the header is broken.
struct DecodeCase {
    const char *name;
    std::function<std::string()> bytes;
    // Expected of the header after loading and of the decoded image alike, since these cases
    // decode at full size.
    int width, height;
    JpegPicture::ColorSpace space;
    int error; // libjpeg's message number, 0 for none
    std::vector<Probe> probes;
};

std::vector<DecodeCase> decodeCases()
{
    using CS = JpegPicture::ColorSpace;
    // The quadrants of a 40 x 30 picture meet at x = 20 and y = 15. The probes stay near the
    // corners, away from the edges that lossy coding blurs.
    const std::vector<Probe> corners{{1, 1, Red}, {38, 1, Green}, {1, 28, Blue}, {38, 28, Yellow}};
    // An error and an image do not exclude each other. Missing quantisation tables give an error
    // and a full-sized transparent image; a second frame header gives an error and the red rows
    // before it; data that merely ends early gives no error at all.
    return {
        {"Baseline", [] { return quadrantsJpeg(40, 30); }, 40, 30, CS::YCbCr, 0, corners},
        {"Progressive", [] { return quadrantsJpeg(40, 30, true); }, 40, 30, CS::YCbCr, 0, corners},
        {"StoredAsRgb", [] { return encodeJpeg(rgb(40, 30, [](int x, int y) { return quadrant(x, y, 40, 30); }), JCS_RGB); },
         40, 30, CS::Rgb, 0, corners},
        {"Grayscale", [] { return grayJpeg(24, 10, 200); }, 24, 10, CS::Grayscale, 0,
         {{0, 0, QColor(200, 200, 200)}, {23, 9, QColor(200, 200, 200)}}},
        {"AdobeCmyk", [] { return cmykRedJpeg(JCS_CMYK); }, 16, 8, CS::Cmyk, 0, {{0, 0, Red}, {15, 7, Red}}},
        {"PlainCmyk", plainCmykRedJpeg, 16, 8, CS::Cmyk, 0, {{0, 0, Red}, {15, 7, Red}}},
        {"AdobeYcck", [] { return cmykRedJpeg(JCS_YCCK); }, 16, 8, CS::Ycck, 0, {{0, 0, Red}, {15, 7, Red}}},
        // The missing rest is a warning only: shown as far as it goes, grey below.
        {"EndsEarly", [] { return cutShort(solidJpeg(64, 64, Red), 40); }, 64, 64, CS::YCbCr, 0,
         {{0, 0, Red}, {63, 0, Red}, {0, 63, Grey}, {63, 63, Grey}}},
        // (The first block decodes the zero padding as data; later ones stay grey.)
        {"EndsRightAfterTheHeader", [] { auto j = solidJpeg(32, 32, Red); return j.substr(0, entropyStart(j)); },
         32, 32, CS::YCbCr, 0, {{31, 31, Grey}}},
        // The header passes; the data cannot be decoded at all.
        {"QuantisationTablesMissing", [] { return withoutSegments(quadrantsJpeg(40, 30), 0xDB); },
         40, 30, CS::YCbCr, JERR_NO_QUANT_TABLE, {{0, 0, Transparent}, {39, 29, Transparent}}},
        // The rows before the fault stay.
        {"SecondFrameInTheData", [] { return cutThenSecondFrame(solidJpeg(64, 64, Red)); },
         64, 64, CS::YCbCr, JERR_SOF_DUPLICATE, {{0, 0, Red}, {63, 0, Red}, {0, 63, Grey}}},
    };
}

void PrintTo(const DecodeCase &c, std::ostream *os) { *os << c.name; }

class LoadsAndDecodes : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(LoadsAndDecodes, HeaderAtLoadPixelsOnDecode)
{
    const DecodeCase &c = GetParam();
    ScratchDir dir;
    std::string path = dir.file("picture.jpg");
    writeBytes(path, c.bytes());

    JpegPicture picture;
    // Has to succeed for the broken cases too: their faults lie behind the header and are reported
    // by decode(), in its result and not as an exception.
    picture.loadFromFile(path);
    EXPECT_FALSE(picture.isEmpty());
    EXPECT_EQ(picture.width(), c.width);
    EXPECT_EQ(picture.height(), c.height);
    EXPECT_EQ(picture.colorSpace(), c.space);

    JpegPicture::Decoded decoded = picture.decode();
    std::string error = decoded.error ? decoded.error->what() : "";
    // Error number 0 turns into an empty text, which matches a result without an error.
    EXPECT_EQ(error, c.error ? jpegError(c.error) : "");
    // Stops here on a null image, because the size and the probes below would only add noise to
    // the failure.
    ASSERT_FALSE(decoded.image.isNull());
    EXPECT_EQ(decoded.image.size(), QSize(c.width, c.height));
    for (const Probe &p : c.probes)
        EXPECT_TRUE(near(decoded.image.pixelColor(p.x, p.y), p.colour)) << "at " << p.x << "," << p.y;
}

INSTANTIATE_TEST_SUITE_P(JpegPicture, LoadsAndDecodes, ::testing::ValuesIn(decodeCases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(JpegPicture, CopiesDecodeTheSameBytes)
{
    ScratchDir dir;
    writeBytes(dir.file("a.jpg"), quadrantsJpeg(20, 20));
    JpegPicture original;
    original.loadFromFile(dir.file("a.jpg"));
    JpegPicture copy = original;
    // Emptying the original must not take the bytes from under the copy.
    original.clear();
    EXPECT_TRUE(original.isEmpty());
    // 19, 19 lies in the lower right quadrant of the 20 x 20 picture, whose halves start at 10.
    EXPECT_TRUE(near(copy.decode().image.pixelColor(19, 19), Yellow));
}

// Writes p.jpg anew on each call, so one folder serves several pictures in turn. A load error
// passes through to the test.
JpegPicture loaded(const ScratchDir &dir, const std::string &bytes)
{
    writeBytes(dir.file("p.jpg"), bytes);
    JpegPicture picture;
    picture.loadFromFile(dir.file("p.jpg"));
    return picture;
}

TEST(JpegPicture, APipeOrADeviceIsRefusedAtOnce)
{
    ScratchDir dir;
    // Nobody writes to this pipe, so a plain blocking open for reading would hang; /dev/zero opens
    // but has no end. Both have to be turned away before any reading.
    ASSERT_EQ(::mkfifo(dir.file("pipe.jpg").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("/dev/zero", dir.file("zero.jpg").c_str()), 0);
    for (const std::string &path : {dir.file("pipe.jpg"), dir.file("zero.jpg")}) {
        JpegPicture picture;
        try {
            picture.loadFromFile(path);
            // Not FAIL(), which would leave the test before the second path is tried.
            ADD_FAILURE() << path << " was read";
        } catch (const PlatformError &error) {
            EXPECT_EQ(std::string(error.what()), "Cannot open file \"" + path + "\". Not a regular file");
        }
        EXPECT_TRUE(picture.isEmpty());
    }
}

TEST(JpegPicture, DecodesAtTheSmallestScaleThatCoversTheTarget)
{
    ScratchDir dir;
    const JpegPicture picture = loaded(dir, quadrantsJpeg(1000, 800));
    // The scales of 1000 x 800 are 125 x 100, 250 x 200, 500 x 400 and the full size. A target of
    // 125 x 100 is just covered by the eighth; with 126 x 1 the width alone is one pixel too much
    // for it, so the quarter is taken.
    const std::pair<QSize, QSize> cases[] = {
        {QSize(), QSize(1000, 800)},          // no target: the full size
        {QSize(100, 50), QSize(125, 100)},    // an eighth
        {QSize(125, 100), QSize(125, 100)},
        {QSize(126, 1), QSize(250, 200)},     // a quarter: one side decides
        {QSize(1, 101), QSize(250, 200)},
        {QSize(400, 400), QSize(500, 400)},   // a half
        {QSize(501, 1), QSize(1000, 800)},
        {QSize(3000, 2000), QSize(1000, 800)}, // never more than the picture
    };
    for (const auto &[target, size] : cases) {
        SCOPED_TRACE(testing::Message() << target.width() << "x" << target.height());
        const JpegPicture::Decoded decoded = picture.decode(target);
        EXPECT_FALSE(decoded.error.has_value());
        ASSERT_EQ(decoded.image.size(), size);
        // The probes follow the decoded size, one pixel in from each edge, so every scale must
        // show all four quadrants in place.
        const int w = size.width(), h = size.height();
        EXPECT_TRUE(near(decoded.image.pixelColor(1, 1), Red));
        EXPECT_TRUE(near(decoded.image.pixelColor(w - 2, 1), Green));
        EXPECT_TRUE(near(decoded.image.pixelColor(1, h - 2), Blue));
        EXPECT_TRUE(near(decoded.image.pixelColor(w - 2, h - 2), Yellow));
    }
}

// A picture that says it is width x height: the SOF segment's size patched,
// the data left as it was (so it ends long before such a picture would).
std::string claimingSize(std::string jpeg, int width, int height)
{
    // Searches byte by byte for the first frame marker, sequential (C0) or progressive (C2). The
    // bound keeps i + 8, the last byte patched, inside the string.
    for (size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (static_cast<unsigned char>(jpeg[i]) == 0xFF
            && (static_cast<unsigned char>(jpeg[i + 1]) == 0xC0 || static_cast<unsigned char>(jpeg[i + 1]) == 0xC2)) {
            // Height comes before width, high byte first: 10000 is 0x2710 and is stored as 27 10.
            jpeg[i + 5] = static_cast<char>(height >> 8);
            jpeg[i + 6] = static_cast<char>(height & 0xFF);
            jpeg[i + 7] = static_cast<char>(width >> 8);
            jpeg[i + 8] = static_cast<char>(width & 0xFF);
            return jpeg;
        }
    ADD_FAILURE() << "no SOF segment";
    return jpeg;
}

TEST(JpegPicture, AHugePictureInATinyFileCostsWhatIsShownOrIsRefused)
{
    ScratchDir dir;
    // Sequential: decoded at an eighth, as far as its data goes, the rest grey.
    const std::string sequential = claimingSize(solidJpeg(16, 16, Red), 10000, 10000);
    // Makes sure the fixture is what the test is about: under 2 KB of file claiming 100 million
    // pixels.
    ASSERT_LT(sequential.size(), 2048u);
    // An eighth of 10000 is 1250, which covers 421 x 324 on both sides, so the smallest scale is
    // enough.
    const JpegPicture::Decoded small = loaded(dir, sequential).decode(QSize(421, 324));
    EXPECT_FALSE(small.error.has_value());
    EXPECT_EQ(small.image.size(), QSize(1250, 1250));
    EXPECT_TRUE(near(small.image.pixelColor(0, 0), Red));
    // The data is that of a 16 x 16 picture and fills only the first blocks at the top left; 600,
    // 600 lies far beyond them.
    EXPECT_TRUE(near(small.image.pixelColor(600, 600), Grey));

    // Progressive: every scale needs the whole picture's coefficients (300 MB
    // here); the decoder refuses rather than take them.
    const std::string progressive = claimingSize(quadrantsJpeg(16, 16, true), 10000, 10000);
    ASSERT_LT(progressive.size(), 2048u);
    const JpegPicture::Decoded refused = loaded(dir, progressive).decode(QSize(421, 324));
    ASSERT_TRUE(refused.error.has_value());
    EXPECT_STREQ(refused.error->what(), ("JPEG error #" + std::to_string(JERR_NO_BACKING_STORE)).c_str());

    // A progressive picture whose coefficients fit is decoded as usual.
    const JpegPicture::Decoded fits = loaded(dir, quadrantsJpeg(400, 300, true)).decode(QSize(100, 75));
    EXPECT_FALSE(fits.error.has_value());
    EXPECT_EQ(fits.image.size(), QSize(100, 75));
    EXPECT_TRUE(near(fits.image.pixelColor(98, 73), Yellow));
}

// ---- the picture area ---------------------------------------------------------

const QColor Background(251, 234, 115);

// A 320 x 120 window with a 300 x 100 picture area inside it at 10, 10. Tests give the area a
// picture, have the window drawn, and probe the pixels that come out.
class PictureArea : public ::testing::Test {
protected:
    void SetUp() override
    {
        window = std::make_unique<QWidget>();
        QPalette palette = window->palette();
        palette.setColor(QPalette::Window, Background);
        window->setPalette(palette);
        // The window paints its own background under the area, so an area that draws nothing lets
        // this colour through.
        window->setAutoFillBackground(true);
        window->resize(320, 120);
        // The window is its parent and deletes it, so there is no delete for box anywhere.
        box = new PictureBox(window.get());
        box->setGeometry(10, 10, 300, 100);
        // Were the area to fill itself, this is the colour it would show.
        palette.setColor(QPalette::Window, Qt::magenta);
        box->setPalette(palette);
    }
    void TearDown() override
    {
        window.reset();
        // Runs what a test may have left queued now, while dialogs still exists to catch an error
        // box.
        QCoreApplication::processEvents();
    }

    JpegPicture load(const std::string &bytes)
    {
        std::string path = dir.file("MPj0431323000010.jpg");
        writeBytes(path, bytes);
        JpegPicture picture;
        picture.loadFromFile(path);
        return picture;
    }

    // The window as drawn once the decode its drawing asked for is back; the
    // area's own corners are probed inside it.
    QColor areaPixel(int x, int y)
    {
        // The first grab makes the area paint, and that paint asks for the decode; the second one
        // draws the result. Without a picture nothing is decoding and the wait ends at once.
        window->grab();
        EXPECT_TRUE(waitUntil([&] { return !box->isDecoding(); }, 10000));
        // x and y count from the area's own corner, so the area's position in the window is added.
        return window->grab().toImage().pixelColor(box->x() + x, box->y() + y);
    }

    FakeDialogs dialogs;
    ScratchDir dir;
    // Declared after dialogs and dir, so it would also be destroyed before them.
    std::unique_ptr<QWidget> window;
    // Not valid once window has been reset.
    PictureBox *box = nullptr;
};

TEST_F(PictureArea, WithoutAPictureTheBackgroundShows)
{
    window->show();
    // Tolerance 0: the background never went through JPEG coding, so it has to match exactly. The
    // three probes are the first pixel, the middle and the last pixel of the 300 x 100 area.
    EXPECT_TRUE(near(areaPixel(0, 0), Background, 0));
    EXPECT_TRUE(near(areaPixel(150, 50), Background, 0));
    EXPECT_TRUE(near(areaPixel(299, 99), Background, 0));
}

TEST_F(PictureArea, PictureIsStretchedOverTheWholeArea)
{
    // Square picture, wide area: keeping the proportions would leave the
    // corners in the background colour.
    box->setPicture(load(quadrantsJpeg(40, 40)));
    window->show();
    // The area is 300 x 100, so these probes sit two pixels in from its corners, where a centred
    // square would not reach on the left or right.
    EXPECT_TRUE(near(areaPixel(2, 2), Red));
    EXPECT_TRUE(near(areaPixel(297, 2), Green));
    EXPECT_TRUE(near(areaPixel(2, 97), Blue));
    EXPECT_TRUE(near(areaPixel(297, 97), Yellow));

    box->setGeometry(10, 0, 60, 120); // now tall and narrow
    EXPECT_TRUE(near(areaPixel(1, 2), Red));
    EXPECT_TRUE(near(areaPixel(58, 2), Green));
    EXPECT_TRUE(near(areaPixel(1, 117), Blue));
    EXPECT_TRUE(near(areaPixel(58, 117), Yellow));
}

TEST_F(PictureArea, DecodesOnFirstDrawOnlyAndOffTheUiThread)
{
    box->setPicture(load(quadrantsJpeg(40, 40)));
    // Setting a picture only stores it; the decode waits until something is drawn.
    EXPECT_TRUE(box->hasPicture());
    EXPECT_TRUE(box->decodedImage().isNull());
    EXPECT_FALSE(box->isDecoding());
    window->grab();
    // The paint only asked for it: the result can come back through the event loop only.
    EXPECT_TRUE(box->isDecoding());
    EXPECT_TRUE(box->decodedImage().isNull());
    ASSERT_TRUE(waitUntil([&] { return !box->decodedImage().isNull(); }, 10000));
    // The area is wider than the picture, yet the decode stops at the full 40 x 40; the stretching
    // is left to the drawing.
    EXPECT_EQ(box->decodedImage().size(), QSize(40, 40));
    EXPECT_FALSE(box->isDecoding());
}

TEST_F(PictureArea, ALargePictureIsDecodedOnlyAsLargeAsTheAreaNeeds)
{
    // 2400 x 800 into 300 x 100: an eighth covers it. Growing the area asks
    // for a larger decode; shrinking it asks for none.
    box->setPicture(load(quadrantsJpeg(2400, 800)));
    EXPECT_TRUE(near(areaPixel(2, 2), Red));
    // 2400 / 8 = 300 and 800 / 8 = 100, an exact fit.
    EXPECT_EQ(box->decodedImage().size(), QSize(300, 100));
    // One pixel wider than the eighth, so a quarter is needed: 600 x 200.
    box->setGeometry(10, 10, 301, 100);
    EXPECT_TRUE(near(areaPixel(299, 97), Yellow));
    EXPECT_EQ(box->decodedImage().size(), QSize(600, 200));
    box->setGeometry(10, 10, 100, 100);
    EXPECT_TRUE(near(areaPixel(98, 98), Yellow));
    // The larger image is kept although an eighth would cover 100 x 100 again.
    EXPECT_EQ(box->decodedImage().size(), QSize(600, 200));
}

TEST_F(PictureArea, ADecodeThatComesBackTooLateIsDropped)
{
    // For a picture no longer shown: nothing of it appears.
    box->setPicture(load(solidJpeg(64, 64, Red)));
    window->grab();
    ASSERT_TRUE(box->isDecoding());
    box->clear();
    // Lets the worker finish first, so its result is already on its way when the events are run;
    // otherwise the late arrival might not be tested at all.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_TRUE(box->decodedImage().isNull());
    EXPECT_FALSE(box->isDecoding());

    // For an area that is gone: nothing is touched (the sanitizers would say).
    box->setPicture(load(solidJpeg(64, 64, Red)));
    window->grab();
    ASSERT_TRUE(box->isDecoding());
    // Destroys the area with the window while its decode is under way. box must not be used from
    // here on; the reset in TearDown() then finds nothing to delete.
    window.reset();
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
}

TEST_F(PictureArea, ClearingTheAreaShowsTheBackgroundAgain)
{
    box->setPicture(load(quadrantsJpeg(40, 40)));
    window->show();
    // Shows that the picture was really drawn, without which the background check after clear()
    // would prove nothing.
    EXPECT_TRUE(near(areaPixel(2, 2), Red));
    box->clear();
    EXPECT_FALSE(box->hasPicture());
    EXPECT_TRUE(near(areaPixel(2, 2), Background, 0));
}

TEST_F(PictureArea, DecodeErrorIsShownOnceAfterThePaint)
{
    // The header is whole, so loading succeeds and the missing tables come to light only in the
    // decode.
    box->setPicture(load(withoutSegments(quadrantsJpeg(40, 30), 0xDB)));
    window->show();
    window->grab();
    EXPECT_TRUE(dialogs.shown.empty()) << "an error box opened inside paintEvent";

    ASSERT_TRUE(waitUntil([&] { return !dialogs.shown.empty(); }, 5000));
    // Repaints and three changes of width, from 300 down to 240, give the area every reason to
    // decode again. A failed decode must not be repeated, or each round could bring another box.
    for (int i = 0; i < 3; ++i) {
        box->repaint();
        box->resize(box->width() - 20, box->height());
        window->grab();
        QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    // Exactly one entry. The text ends in a digit, which sorts after '.', so the box adds the full
    // stop.
    EXPECT_EQ(dialogs.errors(), std::vector<std::string>{jpegError(JERR_NO_QUANT_TABLE) + "."});
    // Nothing was decoded: the background still shows.
    EXPECT_TRUE(near(areaPixel(2, 2), Background, 0));
}

TEST_F(PictureArea, KeepsShowingWhatWasDecodedBeforeTheError)
{
    box->setPicture(load(cutThenSecondFrame(solidJpeg(64, 64, Red))));
    window->show();
    EXPECT_TRUE(near(areaPixel(2, 2), Red));
    // The picture and the error come from the same decode, but the box is shown on its own, so it
    // is waited for separately.
    ASSERT_TRUE(waitUntil([&] { return !dialogs.errors().empty(); }, 5000));
    EXPECT_EQ(dialogs.errors(), std::vector<std::string>{jpegError(JERR_SOF_DUPLICATE) + "."});
    // Probed again after the box: reporting the error must not take away the rows already shown.
    EXPECT_TRUE(near(areaPixel(297, 2), Red));
    EXPECT_TRUE(near(areaPixel(2, 97), Grey));
}

TEST_F(PictureArea, LoadErrorLeavesTheAreaEmpty)
{
    // Gives the area something to lose, so that the failed load is seen to empty it.
    box->setPicture(load(quadrantsJpeg(40, 40)));
    std::string path = dir.file("absent.jpg");
    try {
        box->loadFromFile(path);
        FAIL() << "no error";
    } catch (const PlatformError &error) {
        EXPECT_EQ(error.what(), noSuchFile(path));
    }
    EXPECT_FALSE(box->hasPicture());
    window->show();
    EXPECT_TRUE(near(areaPixel(2, 2), Background, 0));
    QCoreApplication::processEvents();
    // The error went to the caller as an exception, so it must not appear in a box as well.
    EXPECT_TRUE(dialogs.shown.empty());
}

} // namespace

// A file may repeat empty scans; each is a pass over the whole picture, so
// decoding stops reading after 100 of them, as if the file ended there.
TEST(JpegPicture, ManyRepeatedScansAreCutShortLikeAnEarlyEnd)
{
    // All black, so the decoded centre tells whether the real scan was read: black if it was,
    // middle grey if not.
    RawPicture raw{16, 16, 1, JCS_GRAYSCALE, std::vector<JSAMPLE>(16 * 16, 0)};
    const std::string progressive = encodeJpeg(raw, JCS_GRAYSCALE, true);
    const size_t firstScan = progressive.find("\xFF\xDA");
    ASSERT_NE(firstScan, std::string::npos);
    // The first real scan runs to the next marker that is not a stuffed byte or a restart.
    size_t next = firstScan + 2;
    while (next + 1 < progressive.size()) {
        const unsigned char b = static_cast<unsigned char>(progressive[next + 1]);
        // FF 00 is a data byte of FF with its stuffing, and FF D0 to FF D7 are restart markers;
        // both belong to the scan.
        if (static_cast<unsigned char>(progressive[next]) == 0xFF && b != 0x00 && !(b >= 0xD0 && b <= 0xD7))
            break;
        ++next;
    }
    // A scan header of length 8 with no data behind it. The count of 10 is needed because the
    // literal holds zero bytes, at the first of which the string would otherwise end.
    const std::string emptyScan("\xFF\xDA\x00\x08\x01\x01\x00\x00\x00\x01", 10);
    // With 99 empty scans the real one is the 100th and is still read; with 100 it is the 101st,
    // and no coefficient ever arrives.
    for (const auto &[emptyScans, centre] : {std::pair{99, qRgb(0, 0, 0)}, std::pair{100, qRgb(128, 128, 128)}}) {
        SCOPED_TRACE(emptyScans);
        std::string bytes = progressive.substr(0, firstScan);
        for (int i = 0; i < emptyScans; ++i)
            bytes += emptyScan;
        // The real scan comes last, followed by an EOI marker, so the file itself is complete and
        // only the limit can cut it short.
        bytes += progressive.substr(firstScan, next - firstScan) + "\xFF\xD9";
        ScratchDir dir;
        writeBytes(dir.file("scans.jpg"), bytes);
        JpegPicture picture;
        picture.loadFromFile(dir.file("scans.jpg"));
        const JpegPicture::Decoded decoded = picture.decode();
        EXPECT_FALSE(decoded.error.has_value());
        // The mask drops the alpha byte, so only the colour is compared.
        EXPECT_EQ(decoded.image.pixel(8, 8) & 0xFFFFFF, static_cast<QRgb>(centre) & 0xFFFFFF);
    }
}
