#pragma once
// JPEG pictures made on the spot with libjpeg's compressor, for the suites and
// the benches that load a background picture.
#include <cstdio> // jpeglib.h needs FILE
#include <string>
#include <vector>

extern "C" {
#include <jpeglib.h>
#include <jerror.h> // the error codes the suites expect
}

struct RawPicture {
    int width = 0, height = 0, components = 3;
    J_COLOR_SPACE space = JCS_RGB;
    std::vector<JSAMPLE> samples; // interleaved, row after row
};

// The picture as a JPEG file's bytes, stored in the given colour space.
std::string encodeJpeg(const RawPicture &raw, J_COLOR_SPACE stored, bool progressive = false);
// A width x height picture of one grey level (every channel `level`), stored as YCbCr.
std::string plainJpeg(int width, int height, JSAMPLE level, bool progressive = false);
