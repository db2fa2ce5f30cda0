/*
 * Turns the text of ID3 frames into lists of distinct values, genre names and track numbers. A
 * genre text is first split at its NULs, then each value has its leading references in brackets
 * looked up in the genre table, and what text remains decides whether those names are used.
 */
#include "Id3Text.h"

#include <iterator>

namespace {

// The genre names of the version 1 list, which version 2 tags refer to.
const char *const Genres[] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz", "Metal", "New Age",
    "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno", "Industrial", "Alternative", "Ska",
    "Death Metal", "Pranks", "Soundtrack", "Euro-Techno", "Ambient", "Trip-Hop", "Vocal", "Jazz+Funk", "Fusion",
    "Trance", "Classical", "Instrumental", "Acid", "House", "Game", "Sound Clip", "Gospel", "Noise", "Alternative Rock",
    "Bass", "Soul", "Punk", "Space", "Meditative", "Instrumental Pop", "Instrumental Rock", "Ethnic", "Gothic",
    "Darkwave", "Techno-Industrial", "Electronic", "Pop-Folk", "Eurodance", "Dream", "Southern Rock", "Comedy",
    "Cult", "Gangsta", "Top 40", "Christian Rap", "Pop/Funk", "Jungle", "Native American", "Cabaret", "New Wave",
    "Psychedelic", "Rave", "Showtunes", "Trailer", "Lo-Fi", "Tribal", "Acid Punk", "Acid Jazz", "Polka", "Retro",
    "Musical", "Rock & Roll", "Hard Rock"};

// The name a reference stands for: a number of the list, "RX" or "CR";
// empty for one not known.
QString genreNamed(const QString &reference)
{
    if (reference == "RX")
        return "Remix";
    if (reference == "CR")
        return "Cover";
    bool number = false;
    const int n = reference.toInt(&number);
    // The position in the table is the genre's number, so entries must keep their order; text that
    // is no number, or one outside the table, gives an empty name.
    return number && n >= 0 && n < int(std::size(Genres)) ? QString(Genres[n]) : QString();
}

} // namespace

namespace Id3Text {

QStringList valuesOf(const QString &text)
{
    QStringList values;
    // Trimming comes before the comparison, so values that differ only in outer white space count
    // as repeats.
    for (const QString &value : text.split(QChar(0)))
        if (const QString kept = value.trimmed(); !kept.isEmpty() && !values.contains(kept))
            values << kept;
    return values;
}

QStringList genresOf(const QString &text)
{
    QStringList genres;
    for (QString value : valuesOf(text)) {
        QStringList named;
        // Takes one reference per turn: "(17)(13)" leaves Rock and Pop in named and value empty. A
        // bracket that is never closed stays as text.
        while (value.startsWith('(') && !value.startsWith("((")) {
            const qsizetype close = value.indexOf(')');
            if (close < 0)
                break;
            if (const QString name = genreNamed(value.mid(1, close - 1)); !name.isEmpty())
                named << name;
            value = value.mid(close + 1).trimmed();
        }
        // A doubled bracket stands for one that belongs to the name: "((Live)" becomes "(Live)".
        if (value.startsWith("(("))
            value.remove(0, 1);
        bool number = false;
        value.toInt(&number);
        if (number)
            value = genreNamed(value);
        // Remaining text wins over the references before it: "(4)Eurodisco" gives Eurodisco, not
        // Disco. A bare number outside the table has become empty by now, so it falls back to
        // named.
        for (const QString &genre : value.isEmpty() ? named : QStringList{value})
            if (!genre.isEmpty() && !genres.contains(genre))
                genres << genre;
    }
    return genres;
}

int trackNumberOf(const QString &text)
{
    int n = 0;
    for (const QChar c : text.trimmed()) {
        // Stopping once n has nine digits keeps it at 999999999 at most, which fits a 32-bit int.
        if (c < '0' || c > '9' || n > 99999999)
            break;
        n = n * 10 + (c.unicode() - '0');
    }
    return n;
}

} // namespace Id3Text
