#pragma once

// Calls into another application's accessibility objects over libatspi's
// own D-Bus connection, sent ahead and answered in order. libatspi waits for
// each answer before it asks the next question, so reading a window costs
// one round trip through the bus per attribute of every element; calls sent
// together cost about one wait for the lot. Worker thread only (the thread
// that owns libatspi and its connection).
#include <QByteArray>
#include <QDeadlineTimer>
#include <QRect>
#include <QString>
#include <QStringList>

#include <initializer_list>
#include <optional>
#include <vector>

#include <dbus/dbus.h>

// An element on the accessibility bus: its application's bus name and its
// object path.
struct BusObject {
    QByteArray bus;
    QByteArray path;
    // The "no element" reference (an empty path or AT-SPI's null path).
    bool isNull() const;
};

typedef struct _AtspiAccessible AtspiAccessible;

// Where an element that libatspi handed out is reached: libatspi's
// connection to its application (the bus, or a direct one) and its
// reference. Empty for an object that libatspi has not tied to an
// application.
struct BusElement {
    DBusConnection* connection = nullptr;
    BusObject ref;
};
std::optional<BusElement> busElementOf(AtspiAccessible* accessible);

// One argument of a call.
struct BusArg {
    int type = DBUS_TYPE_INT32; // DBUS_TYPE_INT32, DBUS_TYPE_UINT32 or DBUS_TYPE_STRING
    qint64 number = 0;
    QByteArray text;
    static BusArg int32(qint32 v) { return {DBUS_TYPE_INT32, v, {}}; }
    static BusArg uint32(quint32 v) { return {DBUS_TYPE_UINT32, v, {}}; }
    static BusArg string(QByteArray v) { return {DBUS_TYPE_STRING, 0, std::move(v)}; }
};

// The answer to one call, waited for when first read. A reader gives
// nothing when the call failed, timed out, or answered with another type; a
// variant (a property's value) is opened first.
class BusReply {
public:
    BusReply() = default;
    explicit BusReply(DBusPendingCall* call)
        : m_call(call)
    {
    }
    BusReply(BusReply&& other) noexcept;
    BusReply& operator=(BusReply&& other) noexcept;
    BusReply(const BusReply&) = delete;
    BusReply& operator=(const BusReply&) = delete;
    ~BusReply();

    bool ok();
    std::optional<quint32> uint32();
    std::optional<qint32> int32();
    std::optional<double> number();
    std::optional<QString> string();
    // (iiii), or four separate ints.
    std::optional<QRect> rect();
    // (so)
    BusObject object();
    // a(so)
    std::vector<BusObject> objects();
    // as
    QStringList strings();
    // au
    std::vector<quint32> uint32s();

private:
    DBusMessage* reply();
    void release();

    DBusPendingCall* m_call = nullptr;
    DBusMessage* m_reply = nullptr;
    bool m_waited = false;
};

class BusCalls {
public:
    // Every call may take at most what is left of `deadline` (and a short
    // while when nothing is left, so that it still gets an answer).
    BusCalls(DBusConnection* connection, QDeadlineTimer deadline);

    // Sends the call now; its answer comes with the reply.
    BusReply call(const BusObject& target, const char* interface, const char* method,
                  std::initializer_list<BusArg> args = {});
    // org.freedesktop.DBus.Properties.Get
    BusReply property(const BusObject& target, const char* interface, const char* name);
    // Puts the calls sent so far on their way.
    void flush();

private:
    DBusConnection* m_connection;
    QDeadlineTimer m_deadline;
};

// Whether a state set as GetState answers it (32-bit words) holds `state`
// (an AtspiStateType).
bool hasState(const std::vector<quint32>& words, unsigned state);

// A document's address: its DocURL attribute, else its URI; absent when it
// has neither.
std::optional<QString> documentUrlOf(BusCalls& bus, const BusObject& document);

// The elements of `children` that belong to the application `app`; a child
// without a bus name is one of its parent's application. Null references
// are left out.
std::vector<BusObject> childrenOfApp(std::vector<BusObject> children, const QByteArray& app);
