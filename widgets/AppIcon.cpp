/*
 * Supplies a QIcon through an engine that holds only a path and a size. Each pixmap request loads
 * the picture anew, chooses the size with actualSize() and scales if needed; paint() goes through
 * the same path, so nothing decoded is kept here between calls.
 */
#include "AppIcon.h"

#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>

namespace {

class CompiledInIcon : public QIconEngine {
public:
    CompiledInIcon(const QString &path, QSize size) : path_(path), size_(size) {}
    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        // Never enlarges: a 128 by 128 picture stays so for a request of 200 by 200, and becomes
        // 32 by 32 for 32 by 48.
        return size_.width() <= size.width() && size_.height() <= size.height()
                   ? size_
                   : size_.scaled(size, Qt::KeepAspectRatio);
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        QImage image(path_);
        const QSize wanted = actualSize(size, mode, state);
        if (!image.isNull() && image.size() != wanted)
            image = image.scaled(wanted, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        return QPixmap::fromImage(std::move(image));
    }
    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return {size_}; }
    bool isNull() override { return false; }
    QIconEngine *clone() const override { return new CompiledInIcon(path_, size_); }
    QString key() const override { return QStringLiteral("CompiledInIcon"); }

private:
    const QString path_;
    const QSize size_;
};

} // namespace

QIcon AppIcon::compiledIn(const QString &resourcePath, QSize size)
{
    // The QIcon takes ownership of the engine.
    return QIcon(new CompiledInIcon(resourcePath, size));
}
