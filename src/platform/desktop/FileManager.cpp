/*
 * Shows a folder by a D-Bus call to the file manager service, or by starting xdg-open when there
 * is no session bus, no such service or the call can't be sent.
 */
#include "platform/desktop/FileManager.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QProcess>
#include <QStringList>
#include <QUrl>

namespace FileManager {

namespace {

const QString serviceName = QStringLiteral("org.freedesktop.FileManager1");

bool fileManagerServiceAvailable(const QDBusConnection& bus)
{
    QDBusConnectionInterface* daemon = bus.interface();
    if (!daemon)
        return false;
    if (daemon->isServiceRegistered(serviceName).value())
        return true;
    // A service that isn't running may still be activatable: the bus starts it when the call
    // arrives.
    const QDBusReply<QStringList> activatable = daemon->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(serviceName);
}

} // namespace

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
    return QProcess::startDetached(QStringLiteral("xdg-open"), {folder});
}

} // namespace FileManager
