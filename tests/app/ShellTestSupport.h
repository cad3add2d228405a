#pragma once

// One real Kelm shell per test binary, started in this process the way
// main() starts it, on the test desktop's X server and tray host, with its
// own data and settings folders. Tests drive its tray menu through the menu's
// own actions and look at its windows as the desktop sees them.
#include "App/AppDelegate.h"

#include <QString>
#include <QStringList>

#include <functional>

class QQuickItem;
class QQuickWindow;
class QWindow;

namespace ShellTest {

// Starts the shell once per process. `prepareDataHome` runs before, with
// the folder that becomes $XDG_DATA_HOME (to block it, or fill it).
AppDelegate& shell(const std::function<void(const QString& dataHome)>& prepareDataHome = {});
QString dataHome();

// The visible top-level windows of this process with this title.
QList<QWindow*> windowsTitled(const QString& title);
// The window the window manager has made active (_NET_ACTIVE_WINDOW).
quint32 activeWindowId();
// This process's window is the one in front with the keyboard focus, for Qt
// and for the window manager.
bool isFocused(QWindow* window);

// An item of a QML window by objectName (null when there is none).
QQuickItem* findItem(QQuickWindow* window, const QString& objectName);

// The text of today's log file.
QString logText();

// Closes every open window of the shell and waits until they are gone.
void closeAllWindows();

} // namespace ShellTest
