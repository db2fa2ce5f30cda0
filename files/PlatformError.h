#pragma once
// The one error type the platform components raise. Its message is shown to the
// user as it stands (8-bit text, as the file and list functions produce it).
#include <stdexcept>
#include <string>

class PlatformError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The sound server cannot be reached: no other file would play either.
class SoundServerError : public PlatformError {
public:
    using PlatformError::PlatformError;
};

// "List index out of bounds (%d)", shared by every list of the program.
[[noreturn]] inline void throwIndexError(int index)
{
    throw PlatformError("List index out of bounds (" + std::to_string(index) + ")");
}
