#pragma once
// Where the tags' pictures are kept for the desktop to show, and keeping one
// there. A picture is stored under a name made of a hash of its bytes, so
// that a picture shared by an album's tracks is stored once, and written
// atomically (a temporary file renamed), so that a reader never sees part of
// one.
//
// Plain functions: any thread, several at once (a temporary name is this
// process's and this call's own, so writers of the same picture, here or in
// another process, never meet). store() blocks on the disk; nothing throws.
#include <string>
#include <string_view>

namespace ArtStore {

// Where pictures are kept: $XDG_CACHE_HOME/corvanta/art/ (~/.cache/... when
// the variable is unset, empty or relative), ending with '/'; empty when
// neither names an absolute folder. Reads the environment only.
std::string folder();

// Keeps a picture in `folder` (ending with '/'), as <SHA-256 in hex>.jpg or
// .png: JPEG or PNG by its first bytes, else by its MIME type (or version
// 2.2's format of three letters, "PNG"), in any case; any other format is not
// kept. The folder and those above it are created when missing, readable by
// the user alone. A file of that name and size already there is taken as it
// is; one of another size, a write cut short, is written again. Returns the
// picture's path, or empty when it cannot be kept. An empty `folder` keeps
// nothing.
std::string store(const std::string &folder, std::string_view picture, std::string mime);

} // namespace ArtStore
