#include "platform/notifications/DesktopNotifications.h"

#include "Core/Logging/FeatureLogger.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace {
const FeatureLogger notifyLog(QStringLiteral("Notifications"));
}

const QString DesktopNotifications::appName = QStringLiteral("Kelm");

DesktopNotifications::DesktopNotifications(QObject* parent)
    : QObject(parent)
{
}

void DesktopNotifications::notify(const QString& title, const QString& body)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // The default sound: servers that play sounds use their default one.
    const QVariantMap hints{{QStringLiteral("sound-name"), QStringLiteral("message-new-instant")}};
    call << appName << quint32(0) << QStringLiteral("io.kelm.Kelm") << title << body << QStringList() << hints
         << qint32(-1);
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        QDBusPendingReply<quint32> reply = *watcher;
        watcher->deleteLater();
        if (reply.isError()) {
            const QString error = reply.error().message();
            notifyLog.warning([&] { return QStringLiteral("Notification could not be posted: %1").arg(error); });
            emit failed(error);
            return;
        }
        emit posted(reply.value());
    });
}
