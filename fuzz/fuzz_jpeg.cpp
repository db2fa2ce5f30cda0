// The background picture on arbitrary bytes: load the header, then decode the
// pixels when the header was accepted. Only crashes, hangs and sanitizer reports
// count; a rejected file is the expected outcome for most inputs.
#include "FuzzFiles.h"
#include "JpegPicture.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// The loader accepts up to JpegPicture::MaxPixels; decoding pictures that
// large costs hundreds of megabytes and a second per run, which would starve
// the search. The header path still sees every size.
constexpr long long DecodeLimit = 4'000'000;

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static MemoryFile file("fuzz.jpg");
    file.set(data, size);

    JpegPicture picture;
    try {
        picture.loadFromFile(file.path());
    } catch (const PlatformError &) {
        check(picture.isEmpty());
        return 0;
    }
    check(!picture.isEmpty() && picture.width() > 0 && picture.height() > 0);
    check(picture.bytes().size() == size);
    if (static_cast<long long>(picture.width()) * picture.height() > DecodeLimit)
        return 0;

    const JpegPicture::Decoded decoded = picture.decode();
    if (!decoded.image.isNull())
        check(decoded.image.width() == picture.width() && decoded.image.height() == picture.height());
    else
        check(decoded.error.has_value());
    return 0;
}
