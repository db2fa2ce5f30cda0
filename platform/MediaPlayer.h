#pragma once
// The invisible media player of the main window: opens one MP3 file at a time and
// plays, pauses, resumes and stops it on the default sound output.
//
// Every public member is called from the UI thread. Open and Stop wait for the
// sound server (briefly); the others return at once. Decoding and output run on
// the player's own audio thread, which never touches widgets. Positions and
// lengths are in milliseconds.
//
// Errors are PlatformError, whose text is meant for the user. Play, Pause, Resume,
// Stop and Length with no file open raise "No MCI device open"; beyond that, a
// command the sound server refuses is not reported.
#include <memory>
#include <string>

class TMediaPlayer {
public:
    TMediaPlayer();
    ~TMediaPlayer();   // closes any open file
    TMediaPlayer(const TMediaPlayer &) = delete;
    TMediaPlayer &operator=(const TMediaPlayer &) = delete;

    std::string FileName;   // the path (8-bit bytes) that the next Open uses

    // Opens FileName, closing an open file first; returns when it is ready to play,
    // positioned at its start. On failure no file is open afterwards.
    void Open();
    // Releases the file and the output; nothing when no file is open.
    void Close();
    // Plays from the current position, from the start when at the end.
    void Play();
    // Playing -> Paused, Paused -> Playing; otherwise nothing.
    void Pause();
    // Continues a paused track; otherwise does what Play does.
    void Resume();
    // Halts and waits until halted; the file stays open at the position heard.
    void Stop();

    // What has been heard of the track, 0 .. Length(); equal to Length() once the
    // track has played to its end. 0 when no file is open.
    long Position() const;
    // The exact length of the open file.
    long Length() const;

    enum class Mode { NotOpen, Stopped, Playing, Paused };
    Mode mode() const;

    // The connection to the sound server was lost (the server stopped) while
    // the track played or when it was to start. Nothing more is heard; the
    // next Open connects anew.
    bool outputLost() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
