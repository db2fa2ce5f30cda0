#pragma once
// A JPEG picture held in memory: loading reads the whole file and checks its
// header; the pixels are decoded only when someone asks for them (libjpeg, the
// version 62 interface). Errors are PlatformError with the texts the user sees.
#include "PlatformError.h"

#include <QImage>
#include <memory>
#include <optional>
#include <string>

class JpegPicture {
public:
    // The colour space the header declares (libjpeg's guess from the markers).
    enum class ColorSpace { Unknown, Grayscale, Rgb, YCbCr, Cmyk, Ycck };

    // Pictures larger than this many pixels are refused at load: a hostile
    // header must not make us allocate gigabytes.
    static constexpr long long MaxPixels = 100'000'000;

    // The most memory the decoder may use for its own work. A progressive or
    // multi-scan picture needs a buffer for the whole picture's coefficients,
    // whatever the scale it is shown at (2 bytes a pixel for each colour
    // channel at full resolution: a 10000 x 10000 one would take 300 MB);
    // past this the decoder gives up with its own message number.
    static constexpr long MaxDecoderMemory = 64L << 20;

    JpegPicture() = default;

    // Reads the whole file (path as raw 8-bit bytes) and its JPEG header.
    // Throws PlatformError:
    //   'Cannot open file "<path>". <system text>' when the file cannot be read;
    //   'JPEG error #<n>' (libjpeg's message number) when the header is rejected;
    //   'JPEG image too large (<w> x <h> pixels)' above MaxPixels.
    // After an error the picture is empty, whatever it held before.
    void loadFromFile(const std::string &path);

    void clear();
    bool isEmpty() const { return !data_; }
    int width() const { return width_; }
    int height() const { return height_; }
    ColorSpace colorSpace() const { return colorSpace_; }
    int components() const { return components_; }
    // The file's bytes as loaded (empty when nothing is loaded).
    const std::string &bytes() const;

    struct Decoded {
        // width() x height(), or less when decoded for a smaller area (see
        // decode); rows the decoder never produced are transparent.
        // Null only when nothing is loaded or the memory cannot be had.
        QImage image;
        // 'JPEG error #<n>' when the decoder rejected the image data. Warnings
        // (a file that ends early, say) are not errors: such a file gives the
        // rows its data covers, the rest grey, as libjpeg fills them.
        std::optional<PlatformError> error;
    };
    // Decompresses the picture into 8-bit RGB. Does not throw PlatformError.
    // With a target size (device pixels), the decoder's own scaling (1/2, 1/4
    // or 1/8) gives the smallest picture that still covers the target, so a
    // huge picture costs no more than what is shown; without one, or when no
    // scale covers it, the full size. CPU-bound, may take long for a large
    // file: any thread may call it (copies share only the file's bytes).
    Decoded decode(QSize target = QSize()) const;

private:
    // Shared so that copies (into a widget, say) do not copy the file.
    std::shared_ptr<const std::string> data_;
    int width_ = 0;
    int height_ = 0;
    int components_ = 0;
    ColorSpace colorSpace_ = ColorSpace::Unknown;
};
