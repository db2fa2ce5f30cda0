#pragma once
// Keeps the children of a container at fixed distances from the container's
// edges they are anchored to, as the container is resized. Each child names its
// anchors in the dynamic property "anchors" ("left,top,right,bottom"; default
// "left,top"); the container's "designSize" property gives the size at which the
// children's geometries were laid out.
#include <QObject>
#include <QRect>
#include <QSize>
#include <vector>

class QWidget;

class Anchors : public QObject {
    Q_OBJECT
public:
    // Installs itself on the container (owned by it).
    static Anchors *install(QWidget *container);

    // Where a child laid out at `design` in a container of `designSize` goes when
    // the container is `size`, given its anchored edges.
    static QRect place(const QRect &design, const QSize &designSize, const QSize &size,
                       bool left, bool top, bool right, bool bottom);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit Anchors(QWidget *container);
    void layOut();

    struct Child {
        QWidget *widget;
        QRect design;
        bool left, top, right, bottom;
    };
    QWidget *container_;
    QSize designSize_;
    std::vector<Child> children_;
};
