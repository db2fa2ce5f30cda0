/*
 * Compresses raw samples into a JPEG in memory, one row at a time, and returns a copy of the
 * bytes. The plain picture is a buffer filled with one level and sent through the same encoder.
 */
#include "JpegFixtures.h"

#include <cstdlib>

std::string encodeJpeg(const RawPicture &raw, J_COLOR_SPACE stored, bool progressive)
{
    jpeg_compress_struct info{};
    jpeg_error_mgr error{};
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    unsigned char *out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = static_cast<JDIMENSION>(raw.width);
    info.image_height = static_cast<JDIMENSION>(raw.height);
    info.input_components = raw.components;
    info.in_color_space = raw.space;
    // The defaults depend on the input colour space set above, and they choose a stored one
    // themselves, so the caller's choice has to follow. The progressive script depends on that
    // choice and comes after it.
    jpeg_set_defaults(&info);
    jpeg_set_colorspace(&info, stored);
    jpeg_set_quality(&info, 95, TRUE);
    if (progressive)
        jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPLE *>(
            &raw.samples[info.next_scanline * static_cast<size_t>(raw.width * raw.components)]);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    // The library allocated this buffer and destroying the compressor does not free it, hence the
    // copy and the free().
    std::string bytes(reinterpret_cast<const char *>(out), size);
    jpeg_destroy_compress(&info);
    std::free(out);
    return bytes;
}

std::string plainJpeg(int width, int height, JSAMPLE level, bool progressive)
{
    RawPicture raw{width, height, 3, JCS_RGB, std::vector<JSAMPLE>(size_t(width) * size_t(height) * 3, level)};
    return encodeJpeg(raw, JCS_YCbCr, progressive);
}
