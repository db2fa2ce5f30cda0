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
        // width() x height(); rows the decoder never produced are transparent.
        // Null only when nothing is loaded or the memory cannot be had.
        QImage image;
        // 'JPEG error #<n>' when the decoder rejected the image data. Warnings
        // (a file that ends early, say) are not errors: such a file gives the
        // rows its data covers, the rest grey, as libjpeg fills them.
        std::optional<PlatformError> error;
    };
    // Decompresses the picture into 8-bit RGB. Does not throw PlatformError.
    Decoded decode() const;

private:
    // Shared so that copies (into a widget, say) do not copy the file.
    std::shared_ptr<const std::string> data_;
    int width_ = 0;
    int height_ = 0;
    int components_ = 0;
    ColorSpace colorSpace_ = ColorSpace::Unknown;
};
