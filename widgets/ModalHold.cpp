#include "ModalHold.h"

#include "Dialogs.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>

ModalHold::ModalHold(QObject *parent) : QObject(parent) {}

void ModalHold::run(std::function<void()> job)
{
    jobs_.push_back(std::move(job));
    release();
}

void ModalHold::release()
{
    if (releasing_)
        return; // a job's own box: the loop below looks again when it returns
    releasing_ = true;
    while (!jobs_.empty()) {
        if (QWidget *box = QApplication::activeModalWidget()) {
            watch(box);
            break;
        }
        if (Dialogs::anyOpen()) {
            // A box of ours with no modal widget to watch: look again shortly.
            QTimer::singleShot(50, this, &ModalHold::release);
            break;
        }
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        job();
    }
    releasing_ = false;
}

void ModalHold::watch(QWidget *box)
{
    if (watched_ == box)
        return;
    if (watched_)
        watched_->removeEventFilter(this);
    watched_ = box;
    box->installEventFilter(this);
    connect(box, &QObject::destroyed, this, [this] { QTimer::singleShot(0, this, &ModalHold::release); });
}

bool ModalHold::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == watched_ && event->type() == QEvent::Hide) {
        watched_->removeEventFilter(this);
        watched_ = nullptr;
        // Looked at again once the box is gone from the modal stack.
        QTimer::singleShot(0, this, &ModalHold::release);
    }
    return QObject::eventFilter(watched, event);
}
