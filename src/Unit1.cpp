#include "Unit1.h"

#include "Anchors.h"
#include "DesktopState.h"
#include "ErrorDisplay.h"
#include "FileHelpers.h"
#include "ListPreload.h"
#include "PlatformError.h"
#include "Shortcuts.h"
#include "WindowRaise.h"

#include <QAccessibleWidget>
#include <QEvent>
#include <QScreen>
#include <QSignalBlocker>
#include <algorithm>
#include <filesystem>
#include <optional>

using FileHelpers::listFileDirectory;
using FileHelpers::fileExists;
using FileHelpers::fileNamePart;

std::unique_ptr<PathList> ListaFaixas;
bool Tocando = false;
int FaixaAtual = 0;

namespace {

const char *const ListFileName = "Lista.txt";
const char *const PictureFileName = "MPj0431323000010.jpg";

// The level (0 .. 65535) the volume slider stands for at a position: full at
// the left end (0), the quietest at the right (99).
uint32_t levelAtPosition(int position)
{
    return static_cast<uint32_t>((100 - position) * 65535 / 100);
}

// The output's left-channel level (0 .. 65535) when it passes the capability
// gate and its volume is known; the right channel is not read.
std::optional<uint32_t> leftChannel(OutputVolume &device)
{
    OutputVolume::Caps caps;
    if (!device.getDevCaps(caps) || !caps.volumeControl)
        return std::nullopt;
    uint32_t word = 0;
    if (!device.getVolume(word))
        return std::nullopt;
    return word & 0xFFFF;
}

// The position (0 .. 99) at which the slider shows a device's left-channel
// level.
int positionOfLevel(uint32_t left)
{
    const int k = static_cast<int>(left * 100 / 65535);
    int position = std::clamp(100 - k, 0, 99);
    // A level the slider itself wrote reads back as the position that wrote it
    // (the two truncations would otherwise lower the volume at every start).
    if (position - 1 >= 0 && levelAtPosition(position - 1) == left)
        position = position - 1;
    return position;
}

// To assistive tools the main window is a frame, as a top-level window is (a
// plain widget would be a "filler").
QAccessibleInterface *mainformAccessible(const QString &className, QObject *object)
{
    if (className == QLatin1String("TMainform") && object && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Window);
    return nullptr;
}

} // namespace

TMainform::TMainform(QWidget *parent) : QWidget(parent)
{
    QAccessible::installFactory(mainformAccessible);
    Q_INIT_RESOURCE(corvanta);
    setupUi(this);
    setWindowFlag(Qt::FramelessWindowHint);
    Anchors::install(Panel2);
    Anchors::install(Panel3);
    Splitter1->setControl(Panel2);

    PopupMenu1 = new QMenu(this);
    PopupMenu1->addAction(menuAdicionar);
    PopupMenu1->addAction(menuRemover);
    OpenDialog1 = {"Procurar arquivos de áudio", "Arquivos de áudio MP3", "*.mp3", ""};
    Timer1 = new QTimer(this);
    Timer1->setInterval(500);
    BarSeek = SeekBar::install(ProgressBar1);

    MediaKeys = new Mpris(
        [this] { return DesktopState::of(Tocando, FaixaAtual, ListaFaixas.get(), MediaPlayer1, TrackBar1->value()); },
        this);

    // Every event reaches its handler through runHandler.
    auto handler = [this](auto run) {
        return [this, run](auto &&...) { runHandler(run); };
    };
    connect(Panel1, &Panel::doubleClicked, this, handler([this] { Panel1DblClick(this); }));
    connect(ListBox1, &ListBox::dblClick, this, handler([this] { ListBox1DblClick(this); }));
    connect(ListBox1, &ListBox::filesDropped, this, [this, handler](const std::vector<std::string> &paths) {
        handler([this, &paths] { ListBox1DragDrop(this, paths); })();
    });
    connect(ListBox1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &at) { PopupMenu1->popup(ListBox1->viewport()->mapToGlobal(at)); });
    connect(menuAdicionar, &QAction::triggered, this, handler([this] { menuAdicionarClick(this); }));
    connect(menuRemover, &QAction::triggered, this, handler([this] { menuRemoverClick(this); }));
    connect(BtnPlay, &QToolButton::clicked, this, handler([this] { BtnPlayClick(this); }));
    connect(BtnPause, &QToolButton::clicked, this, handler([this] { BtnPauseClick(this); }));
    connect(BtnStop, &QToolButton::clicked, this, handler([this] { BtnStopClick(this); }));
    connect(BtnBack, &QToolButton::clicked, this, handler([this] { BtnBackClick(this); }));
    connect(BtnNext, &QToolButton::clicked, this, handler([this] { BtnNextClick(this); }));
    connect(BtnSair, &QToolButton::clicked, this, handler([this] { BtnSairClick(this); }));
    connect(TrackBar1, &TrackBar::changed, this, handler([this] { TrackBar1Change(this); }));
    connect(BarSeek, &SeekBar::seekTo, this, [this, handler](long ms) { handler([this, ms] { ProgressBar1Seek(ms); })(); });
    // The tick's errors are shown once it has returned: a tick waiting inside its
    // own box would hold up the ticks that play the tracks after it.
    connect(Timer1, &QTimer::timeout, this, [this] {
        ErrorDisplay::runThenShow([this] {
            MediaPlayer1Notify(this);
            Timer1Timer(this);
        });
        MediaKeys->refresh();
    });
    // A track found unplayable after it was let go of, or while stopped, says so
    // at once; the playing track's failure is the tick's.
    MediaPlayer1.setFailureNotice([this] {
        QMetaObject::invokeMethod(this, [this] { runHandler([] {}); }, Qt::QueuedConnection);
    });
    // The window follows the sound into the next track at once (runHandler
    // runs MediaPlayer1Notify first).
    MediaPlayer1.setTrackChangeNotice([this] {
        QMetaObject::invokeMethod(this, [this] { runHandler([] {}); }, Qt::QueuedConnection);
    });
    connect(&WaveOut, &OutputVolume::changed, this, handler([this] { WaveOutChange(this); }));

    // Media keys and the desktop's media controls press the same buttons.
    connect(MediaKeys, &Mpris::playRequested, this, handler([this] { BtnPlayClick(this); }));
    connect(MediaKeys, &Mpris::stopRequested, this, handler([this] { BtnStopClick(this); }));
    connect(MediaKeys, &Mpris::nextRequested, this, handler([this] { BtnNextClick(this); }));
    connect(MediaKeys, &Mpris::previousRequested, this, handler([this] { BtnBackClick(this); }));
    connect(MediaKeys, &Mpris::pauseRequested, this, handler([this] {
        if (Tocando && MediaPlayer1.mode() == TMediaPlayer::Mode::Playing)
            BtnPauseClick(this);
    }));
    connect(MediaKeys, &Mpris::playPauseRequested, this, handler([this] {
        if (Tocando)
            BtnPauseClick(this); // the toggle
        else
            BtnPlayClick(this);
    }));
    connect(MediaKeys, &Mpris::volumeRequested, this, [this, handler](double volume) {
        // As if the user had moved the slider there: its change handler writes the device.
        handler([this, volume] { TrackBar1->setValue(DesktopState::positionFor(volume)); })();
    });
    connect(MediaKeys, &Mpris::openRequested, this, [this, handler](const std::string &path) {
        handler([this, &path] { AbreFaixas({path}); })();
    });
    connect(MediaKeys, &Mpris::raiseRequested, this, [this] { WindowRaise::raise(this); });
    connect(MediaKeys, &Mpris::seekRequested, this, [this, handler](qint64 offsetUs) {
        handler([this, offsetUs] { ProgressBar1Seek(MediaPlayer1.Position() + long(offsetUs / 1000)); })();
    });
    connect(MediaKeys, &Mpris::positionRequested, this,
            [this, handler](qint64 us) { handler([this, us] { ProgressBar1Seek(long(us / 1000)); })(); });

    // Keys press the same buttons; the buttons themselves never take the focus.
    Shortcuts::install(this, Shortcuts::playerKeys({BtnPlay, BtnPause, BtnStop, BtnBack, BtnNext, BtnSair,
                                                    [] { return Tocando; },
                                                    [this] {
                                                        return Tocando && MediaPlayer1.mode()
                                                                              == TMediaPlayer::Mode::Playing;
                                                    },
                                                    [this, handler](long by) {
                                                        handler([this, by] {
                                                            ProgressBar1Seek(MediaPlayer1.Position() + by);
                                                        })();
                                                    }}));

    // Laid out at the design size, in the middle of the screen.
    if (QScreen *screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());

    ErrorDisplay::run([this] { FormCreate(this); });
}

TMainform::~TMainform() = default;

void TMainform::runHandler(const std::function<void()> &run)
{
    std::optional<PlatformError> error;
    try {
        // Every command acts on the track that is heard: the window first
        // catches up with a track the sound has crossed into.
        MediaPlayer1Notify(this);
        run();
    } catch (const std::exception &e) {
        error.emplace(e.what());
    }
    // The desktop hears of what changed before any box opens; failures of
    // tracks the handler let go of are shown before its own error.
    MediaKeys->refresh();
    ErrorDisplay::run([this] { MediaPlayer1Failure(this); });
    if (error)
        ErrorDisplay::show(*error);
}

bool TMainform::event(QEvent *event)
{
    if (event->type() == QEvent::WindowActivate && !activated_) {
        activated_ = true;
        ErrorDisplay::run([this] { FormActivate(this); });
    }
    return QWidget::event(event);
}

void TMainform::FormCreate(QObject *)
{
    // 1. The control panel fills what the banner, the picture area and the splitter leave.
    Panel3->setMinimumWidth(0);
    Panel3->setMaximumWidth(QWIDGETSIZE_MAX);
    Panel3->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    // 2. The track list, from its file when there is one (read while the
    // window was being made, when the program started reading it then).
    const std::string folder = listFileDirectory();
    ListaFaixas = std::make_unique<PathList>();
    const std::string listFile = listFilePath();
    std::optional<PathList> readEarly = ListPreload::take(listFile);
    if (fileExists(listFile)) {
        try {
            if (readEarly)
                *ListaFaixas = std::move(*readEarly);
            else
                ListaFaixas->loadFromFile(listFile);
        } catch (const PlatformError &error) {
            // The file is kept aside at the exit's save: say where, so that the
            // user knows the list is not lost.
            const std::string kept = ListaFaixas->keptAsideName();
            if (kept.empty())
                throw;
            throw PlatformError(std::string(error.what()) + ".\nO arquivo que não pôde ser lido será guardado como \""
                                + FileHelpers::pathForMessage(kept) + "\" ao sair");
        }
        ListBox1->appendNamesOf(*ListaFaixas); // the file-name part of each entry
    }

    // 3. The volume slider follows the output device.
    TestaVolume();

    // 4. The background picture, when there is one.
    const std::string pictureFile = folder + PictureFileName;
    if (fileExists(pictureFile))
        Image1->loadFromFile(pictureFile);
}

std::string TMainform::listFilePath() { return listFileDirectory() + ListFileName; }

void TMainform::FormActivate(QObject *)
{
    setWindowState(Qt::WindowMaximized);
}

void TMainform::Panel1DblClick(QObject *)
{
    setWindowState(windowState() | Qt::WindowMinimized);
}

void TMainform::menuAdicionarClick(QObject *)
{
    std::optional<std::string> chosen = Dialogs::current().openFile(this, OpenDialog1);
    if (!chosen)
        return;
    OpenDialog1.initialPath = *chosen;
    PathList::requireHoldable(*chosen);
    ListaFaixas->append(*chosen);
    ListBox1->append(fileNamePart(*chosen));
    tellWhatFollows(); // the entry after the last may have changed
}

void TMainform::ListBox1DragDrop(QObject *, const std::vector<std::string> &paths)
{
    // Each dropped file is added as "Adicionar música..." adds one; none is when
    // the list file could not hold one of the names.
    for (const std::string &path : paths)
        PathList::requireHoldable(path);
    for (const std::string &path : paths) {
        ListaFaixas->append(path);
        ListBox1->append(fileNamePart(path));
    }
    tellWhatFollows(); // as for "Adicionar música..."
}

void TMainform::AbreFaixas(const std::vector<std::string> &paths)
{
    if (paths.empty())
        return;
    const int first = ListaFaixas->count();
    ListBox1DragDrop(this, paths);
    ListBox1->select(first);
    ListBox1DblClick(this);
}

void TMainform::BtnSairClick(QObject *)
{
    if (!Dialogs::current().question(this, windowTitle().toStdString(), "Sair do aplicativo?"))
        return;
    const std::string folder = listFileDirectory();
    // A system-wide install keeps the list in the user's data folder, made by
    // the first save; if it cannot be made, the save fails with its usual text.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    ListaFaixas->saveToFile(folder + ListFileName);
    close();
}

namespace {

// Entries the automatic advance has tried since a track last played to its end;
// 0 while the current track is one a command started.
int advanceTries = 0;

} // namespace

void TMainform::BtnPlayClick(QObject *)
{
    if (Tocando) {
        MediaPlayer1.Resume();
        Tocando = true;
        return;
    }
    // Start the track at FaixaAtual from its beginning.
    MediaPlayer1.Close();
    MediaPlayer1.FileName = ListaFaixas->get(FaixaAtual);
    ListBox1->select(FaixaAtual);
    advanceTries = 0;
    MediaPlayer1.Open();
    tellWhatFollows(); // before Play: a short track may be decoded to its end at once
    MediaPlayer1.Play();
    Timer1->start();
    Tocando = true;
}

void TMainform::BtnPauseClick(QObject *)
{
    MediaPlayer1.Pause();
}

void TMainform::BtnStopClick(QObject *)
{
    if (!Tocando)
        return;
    MediaPlayer1.Stop();
    Tocando = false;
    Timer1->stop();
}

void TMainform::MudaFaixa(int d)
{
    if (d != -1 && d != 1)
        return;
    if (Tocando) {
        MediaPlayer1.Stop();
        Timer1->stop();
        Tocando = false;
    }
    FaixaAtual = FaixaAtual + d;
    const int n = ListBox1->count();
    if (FaixaAtual > n - 1)
        FaixaAtual = 0;
    else if (FaixaAtual < 0)
        FaixaAtual = n - 1;
    BtnPlayClick(this); // Tocando is false: starts the track at FaixaAtual
}

void TMainform::BtnNextClick(QObject *)
{
    MudaFaixa(1);
}

void TMainform::BtnBackClick(QObject *)
{
    MudaFaixa(-1);
}

void TMainform::ListBox1DblClick(QObject *)
{
    if (Tocando)
        BtnStopClick(this);
    FaixaAtual = ListBox1->itemIndex();
    ListaFaixas->get(FaixaAtual); // no selected row: the index error, and nothing plays
    BtnPlayClick(this);
}

void TMainform::Timer1Timer(QObject *)
{
    // What went wrong since the last tick: the output (no other entry would play
    // either) or a track that a command started ends playback as a failed start
    // does; a track the advance started is passed over, silently when there is
    // no such file.
    std::optional<std::string> passedOver; // why the entry passed over does not play
    bool advance = false;
    // Whether the track played to its end is asked before what went wrong: a
    // track whose failure comes in as it ends (a file the disk failed under)
    // is then taken as failed, never as played out without a word.
    const bool playedToItsEnd = MediaPlayer1.Position() == MediaPlayer1.Length();
    if (std::optional<TMediaPlayer::Failure> failure = MediaPlayer1.takeFailure()) {
        if (!failure->file || advanceTries == 0) {
            Tocando = false;
            Timer1->stop();
            MediaPlayer1.Close();
            throw PlatformError(failure->text);
        }
        if (!failure->missing)
            passedOver = failure->text;
        advance = true;
    } else if (playedToItsEnd) {
        advanceTries = 0; // this track played to its end
        advance = true;
    }
    if (advance) {
        // On to the next entry, wrapping to the first, at most once round the
        // list. Whether its file is there the player finds out on its own
        // thread; one that is not, or does not play, comes back here as a
        // failure and the advance goes on from it.
        const int n = ListaFaixas->count();
        const bool tryNext = advanceTries < n;
        if (tryNext) {
            ++advanceTries;
            FaixaAtual = FaixaAtual + 1;
            if (FaixaAtual > n - 1)
                FaixaAtual = 0;
            MediaPlayer1.Close();
            MediaPlayer1.FileName = ListaFaixas->get(FaixaAtual);
            MediaPlayer1.Open();
            tellWhatFollows(); // before Play, as in the start sequence
            MediaPlayer1.Play();
            ListBox1->select(FaixaAtual);
        } else {
            Tocando = false;
            Timer1->stop();
            MediaPlayer1.Close();
        }
        if (passedOver)
            throw PlatformError(*passedOver); // shown once the tick has returned
        if (!tryNext)
            return;
    }
    // (While the pointer holds the bar, the bar stays where the pointer is.)
    if (Tocando && !BarSeek->held()) {
        const long length = MediaPlayer1.Length();
        const long position = MediaPlayer1.Position();
        BarSeek->show(position, length); // ProgressBar1's maximum, then its position
    }
}

void TMainform::ProgressBar1Seek(long ms)
{
    if (!Tocando) {
        if (!BarSeek->held())
            BarSeek->showAgain(); // stopped: the bar goes back to where it stood
        return;
    }
    MediaPlayer1.Seek(std::max(0L, ms));
    BarSeek->show(MediaPlayer1.Position(), MediaPlayer1.Length());
    MediaKeys->seeked();
}

void TMainform::MediaPlayer1Notify(QObject *)
{
    // The player went on into the entries it was told follow; for each one
    // heard since, the advance's steps, as the tick takes them at a track's
    // end, but for opening it: it plays already.
    bool advanced = false;
    while (std::optional<int> entry = MediaPlayer1.takeTrackChange()) {
        advanced = true;
        advanceTries = 1; // the track before played to its end; the advance started this one
        FaixaAtual = *entry;
        MediaPlayer1.FileName = ListaFaixas->get(FaixaAtual);
        ListBox1->select(FaixaAtual);
    }
    if (!advanced)
        return;
    if (Tocando && !BarSeek->held())
        BarSeek->show(MediaPlayer1.Position(), MediaPlayer1.Length());
    tellWhatFollows();
}

void TMainform::tellWhatFollows()
{
    std::vector<TMediaPlayer::Next> next;
    const int n = ListaFaixas->count();
    int entry = FaixaAtual;
    for (int i = 0; n > 0 && i < kEntriesAhead; ++i) {
        entry = entry + 1 > n - 1 ? 0 : entry + 1;
        next.push_back({entry, ListaFaixas->get(entry)});
    }
    MediaPlayer1.SetNext(std::move(next));
}

void TMainform::MediaPlayer1Failure(QObject *)
{
    // Tracks let go of before their failure was seen: each said once, nothing
    // else changes.
    for (const std::string &text : MediaPlayer1.takeEarlierFailures())
        ErrorDisplay::show(PlatformError(text));
    if (!MediaPlayer1.failurePending())
        return;
    // The playing track's failure is the tick's: its steps run now rather than
    // half a second later, so that a file that is not there costs the advance
    // no more than the disk's answer. With the timer off no tick looks: a
    // stopped track's own failure is said here.
    if (Timer1->isActive())
        Timer1Timer(this);
    else if (std::optional<TMediaPlayer::Failure> failure = MediaPlayer1.takeFailure())
        throw PlatformError(failure->text);
}

void TMainform::menuRemoverClick(QObject *)
{
    const int row = ListBox1->itemIndex();
    // A row of any length is quoted by its first and last characters.
    const std::string text = FileHelpers::pathForMessage(ListBox1->row(row));
    if (!Dialogs::current().question(this, windowTitle().toStdString(), "Remover faixa " + text + "?"))
        return;
    BtnStopClick(this);
    // The row asked about, even if a track change moved the selection meanwhile.
    ListaFaixas->remove(row);
    ListBox1->remove(row);
    if (FaixaAtual > 0)
        FaixaAtual = FaixaAtual - 1;
}

void TMainform::TestaVolume()
{
    // The device's first reading comes from the sound server in the background:
    // until it has come, WaveOutChange runs this again when it does.
    volumeAwaited_ = !WaveOut.answered();
    if (volumeAwaited_)
        return;
    const std::optional<uint32_t> left = leftChannel(WaveOut);
    if (!left)
        return; // no volume control, or nothing known: the slider stays where it is
    TrackBar1->setValue(positionOfLevel(*left)); // a change runs TrackBar1Change
}

void TMainform::MudaVolume()
{
    OutputVolume::Caps caps;
    if (!WaveOut.getDevCaps(caps) || !caps.volumeControl)
        return;
    const uint32_t level = levelAtPosition(TrackBar1->value());
    WaveOut.setVolume(level | (level << 16));
}

void TMainform::TrackBar1Change(QObject *)
{
    MudaVolume();
}

void TMainform::WaveOutChange(QObject *)
{
    if (volumeAwaited_) {
        TestaVolume();
        return;
    }
    // A thumb held by the user stays with the user: the next move writes anyway.
    if (TrackBar1->isSliderDown())
        return;
    const std::optional<uint32_t> left = leftChannel(WaveOut);
    if (!left)
        return;
    // Only the thumb moves: a follow never writes the level back.
    const QSignalBlocker quiet(TrackBar1);
    TrackBar1->setValue(positionOfLevel(*left));
}
