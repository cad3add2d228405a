/*
 * Sends blocking D-Bus calls to the Secret Service over one shared session-bus connection and
 * turns the replies into Qt values. Requests to the service go through call(), which returns null
 * on failure, and callers map that to false or an empty result. Secrets travel in a struct that
 * names the session opened by plainSession(), so that session must exist before an item or
 * password is sent. Finding the process id asks the bus daemon instead. The signals macro is set
 * aside because Qt defines it and the GIO headers use that word as a field name.
 */
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include "SecretServiceKit.h"

#include <QDebug>

#include <signal.h>

namespace SecretServiceKit {

namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kInternalInterface = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";
// Upper bound for each blocking call, in milliseconds: while the service is stopped, a call waits
// up to 10 seconds and then fails.
constexpr int kTimeoutMs = 10'000;

// The static runs the connection attempt once, so its outcome, null included, holds for the rest
// of the process. Callers borrow the pointer and must not unref it.
GDBusConnection* bus()
{
    static GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return connection;
}

// One method call; null (and a message on stderr) when it fails.
GVariant* call(const char* path, const char* interface, const char* method, GVariant* parameters,
               const char* replyType)
{
    // Parameters usually arrive floating, and the D-Bus call would have consumed them. With no
    // connection that never happens, so they are sunk and released here to keep the ownership rule
    // the same on both paths.
    if (!bus()) {
        if (parameters)
            g_variant_unref(g_variant_ref_sink(parameters));
        return nullptr;
    }
    GError* error = nullptr;
    // A non-null replyType makes GIO reject a reply of another shape, so callers can unpack
    // without checking. The caller owns the returned reply.
    GVariant* reply = g_dbus_connection_call_sync(bus(), kBusName, path, interface, method, parameters,
                                                  replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &error);
    if (error) {
        qWarning() << "Secret Service call" << method << "failed:" << error->message;
        g_error_free(error);
        return nullptr;
    }
    return reply;
}

// A plain (unencrypted) session: fine for a private test bus.
QByteArray plainSession()
{
    // The lambda runs on first use and its result is kept, even an empty one after failure. A
    // session belongs to the connection that opened it, which is why everything shares bus().
    static QByteArray session = [] {
        GVariant* reply = call(kServicePath, kServiceInterface, "OpenSession",
                               g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
        if (!reply)
            return QByteArray();
        const char* path = nullptr;
        GVariant* output = nullptr;
        // With "&o" the path points into the reply, so it is copied before the unref. The "v"
        // hands over a new reference, which needs its own unref.
        g_variant_get(reply, "(v&o)", &output, &path);
        QByteArray result(path);
        g_variant_unref(output);
        g_variant_unref(reply);
        return result;
    }();
    return session;
}

// Copies the data into a byte array with element size 1. Empty input gives an empty array, not
// null. The result is floating, for the enclosing g_variant_new to take over.
GVariant* bytes(const QByteArray& data)
{
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.constData(), gsize(data.size()), 1);
}

// Builds session path, cipher parameters, value and content type. The parameters are empty because
// a plain session has no cipher. Format "o" needs a valid object path, so the session must have
// opened.
GVariant* secretStruct(const QByteArray& value)
{
    return g_variant_new("(o@ay@ays)", plainSession().constData(), bytes({}), bytes(value), "text/plain");
}

// Used both to store and to search, so the two must keep the same keys and values for items() to
// find what putItem() wrote.
GVariant* attributes(const QString& service, const QString& account)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&builder, "{ss}", "xdg:schema", "io.kelm.Kelm.Secret");
    g_variant_builder_add(&builder, "{ss}", "service", service.toUtf8().constData());
    g_variant_builder_add(&builder, "{ss}", "account", account.toUtf8().constData());
    return g_variant_builder_end(&builder);
}

QStringList paths(GVariant* array)
{
    QStringList result;
    GVariantIter iter;
    g_variant_iter_init(&iter, array);
    const char* path = nullptr;
    while (g_variant_iter_next(&iter, "&o", &path))
        result << QString::fromUtf8(path);
    return result;
}

// Drops the last path segment: "/org/freedesktop/secrets/collection/a/7" becomes
// "/org/freedesktop/secrets/collection/a".
QString collectionOf(const QString& itemPath)
{
    return itemPath.left(itemPath.lastIndexOf(QLatin1Char('/')));
}

bool deletePath(const QString& path, const char* interface)
{
    GVariant* reply = call(path.toUtf8().constData(), interface, "Delete", nullptr, "(o)");
    if (!reply)
        return false;
    const char* prompt = nullptr;
    g_variant_get(reply, "(&o)", &prompt);
    // The service answers "/" when no prompt is needed. Any other path means the deletion waits
    // for a prompt, which is not run here, so the result is false.
    const bool done = g_strcmp0(prompt, "/") == 0;
    g_variant_unref(reply);
    return done;
}

} // namespace

bool available()
{
    return !plainSession().isEmpty();
}

QString createCollection(const QString& label, const QByteArray& password)
{
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string(label.toUtf8().constData()));
    // Adding the builder with "a{sv}" ends and consumes it, so it must not be used afterwards.
    GVariant* reply = call(kServicePath, kInternalInterface, "CreateWithMasterPassword",
                           g_variant_new("(a{sv}@(oayays))", &properties, secretStruct(password)), "(o)");
    if (!reply)
        return {};
    const char* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    const QString result = QString::fromUtf8(path);
    g_variant_unref(reply);
    return result;
}

bool lockCollection(const QString& collection)
{
    const QByteArray path = collection.toUtf8();
    const char* objects[] = {path.constData(), nullptr};
    GVariant* reply = call(kServicePath, kServiceInterface, "Lock",
                           g_variant_new("(@ao)", g_variant_new_objv(objects, 1)), "(aoo)");
    if (!reply)
        return false;
    GVariant* locked = g_variant_get_child_value(reply, 0);
    // A reply alone is not enough: the collection must be in the list of objects locked at once,
    // otherwise the service wants a prompt.
    const bool done = paths(locked).contains(collection);
    g_variant_unref(locked);
    g_variant_unref(reply);
    return done;
}

bool unlockCollection(const QString& collection, const QByteArray& password)
{
    GVariant* reply =
        call(kServicePath, kInternalInterface, "UnlockWithMasterPassword",
             g_variant_new("(o@(oayays))", collection.toUtf8().constData(), secretStruct(password)), nullptr);
    // The reply's content is not read; the absence of a D-Bus error counts as success.
    if (!reply)
        return false;
    g_variant_unref(reply);
    return true;
}

bool deleteCollection(const QString& collection)
{
    return deletePath(collection, "org.freedesktop.Secret.Collection");
}

// Empty means the call failed. When no collection has the alias, the service returns "/", so
// callers must tell the two apart.
QString defaultCollection()
{
    GVariant* reply =
        call(kServicePath, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
    if (!reply)
        return {};
    const char* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    const QString result = QString::fromUtf8(path);
    g_variant_unref(reply);
    return result;
}

bool setDefaultCollection(const QString& collection)
{
    GVariant* reply = call(kServicePath, kServiceInterface, "SetAlias",
                           g_variant_new("(so)", "default", collection.toUtf8().constData()), nullptr);
    if (!reply)
        return false;
    g_variant_unref(reply);
    return true;
}

bool putItem(const QString& collection, const QString& service, const QString& account, const QByteArray& value)
{
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                          g_variant_new_string("Kelm test item"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                          attributes(service, account));
    // The final TRUE asks the service to replace an item with equal attributes instead of adding a
    // second one.
    GVariant* reply = call(collection.toUtf8().constData(), "org.freedesktop.Secret.Collection", "CreateItem",
                           g_variant_new("(a{sv}@(oayays)b)", &properties, secretStruct(value), TRUE), "(oo)");
    if (!reply)
        return false;
    const char* prompt = nullptr;
    g_variant_get(reply, "(&o&o)", nullptr, &prompt);
    const bool done = g_strcmp0(prompt, "/") == 0;
    g_variant_unref(reply);
    return done;
}

QList<StoredItem> items(const QString& service, const QString& account)
{
    QList<StoredItem> result;
    GVariant* reply = call(kServicePath, kServiceInterface, "SearchItems",
                           g_variant_new("(@a{ss})", attributes(service, account)), "(aoao)");
    if (!reply)
        return result;
    // SearchItems lists unlocked items first and locked ones second; swapping the indexes would
    // invert the locked flag.
    GVariant* unlockedArray = g_variant_get_child_value(reply, 0);
    GVariant* lockedArray = g_variant_get_child_value(reply, 1);
    const QStringList unlocked = paths(unlockedArray);
    const QStringList locked = paths(lockedArray);
    g_variant_unref(unlockedArray);
    g_variant_unref(lockedArray);
    g_variant_unref(reply);

    for (const QString& path : locked)
        result.append({path, collectionOf(path), true, {}});
    if (unlocked.isEmpty())
        return result;

    // Owns the UTF-8 bytes that the raw pointers in objects refer to, so it must outlive the
    // building of the request.
    QList<QByteArray> unlockedPaths;
    std::vector<const char*> objects;
    for (const QString& path : unlocked)
        unlockedPaths << path.toUtf8();
    for (const QByteArray& path : unlockedPaths)
        objects.push_back(path.constData());
    GVariant* secrets =
        call(kServicePath, kServiceInterface, "GetSecrets",
             g_variant_new("(@aoo)", g_variant_new_objv(objects.data(), gssize(objects.size())),
                           plainSession().constData()),
             "(a{o(oayays)})");
    // Locked items are already in the result and are still returned if reading the secrets fails.
    if (!secrets)
        return result;
    GVariant* map = g_variant_get_child_value(secrets, 0);
    for (const QString& path : unlocked) {
        StoredItem item{path, collectionOf(path), false, {}};
        // An unlocked item absent from the map is still listed, with an empty value.
        GVariant* secret = g_variant_lookup_value(map, path.toUtf8().constData(), G_VARIANT_TYPE("(oayays)"));
        if (secret) {
            // Index 2 is the value, after session and parameters. The length comes from the array,
            // so values with zero bytes survive.
            GVariant* value = g_variant_get_child_value(secret, 2);
            gsize length = 0;
            const auto* data = static_cast<const char*>(g_variant_get_fixed_array(value, &length, 1));
            item.value = QByteArray(data, qsizetype(length));
            g_variant_unref(value);
            g_variant_unref(secret);
        }
        result.append(item);
    }
    g_variant_unref(map);
    g_variant_unref(secrets);
    return result;
}

// The bus daemon answers this, not the service, so it does not depend on the service responding.
// Failures give 0 without a message.
qint64 servicePid()
{
    if (!bus())
        return 0;
    GVariant* reply = g_dbus_connection_call_sync(
        bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
        g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, nullptr);
    if (!reply)
        return 0;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return pid;
}

StoppedService::StoppedService()
    : m_pid(servicePid())
{
    // The check for a positive pid matters: kill() with 0 would signal the test's own process
    // group.
    m_stopped = m_pid > 0 && ::kill(pid_t(m_pid), SIGSTOP) == 0;
}

// Clearing the flag means a second call, such as the destructor's after an explicit resume, sends
// no signal.
void StoppedService::resume()
{
    if (m_stopped)
        ::kill(pid_t(m_pid), SIGCONT);
    m_stopped = false;
}

// Works on the list items() returned, so deleting does not disturb the loop. Results of single
// deletions are ignored.
void removeItems(const QString& service, const QString& account)
{
    for (const StoredItem& item : items(service, account)) {
        if (!item.locked)
            deletePath(item.path, "org.freedesktop.Secret.Item");
    }
}

} // namespace SecretServiceKit
