#pragma once

// What the settings desktop tests share: the settings window's scene, finding
// its items, and driving it with real pointer and key events (xdotool).
#include <QList>
#include <QQuickWindow>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <memory>

class QQmlEngine;
class QQuickItem;

namespace settingstest {

// The settings window's content as the shell shows it: the tab bar and the
// panes, on the tab the state names. Its properties: `kelmState`, `tabList`
// and, optionally, `updaterObject`.
extern const char* const kSettingsScene;

// Makes the window of the scene `qml` (as if at `url`) with `properties`,
// shows and activates it, and waits until it is on screen; a failure is
// fatal (check with ASSERT_NO_FATAL_FAILURE).
void showScene(QQmlEngine& engine, std::unique_ptr<QQuickWindow>& window, const char* qml, const QUrl& url,
               const QVariantMap& properties);

// Has the window draw a frame and waits until it is on screen: the items'
// places are then those of everything done so far. False when no frame came.
bool waitForFrame(QQuickWindow* window);

// The visible items of `window` whose objectName is `objectName`, outermost
// first.
QList<QQuickItem*> findVisible(QQuickWindow* window, const char* objectName);
QQuickItem* findFirstVisible(QQuickWindow* window, const char* objectName);

// Runs the event loop for `ms` milliseconds.
void settle(int ms);

// Runs xdotool and lets the window take the events it caused; a failure
// fails the test.
void xdotool(const QStringList& args);

// Scrolls the nearest Flickable that holds `item` until the item is in view.
void scrollIntoView(QQuickItem* item);

// Scrolls `item` into view, points at its middle and clicks it.
void click(QQuickItem* item);
void typeText(const QString& text);
void pressKey(const QString& name);

} // namespace settingstest
