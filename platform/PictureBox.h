#pragma once
// The picture area: shows a JPEG picture stretched over its whole rectangle.
// The picture is decoded when the area is first drawn after it was set; with
// no picture the widget draws nothing, so its parent's background shows.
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
    // area is left empty.
    void loadFromFile(const std::string &path);
    void clear();

    bool hasPicture() const { return picture_.has_value(); }
    // What has been decoded so far (null before the first paint).
    QImage decodedImage() const { return image_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void decodeOnce();

    std::optional<JpegPicture> picture_;
    bool decoded_ = false;
    QImage image_;
    QPixmap scaled_; // image_ at the size last drawn
};
