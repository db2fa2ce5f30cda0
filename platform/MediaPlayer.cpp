#include "MediaPlayer.h"

#include "FileHelpers.h"
#include "Mp3Decoder.h"
#include "PlatformError.h"
#include "PulseOutput.h"

#include <algorithm>

namespace {

const char *const kNotOpen = "No MCI device open";

// Feeds the output from the decoder; runs on the output thread.
class DecoderSource : public PcmSource {
public:
    explicit DecoderSource(Mp3Decoder &decoder) : decoder_(decoder) {}
    size_t fill(void *buf, size_t bytes, bool &end) override { return decoder_.read(buf, bytes, end); }
private:
    Mp3Decoder &decoder_;
};

} // namespace

// While a stream runs, the decoder belongs to the output thread; the UI thread
// seeks it only after halting the output. So `start` (where the running stream
// began) and `started` need no lock: only the UI thread touches them.
struct TMediaPlayer::Impl {
    std::unique_ptr<Mp3Decoder> decoder;
    std::unique_ptr<DecoderSource> source;
    std::unique_ptr<PulseOutput> output;
    std::string name;
    int64_t start = 0;     // samples: where the stream began, or where Stop left off
    bool started = false;  // a stream was begun and not yet halted
    bool paused = false;

    bool open() const { return decoder != nullptr; }
    void requireOpen() const
    {
        if (!open())
            throw PlatformError(kNotOpen);
    }
    int64_t total() const { return decoder->totalSamples(); }
    long toMs(int64_t samples) const { return long(samples * 1000 / decoder->rate()); }

    // The stream ended by itself (played out, or the server went away): take
    // the position it reached and let the stream go.
    void settle()
    {
        if (started && !output->running())
            halt();
    }

    void halt()
    {
        PulseOutput::Halted h = output->halt();
        start = h.finished ? total() : std::min(start + h.heard, total());
        started = paused = false;
    }

    void play()
    {
        if (start >= total())
            start = 0;
        if (!decoder->seek(start))
            return;
        started = output->start(decoder->rate(), decoder->channels(), name, source.get());
        paused = false;
    }
};

TMediaPlayer::TMediaPlayer() : d(std::make_unique<Impl>()) {}

TMediaPlayer::~TMediaPlayer() { Close(); }

void TMediaPlayer::Open()
{
    Close();
    auto decoder = std::make_unique<Mp3Decoder>(FileName);
    // A connection per file: a server that went away is found again by the next Open.
    auto output = std::make_unique<PulseOutput>();
    d->source = std::make_unique<DecoderSource>(*decoder);
    d->decoder = std::move(decoder);
    d->output = std::move(output);
    d->name = FileHelpers::fileNamePart(FileName);
    d->start = 0;
    d->started = d->paused = false;
}

void TMediaPlayer::Close()
{
    // The output goes first: its thread may still be reading the decoder.
    d->output.reset();
    d->source.reset();
    d->decoder.reset();
    d->started = d->paused = false;
    d->start = 0;
}

void TMediaPlayer::Play()
{
    d->requireOpen();
    d->settle();
    if (d->started) {
        if (d->paused) {
            d->output->setPaused(false);
            d->paused = false;
        }
        return;
    }
    d->play();
}

void TMediaPlayer::Pause()
{
    d->requireOpen();
    d->settle();
    if (!d->started)
        return;
    d->paused = !d->paused;
    d->output->setPaused(d->paused);
}

void TMediaPlayer::Resume()
{
    d->requireOpen();
    Play();
}

void TMediaPlayer::Stop()
{
    d->requireOpen();
    if (d->started)
        d->halt();
}

long TMediaPlayer::Position() const
{
    if (!d->open())
        return 0;
    if (!d->started)
        return d->toMs(std::clamp<int64_t>(d->start, 0, d->total()));
    if (d->output->finished())
        return d->toMs(d->total());
    // Only a completed drain reaches the end; a stream still playing its last
    // few samples stays short of it, also after rounding to milliseconds.
    long pos = d->toMs(std::clamp<int64_t>(d->start + d->output->heardFrames(), 0, d->total()));
    return std::max(0L, std::min(pos, d->toMs(d->total()) - 1));
}

long TMediaPlayer::Length() const
{
    d->requireOpen();
    return d->toMs(d->total());
}

bool TMediaPlayer::outputLost() const
{
    return d->open() && d->output->failed();
}

TMediaPlayer::Mode TMediaPlayer::mode() const
{
    if (!d->open())
        return Mode::NotOpen;
    if (!d->started || !d->output->running())
        return Mode::Stopped;
    return d->paused ? Mode::Paused : Mode::Playing;
}
