#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>

// Where a scrolled view must stand so that a band of its content shows:
// pure arithmetic, apart from the items it is used on.
namespace FocusScrolling {

struct View {
    qreal contentY = 0;      // where the view stands now
    qreal height = 0;        // what it shows
    qreal originY = 0;       // the content's first position
    qreal contentHeight = 0; // the content's length
};

// The nearest position of `view` that shows [top, bottom] (in content
// coordinates) with `margin` around it, moving as little as it can and
// never past the content's ends. A band taller than the view shows its top.
qreal contentYShowing(const View& view, qreal top, qreal bottom, qreal margin);

} // namespace FocusScrolling

// Keeps the control with the keyboard focus in view: whenever the focus of
// its window moves, each scrolled view (Flickable) that holds the focused
// item scrolls as little as needed to show it. One for a window covers
// every pane in it.
class FocusScroller : public QObject {
    Q_OBJECT
    Q_PROPERTY(QQuickWindow* window READ window WRITE setWindow NOTIFY windowChanged)

public:
    explicit FocusScroller(QObject* parent = nullptr);

    QQuickWindow* window() const { return m_window.data(); }
    void setWindow(QQuickWindow* window);

    // Scrolls the views that hold `item` so that it shows.
    static void reveal(QQuickItem* item);

signals:
    void windowChanged();

private:
    void focusMoved();

    QPointer<QQuickWindow> m_window;
    QMetaObject::Connection m_connection;
};
