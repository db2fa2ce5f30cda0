#pragma once
// The main window and the program's state: every event handler of the player.
#include "Dialogs.h"
#include "MediaPlayer.h"
#include "Mpris.h"
#include "OutputVolume.h"
#include "PathList.h"
#include "SeekBar.h"
#include "ui_Unit1.h"

#include <QMenu>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

// The track list's full paths; row i of ListBox1 shows the file-name part of entry i.
extern std::unique_ptr<PathList> ListaFaixas;
// True from the start of a track until Stop; stays true while paused.
extern bool Tocando;
// The current track's index into ListaFaixas and the rows of ListBox1.
extern int FaixaAtual;

class TMainform : public QWidget, public Ui::TMainform {
    Q_OBJECT
public:
    explicit TMainform(QWidget *parent = nullptr);
    ~TMainform() override;

    // Where the track list is kept: "Lista.txt" in the list's folder.
    static std::string listFilePath();

    // Controls that are not widgets of the layout; the window owns them too.
    Dialogs::OpenFileRequest OpenDialog1;
    QMenu *PopupMenu1;
    TMediaPlayer MediaPlayer1;
    QTimer *Timer1;
    OutputVolume WaveOut; // the default output device's volume
    Mpris *MediaKeys;     // the player on the desktop's session bus
    SeekBar *BarSeek;     // ProgressBar1 as a way to move in the track

    // Event handlers: the argument is the sender, which no handler reads.
    void FormCreate(QObject *Sender);
    void FormActivate(QObject *Sender);
    void menuAdicionarClick(QObject *Sender);
    void BtnPlayClick(QObject *Sender);
    void BtnPauseClick(QObject *Sender);
    void BtnStopClick(QObject *Sender);
    void Timer1Timer(QObject *Sender);
    void BtnSairClick(QObject *Sender);
    void menuRemoverClick(QObject *Sender);
    void ListBox1DblClick(QObject *Sender);
    void MudaFaixa(int d);
    void MudaVolume();
    void TestaVolume();
    void BtnNextClick(QObject *Sender);
    void BtnBackClick(QObject *Sender);
    void TrackBar1Change(QObject *Sender);
    // The output device's volume changed elsewhere, or the default device did:
    // the slider follows without writing (and takes the start-up reading that
    // TestaVolume waits for).
    void WaveOutChange(QObject *Sender);
    void Panel1DblClick(QObject *Sender);
    // The media player found that a track does not play: one it has let go of
    // (skipped, stopped or replaced before a tick saw it), or the stopped one.
    void MediaPlayer1Failure(QObject *Sender);
    // The sound crossed from the current track into the one after it (the
    // player plays on into the entries it was told follow): the advance's own
    // steps for each track crossed into, as soon as it is heard.
    void MediaPlayer1Notify(QObject *Sender);
    void ListBox1DragDrop(QObject *Sender, const std::vector<std::string> &paths);
    // Moves in the track heard to `ms` (the progress bar pressed, the seek
    // keys, the desktop's media controls): only while a track is under way.
    void ProgressBar1Seek(long ms);
    // Files handed over from outside the window (the command line, a second
    // start of the program, the desktop's media controls): appended as dropped
    // ones are, and the first of them plays as a double-click on its row would.
    void AbreFaixas(const std::vector<std::string> &paths);

protected:
    bool event(QEvent *event) override;

private:
    // Runs an event's handler: an error it raises ends it and is shown in the
    // error box, once the desktop has heard of what changed and after the
    // failures of tracks it let go of.
    void runHandler(const std::function<void()> &run);
    // Tells the player what follows the track at FaixaAtual: the entries the
    // automatic advance would open after it, in turn, wrapping to the first.
    void tellWhatFollows();
    // As many as the player may read ahead of the sound when tracks are short.
    static constexpr int kEntriesAhead = 32;

    bool activated_ = false;     // FormActivate runs on the first activation only
    bool volumeAwaited_ = false; // TestaVolume waits for the device's first reading
};
