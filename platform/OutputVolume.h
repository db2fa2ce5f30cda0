#pragma once
// The volume of the system's default audio output (a PulseAudio sink), as the
// player's 16:16 volume word: the low 16 bits are the left channel, the high 16
// bits the right one, each 0 (silent) .. 65535 (full = the sink at 100 %).
//
// Threads: construct, call and destroy from one thread (the UI thread). The
// component runs a PulseAudio thread of its own that never calls out of it, so
// nothing here ever runs on that thread.
//
// Failures are results, never exceptions, and nothing is printed: without a
// server every call answers false at once. When the server goes away later the
// calls answer false from then on; there is no reconnection.
#include <pulse/channelmap.h>
#include <pulse/volume.h>

#include <cstdint>
#include <memory>
#include <string>

class OutputVolume {
public:
    // Connects to the audio server (never autospawns one) under the application
    // name "Corvanta". Blocks until the connection is up and the sink's channel
    // map is known, but at most about 300 ms: a missing server fails at once, a
    // server that does not answer in time leaves every call failing until it
    // does. `sink` is a sink name; the default follows the server's default sink,
    // also when that changes later.
    explicit OutputVolume(const std::string &sink = "@DEFAULT_SINK@");
    // Waits at most about 200 ms for a write still on its way, then disconnects.
    ~OutputVolume();
    OutputVolume(const OutputVolume &) = delete;
    OutputVolume &operator=(const OutputVolume &) = delete;

    struct Caps {
        // Every PulseAudio sink has a volume: where the hardware has none the
        // server applies it in software. So this is true for any sink.
        bool volumeControl = false;
    };
    // Non-blocking (answers from what the connection already knows, so it may
    // run before every write): false when there is no server or no such sink;
    // caps is then reset.
    bool getDevCaps(Caps &caps);

    // Reads the sink's current volume. Blocks for one round trip, at most about
    // 500 ms, after the writes already queued have landed (a read sees the
    // writes before it). A side's half is its loudest channel; a sink with no
    // channel on a side (mono) gives its loudest channel to that half.
    bool getVolume(uint32_t &word);

    // Queues a write and returns at once, without a round trip. Writes made
    // while one is on its way collapse into the newest, so the last write always
    // lands. True: queued; false: no server or no such sink (nothing queued).
    bool setVolume(uint32_t word);

    // The mapping, linear so that the desktop's mixer shows what the slider
    // says: 0 -> PA_VOLUME_MUTED, 65535 -> PA_VOLUME_NORM (100 %), rounded to the
    // nearest step. volumeToLevel is its exact inverse on every level; volumes
    // above PA_VOLUME_NORM read as 65535.
    static pa_volume_t levelToVolume(uint16_t level);
    static uint16_t volumeToLevel(pa_volume_t volume);

    // Word <-> per-channel volume along a sink's channel map. Left-side
    // positions take the low half, right-side ones the high half, every other
    // position (mono, centre, LFE, aux) the low half.
    static pa_cvolume wordToChannels(uint32_t word, const pa_channel_map &map);
    static uint32_t channelsToWord(const pa_cvolume &volume, const pa_channel_map &map);

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};
