#include "platform/atspi/reader/AtspiWorker.h"

#include <atspi/atspi.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>

namespace {

// The worker's main context, once it has one.
std::atomic<GMainContext*> workerContext{nullptr};

using ConnectionSetup = void (*)(DBusConnection*, GMainContext*);

ConnectionSetup librarySetup()
{
    static const auto setup =
        reinterpret_cast<ConnectionSetup>(dlsym(RTLD_NEXT, "atspi_dbus_connection_setup_with_g_main"));
    return setup;
}

} // namespace

// libatspi opens a direct connection to each application that offers one
// (GTK, Firefox) from inside a read, and hands it to GLib's default context,
// which Qt's event dispatcher runs on the interface thread: that thread
// would then take the replies the worker waits for, and every read of such
// an application would wait out its limit. Every connection libatspi sets up
// goes to the worker's context instead, from its first message on.
extern "C" __attribute__((visibility("default"))) void
atspi_dbus_connection_setup_with_g_main(DBusConnection* connection, GMainContext* context)
{
    GMainContext* worker = workerContext.load();
    const bool toDefault = !context || context == g_main_context_default();
    if (const ConnectionSetup setup = librarySetup())
        setup(connection, worker && toDefault ? worker : context);
}

AtspiWorker& AtspiWorker::instance()
{
    static AtspiWorker worker;
    return worker;
}

AtspiWorker::AtspiWorker()
{
    m_pool.setMaxThreadCount(1);
    m_pool.setExpiryTimeout(-1);
}

void AtspiWorker::prepareThread(const QDeadlineTimer& deadline)
{
    if (!m_initialized) {
        m_initialized = true;
        auto* context = g_main_context_new();
        m_context = context;
        workerContext.store(context);
        atspi_init();
        // Signals from the bus (cache updates) are dispatched on this thread
        // only, between jobs, never on Qt's main loop.
        atspi_set_main_context(context);
    }
    auto* context = static_cast<GMainContext*>(m_context);
    keepConnectionsOnWorker();
    for (int i = 0; i < 10000 && g_main_context_iteration(context, FALSE); ++i) {
    }
    const qint64 left = deadline.remainingTime();
    const int perCall = left < 0 ? 2000 : int(std::clamp<qint64>(left, 50, 5000));
    atspi_set_timeout(perCall, perCall);
}

void AtspiWorker::keepConnectionsOnWorker()
{
    // Where the setup above was not the one libatspi called (libatspi loaded
    // earlier by another library), the connections it made are moved here:
    // a connection already on this context is left as it is.
    auto* context = workerContext.load();
    AtspiAccessible* desktop = context ? atspi_get_desktop(0) : nullptr;
    if (!desktop)
        return;
    DBusConnection* bus = atspi_get_a11y_bus();
    for (guint i = 0; desktop->children && i < desktop->children->len; ++i) {
        auto* app = static_cast<AtspiAccessible*>(g_ptr_array_index(desktop->children, i));
        DBusConnection* connection = app && app->parent.app ? app->parent.app->bus : nullptr;
        if (connection && connection != bus)
            atspi_dbus_connection_setup_with_g_main(connection, context);
    }
    g_object_unref(desktop);
}
