/*
 * Gathers the list, the player and the volume slider into one Mpris::State, and converts between
 * slider positions and volumes. The slider runs backwards: position 0 is volume 1.0, position 75
 * is 0.25.
 */
#include "DesktopState.h"

#include "FileHelpers.h"

#include <QUtf8StringView>
#include <algorithm>
#include <cmath>

namespace DesktopState {

Mpris::State of(bool tocando, int faixaAtual, const PathList *paths, const TMediaPlayer &player,
                int sliderPosition)
{
    Mpris::State state;
    state.hasTracks = paths && paths->count() > 0;
    state.volume = volumeAt(sliderPosition);
    const TMediaPlayer::Mode mode = player.mode();
    if (tocando)
        state.status = mode == TMediaPlayer::Mode::Paused ? "Paused" : "Playing";
    // With an index outside the list, or a player that is not open, the track fields keep their
    // defaults.
    const bool current = paths && faixaAtual >= 0 && faixaAtual < paths->count();
    if (current && mode != TMediaPlayer::Mode::NotOpen) {
        state.track = faixaAtual;
        state.path = paths->get(faixaAtual);
        state.name = nameText(FileHelpers::fileNamePart(state.path));
        state.lengthUs = static_cast<qint64>(player.Length()) * 1000;
        state.positionUs = static_cast<qint64>(player.Position()) * 1000;
    }
    return state;
}

double volumeAt(int sliderPosition) { return (100 - sliderPosition) / 100.0; }

int positionFor(double volume)
{
    if (!std::isfinite(volume))
        return volume > 0 ? 0 : 99; // +inf is as loud as it gets; -inf and NaN the quietest
    // Clamped before the cast, since a huge finite volume would not fit an int. Volume 0 computes
    // 100 but yields 99, which volumeAt() reads back as 0.01; volumes above 1 yield 0.
    const double position = std::round(100 - volume * 100);
    return static_cast<int>(std::clamp(position, 0.0, 99.0));
}

QString nameText(const std::string &bytes)
{
    // The whole name is judged at once: a single malformed sequence makes every byte decode as
    // Windows-1252, where a lone 0xE9 becomes U+00E9 and 0x80 the euro sign.
    if (QUtf8StringView(bytes.data(), static_cast<qsizetype>(bytes.size())).isValidUtf8())
        return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    // 0x80 .. 0x9F of Windows-1252; the five it leaves undefined keep their code.
    static const char16_t high[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    QString text;
    text.reserve(static_cast<qsizetype>(bytes.size()));
    for (unsigned char c : bytes)
        text += c >= 0x80 && c <= 0x9F ? QChar(high[c - 0x80]) : QChar(c);
    return text;
}

} // namespace DesktopState
