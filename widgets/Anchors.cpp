/*
 * Records each direct child's geometry and anchors once, at install, and from then on recomputes
 * every child's place from that record when a resize event of the container passes through the
 * event filter. The horizontal and vertical axes follow one rule, applied separately in place().
 * Children added later are not placed.
 */
#include "Anchors.h"

#include <QEvent>
#include <QWidget>

Anchors *Anchors::install(QWidget *container) { return new Anchors(container); }

Anchors::Anchors(QWidget *container) : QObject(container), container_(container)
{
    designSize_ = container->property("designSize").toSize();
    if (!designSize_.isValid())
        designSize_ = container->size();
    for (QWidget *child : container->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        QString anchors = child->property("anchors").toString();
        if (anchors.isEmpty())
            anchors = "left,top";
        const QStringList edges = anchors.split(',', Qt::SkipEmptyParts);
        auto has = [&](const char *edge) { return edges.contains(QLatin1String(edge)); };
        children_.push_back({child, child->geometry(), has("left"), has("top"), has("right"), has("bottom")});
    }
    container->installEventFilter(this);
    // The container may already differ from its design size.
    layOut();
}

QRect Anchors::place(const QRect &design, const QSize &designSize, const QSize &size,
                     bool left, bool top, bool right, bool bottom)
{
    // One axis: an edge anchored on both sides stretches, on the far side moves.
    auto axis = [](int pos, int length, int designExtent, int extent, bool nearEdge, bool farEdge) {
        // With a container grown from 100 to 140, a child at 10 of length 30 becomes 10 and 70
        // when anchored on both sides, 50 and 30 on the far side only, 30 and 30 on neither.
        int grow = extent - designExtent;
        if (nearEdge && farEdge)
            return std::pair{pos, std::max(0, length + grow)};
        if (farEdge)
            return std::pair{pos + grow, length};
        if (!nearEdge) // neither: keep the child's centre at the same proportion
            return std::pair{pos + grow / 2, length};
        return std::pair{pos, length};
    };
    auto [x, w] = axis(design.x(), design.width(), designSize.width(), size.width(), left, right);
    auto [y, h] = axis(design.y(), design.height(), designSize.height(), size.height(), top, bottom);
    return {x, y, w, h};
}

bool Anchors::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == container_ && event->type() == QEvent::Resize)
        layOut();
    // False lets the container still handle its own resize.
    return false;
}

void Anchors::layOut()
{
    for (const Child &child : children_)
        child.widget->setGeometry(place(child.design, designSize_, container_->size(),
                                        child.left, child.top, child.right, child.bottom));
}
