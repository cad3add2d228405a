/*
 * Answers accessibility questions along two separate paths. Whether the bus is on, and turning it
 * on, goes as a property call over the session bus, in an awaited and a blocking form that share
 * the same messages and reply parsing. Reads of another application's tree are handed to the
 * reader that the accessibility module provides, with the caller's limits passed through
 * unchanged. Without that reader each read still gives a task, finished with the status
 * unavailable, so callers handle one kind of result. No state is kept here between calls.
 */
#include "platform/atspi/AtspiAccessibility.h"

#include "Core/Modules/Modules.h"
#include "platform/x11/DesktopApplications.h"

#include <QCoro/QCoroDBus>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>

// The bus status is plain D-Bus; reading another process's tree needs
// libatspi, which the accessibility module brings.

const char* axStatusName(AxStatus status)
{
    // No default case, so the compiler can warn when a new status has no name here. The text after
    // the switch catches values outside the enumeration.
    switch (status) {
    case AxStatus::ok: return "ok";
    case AxStatus::disabled: return "disabled";
    case AxStatus::unavailable: return "unavailable";
    case AxStatus::noApplication: return "noApplication";
    case AxStatus::noWindow: return "noWindow";
    case AxStatus::noFocus: return "noFocus";
    case AxStatus::timedOut: return "timedOut";
    case AxStatus::protectedField: return "protectedField";
    }
    return "unknown";
}

namespace {

// Also the longest a blocking call may hold up its thread: one second.
constexpr int kStatusTimeoutMs = 1000;

// The Get and Set calls differ only in method name and arguments; the interface that owns the
// property is the first argument, not the interface called.
QDBusMessage statusMessage(const char* method)
{
    return QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                          QString::fromLatin1(method));
}

QDBusMessage getEnabledMessage()
{
    auto msg = statusMessage("Get");
    msg << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled");
    return msg;
}

// Set takes its value as a D-Bus variant, hence the QDBusVariant; a bare bool would go out with
// another signature than the method declares.
QDBusMessage setEnabledMessage(bool enabled)
{
    auto msg = statusMessage("Set");
    msg << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled")
        << QVariant::fromValue(QDBusVariant(enabled));
    return msg;
}

// An error reply, which is also what a timeout produces, reads as "off". Callers can't tell a bus
// that is disabled from one that did not answer.
bool enabledFromReply(const QDBusMessage& reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    // Get wraps the property in a variant, so the bool sits one level down. A plain value is
    // accepted too.
    const QVariant v = reply.arguments().first();
    if (v.canConvert<QDBusVariant>())
        return v.value<QDBusVariant>().variant().toBool();
    return v.toBool();
}

// Null means the module can't be used, so every read tests the pointer before calling it.
AccessibilityReader* reader()
{
    return Modules::load<AccessibilityReader>("accessibility");
}

// Only the status is set; the rest of the result keeps its defaults, so callers must look at the
// status first.
template <typename T>
AxResult<T> unavailable()
{
    AxResult<T> result;
    result.status = AxStatus::unavailable;
    return result;
}

} // namespace

QCoro::Task<bool> AtspiAccessibility::isEnabled()
{
    QDBusPendingCall call = QDBusConnection::sessionBus().asyncCall(getEnabledMessage(), kStatusTimeoutMs);
    // Once the wait is over the reply is there, and reply() below returns it without blocking.
    co_await call;
    co_return enabledFromReply(call.reply());
}

bool AtspiAccessibility::isEnabledBlocking()
{
    // QDBus::Block waits without running an event loop, so no other event of this thread is
    // handled in the meantime.
    return enabledFromReply(QDBusConnection::sessionBus().call(getEnabledMessage(), QDBus::Block, kStatusTimeoutMs));
}

QCoro::Task<bool> AtspiAccessibility::setEnabled(bool enabled)
{
    QDBusPendingCall call = QDBusConnection::sessionBus().asyncCall(setEnabledMessage(enabled), kStatusTimeoutMs);
    co_await call;
    // Any reply that is not an error counts as accepted. The property is not read back.
    co_return call.reply().type() == QDBusMessage::ReplyMessage;
}

bool AtspiAccessibility::setEnabledBlocking(bool enabled)
{
    return QDBusConnection::sessionBus().call(setEnabledMessage(enabled), QDBus::Block, kStatusTimeoutMs).type()
           == QDBusMessage::ReplyMessage;
}

// Not a coroutine itself: the reader's task is passed on as it is, with no second coroutine around
// it. Only the fallback needs one, and its lambda captures nothing because the closure is gone
// when the statement ends. The other reads follow the same pattern.
QCoro::Task<AxResult<AxFocusedText>> AtspiAccessibility::focusedText(qint32 pid, std::chrono::milliseconds limit)
{
    if (AccessibilityReader* r = reader())
        return r->focusedText(pid, limit);
    return []() -> QCoro::Task<AxResult<AxFocusedText>> { co_return unavailable<AxFocusedText>(); }();
}

AxWindowHint AtspiAccessibility::windowHint(quint32 x11Window)
{
    AxWindowHint hint;
    if (!x11Window)
        return hint;
    // The frame comes first and decides: a window without one gets no title either, so a hint
    // never holds a title alone.
    hint.frame = DesktopApplications::windowFrame(x11Window);
    if (hint.frame)
        hint.title = DesktopApplications::windowTitle(x11Window);
    return hint;
}

QCoro::Task<AxResult<AxWindowSnapshot>> AtspiAccessibility::focusedWindow(qint32 pid, AxWalkLimits limits,
                                                                         std::chrono::milliseconds limit,
                                                                         AxWindowHint window)
{
    // The hint is handed over by move and must not be used after this call. An empty one is valid.
    if (AccessibilityReader* r = reader())
        return r->focusedWindow(pid, limits, limit, std::move(window));
    return []() -> QCoro::Task<AxResult<AxWindowSnapshot>> { co_return unavailable<AxWindowSnapshot>(); }();
}

QCoro::Task<AxResult<QString>> AtspiAccessibility::focusedWindowTitle(qint32 pid, std::chrono::milliseconds limit,
                                                                      AxWindowHint window)
{
    if (AccessibilityReader* r = reader())
        return r->focusedWindowTitle(pid, limit, std::move(window));
    return []() -> QCoro::Task<AxResult<QString>> { co_return unavailable<QString>(); }();
}

QCoro::Task<AxResult<std::vector<AxNode>>> AtspiAccessibility::searchFocusedWindow(
    qint32 pid, AxSearchLimits limits, std::function<bool(const AxNode&)> stopAt, std::chrono::milliseconds limit,
    AxWindowHint window)
{
    // stopAt is moved along and runs later on the reader's worker thread, so whatever it captures
    // must outlive the search and be usable from there.
    if (AccessibilityReader* r = reader())
        return r->searchFocusedWindow(pid, limits, std::move(stopAt), limit, std::move(window));
    return []() -> QCoro::Task<AxResult<std::vector<AxNode>>> { co_return unavailable<std::vector<AxNode>>(); }();
}

QCoro::Task<AxResult<AxDocumentSnapshot>> AtspiAccessibility::focusedDocument(qint32 pid, int maxNodes, int maxChars,
                                                                             std::chrono::milliseconds limit,
                                                                             AxWindowHint window)
{
    if (AccessibilityReader* r = reader())
        return r->focusedDocument(pid, maxNodes, maxChars, limit, std::move(window));
    return []() -> QCoro::Task<AxResult<AxDocumentSnapshot>> { co_return unavailable<AxDocumentSnapshot>(); }();
}

// Takes no hint, since it lists the windows instead of choosing one.
QCoro::Task<AxResult<std::vector<AxWindowInfo>>> AtspiAccessibility::windows(qint32 pid,
                                                                            std::chrono::milliseconds limit)
{
    if (AccessibilityReader* r = reader())
        return r->windows(pid, limit);
    return []() -> QCoro::Task<AxResult<std::vector<AxWindowInfo>>> {
        co_return unavailable<std::vector<AxWindowInfo>>();
    }();
}

// The one read without a process id: it finds the process that the others are then asked about.
QCoro::Task<AxResult<qint32>> AtspiAccessibility::activeApplicationPid(std::chrono::milliseconds limit)
{
    if (AccessibilityReader* r = reader())
        return r->activeApplicationPid(limit);
    return []() -> QCoro::Task<AxResult<qint32>> { co_return unavailable<qint32>(); }();
}

QCoro::Task<AxResult<QString>> AtspiAccessibility::focusedDocumentUrl(qint32 pid, std::chrono::milliseconds limit,
                                                                      AxWindowHint window)
{
    if (AccessibilityReader* r = reader())
        return r->focusedDocumentUrl(pid, limit, std::move(window));
    return []() -> QCoro::Task<AxResult<QString>> { co_return unavailable<QString>(); }();
}
