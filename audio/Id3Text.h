#pragma once
// What the text of an ID3 version 2 frame means beyond its characters: the
// values of a frame (version 2.4 puts a NUL between them), a genre frame's
// values by name, and a track number. The text comes as libmpg123 gives it,
// already made Unicode; TrackTags reads it from the file.
//
// Pure functions: no I/O, any thread, nothing throws.
#include <QString>
#include <QStringList>

namespace Id3Text {

// A text frame's values in order, each trimmed; empty ones and repeats left out.
QStringList valuesOf(const QString &text);

// A genre frame's values by name. References are to version 1's list of
// genres (by number), or "RX" (Remix) and "CR" (Cover). Versions 2.2 and 2.3
// write "(17)", several as "(17)(13)", or "(4)Eurodisco" where the text
// refines the reference and is taken instead; version 2.4 writes "17"; "(("
// starts a name with "(". A reference to no known genre gives nothing; a
// genre named twice is given once.
QStringList genresOf(const QString &text);

// A track number: "3", "03" or "3/12" give 3; text that starts with no digit
// (white space around it aside) gives 0. A number of more than nine digits,
// which no track has, is cut to its first nine.
int trackNumberOf(const QString &text);

} // namespace Id3Text
