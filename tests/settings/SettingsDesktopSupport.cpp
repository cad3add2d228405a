/*
 * Loads a QML scene into a real window and drives it with xdotool, so input reaches the items by
 * way of the desktop. showScene has to succeed first; a test then looks items up by objectName and
 * passes them to click, which scrolls, waits for a frame and works out a screen position. Clicks,
 * text and keys all go through xdotool(), which also waits for the events to be delivered. Typed
 * text and keys name no target, so a test has to put the focus in place beforehand.
 */
#include "SettingsDesktopSupport.h"

#include "support/WaitUntil.h"
#include "x11/InputDelivered.h"

#include <gtest/gtest.h>

#include <QCursor>
#include <QRectF>

#include <algorithm>
#include <atomic>
#include <memory>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace settingstest {

// kelmState and tabList are required: creating the scene fails unless both are among the initial
// properties. updaterObject stays null when left out.
const char* const kSettingsScene = R"qml(
import QtQuick
import QtQuick.Controls
import "qrc:/App/Scenes"

ApplicationWindow {
    width: 780
    height: 580
    title: "Kelm Settings"
    required property QtObject kelmState
    required property var tabList
    property QtObject updaterObject: null
    SettingsTabsView {
        anchors.fill: parent
        appState: kelmState
        updater: updaterObject
        tabs: tabList
    }
}
)qml";

void showScene(QQmlEngine& engine, std::unique_ptr<QQuickWindow>& window, const char* qml, const QUrl& url,
               const QVariantMap& properties)
{
    QQmlComponent component(&engine);
    component.setData(qml, url);
    QObject* object = component.createWithInitialProperties(properties);
    ASSERT_TRUE(object) << component.errorString().toStdString();
    // The cast gives null when the scene's root is not a window, which the next check catches. On
    // success the caller's pointer owns the window.
    window.reset(qobject_cast<QQuickWindow*>(object));
    ASSERT_TRUE(window);
    window->show();
    window->requestActivate();
    // Keys typed next go to the window with the focus, and clicks land where
    // the first frame laid the items out.
    ASSERT_TRUE(testsupport::waitUntil([&] { return window->isExposed() && window->isActive(); }, 20'000))
        << "the window was not shown with the focus";
    ASSERT_TRUE(waitForFrame(window.get()));
}

bool waitForFrame(QQuickWindow* window)
{
    // Swapped on the render thread when there is one.
    auto swapped = std::make_shared<std::atomic<bool>>(false);
    // The direct connection sets the flag on the thread that emits the signal, hence the atomic.
    // The lambda shares ownership of the flag, so a signal still running as this function returns
    // writes to live memory.
    const QMetaObject::Connection connection = QObject::connect(
        window, &QQuickWindow::frameSwapped, window, [swapped] { *swapped = true; }, Qt::DirectConnection);
    // An unchanged scene may draw nothing by itself, so a frame is requested, after connecting so
    // that its swap is not missed.
    window->update();
    const bool drawn = testsupport::waitUntil([&] { return swapped->load(); }, 20'000);
    QObject::disconnect(connection);
    return drawn;
}

QList<QQuickItem*> findVisible(QQuickWindow* window, const char* objectName)
{
    QList<QQuickItem*> found;
    // Taking from the front and appending children at the back walks the tree level by level: for
    // A and B, with C inside A, the order is A, B, C.
    QList<QQuickItem*> pending{window->contentItem()};
    while (!pending.isEmpty()) {
        QQuickItem* item = pending.takeFirst();
        if (item->objectName() == QLatin1String(objectName) && item->isVisible())
            found.append(item);
        pending += item->childItems();
    }
    return found;
}

QQuickItem* findFirstVisible(QQuickWindow* window, const char* objectName)
{
    const QList<QQuickItem*> found = findVisible(window, objectName);
    return found.isEmpty() ? nullptr : found.first();
}

void scrollIntoView(QQuickItem* item)
{
    for (QQuickItem* up = item->parentItem(); up; up = up->parentItem()) {
        // Matching by class name also accepts derived types such as ListView.
        if (!up->inherits("QQuickFlickable"))
            continue;
        auto* content = up->property("contentItem").value<QQuickItem*>();
        if (!content)
            return;
        // As little as a user would scroll, with a margin.
        const QRectF inContent = item->mapRectToItem(content, QRectF(0, 0, item->width(), item->height()));
        const qreal top = up->property("contentY").toReal();
        // With a view 400 high at contentY 0, an item from 500 to 540 gives 540 - 400 + 12 = 152.
        // The second test compares with the new position, so for an item taller than the view the
        // top edge wins.
        qreal next = top;
        if (inContent.bottom() > top + up->height())
            next = inContent.bottom() - up->height() + 12;
        if (inContent.top() < next)
            next = std::max<qreal>(0, inContent.top() - 12);
        // The content moves at once: the next event finds the item there.
        if (next != top)
            up->setProperty("contentY", next);
        return;
    }
}

void settle(int ms)
{
    testsupport::waitUntil([] { return false; }, ms);
}

void xdotool(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral("xdotool"), args);
    // Waiting through waitUntil keeps this process's event loop running, so the window can react
    // while xdotool works.
    ASSERT_TRUE(testsupport::waitUntil([&] { return p.state() == QProcess::NotRunning; }, 20'000)) << args.join(' ').toStdString();
    ASSERT_EQ(p.exitCode(), 0) << args.join(' ').toStdString() << ": " << p.readAllStandardError().toStdString();
    ASSERT_TRUE(DesktopTest::waitForInputDelivered()) << args.join(' ').toStdString() << ": the events never arrived";
}

void click(QQuickItem* item)
{
    ASSERT_TRUE(item);
    scrollIntoView(item);
    // Layouts place items when a frame is made: where the item is once
    // the window has drawn everything so far.
    ASSERT_TRUE(waitForFrame(item->window())) << "the window drew no frame";
    const QPoint centre = item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    // "--sync" waits for a motion, which never comes when the pointer is
    // already there.
    if (QCursor::pos() != centre) {
        xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(centre.x()),
                 QString::number(centre.y())});
    }
    xdotool({QStringLiteral("click"), QStringLiteral("1")});
}

void typeText(const QString& text)
{
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("15"), text});
}

void pressKey(const QString& name)
{
    xdotool({QStringLiteral("key"), name});
}

} // namespace settingstest
