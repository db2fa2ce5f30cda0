#include "JpegPicture.h"

#include "FileHelpers.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The IJG 6b headers carry no C++ guards of their own; libjpeg-turbo's do,
// and a second extern "C" does no harm.
extern "C" {
#include <jerror.h>
#include <jpeglib.h>
}

namespace {

// Far beyond any picture worth showing, well short of exhausting memory.
constexpr size_t MaxFileBytes = size_t(256) << 20;

// strerror_r comes in two flavours: XSI returns an int, GNU a pointer.
[[maybe_unused]] const char *describe(int result, const char *buffer)
{
    return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char *describe(const char *result, const char *)
{
    return result;
}

// The system's text for an error number, without the trailing full stop or
// line break some systems add, since ours follows it in the message.
std::string systemText(int error)
{
    char buffer[256] = {};
    std::string text = describe(strerror_r(error, buffer, sizeof buffer), buffer);
    while (!text.empty() && std::strchr(" \t\r\n.", text.back()) != nullptr)
        text.pop_back();
    return text;
}

[[noreturn]] void cannotOpen(const std::string &path, int error)
{
    throw PlatformError("Cannot open file \"" + FileHelpers::pathForMessage(path) + "\". " + systemText(error));
}

PlatformError jpegError(int messageCode)
{
    return PlatformError("JPEG error #" + std::to_string(messageCode));
}

std::string readWholeFile(const std::string &path)
{
    // Never waits on what the path names: a named pipe or a device put in the
    // file's place is refused at once ("Not a regular file").
    std::string why;
    int fd = FileHelpers::openRegularFile(path, why);
    if (fd < 0) {
        while (!why.empty() && std::strchr(" \t\r\n.", why.back()) != nullptr)
            why.pop_back();
        throw PlatformError("Cannot open file \"" + FileHelpers::pathForMessage(path) + "\". " + why);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat status {};
    if (::fstat(fd, &status) != 0)
        cannotOpen(path, errno);

    std::string bytes;
    if (S_ISREG(status.st_mode) && status.st_size > 0)
        bytes.reserve(std::min(static_cast<size_t>(status.st_size), MaxFileBytes));
    char chunk[64 * 1024];
    for (;;) {
        ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            cannotOpen(path, errno);
        }
        if (count == 0)
            break;
        if (bytes.size() + static_cast<size_t>(count) > MaxFileBytes)
            cannotOpen(path, EFBIG);
        bytes.append(chunk, static_cast<size_t>(count));
    }
    return bytes;
}

// libjpeg is C: its fatal errors cannot be thrown through it, so error_exit
// jumps back to Decompressor::run, which hands the message number on.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

void errorExit(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<ErrorManager *>(info->err)->jump, 1);
}

// Warnings are not the user's business.
void outputMessage(j_common_ptr) {}

// The whole file is in memory already.
struct MemorySource {
    jpeg_source_mgr pub;
    const JOCTET *data;
    size_t size;
    bool cut; // the rest of the file is ignored: see limitScans
};

const JOCTET fakeEoi[2] = {0xFF, JPEG_EOI};

void initSource(j_decompress_ptr info)
{
    auto *source = reinterpret_cast<MemorySource *>(info->src);
    source->pub.next_input_byte = source->data;
    source->pub.bytes_in_buffer = source->size;
}

// Only called once the data is used up. Like libjpeg's own file source, end
// the stream with a fake EOI and a warning: a file cut short then decodes as
// far as it goes instead of failing.
boolean fillInputBuffer(j_decompress_ptr info)
{
    WARNMS(info, JWRN_JPEG_EOF);
    info->src->next_input_byte = fakeEoi;
    info->src->bytes_in_buffer = sizeof fakeEoi;
    return TRUE;
}

void skipInputData(j_decompress_ptr info, long count)
{
    if (count <= 0)
        return;
    jpeg_source_mgr *source = info->src;
    if (static_cast<size_t>(count) > source->bytes_in_buffer) {
        // A segment running past the end: what follows is the fake EOI.
        fillInputBuffer(info);
        return;
    }
    source->next_input_byte += count;
    source->bytes_in_buffer -= static_cast<size_t>(count);
}

void termSource(j_decompress_ptr) {}

// Every scan of a multi-scan picture is a pass over the whole picture, even an
// empty one of ten bytes: a file of repeated scans keeps the decoder busy for
// minutes. Encoders write a dozen or so; past this many the file is taken as
// ending there, as a file cut short is.
constexpr int MaxScans = 100;

// Called by libjpeg between units of work (an iMCU row, a scan).
void limitScans(j_common_ptr common)
{
    auto *info = reinterpret_cast<j_decompress_ptr>(common);
    auto *source = reinterpret_cast<MemorySource *>(info->src);
    if (info->input_scan_number <= MaxScans || source->cut)
        return;
    source->cut = true;
    fillInputBuffer(info);
}

// One libjpeg decompressor over a block of bytes, destroyed on every path.
class Decompressor {
public:
    explicit Decompressor(const std::string &bytes)
    {
        info_.err = jpeg_std_error(&error_.pub);
        error_.pub.error_exit = errorExit;
        error_.pub.output_message = outputMessage;
        if (int code = run([](j_decompress_ptr info, void *) { jpeg_create_decompress(info); }))
            throw jpegError(code);

        source_.pub.init_source = initSource;
        source_.pub.fill_input_buffer = fillInputBuffer;
        source_.pub.skip_input_data = skipInputData;
        source_.pub.resync_to_restart = jpeg_resync_to_restart;
        source_.pub.term_source = termSource;
        source_.data = reinterpret_cast<const JOCTET *>(bytes.data());
        source_.size = bytes.size();
        info_.src = &source_.pub;
        progress_.progress_monitor = limitScans;
        info_.progress = &progress_;
        // Past this, libjpeg would need backing store, which it refuses.
        info_.mem->max_memory_to_use = JpegPicture::MaxDecoderMemory;
    }
    ~Decompressor() { jpeg_destroy_decompress(&info_); }
    Decompressor(const Decompressor &) = delete;
    Decompressor &operator=(const Decompressor &) = delete;

    // Runs one step with libjpeg's fatal errors caught: 0 when it went
    // through, otherwise the number of the message libjpeg gave up with.
    // A step must own nothing with a destructor: the jump skips its frame.
    int run(void (*step)(j_decompress_ptr, void *), void *context = nullptr)
    {
        if (setjmp(error_.jump))
            return error_.pub.msg_code;
        step(&info_, context);
        return 0;
    }

    jpeg_decompress_struct &info() { return info_; }

private:
    jpeg_decompress_struct info_{};
    ErrorManager error_{};
    MemorySource source_{};
    jpeg_progress_mgr progress_{};
};

void readHeader(j_decompress_ptr info, void *)
{
    jpeg_read_header(info, TRUE);
}

// Asks for what the 6b decoder can give for every colour space: RGB, grey
// as it is (6b does not expand it) and CMYK, which we convert ourselves; and
// for the smallest of the decoder's scales whose output still covers the
// target (context: a QSize, empty for the full size).
void readHeaderForDecoding(j_decompress_ptr info, void *context)
{
    jpeg_read_header(info, TRUE);
    switch (info->jpeg_color_space) {
    case JCS_GRAYSCALE:
        info->out_color_space = JCS_GRAYSCALE;
        break;
    case JCS_CMYK:
    case JCS_YCCK:
        info->out_color_space = JCS_CMYK;
        break;
    default:
        info->out_color_space = JCS_RGB;
        break;
    }
    const QSize &target = *static_cast<const QSize *>(context);
    info->scale_num = 1;
    info->scale_denom = 1;
    if (!target.isEmpty()) {
        for (unsigned denom : {8u, 4u, 2u}) {
            info->scale_denom = denom;
            jpeg_calc_output_dimensions(info);
            if (info->output_width >= static_cast<JDIMENSION>(target.width())
                && info->output_height >= static_cast<JDIMENSION>(target.height()))
                return;
        }
        info->scale_denom = 1;
    }
    jpeg_calc_output_dimensions(info);
}

struct Rows {
    QImage *image;
    int done; // rows written so far
};

void convertRow(const jpeg_decompress_struct &info, const JSAMPLE *in, QRgb *out)
{
    const JDIMENSION width = info.output_width;
    switch (info.out_color_space) {
    case JCS_GRAYSCALE:
        for (JDIMENSION x = 0; x < width; ++x, ++in)
            out[x] = qRgb(in[0], in[0], in[0]);
        break;
    case JCS_CMYK: {
        // Adobe's applications write CMYK inverted and mark it with their
        // APP14 segment; data without that marker is taken as plain CMYK.
        const int flip = info.saw_Adobe_marker ? 0 : 255;
        for (JDIMENSION x = 0; x < width; ++x, in += 4) {
            const int k = in[3] ^ flip;
            out[x] = qRgb((in[0] ^ flip) * k / 255, (in[1] ^ flip) * k / 255,
                          (in[2] ^ flip) * k / 255);
        }
        break;
    }
    default:
        for (JDIMENSION x = 0; x < width; ++x, in += 3)
            out[x] = qRgb(in[0], in[1], in[2]);
        break;
    }
}

void decompressRows(j_decompress_ptr info, void *context)
{
    auto *rows = static_cast<Rows *>(context);
    jpeg_start_decompress(info);
    JSAMPARRAY buffer = (*info->mem->alloc_sarray)(
        reinterpret_cast<j_common_ptr>(info), JPOOL_IMAGE,
        info->output_width * static_cast<JDIMENSION>(info->output_components), 1);
    while (info->output_scanline < info->output_height) {
        const int y = static_cast<int>(info->output_scanline);
        if (jpeg_read_scanlines(info, buffer, 1) != 1)
            break; // suspension; our source never suspends
        convertRow(*info, buffer[0], reinterpret_cast<QRgb *>(rows->image->scanLine(y)));
        rows->done = y + 1;
    }
    jpeg_finish_decompress(info);
}

JpegPicture::ColorSpace colorSpaceOf(J_COLOR_SPACE space)
{
    switch (space) {
    case JCS_GRAYSCALE: return JpegPicture::ColorSpace::Grayscale;
    case JCS_RGB: return JpegPicture::ColorSpace::Rgb;
    case JCS_YCbCr: return JpegPicture::ColorSpace::YCbCr;
    case JCS_CMYK: return JpegPicture::ColorSpace::Cmyk;
    case JCS_YCCK: return JpegPicture::ColorSpace::Ycck;
    default: return JpegPicture::ColorSpace::Unknown;
    }
}

} // namespace

void JpegPicture::loadFromFile(const std::string &path)
{
    clear();
    auto data = std::make_shared<const std::string>(readWholeFile(path));

    Decompressor decompressor(*data);
    if (int code = decompressor.run(readHeader))
        throw jpegError(code);
    const jpeg_decompress_struct &info = decompressor.info();
    if (static_cast<long long>(info.image_width) * info.image_height > MaxPixels)
        throw PlatformError("JPEG image too large (" + std::to_string(info.image_width) + " x "
                            + std::to_string(info.image_height) + " pixels)");

    width_ = static_cast<int>(info.image_width);
    height_ = static_cast<int>(info.image_height);
    components_ = info.num_components;
    colorSpace_ = colorSpaceOf(info.jpeg_color_space);
    data_ = std::move(data);
}

void JpegPicture::clear()
{
    data_.reset();
    width_ = height_ = components_ = 0;
    colorSpace_ = ColorSpace::Unknown;
}

const std::string &JpegPicture::bytes() const
{
    static const std::string none;
    return data_ ? *data_ : none;
}

JpegPicture::Decoded JpegPicture::decode(QSize target) const
{
    Decoded result;
    if (!data_)
        return result;

    Decompressor decompressor(*data_);
    if (int code = decompressor.run(readHeaderForDecoding, &target)) {
        result.error = jpegError(code);
        return result;
    }
    const int width = static_cast<int>(decompressor.info().output_width);
    const int height = static_cast<int>(decompressor.info().output_height);

    // Rows the decoder never reaches stay transparent, so that whatever lies
    // behind the picture shows there.
    QImage image(width, height, QImage::Format_ARGB32);
    if (image.isNull()) {
        result.error = PlatformError("Out of memory");
        return result;
    }
    image.fill(Qt::transparent);

    Rows rows{&image, 0};
    if (int code = decompressor.run(decompressRows, &rows))
        result.error = jpegError(code);
    if (rows.done == height)
        image.reinterpretAsFormat(QImage::Format_RGB32); // every pixel is opaque
    result.image = std::move(image);
    return result;
}
