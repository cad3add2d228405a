// GLib names a struct member "signals", which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include "platform/secret/SecretStore.h"

#include "Core/Modules/Modules.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace secret {
namespace service {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kDefaultSilentLimit{15'000};
constexpr milliseconds kDefaultInteractiveLimit{120'000};
// How long one request that shows no prompt may wait for the Secret
// Service's answer. A service that is there answers in milliseconds; one that
// hangs (stopped, or stuck starting) is given up after this, not after the
// bus's own 25 s, nor after a prompt's two minutes.
constexpr milliseconds kDefaultAnswerLimit{5'000};
// After cancelling at the time limit, how long to wait for libsecret to wind
// the operation down (dismissing a prompt takes a round trip) before giving up
// on it.
constexpr milliseconds kWindDown{5'000};

// When quitting, how long a cancelled call may take to wind down before it
// is given up.
constexpr milliseconds kClosingWindDown{2'000};

std::atomic<long long> g_silentLimitMs{kDefaultSilentLimit.count()};
std::atomic<long long> g_interactiveLimitMs{kDefaultInteractiveLimit.count()};
std::atomic<long long> g_answerLimitMs{kDefaultAnswerLimit.count()};

milliseconds answerLimit()
{
    return milliseconds(g_answerLimitMs.load());
}

milliseconds limitFor(Interaction interaction)
{
    return milliseconds(interaction == Interaction::allowed ? g_interactiveLimitMs.load() : g_silentLimitMs.load());
}

// --- small owners for GLib values ---------------------------------------------

struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GHashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using AttributesPtr = std::unique_ptr<GHashTable, GHashTableUnref>;

struct SecretValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

// A list of objects (items, collections) that owns one reference to each.
class ObjectList {
public:
    ObjectList() = default;
    explicit ObjectList(GList* list) : m_list(list) {}
    ObjectList(const ObjectList&) = delete;
    ObjectList& operator=(const ObjectList&) = delete;
    ObjectList(ObjectList&& other) noexcept : m_list(std::exchange(other.m_list, nullptr)) {}
    ObjectList& operator=(ObjectList&& other) noexcept
    {
        std::swap(m_list, other.m_list);
        return *this;
    }
    ~ObjectList() { g_list_free_full(m_list, g_object_unref); }

    GList* get() const { return m_list; }
    bool empty() const { return m_list == nullptr; }

private:
    GList* m_list = nullptr;
};

const SecretSchema* kelmSchema()
{
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "io.kelm.Kelm.Secret";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

AttributesPtr makeAttributes(const QString& service, const QString& account)
{
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(table, g_strdup("service"), g_strdup(service.toUtf8().constData()));
    g_hash_table_insert(table, g_strdup("account"), g_strdup(account.toUtf8().constData()));
    return AttributesPtr(table);
}

const char* objectPath(gpointer proxy)
{
    return g_dbus_proxy_get_object_path(G_DBUS_PROXY(proxy));
}

// --- one blocking call ---------------------------------------------------------

class Call;

// The calls under way, so that closing can end them; guarded by g_callsMutex.
std::mutex g_callsMutex;
std::set<Call*> g_calls;
bool g_closed = false;

// The context of one blocking call: a private main context made the thread's
// default (libsecret delivers its results there), a cancellable that fires at
// the time limit, and a loop that waits for each asynchronous step.
class Call {
public:
    explicit Call(milliseconds limit)
        : m_context(g_main_context_new())
        , m_cancellable(g_cancellable_new())
        , m_limit(limit)
    {
        g_main_context_push_thread_default(m_context);
        m_limitSource = attachTimeout(limit, &Call::onLimit);
        m_windDownSource = attachTimeout(limit + kWindDown, &Call::onWindDown);
        std::lock_guard lock(g_callsMutex);
        g_calls.insert(this);
        if (g_closed)
            closeLocked();
    }

    ~Call()
    {
        {
            std::lock_guard lock(g_callsMutex);
            g_calls.erase(this);
        }
        if (m_closingSource) {
            g_source_destroy(m_closingSource);
            g_source_unref(m_closingSource);
        }
        g_source_destroy(m_limitSource);
        g_source_unref(m_limitSource);
        g_source_destroy(m_windDownSource);
        g_source_unref(m_windDownSource);
        if (m_answerWindDownSource) {
            g_source_destroy(m_answerWindDownSource);
            g_source_unref(m_answerWindDownSource);
        }
        // Finish what is ready so nothing queued for this context is lost.
        while (g_main_context_iteration(m_context, FALSE)) {
        }
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
        g_object_unref(m_cancellable);
    }

    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    GCancellable* cancellable() const { return m_cancellable; }
    bool timedOut() const { return m_timedOut; }
    bool closing() const { return m_closing; }
    // Whether it was the answer limit, rather than the call's, that ran out.
    bool answerTimedOut() const { return m_answerTimedOut; }
    // The Secret Service was not even reached within the answer limit.
    void giveUpUnanswered()
    {
        m_timedOut = true;
        m_answerTimedOut = true;
        g_cancellable_cancel(m_cancellable);
    }

    // Kelm is quitting: the call's waits end now and it is given up soon
    // after. A prompt on screen is left to the user (see promptingStep).
    // Holds g_callsMutex; may run on any thread.
    void closeLocked()
    {
        if (m_closing.exchange(true))
            return;
        if (m_prompting) {
            m_closingSource = attachTimeout(milliseconds(0), &Call::onWindDown);
            return;
        }
        g_cancellable_cancel(m_cancellable);
        m_closingSource = attachTimeout(kClosingWindDown, &Call::onWindDown);
    }
    milliseconds limit() const { return m_limit; }

    // Runs one asynchronous libsecret step that shows no prompt:
    // `start(callback, data)` begins it, and the result it reports is returned
    // (owned). Besides the call's own limit, the step has the answer limit.
    // Null when the step did not even wind down after its cancellation; the
    // step is then abandoned.
    template <typename Start>
    GObjectPtr<GAsyncResult> step(Start&& start)
    {
        GSource* answer = attachTimeout(answerLimit(), &Call::onAnswerLimit);
        GObjectPtr<GAsyncResult> result = run(std::forward<Start>(start));
        g_source_destroy(answer);
        g_source_unref(answer);
        return result;
    }

    // The same for a step that may wait for the user at an unlock prompt:
    // only the call's own limit applies. At that limit, or when Kelm quits,
    // the step is given up but its prompt is not dismissed: gnome-keyring
    // aborts when an unlock prompt whose password dialog is on screen is
    // dismissed (a new daemon, locked, would then start), so the prompt
    // stays for the user to answer or cancel, and nobody waits for it.
    template <typename Start>
    GObjectPtr<GAsyncResult> promptingStep(Start&& start)
    {
        m_prompting = true;
        if (m_closing || m_timedOut) {
            m_prompting = false;
            return nullptr;
        }
        GObjectPtr<GAsyncResult> result = run(std::forward<Start>(start));
        m_prompting = false;
        return result;
    }

private:
    struct Pending {
        GAsyncResult* result = nullptr;
    };

    template <typename Start>
    GObjectPtr<GAsyncResult> run(Start&& start)
    {
        // An abandoned step may still hold this; it is leaked on purpose then,
        // as its callback can never run on a context nobody iterates.
        auto* pending = new Pending;
        start(&Call::onReady, pending);
        while (!pending->result && !m_abandoned)
            g_main_context_iteration(m_context, TRUE);
        if (!pending->result)
            return nullptr;
        GObjectPtr<GAsyncResult> result(pending->result);
        delete pending;
        return result;
    }

    static void onReady(GObject*, GAsyncResult* result, gpointer data)
    {
        static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
    }

    static gboolean onLimit(gpointer data)
    {
        auto* self = static_cast<Call*>(data);
        self->m_timedOut = true;
        if (self->m_prompting) {
            // Given up without a dismissal: see promptingStep.
            self->m_abandoned = true;
            return G_SOURCE_REMOVE;
        }
        g_cancellable_cancel(self->m_cancellable);
        return G_SOURCE_REMOVE;
    }

    static gboolean onAnswerLimit(gpointer data)
    {
        auto* self = static_cast<Call*>(data);
        self->giveUpUnanswered();
        if (!self->m_answerWindDownSource)
            self->m_answerWindDownSource = self->attachTimeout(kWindDown, &Call::onWindDown);
        return G_SOURCE_REMOVE;
    }

    static gboolean onWindDown(gpointer data)
    {
        static_cast<Call*>(data)->m_abandoned = true;
        return G_SOURCE_REMOVE;
    }

    GSource* attachTimeout(milliseconds after, GSourceFunc function)
    {
        GSource* source = g_timeout_source_new(guint(std::max<long long>(after.count(), 1)));
        g_source_set_callback(source, function, this, nullptr);
        g_source_attach(source, m_context);
        return source;
    }

    GMainContext* m_context;
    GCancellable* m_cancellable;
    milliseconds m_limit;
    GSource* m_limitSource = nullptr;
    GSource* m_windDownSource = nullptr;
    GSource* m_closingSource = nullptr; // set under g_callsMutex
    GSource* m_answerWindDownSource = nullptr;
    std::atomic<bool> m_closing{false};
    // A step that may show a prompt is under way.
    std::atomic<bool> m_prompting{false};
    bool m_timedOut = false;
    bool m_answerTimedOut = false;
    bool m_abandoned = false;
};

Result closingResult()
{
    return {status::userCanceled, QStringLiteral("Kelm is quitting")};
}

Result timedOutResult(const Call& call)
{
    if (call.answerTimedOut())
        return {status::ioError, QStringLiteral("The Secret Service did not answer within %1 ms").arg(answerLimit().count())};
    return {status::ioError,
            QStringLiteral("The Secret Service did not finish within %1 ms").arg(call.limit().count())};
}

Result abandonedResult(const Call& call)
{
    return call.closing() ? closingResult() : timedOutResult(call);
}

// Maps a libsecret or D-Bus error onto a status number.
Result fromError(const GError* error, const Call& call, Interaction interaction)
{
    if (call.timedOut())
        return timedOutResult(call);
    if (call.closing())
        return closingResult();
    const QString text = error ? QString::fromUtf8(error->message) : QString();
    if (!error)
        return {status::failed, QStringLiteral("Unknown Secret Service failure")};
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return {status::userCanceled, text};
    if (error->domain == SECRET_ERROR) {
        switch (error->code) {
        case SECRET_ERROR_IS_LOCKED:
            return {interaction == Interaction::allowed ? status::userCanceled : status::interactionNotAllowed, text};
        case SECRET_ERROR_NO_SUCH_OBJECT:
            return {status::itemNotFound, text};
        default:
            return {status::failed, text};
        }
    }
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_NO_MEMORY:
            return {status::notAvailable, text};
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_IO_ERROR:
        case G_DBUS_ERROR_NO_SERVER:
            return {status::ioError, text};
        default:
            return {status::failed, text};
        }
    }
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
        case G_IO_ERROR_TIMED_OUT:
        case G_IO_ERROR_CLOSED:
        case G_IO_ERROR_CONNECTION_CLOSED:
            return {status::ioError, text};
        default:
            break;
        }
    }
    return {status::failed, text};
}

// --- the service --------------------------------------------------------------

// libsecret keeps one shared SecretService. Its D-Bus proxy delivers the
// service's signals to the main context that was current when it was made,
// so it is made, and fetched, on one long-lived thread whose context keeps
// running; a per-call context would collect those signals forever.
class ServiceHome {
public:
    static ServiceHome& instance()
    {
        static ServiceHome* home = new ServiceHome; // lives for the process
        return *home;
    }

    // The shared service with an open session, or an error status.
    GObjectPtr<SecretService> get(Call& call, Result& failure)
    {
        struct Request {
            std::mutex mutex;
            std::condition_variable ready;
            bool done = false;
            SecretService* service = nullptr;
            GError* error = nullptr;
            std::atomic<int> refs{2}; // the caller and the service thread
            void release()
            {
                if (--refs == 0) {
                    if (service)
                        g_object_unref(service);
                    if (error)
                        g_error_free(error);
                    delete this;
                }
            }
        };
        auto* request = new Request;
        g_main_context_invoke_full(
            m_context, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                secret_service_get(
                    SECRET_SERVICE_OPEN_SESSION, nullptr,
                    [](GObject*, GAsyncResult* result, gpointer data) {
                        auto* request = static_cast<Request*>(data);
                        GError* error = nullptr;
                        SecretService* service = secret_service_get_finish(result, &error);
                        {
                            std::lock_guard lock(request->mutex);
                            request->service = service;
                            request->error = error;
                            request->done = true;
                        }
                        request->ready.notify_all();
                        request->release();
                    },
                    data);
                return G_SOURCE_REMOVE;
            },
            request, nullptr);

        GObjectPtr<SecretService> service;
        {
            std::unique_lock lock(request->mutex);
            // The answer limit (or the call's own, if shorter) bounds the
            // wait, and closing ends it; the thread may finish later and then
            // just drops its result.
            const auto deadline = std::chrono::steady_clock::now() + std::min(call.limit(), answerLimit());
            while (!request->done && !call.closing() && std::chrono::steady_clock::now() < deadline)
                request->ready.wait_for(lock, milliseconds(50));
            if (!request->done && !call.closing() && answerLimit() < call.limit())
                call.giveUpUnanswered();
            if (!request->done) {
                failure = call.closing() ? closingResult() : timedOutResult(call);
            } else if (!request->service) {
                failure = fromError(request->error, call, Interaction::forbidden);
                if (failure.status != status::ioError)
                    failure.status = status::notAvailable;
            } else {
                service.reset(SECRET_SERVICE(g_object_ref(request->service)));
            }
        }
        request->release();
        return service;
    }

private:
    ServiceHome()
        : m_context(g_main_context_new())
    {
        GMainLoop* loop = g_main_loop_new(m_context, FALSE);
        std::thread([loop] {
            g_main_context_push_thread_default(g_main_loop_get_context(loop));
            g_main_loop_run(loop);
        }).detach();
    }

    GMainContext* m_context;
};

GObjectPtr<SecretService> serviceFor(Call& call, Result& failure)
{
    return ServiceHome::instance().get(call, failure);
}

// --- libsecret steps -------------------------------------------------------------

ObjectList search(Call& call, SecretService* service, GHashTable* attributes, SecretSearchFlags flags,
                  Interaction interaction, Result& failure)
{
    const auto start = [&](GAsyncReadyCallback callback, gpointer data) {
        secret_service_search(service, kelmSchema(), attributes, flags, call.cancellable(), callback, data);
    };
    // Unlocking may show a prompt.
    auto result = (flags & SECRET_SEARCH_UNLOCK) ? call.promptingStep(start) : call.step(start);
    if (!result) {
        failure = abandonedResult(call);
        return {};
    }
    GError* error = nullptr;
    GList* items = secret_service_search_finish(service, result.get(), &error);
    if (error) {
        GErrorPtr owned(error);
        failure = fromError(error, call, interaction);
        g_list_free_full(items, g_object_unref);
        return {};
    }
    return ObjectList(items);
}

// Asks the Secret Service to unlock `objects`; it may prompt. Returns how many
// were unlocked, or -1 with `failure` set.
int unlock(Call& call, SecretService* service, GList* objects, Result& failure)
{
    auto result = call.promptingStep([&](GAsyncReadyCallback callback, gpointer data) {
        secret_service_unlock(service, objects, call.cancellable(), callback, data);
    });
    if (!result) {
        failure = abandonedResult(call);
        return -1;
    }
    GError* error = nullptr;
    GList* unlocked = nullptr;
    const int count = secret_service_unlock_finish(service, result.get(), &unlocked, &error);
    g_list_free_full(unlocked, g_object_unref);
    if (error) {
        GErrorPtr owned(error);
        failure = fromError(error, call, Interaction::allowed);
        return -1;
    }
    return count;
}

bool deleteItem(Call& call, SecretItem* item, Interaction interaction, Result& failure)
{
    auto result = call.step([&](GAsyncReadyCallback callback, gpointer data) {
        secret_item_delete(item, call.cancellable(), callback, data);
    });
    if (!result) {
        failure = abandonedResult(call);
        return false;
    }
    GError* error = nullptr;
    secret_item_delete_finish(item, result.get(), &error);
    if (error) {
        GErrorPtr owned(error);
        failure = fromError(error, call, interaction);
        return false;
    }
    return true;
}

// The collection behind the "default" alias; null without `failure` set when
// there is none.
GObjectPtr<SecretCollection> defaultCollection(Call& call, SecretService* service, Result& failure)
{
    auto result = call.step([&](GAsyncReadyCallback callback, gpointer data) {
        secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, call.cancellable(),
                                    callback, data);
    });
    if (!result) {
        failure = abandonedResult(call);
        return nullptr;
    }
    GError* error = nullptr;
    SecretCollection* collection = secret_collection_for_alias_finish(result.get(), &error);
    if (error) {
        GErrorPtr owned(error);
        failure = fromError(error, call, Interaction::forbidden);
        return nullptr;
    }
    return GObjectPtr<SecretCollection>(collection);
}

// Removes matching items that live outside `keptCollection`: copies left
// behind when the default collection changed. Locked ones stay (removing
// them would need the user); failures are ignored, the store itself worked.
void removeStaleCopies(Call& call, SecretService* service, GHashTable* attributes, const QString& keptCollection)
{
    if (keptCollection.isEmpty() || call.timedOut())
        return;
    Result ignored;
    const ObjectList items = search(call, service, attributes, SECRET_SEARCH_ALL, Interaction::forbidden, ignored);
    const QString prefix = keptCollection + QLatin1Char('/');
    for (GList* l = items.get(); l; l = l->next) {
        auto* item = SECRET_ITEM(l->data);
        if (QString::fromUtf8(objectPath(item)).startsWith(prefix) || secret_item_get_locked(item))
            continue;
        deleteItem(call, item, Interaction::forbidden, ignored);
    }
}

// The value of the first unlocked item whose secret was loaded.
bool firstSecret(const ObjectList& items, QByteArray& value)
{
    for (GList* l = items.get(); l; l = l->next) {
        auto* item = SECRET_ITEM(l->data);
        if (secret_item_get_locked(item))
            continue;
        SecretValuePtr secret(secret_item_get_secret(item));
        if (!secret)
            continue;
        gsize length = 0;
        const gchar* data = secret_value_get(secret.get(), &length);
        value = QByteArray(data, qsizetype(length));
        return true;
    }
    return false;
}

} // namespace

LookupResult lookup(const QString& service, const QString& account, Interaction interaction)
{
    Call call(limitFor(interaction));
    Result failure;
    auto secretService = serviceFor(call, failure);
    if (!secretService)
        return {failure.status, failure.text, {}};
    const AttributesPtr attributes = makeAttributes(service, account);

    // Unlocked items first, so a stale locked copy elsewhere never prompts.
    ObjectList items = search(call, secretService.get(), attributes.get(),
                              SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), interaction, failure);
    if (!failure.ok())
        return {failure.status, failure.text, {}};
    QByteArray value;
    if (firstSecret(items, value))
        return {status::success, {}, value};
    if (items.empty())
        return {status::itemNotFound, QStringLiteral("No such item"), {}};
    if (interaction == Interaction::forbidden)
        return {status::interactionNotAllowed, QStringLiteral("The item is locked"), {}};

    items = search(call, secretService.get(), attributes.get(),
                   SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
                   interaction, failure);
    if (!failure.ok())
        return {failure.status, failure.text, {}};
    if (firstSecret(items, value))
        return {status::success, {}, value};
    if (items.empty())
        return {status::itemNotFound, QStringLiteral("No such item"), {}};
    return {status::userCanceled, QStringLiteral("The item stayed locked"), {}};
}

Result store(const QString& service, const QString& account, const QByteArray& value, Interaction interaction)
{
    Call call(limitFor(interaction));
    Result failure;
    auto secretService = serviceFor(call, failure);
    if (!secretService)
        return failure;
    const AttributesPtr attributes = makeAttributes(service, account);
    const QByteArray label = QStringLiteral("Kelm: %1").arg(account).toUtf8();
    SecretValuePtr secretValue(secret_value_new(value.constData(), value.size(), "text/plain"));

    auto collection = defaultCollection(call, secretService.get(), failure);
    if (!failure.ok())
        return failure;

    QString keptCollection;
    if (!collection) {
        // No default collection yet: making one asks the user for a password.
        if (interaction == Interaction::forbidden)
            return {status::interactionNotAllowed, QStringLiteral("There is no default collection")};
        // Making the default collection asks the user for its password.
        auto result = call.promptingStep([&](GAsyncReadyCallback callback, gpointer data) {
            secret_service_store(secretService.get(), kelmSchema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                 label.constData(), secretValue.get(), call.cancellable(), callback, data);
        });
        if (!result)
            return abandonedResult(call);
        GError* error = nullptr;
        secret_service_store_finish(secretService.get(), result.get(), &error);
        if (error) {
            GErrorPtr owned(error);
            return fromError(error, call, interaction);
        }
        Result ignored;
        if (auto made = defaultCollection(call, secretService.get(), ignored))
            keptCollection = QString::fromUtf8(objectPath(made.get()));
    } else {
        keptCollection = QString::fromUtf8(objectPath(collection.get()));
        if (secret_collection_get_locked(collection.get())) {
            if (interaction == Interaction::forbidden)
                return {status::interactionNotAllowed, QStringLiteral("The default collection is locked")};
            GList one{collection.get(), nullptr, nullptr};
            const int unlocked = unlock(call, secretService.get(), &one, failure);
            if (unlocked < 0)
                return failure;
            if (unlocked == 0)
                return {status::userCanceled, QStringLiteral("The default collection stayed locked")};
        }
        auto result = call.step([&](GAsyncReadyCallback callback, gpointer data) {
            secret_item_create(collection.get(), kelmSchema(), attributes.get(), label.constData(),
                               secretValue.get(), SECRET_ITEM_CREATE_REPLACE, call.cancellable(), callback, data);
        });
        if (!result)
            return abandonedResult(call);
        GError* error = nullptr;
        GObjectPtr<SecretItem> item(secret_item_create_finish(result.get(), &error));
        if (error) {
            GErrorPtr owned(error);
            return fromError(error, call, interaction);
        }
    }
    removeStaleCopies(call, secretService.get(), attributes.get(), keptCollection);
    return {};
}

Result clear(const QString& service, const QString& account, Interaction interaction)
{
    Call call(limitFor(interaction));
    Result failure;
    auto secretService = serviceFor(call, failure);
    if (!secretService)
        return failure;
    const AttributesPtr attributes = makeAttributes(service, account);

    ObjectList items = search(call, secretService.get(), attributes.get(), SECRET_SEARCH_ALL, interaction, failure);
    if (!failure.ok())
        return failure;
    if (items.empty())
        return {status::itemNotFound, QStringLiteral("No such item")};

    GList* locked = nullptr;
    for (GList* l = items.get(); l; l = l->next) {
        if (secret_item_get_locked(SECRET_ITEM(l->data)))
            locked = g_list_prepend(locked, l->data);
    }
    if (locked && interaction == Interaction::allowed) {
        const int unlocked = unlock(call, secretService.get(), locked, failure);
        g_list_free(locked);
        locked = nullptr;
        if (unlocked < 0)
            return failure;
        // Read the items again: their lock state changed.
        items = search(call, secretService.get(), attributes.get(), SECRET_SEARCH_ALL, interaction, failure);
        if (!failure.ok())
            return failure;
    }
    g_list_free(locked);

    Result outcome;
    bool stillLocked = false;
    for (GList* l = items.get(); l; l = l->next) {
        auto* item = SECRET_ITEM(l->data);
        if (secret_item_get_locked(item)) {
            stillLocked = true;
            continue;
        }
        if (!deleteItem(call, item, interaction, failure) && outcome.ok())
            outcome = failure;
    }
    if (outcome.ok() && stillLocked) {
        if (interaction == Interaction::forbidden)
            return {status::interactionNotAllowed, QStringLiteral("A matching item is locked")};
        return {status::userCanceled, QStringLiteral("A matching item stayed locked")};
    }
    return outcome;
}

void close()
{
    std::lock_guard lock(g_callsMutex);
    g_closed = true;
    for (Call* call : g_calls)
        call->closeLocked();
}

void setTimeLimitsForTesting(milliseconds silent, milliseconds interactive, milliseconds answer)
{
    g_silentLimitMs = (silent.count() > 0 ? silent : kDefaultSilentLimit).count();
    g_interactiveLimitMs = (interactive.count() > 0 ? interactive : kDefaultInteractiveLimit).count();
    g_answerLimitMs = (answer.count() > 0 ? answer : kDefaultAnswerLimit).count();
}

} // namespace service

namespace {

// The keychain module: the Secret Service through libsecret.
class SecretService : public SecretBackend {
public:
    using Interface = SecretBackend;
    LookupResult lookup(const QString& service, const QString& account, Interaction interaction) override
    {
        return service::lookup(service, account, interaction);
    }
    Result store(const QString& service, const QString& account, const QByteArray& value,
                 Interaction interaction) override
    {
        return service::store(service, account, value, interaction);
    }
    Result clear(const QString& service, const QString& account, Interaction interaction) override
    {
        return service::clear(service, account, interaction);
    }
    void close() override { service::close(); }
    void setTimeLimitsForTesting(std::chrono::milliseconds silent, std::chrono::milliseconds interactive,
                                 std::chrono::milliseconds answer) override
    {
        service::setTimeLimitsForTesting(silent, interactive, answer);
    }
};

} // namespace
} // namespace secret

KELM_MODULE(keychain, secret::SecretService)
