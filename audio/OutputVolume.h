#pragma once
// The volume of the system's default audio output (a PulseAudio sink), as the
// player's 16:16 volume word: the low 16 bits are the left channel, the high 16
// bits the right one, each 0 (silent) .. 65535 (full = the sink at 100 %).
//
// Threads: construct, call and destroy from one thread (the owner's, the UI
// thread); changed() is delivered there too. The component works on the
// process's shared PulseAudio connection (PulseConnection), whose thread only
// keeps what the component knows up to date; it never calls out of the
// component and never touches a widget.
//
// Nothing here waits for the server: no public call waits for a connection, a
// reply or a write. The calls take a lock that the PulseAudio thread holds only
// while it handles a message or starts a connection attempt (which reads the
// client configuration), never while it waits for the server. What getDevCaps
// and getVolume answer comes from what the server has already told.
//
// The connection is made (and, when it fails or the server goes away, made
// again, retrying every 0.2 s at first and every 2 s at most) on the
// PulseAudio thread; the server is never autospawned. The component subscribes
// to the server's sink and server events, so that the level, the sink and its
// channel map are known without asking.
//
// Failures are results, never exceptions, and nothing is printed: while there is
// no server (or no such sink) every call answers false at once.
#include <pulse/channelmap.h>
#include <pulse/volume.h>

#include <QObject>

#include <cstdint>
#include <memory>
#include <string>

class OutputVolume : public QObject {
    Q_OBJECT
public:
    // Returns at once; the connection (application name "Corvanta") comes up in
    // the background. `sink` is a sink name; the default follows the server's
    // default sink, also when that changes later.
    explicit OutputVolume(const std::string &sink = "@DEFAULT_SINK@", QObject *parent = nullptr);
    // Returns at once. A write still on its way is left to finish (for at most
    // about 200 ms) on a thread of its own; the process waits for such threads
    // when it exits, so the last slider movement before quitting still lands.
    ~OutputVolume() override;
    OutputVolume(const OutputVolume &) = delete;
    OutputVolume &operator=(const OutputVolume &) = delete;

    struct Caps {
        // Every PulseAudio sink has a volume: where the hardware has none the
        // server applies it in software. So this is true for any sink.
        bool volumeControl = false;
    };
    // Non-blocking: false while not connected or while the sink is not known (no
    // such sink, or its first description has not come yet); caps is then reset.
    bool getDevCaps(Caps &caps);

    // Non-blocking: the sink's volume as last known, false when getDevCaps would
    // answer false. Our own writes count from the moment they are queued (a read
    // right after a write sees it); changes made by others count once the server
    // has reported them (changed() says when). A side's half is its loudest
    // channel; a sink with no channel on a side (mono) gives its loudest channel
    // to that half. The word is always one the sink can hold: a stereo word
    // written to a mono sink reads back with the left level in both halves.
    bool getVolume(uint32_t &word);

    // Non-blocking: queues a write and returns. Writes made while one is on its
    // way collapse into the newest, so the last write always lands. True:
    // queued; false: no connection or no such sink (nothing queued).
    bool setVolume(uint32_t word);

    // Non-blocking: true once the first attempt to connect has ended, either
    // with the sink described (getDevCaps true) or without (no server, no such
    // sink). A server that accepts the connection but never answers keeps this
    // false.
    bool answered();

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

signals:
    // Delivered (queued) on the owner's thread when what getVolume answers has
    // changed for a reason other than our own writes: the first answer after
    // connecting or reconnecting, a change of the level by another program, a
    // new default sink. Also once when the first attempt to connect ends without
    // an answer, so that answered() turns true. Echoes of our own writes do not
    // raise it.
    void changed();

private:
    struct Impl;
    std::shared_ptr<Impl> d_;
};
