#pragma once
// A horizontal slider that reports changed() once for each change of position
// made by the program, and once for every scroll action of the user (each key
// step, each movement of a dragged thumb, each click in the track, the end of a
// drag), also when the action leaves the position as it was.
#include <QSlider>

class TrackBar : public QSlider {
    Q_OBJECT
public:
    explicit TrackBar(QWidget *parent = nullptr);

signals:
    void changed();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void timerEvent(QTimerEvent *event) override; // the repeat of a held click in the track

private:
    // Runs one user event; reports changed() when it triggered an action.
    template <typename Base>
    void userEvent(Base &&base);

    bool inUserEvent_ = false;
    bool acted_ = false;
};
