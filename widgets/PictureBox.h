#pragma once
// The picture area: shows a JPEG picture stretched over its whole rectangle.
// The picture is decoded when the area is first drawn after it was set, off
// the UI thread and only as large as the area needs (at most a screen); it
// shows once ready. With no picture the widget draws nothing, so its parent's
// background shows.
#include "JpegPicture.h"

#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <optional>
#include <string>

class PictureBox : public QWidget {
    Q_OBJECT
public:
    explicit PictureBox(QWidget *parent = nullptr);

    // Shows this picture from the next paint on.
    void setPicture(const JpegPicture &picture);
    // Loads the file and shows it; on an error (thrown, see JpegPicture) the
    // area is left empty. Reads the whole file on the calling thread.
    void loadFromFile(const std::string &path);
    void clear();

    bool hasPicture() const { return picture_.has_value(); }
    // What has been decoded so far: null until the first decode has come
    // back; at the decoder's scale that covers the area when it was drawn
    // (the full size when the area is larger than the picture).
    QImage decodedImage() const { return image_; }
    // True while a decode runs for the picture shown.
    bool isDecoding() const { return decoding_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QSize wantedSize() const; // device pixels: the area, at most the screen
    void startDecode(QSize target);
    void decodeFinished(JpegPicture::Decoded decoded);

    std::optional<JpegPicture> picture_;
    unsigned generation_ = 0; // a result for an earlier picture is dropped
    bool decoding_ = false;
    bool errorShown_ = false; // a decode error is shown once per picture
    QSize decodedFor_;        // the largest target decoded for so far
    QImage image_;
    QPixmap scaled_; // image_ at the size last drawn
};
