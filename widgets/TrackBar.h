#pragma once
// A horizontal slider that reports changed() once for each change of position
// made by the program, and for every scroll action of the user: each key step,
// each movement of a dragged thumb, each click in the track, and again at the
// end of each such action (the key's or the button's release), also when the
// action leaves the position as it was.
//
// Position 0 (left) is the loud end: Up, Page Up and the wheel turned up move
// the thumb left, like Left; Down, Page Down and the wheel turned down move it
// right. Its thumb is 14 pixels long (at 96 dpi).
//
// Assistive tools see the level in percent, 100 - position (position 0 is 100,
// position 99 is 1), so that their "Increase" makes the volume louder.
#include <QSet>
#include <QSlider>

class TrackBar : public QSlider {
    Q_OBJECT
public:
    explicit TrackBar(QWidget *parent = nullptr);

    static constexpr int ThumbLength = 14; // pixels at 96 dpi, along the track and across it

    // The level assistive tools are shown and set: 100 - position.
    int level() const { return 100 - value(); }
    void setLevel(int level) { setValue(100 - level); } // clamped like any position

    // Moves the thumb without reporting changed(): for following a level that
    // changed elsewhere, which must not be written back.
    void setValueWithoutReport(int position);

    // One whole action of the user, as a key pressed and released: the step
    // and then its end, each reported by changed().
    void userAction(SliderAction action);

signals:
    void changed();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void timerEvent(QTimerEvent *event) override; // the repeat of a held click in the track

private:
    // Runs one user event; reports changed() when it triggered an action.
    // Returns whether it did.
    template <typename Base>
    bool userEvent(Base &&base);

    bool inUserEvent_ = false;
    bool quiet_ = false;
    bool acted_ = false;
    QSet<int> keysActing_;     // keys whose press stepped and whose release ends the action
    bool mouseActing_ = false; // a press of the button started an action not yet ended
};
