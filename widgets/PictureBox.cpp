#include "PictureBox.h"

#include "ErrorDisplay.h"
#include "HeapTrim.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPaintEvent>
#include <QPointer>
#include <QScreen>
#include <QThreadPool>

PictureBox::PictureBox(QWidget *parent)
    : QWidget(parent)
{
}

void PictureBox::setPicture(const JpegPicture &picture)
{
    clear();
    picture_ = picture;
}

void PictureBox::loadFromFile(const std::string &path)
{
    clear();
    JpegPicture picture;
    picture.loadFromFile(path);
    setPicture(picture);
}

void PictureBox::clear()
{
    picture_.reset();
    ++generation_;
    decoding_ = false;
    errorShown_ = false;
    decodedFor_ = QSize();
    image_ = QImage();
    scaled_ = QPixmap();
    update();
}

QSize PictureBox::wantedSize() const
{
    QSize wanted = (QSizeF(size()) * devicePixelRatioF()).toSize();
    if (const QScreen *screen = this->screen())
        wanted = wanted.boundedTo((QSizeF(screen->size()) * screen->devicePixelRatio()).toSize());
    return wanted;
}

void PictureBox::startDecode(QSize target)
{
    decoding_ = true;
    decodedFor_ = decodedFor_.expandedTo(target);
    // The widget may be gone when the result comes back: it is handed to the
    // application object and checked there, on the UI thread.
    QThreadPool::globalInstance()->start(
        [self = QPointer<PictureBox>(this), picture = *picture_, target, generation = generation_] {
            JpegPicture::Decoded decoded = picture.decode(target);
            // The decoder's buffers (hundreds of MB for a large progressive
            // picture) go back to the system, not to a heap that keeps them.
            HeapTrim::giveBack();
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, generation, decoded = std::move(decoded)]() mutable {
                    if (self && self->generation_ == generation)
                        self->decodeFinished(std::move(decoded));
                },
                Qt::QueuedConnection);
        });
}

void PictureBox::decodeFinished(JpegPicture::Decoded decoded)
{
    decoding_ = false;
    // A failed decode for a larger area keeps what a smaller one gave.
    if (!decoded.image.isNull() || image_.isNull()) {
        image_ = std::move(decoded.image);
        scaled_ = QPixmap();
    }
    update();
    if (decoded.error && !errorShown_) {
        errorShown_ = true;
        ErrorDisplay::show(*decoded.error);
    }
}

void PictureBox::paintEvent(QPaintEvent *)
{
    if (!picture_ || width() <= 0 || height() <= 0)
        return;
    const QSize target = wantedSize();
    // A larger area needs a larger decode, unless the picture was already
    // decoded at its full size.
    const bool full = !image_.isNull() && image_.width() >= picture_->width() && image_.height() >= picture_->height();
    if (!decoding_ && !full && (target.width() > decodedFor_.width() || target.height() > decodedFor_.height()))
        startDecode(target);
    if (image_.isNull())
        return;

    const qreal ratio = devicePixelRatioF();
    const QSize shown = (QSizeF(size()) * ratio).toSize();
    if (scaled_.isNull() || scaled_.size() != shown) {
        scaled_ = QPixmap::fromImage(
            image_.scaled(shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        scaled_.setDevicePixelRatio(ratio);
    }
    QPainter painter(this);
    painter.drawPixmap(QPoint(0, 0), scaled_);
}
