#pragma once
// Makes a progress bar that shows a track's position (range 0 .. the track's
// length in ms) a way to move in the track: a press of the left button moves
// to the time under the pointer at once; dragging moves the bar along, and
// the release moves there. A hint shows the time under the pointer and the
// track's length ("1:23 / 4:56"), and screen readers read the bar's value as
// the position ("1:23 de 4:56").
#include <QObject>
#include <QString>

class QProgressBar;

class SeekBar : public QObject {
    Q_OBJECT
public:
    // Installs itself on the bar (owned by it).
    static SeekBar *install(QProgressBar *bar);

    // The bar shows `position` of `length` (ms).
    void show(long position, long length);
    // The bar shows again what show() last gave it (a drag that led nowhere).
    void showAgain();
    // The left button is down on the bar: the bar follows the pointer, and
    // whoever shows the position leaves it be until the release.
    bool held() const { return held_; }

    // "m:ss", or "h:mm:ss" from an hour on.
    static QString timeText(long ms);

signals:
    void seekTo(long ms);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit SeekBar(QProgressBar *bar);
    long timeAt(int x) const;

    QProgressBar *bar_;
    bool held_ = false;
    long shown_ = 0;
};
