/*
 * Runs one AppDelegate inside the test process and lets tests look at it from outside. The first
 * shell() call points the XDG folders into a temporary folder, builds the delegate and turns the
 * event loop until its start-up is done; later calls return that same delegate. The window helpers
 * combine what Qt knows with what the X server's root window says. closeAllWindows() relies on the
 * shared delegate and does nothing before shell() has run.
 */
#include "ShellTestSupport.h"

#include "App/SceneWindows.h"
#include "Core/Logging/AppLogger.h"
#include "platform/x11/X11Connection.h"
#include "x11/DesktopTestSupport.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>

namespace ShellTest {

namespace {
QTemporaryDir* folder()
{
    // Made on first use and removed with its contents when the process exits, so the paths handed
    // out stay valid between tests.
    static QTemporaryDir dir;
    return &dir;
}
AppDelegate* instance = nullptr;
} // namespace

QString dataHome()
{
    return folder()->filePath(QStringLiteral("data"));
}

AppDelegate& shell(const std::function<void(const QString&)>& prepareDataHome)
{
    // A prepareDataHome passed on a later call is ignored, since the shell already uses its
    // folder.
    if (instance)
        return *instance;
    QDir().mkpath(dataHome());
    // Both variables are set before AppDelegate is built, or it could pick up the real user's
    // folders.
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder()->filePath(QStringLiteral("config"))));
    if (prepareDataHome)
        prepareDataHome(dataHome());
    QGuiApplication::setQuitOnLastWindowClosed(false);
    instance = new AppDelegate();
    // Queued, so launch() runs inside the event loop that waitUntil turns below.
    QTimer::singleShot(0, instance, &AppDelegate::launch);
    DesktopTest::waitUntil([] { return instance->isInteractiveStartupDone(); }, std::chrono::seconds(15));
    return *instance;
}

QList<QWindow*> windowsTitled(const QString& title)
{
    QList<QWindow*> found;
    for (QWindow* window : QGuiApplication::topLevelWindows())
        if (window->isVisible() && window->title() == title)
            found << window;
    return found;
}

quint32 activeWindowId()
{
    // Gives 0 when the property can't be read.
    return X11::cardinalProperty(X11::rootWindow(), X11::atom("_NET_ACTIVE_WINDOW"), 33 /* WINDOW */).value_or(0);
}

bool isFocused(QWindow* window)
{
    return window && QGuiApplication::focusWindow() == window && activeWindowId() == quint32(window->winId());
}

namespace {
// Walks the visual tree (items that a Loader or a Repeater made are children
// there, not always of the item that declared them).
QQuickItem* findIn(QQuickItem* item, const QString& objectName)
{
    if (item->objectName() == objectName)
        return item;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = findIn(child, objectName))
            return found;
    return nullptr;
}
} // namespace

QQuickItem* findItem(QQuickWindow* window, const QString& objectName)
{
    return window ? findIn(window->contentItem(), objectName) : nullptr;
}

QString logText()
{
    AppLogStore::shared().flush();
    QString text;
    const QDir logs(AppLogger::logsDirectory());
    for (const QString& name : logs.entryList({QStringLiteral("*.log")})) {
        QFile file(logs.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

void closeAllWindows()
{
    if (!instance)
        return;
    for (const QString& id : {SceneWindows::settingsIdentifier, SceneWindows::chatHistoryIdentifier,
                              SceneWindows::transcriptsIdentifier})
        if (QQuickWindow* window = instance->scenes()->window(id))
            window->close();
    // Windows may go away only in later events, so the loop turns until none of the three is
    // registered.
    DesktopTest::waitUntil([] {
        for (const QString& id : {SceneWindows::settingsIdentifier, SceneWindows::chatHistoryIdentifier,
                                  SceneWindows::transcriptsIdentifier})
            if (instance->scenes()->window(id))
                return false;
        return true;
    });
    DesktopTest::spin(std::chrono::milliseconds(50));
}

} // namespace ShellTest
