#pragma once
// While a box or dialog of the application is open the window takes no input and
// no handler runs but the tick. Work that arrives from outside meanwhile (files
// handed over by another start) waits here, in order, and runs once the last
// box has closed.
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <deque>
#include <functional>

class ModalHold : public QObject {
    Q_OBJECT
public:
    explicit ModalHold(QObject *parent = nullptr);

    // Runs the job now when no box is open and nothing waits, else holds it.
    void run(std::function<void()> job);
    // How many jobs wait.
    size_t held() const { return jobs_.size(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void release();
    void watch(QWidget *box);

    std::deque<std::function<void()>> jobs_;
    QPointer<QWidget> watched_;
    bool releasing_ = false;
};
