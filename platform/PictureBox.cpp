/*
 * Keeps a picture in three stages: the JPEG data, the decoded image and a pixmap at the size last
 * drawn. Setting or clearing the picture resets all three and asks for a repaint; painting then
 * fills the later stages on demand.
 */
#include "PictureBox.h"

#include "ErrorDisplay.h"

#include <QPainter>
#include <QPaintEvent>
#include <QTimer>

PictureBox::PictureBox(QWidget *parent)
    : QWidget(parent)
{
}

void PictureBox::setPicture(const JpegPicture &picture)
{
    picture_ = picture;
    decoded_ = false;
    image_ = QImage();
    scaled_ = QPixmap();
    update();
}

void PictureBox::loadFromFile(const std::string &path)
{
    // Emptied first because the load may throw, and the old picture must not stay on show.
    clear();
    JpegPicture picture;
    picture.loadFromFile(path);
    setPicture(picture);
}

void PictureBox::clear()
{
    picture_.reset();
    decoded_ = false;
    image_ = QImage();
    scaled_ = QPixmap();
    update();
}

void PictureBox::decodeOnce()
{
    if (decoded_)
        return;
    // Set before decoding, so a picture that fails is tried once and not again on each repaint.
    decoded_ = true;
    JpegPicture::Decoded decoded = picture_->decode();
    image_ = std::move(decoded.image);
    if (decoded.error) {
        // A modal box must not open inside a paint event; show it from the
        // event loop once this paint is done.
        QTimer::singleShot(0, this, [error = *decoded.error] { ErrorDisplay::show(error); });
    }
}

void PictureBox::paintEvent(QPaintEvent *)
{
    if (!picture_)
        return;
    decodeOnce();
    if (image_.isNull() || width() <= 0 || height() <= 0)
        return;

    const qreal ratio = devicePixelRatioF();
    // Device pixels: 200 x 100 at ratio 1.5 gives a 300 x 150 pixmap.
    const QSize target = (QSizeF(size()) * ratio).toSize();
    if (scaled_.isNull() || scaled_.size() != target) {
        scaled_ = QPixmap::fromImage(
            image_.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        scaled_.setDevicePixelRatio(ratio);
    }
    QPainter painter(this);
    painter.drawPixmap(QPoint(0, 0), scaled_);
}
