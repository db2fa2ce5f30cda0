#include "DesktopState.h"

#include "DisplayText.h"
#include "FileHelpers.h"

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
    // What the player really does: a track that failed, or none open, is not
    // playing, whatever the window will make of it at its next tick.
    if (tocando && mode != TMediaPlayer::Mode::NotOpen && !player.failurePending())
        state.status = mode == TMediaPlayer::Mode::Paused ? "Paused" : "Playing";
    const bool current = paths && faixaAtual >= 0 && faixaAtual < paths->count();
    if (current && mode != TMediaPlayer::Mode::NotOpen && !player.fileFailurePending()) {
        state.track = faixaAtual;
        state.path = paths->get(faixaAtual);
        if (paths->count() > 1)
            state.nextPath = paths->get(faixaAtual + 1 < paths->count() ? faixaAtual + 1 : 0);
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
    const double position = std::round(100 - volume * 100);
    return static_cast<int>(std::clamp(position, 0.0, 99.0));
}

QString nameText(const std::string &bytes)
{
    const std::string text = DisplayText::of(bytes);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace DesktopState
