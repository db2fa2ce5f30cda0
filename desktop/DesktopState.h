#pragma once
// What the desktop's media controls show of the player: its status, the
// current entry and the volume, gathered from the window's state. Reads only
// what is already in memory; never waits.
#include "MediaPlayer.h"
#include "Mpris.h"
#include "PathList.h"

#include <QString>
#include <string>

namespace DesktopState {

// tocando and faixaAtual are the player state; sliderPosition is the volume
// slider's position (0 = full, 99 = the quietest).
Mpris::State of(bool tocando, int faixaAtual, const PathList *paths, const TMediaPlayer &player,
                int sliderPosition);

// The volume the desktop sees at a slider position: 1.0 at 0, 0.01 at 99.
double volumeAt(int sliderPosition);
// The slider position for a volume from the desktop: the nearest one, 0 .. 99.
int positionFor(double volume);

// A file name's bytes as text, shown as every name is (DisplayText).
QString nameText(const std::string &bytes);

} // namespace DesktopState
