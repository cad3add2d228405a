/*
 * Scrolls Flickables so that the item with the keyboard focus shows. A window's focus change leads
 * through focusMoved to reveal, which walks up the item's parents and asks the pure function
 * contentYShowing where each scrolling ancestor should stand. Only a position that differs is
 * written back.
 */
#include "Features/Settings/Controls/FocusScroller.h"

#include <QQuickItem>
#include <QRectF>

#include <algorithm>

namespace FocusScrolling {

qreal contentYShowing(const View& view, qreal top, qreal bottom, qreal margin)
{
    qreal next = view.contentY;
    // With contentY 0, height 100 and a band from 150 to 170, margin 12 gives 182 - 100 = 82.
    if (bottom + margin > next + view.height)
        next = bottom + margin - view.height;
    // Comes second so that the top wins when the band and its margins don't both fit.
    if (top - margin < next)
        next = top - margin;
    // Content shorter than the view gives originY here, which keeps clamp's upper bound from
    // falling below its lower one.
    const qreal last = std::max(view.originY, view.originY + view.contentHeight - view.height);
    return std::clamp(next, view.originY, last);
}

} // namespace FocusScrolling

FocusScroller::FocusScroller(QObject* parent)
    : QObject(parent)
{
}

void FocusScroller::setWindow(QQuickWindow* window)
{
    if (m_window == window)
        return;
    disconnect(m_connection);
    m_window = window;
    if (window)
        m_connection = connect(window, &QQuickWindow::activeFocusItemChanged, this, &FocusScroller::focusMoved);
    emit windowChanged();
}

void FocusScroller::focusMoved()
{
    if (m_window)
        reveal(m_window->activeFocusItem());
}

void FocusScroller::reveal(QQuickItem* item)
{
    if (!item)
        return;
    // Innermost view first: an outer one then shows the item where the
    // inner one has put it.
    for (QQuickItem* up = item->parentItem(); up; up = up->parentItem()) {
        if (!up->inherits("QQuickFlickable"))
            continue;
        auto* content = up->property("contentItem").value<QQuickItem*>();
        if (!content || !content->isAncestorOf(item))
            continue;
        const QRectF band = item->mapRectToItem(content, QRectF(0, 0, item->width(), item->height()));
        const FocusScrolling::View view{up->property("contentY").toReal(), up->height(),
                                        up->property("originY").toReal(), up->property("contentHeight").toReal()};
        if (view.contentHeight <= view.height)
            continue;
        const qreal next = FocusScrolling::contentYShowing(view, band.top(), band.bottom(), 12);
        if (next != view.contentY)
            up->setProperty("contentY", next);
    }
}
