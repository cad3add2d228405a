#include "platform/files/FileManager.h"

#include "Core/Logging/FeatureLogger.h"

#include <QCoro/QCoroDBusPendingCall>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace FileManager {

namespace {
const FeatureLogger fmLog(QStringLiteral("FileManager"));
constexpr int callTimeoutMs = 5000;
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
    if (!pending.isError())
        co_return;
    fmLog.info([&] {
        return QStringLiteral("No file manager on the bus (%1); opening the folder").arg(pending.error().name());
    });
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

} // namespace FileManager
