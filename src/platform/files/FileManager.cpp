/*
 * Asks the desktop's file manager over the session bus to show a path, and launches a default
 * handler when the bus can't serve the request. reveal() sends its call first and learns from the
 * error reply that it must fall back. showFolder() doesn't wait for a reply, so it checks
 * beforehand that the service is there to receive the call.
 */
#include "platform/files/FileManager.h"

#include "Core/Logging/FeatureLogger.h"
#include "platform/process/UserLaunch.h"

#include <QCoro/QCoroDBusPendingCall>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusReply>
#include <QFileInfo>
#include <QStringList>
#include <QUrl>

namespace FileManager {

namespace {
const FeatureLogger fmLog(QStringLiteral("FileManager"));
constexpr int callTimeoutMs = 5000;
const QString serviceName = QStringLiteral("org.freedesktop.FileManager1");

// A name without an owner still counts if the bus can activate it, since a method call to it then
// starts the service. Both queries wait for the bus daemon's answer.
bool fileManagerServiceAvailable(const QDBusConnection& bus)
{
    QDBusConnectionInterface* daemon = bus.interface();
    if (!daemon)
        return false;
    if (daemon->isServiceRegistered(serviceName).value())
        return true;
    const QDBusReply<QStringList> activatable = daemon->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(serviceName);
}
} // namespace

QCoro::Task<void> reveal(const QString& path)
{
    const QUrl item = QUrl::fromLocalFile(path);
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{item.toString(QUrl::FullyEncoded)} << QString();
    const QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call, callTimeoutMs);
    co_await pending;
    // A call left unanswered for 5000 ms also ends as an error, so it takes the fallback too.
    if (!pending.isError())
        co_return;
    fmLog.info([&] {
        return QStringLiteral("No file manager on the bus (%1); opening the folder").arg(pending.error().name());
    });
    // absolutePath() drops the last component: for "/tmp/a.txt" this opens "/tmp".
    UserLaunch::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

bool showFolder(const QString& folder)
{
    if (folder.isEmpty())
        return false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && fileManagerServiceAvailable(bus)) {
        QDBusMessage call = QDBusMessage::createMethodCall(serviceName, QStringLiteral("/org/freedesktop/FileManager1"),
                                                           serviceName, QStringLiteral("ShowFolders"));
        call << QStringList{QUrl::fromLocalFile(folder).toString(QUrl::FullyEncoded)} << QString();
        // The answer is of no use here: the file manager shows its own errors.
        if (bus.send(call))
            return true;
    }
    return UserLaunch::startDetached(QStringLiteral("xdg-open"), {folder});
}

} // namespace FileManager
