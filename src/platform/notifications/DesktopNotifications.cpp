/*
 * Sends notifications to the desktop's server as coroutines, so the event loop keeps running while
 * replies are awaited. post() asks for the server's capabilities, prepares the body accordingly,
 * then sends Notify and returns the outcome. notify() runs the same path in the background and
 * turns the outcome into one of two signals. Capabilities are asked for on each post, so a
 * replaced server is handled by its own answer.
 */
#include "platform/notifications/DesktopNotifications.h"

#include "Core/Logging/FeatureLogger.h"

#include <QCoro/QCoroDBusPendingReply>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingReply>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

namespace {

const FeatureLogger notifyLog(QStringLiteral("Notifications"));

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");

QDBusMessage call(const QString& method)
{
    return QDBusMessage::createMethodCall(service, path, service, method);
}

// The strings are taken by value because the caller's references may be gone once the coroutine
// suspends. The object may be destroyed during the wait as well, hence the QPointer and the check
// before either signal is emitted.
QCoro::Task<> notifyInBackground(QPointer<DesktopNotifications> self, QString title, QString body)
{
    auto posting = self->post(std::move(title), std::move(body));
    const DesktopNotifications::Outcome outcome = co_await posting;
    if (!self)
        co_return;
    if (outcome.posted())
        emit self->posted(*outcome.id);
    else
        emit self->failed(outcome.error);
}

} // namespace

const QString DesktopNotifications::appName = QStringLiteral("Kelm");

DesktopNotifications::DesktopNotifications(QObject* parent)
    : QObject(parent)
{
}

QString DesktopNotifications::escapeBodyMarkup(const QString& text)
{
    QString out;
    out.reserve(text.size());
    // Each input character is looked at once, so the "&" of an inserted entity is never escaped
    // again: "a<b" gives "a&lt;b".
    for (const QChar c : text) {
        if (c == QLatin1Char('&'))
            out += QLatin1String("&amp;");
        else if (c == QLatin1Char('<'))
            out += QLatin1String("&lt;");
        else if (c == QLatin1Char('>'))
            out += QLatin1String("&gt;");
        else
            out += c;
    }
    return out;
}

QCoro::Task<DesktopNotifications::Outcome> DesktopNotifications::post(QString title, QString body)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusPendingReply<QStringList> capabilities = bus.asyncCall(call(QStringLiteral("GetCapabilities")));
    co_await capabilities;
    // A server that can't list its capabilities may still show notifications:
    // the Notify call below decides.
    if (!capabilities.isError() && capabilities.value().contains(QStringLiteral("body-markup")))
        body = escapeBodyMarkup(body);

    QDBusMessage notify = call(QStringLiteral("Notify"));
    // The default sound: servers that play sounds use their default one.
    const QVariantMap hints{{QStringLiteral("sound-name"), QStringLiteral("message-new-instant")}};
    // The explicit integer types matter, since D-Bus matches arguments by signature. Id 0 replaces
    // no earlier notification, and -1 leaves the expiry time to the server.
    notify << appName << quint32(0) << QStringLiteral("io.kelm.Kelm") << title << body << QStringList() << hints
           << qint32(-1);
    QDBusPendingReply<quint32> reply = bus.asyncCall(notify);
    co_await reply;
    if (reply.isError()) {
        const QString error = reply.error().message();
        notifyLog.warning([&] { return QStringLiteral("Notification could not be posted: %1").arg(error); });
        co_return Outcome{std::nullopt, error};
    }
    co_return Outcome{reply.value(), QString()};
}

void DesktopNotifications::notify(const QString& title, const QString& body)
{
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
    // handle.
    notifyInBackground(QPointer<DesktopNotifications>(this), title, body);
}
