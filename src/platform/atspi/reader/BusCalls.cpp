/*
 * Sends D-Bus method calls without waiting for their answers and decodes each answer when it is
 * first read. BusCalls::call sends a message and wraps the pending call in a BusReply; the typed
 * readers go through reply(), which blocks once and keeps the message, then through firstValue to
 * the value. The gain comes from sending several calls before reading any of their replies, since
 * reading right after each send waits out a round trip every time. A call that can't be sent,
 * fails or answers with another type gives an empty result, so callers need no separate error
 * path.
 */
#include "platform/atspi/reader/BusCalls.h"

#include <atspi/atspi.h>

#include <algorithm>
#include <utility>

namespace {

// The first value of a reply, with a variant opened.
bool firstValue(DBusMessage* message, DBusMessageIter* iter)
{
    // An answer without arguments stops here too, so a reader can give nothing although ok() is
    // true.
    if (!message || !dbus_message_iter_init(message, iter))
        return false;
    // A loop, because a variant may hold another variant: a property answered as v(v(u)) leaves
    // the iterator on the u.
    while (dbus_message_iter_get_arg_type(iter) == DBUS_TYPE_VARIANT) {
        DBusMessageIter inner;
        dbus_message_iter_recurse(iter, &inner);
        *iter = inner;
    }
    return true;
}

QString stringAt(DBusMessageIter* iter)
{
    const char* value = nullptr;
    dbus_message_iter_get_basic(iter, &value);
    return QString::fromUtf8(value ? value : "");
}

QByteArray bytesAt(DBusMessageIter* iter)
{
    // The pointer leads into the message, so the bytes are copied to outlive the reply they came
    // from.
    const char* value = nullptr;
    dbus_message_iter_get_basic(iter, &value);
    return QByteArray(value ? value : "");
}

// (so) at the iterator.
BusObject objectAt(DBusMessageIter* iter)
{
    BusObject object;
    if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_STRUCT)
        return object;
    DBusMessageIter fields;
    dbus_message_iter_recurse(iter, &fields);
    if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_STRING)
        return object;
    object.bus = bytesAt(&fields);
    // A half-read pair is discarded whole, so a bus name never comes back without its path.
    if (!dbus_message_iter_next(&fields) || dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_OBJECT_PATH)
        return {};
    object.path = bytesAt(&fields);
    return object;
}

} // namespace

bool BusObject::isNull() const
{
    // Only the path decides. A reference with a path but no bus name is still callable, and
    // childrenOfApp fills that name in.
    return path.isEmpty() || path == "/org/a11y/atspi/null";
}

// The pointers are taken out of the source, so exactly one BusReply unrefs them; m_waited travels
// along so that an answer already read is not waited for again.
BusReply::BusReply(BusReply&& other) noexcept
    : m_call(std::exchange(other.m_call, nullptr))
    , m_reply(std::exchange(other.m_reply, nullptr))
    , m_waited(std::exchange(other.m_waited, false))
{
}

BusReply& BusReply::operator=(BusReply&& other) noexcept
{
    if (this != &other) {
        release();
        m_call = std::exchange(other.m_call, nullptr);
        m_reply = std::exchange(other.m_reply, nullptr);
        m_waited = std::exchange(other.m_waited, false);
    }
    return *this;
}

BusReply::~BusReply()
{
    release();
}

// Leaves m_waited as it was: the move assignment overwrites it straight after, and the destructor
// needs it no more.
void BusReply::release()
{
    if (m_call) {
        // An answer nobody waits for any more is dropped when it comes.
        if (!m_waited)
            dbus_pending_call_cancel(m_call);
        dbus_pending_call_unref(m_call);
        m_call = nullptr;
    }
    if (m_reply) {
        dbus_message_unref(m_reply);
        m_reply = nullptr;
    }
}

DBusMessage* BusReply::reply()
{
    if (!m_waited) {
        m_waited = true;
        if (m_call) {
            dbus_pending_call_block(m_call);
            // Stealing hands over the reference, which release() later gives back. A timeout
            // arrives as an error message made by libdbus, so the type check below turns it into
            // null just like an error from the application.
            m_reply = dbus_pending_call_steal_reply(m_call);
            if (m_reply && dbus_message_get_type(m_reply) != DBUS_MESSAGE_TYPE_METHOD_RETURN) {
                dbus_message_unref(m_reply);
                m_reply = nullptr;
            }
        }
    }
    return m_reply;
}

bool BusReply::ok()
{
    return reply() != nullptr;
}

namespace {

// A basic value of D-Bus type `type` as the first value of a reply.
template <typename T>
std::optional<T> basicValue(DBusMessage* message, int type)
{
    DBusMessageIter iter;
    if (!firstValue(message, &iter) || dbus_message_iter_get_arg_type(&iter) != type)
        return std::nullopt;
    // libdbus writes the raw value into this variable, so T must have the exact size of the D-Bus
    // type; the type check above allows no conversion, and an INT32 answer read through uint32()
    // gives nothing.
    T value{};
    dbus_message_iter_get_basic(&iter, &value);
    return value;
}

} // namespace

std::optional<quint32> BusReply::uint32()
{
    return basicValue<dbus_uint32_t>(reply(), DBUS_TYPE_UINT32);
}

std::optional<qint32> BusReply::int32()
{
    return basicValue<dbus_int32_t>(reply(), DBUS_TYPE_INT32);
}

std::optional<double> BusReply::number()
{
    return basicValue<double>(reply(), DBUS_TYPE_DOUBLE);
}

std::optional<QString> BusReply::string()
{
    DBusMessageIter iter;
    if (!firstValue(reply(), &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING)
        return std::nullopt;
    return stringAt(&iter);
}

std::optional<QRect> BusReply::rect()
{
    DBusMessageIter iter;
    if (!firstValue(reply(), &iter))
        return std::nullopt;
    // Starts as a copy of the outer position, so four separate ints are read by the same loop as a
    // struct. The values 10, 20, 300, 40 become x 10, y 20, width 300, height 40.
    DBusMessageIter fields = iter;
    if (dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_STRUCT)
        dbus_message_iter_recurse(&iter, &fields);
    dbus_int32_t v[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_INT32)
            return std::nullopt;
        dbus_message_iter_get_basic(&fields, &v[i]);
        // No step after the fourth value, since there need not be a fifth and the failed step
        // would reject a complete rectangle.
        if (i < 3 && !dbus_message_iter_next(&fields))
            return std::nullopt;
    }
    return QRect(v[0], v[1], v[2], v[3]);
}

BusObject BusReply::object()
{
    DBusMessageIter iter;
    if (!firstValue(reply(), &iter))
        return {};
    return objectAt(&iter);
}

namespace {

// Calls `take` with each item of type `type` of the array that is the
// reply's first value.
template <typename Take>
void eachItem(DBusMessage* message, int type, Take take)
{
    DBusMessageIter iter;
    if (!firstValue(message, &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_ARRAY)
        return;
    DBusMessageIter items;
    dbus_message_iter_recurse(&iter, &items);
    // Items of a D-Bus array share one type, so a mismatch on the first means none fit. Past the
    // last item, or in an empty array, the type is invalid and the loop ends.
    while (dbus_message_iter_get_arg_type(&items) == type) {
        take(&items);
        dbus_message_iter_next(&items);
    }
}

} // namespace

std::vector<BusObject> BusReply::objects()
{
    std::vector<BusObject> out;
    // Null references are kept, so positions match those in the answer.
    eachItem(reply(), DBUS_TYPE_STRUCT, [&](DBusMessageIter* item) { out.push_back(objectAt(item)); });
    return out;
}

QStringList BusReply::strings()
{
    QStringList out;
    eachItem(reply(), DBUS_TYPE_STRING, [&](DBusMessageIter* item) { out << stringAt(item); });
    return out;
}

std::vector<quint32> BusReply::uint32s()
{
    std::vector<quint32> out;
    eachItem(reply(), DBUS_TYPE_UINT32, [&](DBusMessageIter* item) {
        dbus_uint32_t value = 0;
        dbus_message_iter_get_basic(item, &value);
        out.push_back(value);
    });
    return out;
}

BusCalls::BusCalls(DBusConnection* connection, QDeadlineTimer deadline)
    : m_connection(connection)
    , m_deadline(deadline)
{
}

BusReply BusCalls::call(const BusObject& target, const char* interface, const char* method,
                        std::initializer_list<BusArg> args)
{
    if (!m_connection || target.isNull())
        return BusReply();
    // On a direct connection there may be no bus name, and the message then carries no
    // destination.
    DBusMessage* message = dbus_message_new_method_call(target.bus.isEmpty() ? nullptr : target.bus.constData(),
                                                        target.path.constData(), interface, method);
    if (!message)
        return BusReply();
    DBusMessageIter iter;
    dbus_message_iter_init_append(message, &iter);
    for (const BusArg& arg : args) {
        if (arg.type == DBUS_TYPE_STRING) {
            // libdbus takes the address of the pointer for a string and copies the text into the
            // message.
            const char* text = arg.text.constData();
            dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &text);
        } else if (arg.type == DBUS_TYPE_UINT32) {
            const dbus_uint32_t value = dbus_uint32_t(arg.number);
            dbus_message_iter_append_basic(&iter, DBUS_TYPE_UINT32, &value);
        } else {
            const dbus_int32_t value = dbus_int32_t(arg.number);
            dbus_message_iter_append_basic(&iter, DBUS_TYPE_INT32, &value);
        }
    }
    // The time left is read anew for each call: 300 ms stays 300, an expired deadline gives 50,
    // 12000 is cut to 5000, and a deadline that never expires reports -1 and gives 2000.
    const qint64 left = m_deadline.remainingTime();
    const int timeout = left < 0 ? 2000 : int(std::clamp<qint64>(left, 50, 5000));
    DBusPendingCall* pending = nullptr;
    const bool sent = dbus_connection_send_with_reply(m_connection, message, &pending, timeout);
    // The connection holds its own reference while the message is queued. A closed connection can
    // report success yet leave `pending` null, hence both checks.
    dbus_message_unref(message);
    if (!sent || !pending)
        return BusReply();
    return BusReply(pending);
}

BusReply BusCalls::property(const BusObject& target, const char* interface, const char* name)
{
    return call(target, "org.freedesktop.DBus.Properties", "Get",
                {BusArg::string(QByteArray(interface)), BusArg::string(QByteArray(name))});
}

void BusCalls::flush()
{
    if (m_connection)
        dbus_connection_flush(m_connection);
}

std::optional<BusElement> busElementOf(AtspiAccessible* accessible)
{
    AtspiObject* object = ATSPI_OBJECT(accessible);
    if (!object || !object->app || !object->path)
        return std::nullopt;
    // An application without a connection of its own is reached over the shared accessibility bus.
    // No reference to the connection is taken here.
    return BusElement{object->app->bus ? object->app->bus : atspi_get_a11y_bus(),
                      {QByteArray(object->app->bus_name ? object->app->bus_name : ""), QByteArray(object->path)}};
}

bool hasState(const std::vector<quint32>& words, unsigned state)
{
    // State 40 is bit 8 of word 1; an answer too short to hold that word counts as not having the
    // state.
    return words.size() > state / 32 && (words[state / 32] >> (state % 32)) & 1u;
}

std::optional<QString> documentUrlOf(BusCalls& bus, const BusObject& document)
{
    // The answer is read before the next key is asked, so URI costs a round trip only when DocURL
    // is missing or empty.
    for (const char* key : {"DocURL", "URI"}) {
        BusReply reply =
            bus.call(document, "org.a11y.atspi.Document", "GetAttributeValue", {BusArg::string(QByteArray(key))});
        if (std::optional<QString> v = reply.string(); v && !v->isEmpty())
            return v;
    }
    return std::nullopt;
}

std::vector<BusObject> childrenOfApp(std::vector<BusObject> children, const QByteArray& app)
{
    std::vector<BusObject> own;
    for (BusObject& child : children) {
        if (child.isNull())
            continue;
        // Must come before the comparison. For app ":1.5", a child with no name becomes ":1.5" and
        // stays, while one from ":1.9" is dropped.
        if (child.bus.isEmpty())
            child.bus = app;
        if (child.bus == app)
            own.push_back(std::move(child));
    }
    return own;
}
