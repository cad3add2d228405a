// GLib headers name struct members "signals", which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <libecal/libecal.h>
#pragma pop_macro("signals")

#include "platform/calendar/stores/EdsCalendarService.h"

#include "Core/Logging/FeatureLogger.h"
#include "platform/calendar/stores/IcalItems.h"
#include "platform/calendar/stores/IcalOccurrences.h"

#include <QHash>
#include <QMutex>
#include <QSet>
#include <QTimeZone>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

const FeatureLogger edsLog(QStringLiteral("Calendar"));

// Compared as a prefix, so a bus name that continues after "Sources" matches too.
const char* const registryNamePrefix = "org.gnome.evolution.dataserver.Sources";
// Connections don't wait for a remote backend to come online: reading
// works from EDS's cache meanwhile, and a local calendar never reports
// "connected", so any wait would be spent in full.
constexpr guint32 connectWithoutWaiting = guint32(-1);

// Copies the message out before freeing the error, and leaves the caller's pointer null so that it
// can be passed to the next GLib call. The fallback serves when there is no error or it has no
// text.
QString takeError(GError*& error, const QString& fallback)
{
    QString message = error && error->message ? QString::fromUtf8(error->message) : fallback;
    g_clear_error(&error);
    return message;
}

// A GObject reference that is released with its owner.
template <typename T>
class GRef {
public:
    GRef() = default;
    // Adopts the reference the caller holds and adds none. Pass only a pointer whose reference is
    // the caller's to give away; a borrowed one would be released once too often.
    explicit GRef(T* object) : m_object(object) {}
    GRef(const GRef& other) : m_object(other.m_object)
    {
        if (m_object)
            g_object_ref(m_object);
    }
    // The argument is a copy, so swapping hands the old object to it, and the old reference is
    // dropped when the argument goes out of scope.
    GRef& operator=(GRef other)
    {
        std::swap(m_object, other.m_object);
        return *this;
    }
    ~GRef()
    {
        if (m_object)
            g_object_unref(m_object);
    }
    T* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    T* m_object = nullptr;
};

// The result is borrowed from the wrapper: it must not be freed, and must be cloned to outlive it.
icalcomponent* nativeOf(ICalComponent* component)
{
    return static_cast<icalcomponent*>(i_cal_object_get_native(I_CAL_OBJECT(component)));
}

QString displayName(ESource* source)
{
    const gchar* name = e_source_get_display_name(source);
    return name ? QString::fromUtf8(name) : QString();
}

// A time as the calendar's queries write it.
QByteArray queryTime(const QDateTime& moment)
{
    // The moment is converted to UTC first, as the trailing Z promises: 09:30 at UTC+2 ends in
    // T073000Z.
    return moment.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
}

// Tells a series' master from a single event. A component with a RECURRENCE-ID is one occurrence
// of a series and not its master, whatever else it carries; RDATE alone, without a rule, is enough
// to make a series.
bool isSeries(icalcomponent* item)
{
    return !icalcomponent_get_first_property(item, ICAL_RECURRENCEID_PROPERTY)
        && (icalcomponent_get_first_property(item, ICAL_RRULE_PROPERTY)
            || icalcomponent_get_first_property(item, ICAL_RDATE_PROPERTY));
}

// Ends the store's blocking calls for one calendar when the listing is
// stopped or the calendar has taken longer than its time limit: a watcher
// cancels the calls' GCancellable, so the calendar's thread is free again
// at once.
class CallWatch {
public:
    CallWatch(const std::atomic<bool>* stop, std::chrono::milliseconds limit)
        : m_cancellable(g_cancellable_new())
    {
        // With no time to spend the calls are cancelled before they begin, and no thread is
        // started; the destructor allows for that with joinable().
        if (limit <= std::chrono::milliseconds(0)) {
            m_timedOut = true;
            g_cancellable_cancel(m_cancellable);
            return;
        }
        m_thread = std::thread([this, stop, limit] {
            // The limit runs from the start of the watcher and covers all calls made with this
            // cancellable together, not each one.
            const auto deadline = std::chrono::steady_clock::now() + limit;
            std::unique_lock<std::mutex> lock(m_mutex);
            while (!m_done) {
                if (stop && stop->load(std::memory_order_relaxed)) {
                    // The reason is recorded before the cancel below, so a caller whose call comes
                    // back cancelled can already read which of the two it was.
                    m_stopped = true;
                    break;
                }
                const auto now = std::chrono::steady_clock::now();
                if (now >= deadline) {
                    m_timedOut = true;
                    break;
                }
                // Nothing signals the condition when `stop` is set, so it is polled: the wait is
                // 50 ms at most, or less near the deadline. With 20 ms left it waits 20.
                m_wake.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                                   std::chrono::milliseconds(50)));
            }
            if (m_stopped || m_timedOut)
                g_cancellable_cancel(m_cancellable);
        });
    }
    ~CallWatch()
    {
        {
            // Set under the mutex so that the watcher can't miss the wake-up between testing
            // m_done and starting to wait.
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        // Released only after the join, since the watcher may still be cancelling it until then.
        g_object_unref(m_cancellable);
    }
    CallWatch(const CallWatch&) = delete;
    CallWatch& operator=(const CallWatch&) = delete;

    GCancellable* cancellable() const { return m_cancellable; }
    bool stopped() const { return m_stopped; }
    bool timedOut() const { return m_timedOut; }

private:
    GCancellable* m_cancellable;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::atomic<bool> m_stopped{false};
    std::atomic<bool> m_timedOut{false};
    std::thread m_thread;
};

// Gives "1 second" for 1000 ms, "1.5 seconds" for 1500 and "60 seconds" for 60000.
QString secondsText(std::chrono::milliseconds limit)
{
    const double seconds = double(limit.count()) / 1000.0;
    return seconds == 1.0 ? QStringLiteral("1 second") : QStringLiteral("%1 seconds").arg(seconds);
}

} // namespace

// What the service keeps between calls: one registry connection, the opened clients and the zones
// resolved. The service's calendar and reminder methods take `mutex` before they use it; the
// helpers here don't lock and rely on that. The mutex isn't recursive, so a helper must not take
// it again.
struct EdsCalendarService::Impl {
    QMutex mutex;
    GRef<ESourceRegistry> registry;
    QHash<QString, GRef<ECalClient>> clients;
    ZoneResolver zones;

    // Connects on first use. A failure stores nothing, so the next call tries again. The pointer
    // returned is borrowed and lives as long as this object holds the registry.
    ESourceRegistry* sourceRegistry()
    {
        if (!registry) {
            GError* error = nullptr;
            ESourceRegistry* created = e_source_registry_new_sync(nullptr, &error);
            if (!created)
                throw CalendarServiceError(QStringLiteral("Evolution Data Server is not available: %1")
                                               .arg(takeError(error, QStringLiteral("no source registry"))));
            registry = GRef<ESourceRegistry>(created);
        }
        return registry.get();
    }

    // Returns an open client from the cache, or connects and caches one. The cache owns it, so
    // callers don't release it. A failed or cancelled connection isn't cached, and the next call
    // for that source tries anew.
    ECalClient* client(ESource* source, ECalClientSourceType type, GCancellable* cancellable = nullptr)
    {
        // The type is part of the key because a client is opened for one kind of item: the same
        // source opened for events and for tasks needs two.
        const QString key = QString::fromUtf8(e_source_get_uid(source)) + QLatin1Char('#') + QString::number(type);
        const auto it = clients.constFind(key);
        if (it != clients.cend())
            return it->get();
        GError* error = nullptr;
        EClient* connected = e_cal_client_connect_sync(source, type, connectWithoutWaiting, cancellable, &error);
        if (!connected)
            throw CalendarServiceError(QStringLiteral("Could not open %1: %2")
                                           .arg(displayName(source), takeError(error, QStringLiteral("no answer"))));
        ECalClient* calClient = E_CAL_CLIENT(connected);
        // Floating times are the user's wall time.
        const QByteArray localZone = QTimeZone::systemTimeZoneId();
        // If the system zone's name isn't among the built-in zones, the client keeps the default
        // zone it has.
        if (ICalTimezone* zone = i_cal_timezone_get_builtin_timezone(localZone.constData()))
            e_cal_client_set_default_timezone(calClient, zone);
        // The cache takes over the reference the connect call returned; calClient is the same
        // object, so it stays valid.
        clients.insert(key, GRef<ECalClient>(calClient));
        return calClient;
    }

    // The enabled sources of a kind, the default first, then by name.
    std::vector<GRef<ESource>> sources(const char* extension, ESource* preferred)
    {
        std::vector<GRef<ESource>> result;
        GList* list = e_source_registry_list_enabled(sourceRegistry(), extension);
        for (GList* l = list; l; l = l->next)
            result.emplace_back(E_SOURCE(l->data)); // takes the list's reference
        // Frees only the list's cells: the references to the sources now belong to `result`.
        g_list_free(list);
        // With "Work" preferred, "home" and "Birthdays" follow it as Birthdays, home. Without a
        // preferred source only the name counts, and sources of equal name keep the registry's
        // order.
        std::stable_sort(result.begin(), result.end(), [&](const GRef<ESource>& a, const GRef<ESource>& b) {
            const bool aFirst = preferred && e_source_equal(a.get(), preferred);
            const bool bFirst = preferred && e_source_equal(b.get(), preferred);
            if (aFirst != bFirst)
                return aFirst;
            return displayName(a.get()).compare(displayName(b.get()), Qt::CaseInsensitive) < 0;
        });
        return result;
    }

    // The source is released on return, but the client stays valid because the cache holds it.
    ECalClient* defaultTaskClient()
    {
        GRef<ESource> list(e_source_registry_ref_default_task_list(sourceRegistry()));
        if (!list)
            throw CalendarServiceError(QStringLiteral("There is no default reminder list"));
        return client(list.get(), E_CAL_CLIENT_SOURCE_TYPE_TASKS);
    }

    // Every part of each series of `uids` (its master, its moved and
    // cancelled occurrences), one list of ECalComponents a series. The
    // requests go out together: one after the other, a calendar with
    // hundreds of series waits a round trip for each.
    std::vector<GSList*> wholeSeries(ECalClient* calClient, const QSet<QByteArray>& uids, GCancellable* cancellable)
    {
        // Lives on this stack frame while the callbacks write to it, so the function must not
        // leave before `left` is back to zero.
        struct Batch {
            int left = 0;
            GError* error = nullptr;
            std::vector<GSList*> lists;
        } batch;
        // The replies are delivered to the context that is the thread's default when a request is
        // made. A private one lets this worker thread run them itself, without relying on a main
        // loop elsewhere.
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        for (const QByteArray& uid : uids) {
            // Counted before the request goes out, one for each uid. With no uids the loop below
            // doesn't run and the result is empty.
            ++batch.left;
            e_cal_client_get_objects_for_uid(
                calClient, uid.constData(), cancellable,
                [](GObject* client, GAsyncResult* result, gpointer data) {
                    // Runs inside the iteration loop below, on this same thread, so the batch
                    // needs no lock. Lists are stored in the order the replies arrive, not in that
                    // of the uids.
                    auto* b = static_cast<Batch*>(data);
                    GSList* parts = nullptr;
                    GError* error = nullptr;
                    if (e_cal_client_get_objects_for_uid_finish(E_CAL_CLIENT(client), result, &parts, &error))
                        b->lists.push_back(parts);
                    else if (g_error_matches(error, E_CAL_CLIENT_ERROR, E_CAL_CLIENT_ERROR_OBJECT_NOT_FOUND))
                        g_error_free(error); // removed meanwhile
                    else if (!b->error)
                        b->error = error;
                    else
                        g_error_free(error);
                    // Counted down on every outcome, errors included; a reply that skipped this
                    // would leave the loop waiting forever.
                    --b->left;
                },
                &batch);
        }
        // Blocks until each request has been answered. Cancelling doesn't cut the loop short: the
        // cancelled calls still report back, with an error, and are counted like the rest.
        while (batch.left > 0)
            g_main_context_iteration(context, TRUE);
        // The context must be popped on the thread that pushed it, and before the last reference
        // to it is dropped.
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        // One failed series fails the whole request, so that no partial result passes for a
        // complete one. The lists already received are freed first, since nobody else will own
        // them; the first error is the one reported.
        if (batch.error) {
            for (GSList* parts : batch.lists)
                g_slist_free_full(parts, g_object_unref);
            throw CalendarServiceError(takeError(batch.error, QStringLiteral("The events could not be read")));
        }
        // The caller takes over the lists and must free each with its components.
        return batch.lists;
    }

    // The objects a query matches, handed one by one to `take`.
    template <typename Take>
    void query(ECalClient* calClient, const QByteArray& sexp, GCancellable* cancellable, Take take)
    {
        GSList* objects = nullptr;
        GError* error = nullptr;
        if (!e_cal_client_get_object_list_sync(calClient, sexp.constData(), &objects, cancellable, &error))
            throw CalendarServiceError(takeError(error, QStringLiteral("The events could not be read")));
        for (GSList* l = objects; l; l = l->next) {
            // Borrowed from the list, which is freed after the loop: `take` must clone what it
            // wants to keep.
            icalcomponent* item = nativeOf(static_cast<ICalComponent*>(l->data));
            if (item && icalcomponent_isa(item) == ICAL_VEVENT_COMPONENT)
                take(item);
        }
        g_slist_free_full(objects, g_object_unref);
    }

    // The events of a calendar that occur in [from, to), and every series
    // that may, whole: its master with all its moved and cancelled
    // occurrences, wherever they lie now. Copied into one VCALENDAR with the
    // zones they name that are known only to the calendar. Recurrences are
    // expanded by the caller, within its limits: the store would expand a
    // series only to tell whether it occurs in the window (minutes of work
    // for an event every minute over years), and its own expansion holds
    // every instance (a copy of the event each) before it hands out the
    // first.
    IcalOwner eventsOccurringIn(ECalClient* calClient, const QDateTime& from, const QDateTime& to,
                                GCancellable* cancellable)
    {
        // Asks for what occurs in the window, not what starts there, so an event that began before
        // `from` and still runs can be among the results.
        const QByteArray inWindow = "(occur-in-time-range? (make-time \"" + queryTime(from) + "\") (make-time \""
                                    + queryTime(to) + "\"))";
        // Single items are held back until the query is through, because only then are all the
        // series' uids known, and an occurrence may be handed over before its master.
        std::vector<IcalOwner> single;
        QList<QByteArray> seriesUids;
        // The first test matches recurring events whatever their dates, and spares the store from
        // working out whether they fall in the window.
        query(calClient, "(or (has-recurrences?) " + inWindow + ")", cancellable, [&](icalcomponent* item) {
            if (isSeries(item))
                seriesUids.append(QByteArray(icalcomponent_get_uid(item)));
            else
                single.emplace_back(icalcomponent_new_clone(item));
        });
        IcalOwner root(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
        QSet<QByteArray> series(seriesUids.cbegin(), seriesUids.cend());
        // Say a weekly meeting with uid A has one moved occurrence in the window. The master puts
        // A into `series` and the moved one lands in `single`; it is dropped here, as
        // wholeSeries() brings it again and it would count twice. An occurrence whose master isn't
        // in this calendar has no uid in `series` and is kept.
        for (IcalOwner& item : single) {
            // A moved occurrence in the window comes again with its series.
            if (!series.contains(QByteArray(icalcomponent_get_uid(item.get()))))
                icalcomponent_add_component(root.get(), item.release());
        }
        single.clear();
        // The parts are cloned into `root` because the lists, and the components in them, are
        // freed at the end of each round.
        for (GSList* parts : wholeSeries(calClient, series, cancellable)) {
            for (GSList* l = parts; l; l = l->next) {
                ICalComponent* part = e_cal_component_get_icalcomponent(static_cast<ECalComponent*>(l->data));
                if (icalcomponent* item = part ? nativeOf(part) : nullptr)
                    icalcomponent_add_component(root.get(), icalcomponent_new_clone(item));
            }
            g_slist_free_full(parts, g_object_unref);
        }
        // Looks at every property, not just start and end, since others such as EXDATE and RDATE
        // can name a zone too. The set asks for each zone once, however many events use it.
        QSet<QByteArray> tzids;
        for (icalcomponent* item = icalcomponent_get_first_component(root.get(), ICAL_VEVENT_COMPONENT); item;
             item = icalcomponent_get_next_component(root.get(), ICAL_VEVENT_COMPONENT)) {
            for (icalproperty* p = icalcomponent_get_first_property(item, ICAL_ANY_PROPERTY); p;
                 p = icalcomponent_get_next_property(item, ICAL_ANY_PROPERTY)) {
                if (icalparameter* param = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER))
                    tzids.insert(QByteArray(icalparameter_get_tzid(param)));
            }
        }
        GError* error = nullptr;
        for (const QByteArray& tzid : std::as_const(tzids)) {
            // Only zones the resolver can't place cost a call to the store.
            if (tzid.isEmpty() || zones.zone(QString::fromUtf8(tzid)).isValid())
                continue;
            ICalTimezone* zone = nullptr;
            if (e_cal_client_get_timezone_sync(calClient, tzid.constData(), &zone, cancellable, &error) && zone) {
                // The definition travels inside the VCALENDAR, so that whoever reads the events
                // finds it next to them. The clone belongs to `root`; the wrapper is released
                // here.
                if (ICalComponent* definition = i_cal_timezone_get_component(zone)) {
                    icalcomponent_add_component(root.get(), icalcomponent_new_clone(nativeOf(definition)));
                    g_object_unref(definition);
                }
            }
            // A cancelled call means a stop or a timeout and must end the read. Any other failure
            // only leaves this zone's definition out, and the events are still returned.
            if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
                throw CalendarServiceError(takeError(error, QStringLiteral("cancelled")));
            // Must be null again before the next round, as GLib expects an unset error to write
            // to.
            g_clear_error(&error);
        }
        return root;
    }

    // The resolver's answer is used when it has a zone or when the property names none. Otherwise
    // the calendar is asked, and if that fails too the basis is returned as basisOf() gave it.
    TimeBasis basisFor(ECalClient* calClient, icalproperty* prop)
    {
        TimeBasis basis = basisOf(prop, nullptr, zones);
        icalparameter* param = icalproperty_get_first_parameter(prop, ICAL_TZID_PARAMETER);
        if (basis.qtZone.isValid() || !param)
            return basis;
        // A zone known only to the calendar: ask the calendar for it.
        ICalTimezone* zone = nullptr;
        GError* error = nullptr;
        // The zone remains the client's property, so it isn't released here; the native pointer
        // taken from it is valid only while the client is kept, which the cache sees to.
        if (e_cal_client_get_timezone_sync(calClient, icalparameter_get_tzid(param), &zone, nullptr, &error) && zone)
            basis.icalZone = static_cast<icaltimezone*>(i_cal_object_get_native(I_CAL_OBJECT(zone)));
        g_clear_error(&error);
        return basis;
    }
};

EdsCalendarService::EdsCalendarService()
    : d(std::make_unique<Impl>())
{
}

// Defined here because destroying Impl needs its full definition, which only this file has.
EdsCalendarService::~EdsCalendarService() = default;

// Looks for the registry without starting it: first among the names running now, then among those
// the bus could start. No session bus counts as not found.
bool EdsCalendarService::registryOnBus()
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    bool found = false;
    for (const char* method : {"ListNames", "ListActivatableNames"}) {
        // Waits 2000 ms at most, so the two calls together can hold the caller for about 4
        // seconds.
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", method, nullptr,
                                                      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000,
                                                      nullptr, &error);
        // A failed call isn't final: the other list may still hold the name.
        if (!reply) {
            g_clear_error(&error);
            continue;
        }
        GVariantIter* names = nullptr;
        g_variant_get(reply, "(as)", &names);
        const gchar* name = nullptr;
        // The "&s" format lends the string from the reply, so it is compared before the reply is
        // released.
        while (!found && g_variant_iter_next(names, "&s", &name))
            found = g_str_has_prefix(name, registryNamePrefix);
        g_variant_iter_free(names);
        g_variant_unref(reply);
        if (found)
            break;
    }
    g_object_unref(bus);
    return found;
}

CalendarListing EdsCalendarService::eventsStartingIn(const QDateTime& from, const QDateTime& to,
                                                     const ListingLimits& limits)
{
    // Held for the whole listing, so another call on this service waits until all calendars are
    // read.
    QMutexLocker lock(&d->mutex);
    // May be null when no default calendar is set; the calendars are then sorted by name alone.
    GRef<ESource> preferred(e_source_registry_ref_default_calendar(d->sourceRegistry()));
    QList<UnreadableCalendar> unreadable;
    const QTimeZone local = localZone();
    OccurrenceCollector collector(from, to, limits, local);
    for (const GRef<ESource>& source : d->sources(E_SOURCE_EXTENSION_CALENDAR, preferred.get())) {
        collector.checkStop();
        const QString name = displayName(source.get());
        // Declared outside the inner block so that the watch ends once the store has answered:
        // expanding the events afterwards doesn't count against the calendar's time limit.
        IcalOwner events;
        {
            const CallWatch watch(limits.stop, limits.calendarTimeLimit);
            // Covers connecting as well as reading, so an account that can't be opened is handled
            // like one that can't be read. A missing registry is thrown outside this block and
            // ends the listing.
            try {
                ECalClient* calClient = d->client(source.get(), E_CAL_CLIENT_SOURCE_TYPE_EVENTS, watch.cancellable());
                events = d->eventsOccurringIn(calClient, from, to, watch.cancellable());
            } catch (const CalendarServiceError& failure) {
                // Asked first, because a stop also shows up as a failed call and must not be put
                // down to the calendar.
                if (watch.stopped())
                    collector.checkStop();
                // One account that is offline must not hide the others;
                // the listing names it.
                edsLog.warning([] { return QStringLiteral("A calendar could not be read"); });
                // After a timeout the store's own error would only speak of cancelling, so the
                // limit is named instead: "it did not answer within 60 seconds" by default.
                unreadable.append(UnreadableCalendar{
                    name, watch.timedOut()
                        ? QStringLiteral("it did not answer within %1").arg(secondsText(limits.calendarTimeLimit))
                        : failure.description()});
                // Skips beginCalendar(), so a failed calendar appears only among the unreadable
                // ones and not also as an empty one.
                continue;
            }
        }
        // Must come before the add() calls, which don't say which calendar their events belong to.
        collector.beginCalendar(name);
        for (const EventSpec& spec : digestEvents(events.get(), d->zones, local))
            collector.add(spec);
    }
    CalendarListing listing = collector.finish();
    // Added last, as the collector isn't told about calendars that failed.
    listing.unreadable = unreadable;
    return listing;
}

void EdsCalendarService::createEvent(const QString& summary, const QDateTime& start, const QDateTime& end)
{
    QMutexLocker lock(&d->mutex);
    // The reference is ours and may be null: unlike a listing, creating an event can't go on
    // without a default calendar.
    GRef<ESource> calendar(e_source_registry_ref_default_calendar(d->sourceRegistry()));
    if (!calendar)
        throw CalendarServiceError(QStringLiteral("There is no default calendar"));
    ECalClient* calClient = d->client(calendar.get(), E_CAL_CLIENT_SOURCE_TYPE_EVENTS);
    const QString uid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    icalcomponent* event = newEventComponent(uid, summary, start, end);
    // The event is built with libical but the client wants a libical-glib object, so it is passed
    // over as text and parsed again. The two share no memory, and the native one can be freed at
    // once.
    GRef<ICalComponent> component(i_cal_component_new_from_string(icalText(event).constData()));
    icalcomponent_free(event);
    GError* error = nullptr;
    gchar* createdUid = nullptr;
    const gboolean ok = e_cal_client_create_object_sync(calClient, component.get(), E_CAL_OPERATION_FLAG_NONE,
                                                        &createdUid, nullptr, &error);
    // The uid the store reports isn't needed, but the string is ours to free; after a failure it
    // is null, which g_free accepts.
    g_free(createdUid);
    if (!ok)
        throw CalendarServiceError(takeError(error, QStringLiteral("The event could not be created")));
}

QList<ReminderItem> EdsCalendarService::incompleteReminders()
{
    QMutexLocker lock(&d->mutex);
    ECalClient* calClient = d->defaultTaskClient();
    GSList* objects = nullptr;
    GError* error = nullptr;
    // "#t" matches every object of the list; the completed and cancelled ones are sorted out
    // below.
    if (!e_cal_client_get_object_list_sync(calClient, "#t", &objects, nullptr, &error))
        throw CalendarServiceError(takeError(error, QStringLiteral("The reminders could not be read")));
    QList<ReminderItem> result;
    const QTimeZone local = localZone();
    for (GSList* l = objects; l; l = l->next) {
        icalcomponent* todo = mainItem(nativeOf(static_cast<ICalComponent*>(l->data)), ICAL_VTODO_COMPONENT);
        if (!todo || !isIncompleteTodo(todo))
            continue;
        ReminderItem item;
        // This uid is the handle that completeReminder() looks the item up by.
        item.id = QString::fromUtf8(icalcomponent_get_uid(todo));
        const char* summary = icalcomponent_get_summary(todo);
        item.summary = summary ? QString::fromUtf8(summary) : QString();
        // Resolved in the zone the property names, then converted to local time: due 09:00 at
        // UTC-5 is 14:00 UTC and reads 15:00 for a user at UTC+1. Without a DUE property the field
        // stays empty.
        if (icalproperty* due = icalcomponent_get_first_property(todo, ICAL_DUE_PROPERTY))
            item.due = toDateTime(icalproperty_get_due(due), d->basisFor(calClient, due), local).toTimeZone(local);
        // CREATED is optional, so DTSTAMP stands in for it. iCalendar has both in UTC, hence the
        // empty basis with no zone lookup. With neither present the time stays invalid, as
        // ReminderItem allows.
        if (icalproperty* created = icalcomponent_get_first_property(todo, ICAL_CREATED_PROPERTY))
            item.created = toDateTime(icalproperty_get_created(created), TimeBasis{}, local);
        else if (icalproperty* stamp = icalcomponent_get_first_property(todo, ICAL_DTSTAMP_PROPERTY))
            item.created = toDateTime(icalproperty_get_dtstamp(stamp), TimeBasis{}, local);
        result.append(item);
    }
    g_slist_free_full(objects, g_object_unref);
    return result;
}

void EdsCalendarService::createReminder(const QString& summary, const std::optional<QString>& notes,
                                        const std::optional<QString>& listName)
{
    QMutexLocker lock(&d->mutex);
    ECalClient* calClient = nullptr;
    if (listName) {
        // The first match wins: with lists "Home" and "home", either spelling picks the one that
        // sorts first. No default is passed, so it gets no precedence. Only the matching list is
        // connected to.
        for (const GRef<ESource>& source : d->sources(E_SOURCE_EXTENSION_TASK_LIST, nullptr)) {
            if (displayName(source.get()).compare(*listName, Qt::CaseInsensitive) == 0) {
                calClient = d->client(source.get(), E_CAL_CLIENT_SOURCE_TYPE_TASKS);
                break;
            }
        }
        // A name that matches nothing doesn't fall back to the default list, so a reminder never
        // lands in a list the caller didn't name.
        if (!calClient)
            throw CalendarServiceError(QStringLiteral("Reminder list not found: %1").arg(*listName));
    } else {
        calClient = d->defaultTaskClient();
    }
    const QString uid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    icalcomponent* todo = newTodoComponent(uid, summary, notes);
    // Goes through text for the same reason as in createEvent(): the client takes a libical-glib
    // object, not the native one.
    GRef<ICalComponent> component(i_cal_component_new_from_string(icalText(todo).constData()));
    icalcomponent_free(todo);
    GError* error = nullptr;
    gchar* createdUid = nullptr;
    const gboolean ok = e_cal_client_create_object_sync(calClient, component.get(), E_CAL_OPERATION_FLAG_NONE,
                                                        &createdUid, nullptr, &error);
    g_free(createdUid);
    if (!ok)
        throw CalendarServiceError(takeError(error, QStringLiteral("The reminder could not be created")));
}

bool EdsCalendarService::completeReminder(const QString& id)
{
    QMutexLocker lock(&d->mutex);
    ECalClient* calClient = d->defaultTaskClient();
    ICalComponent* stored = nullptr;
    GError* error = nullptr;
    // The null argument is the recurrence id: the item itself is asked for, not one occurrence of
    // it.
    if (!e_cal_client_get_object_sync(calClient, id.toUtf8().constData(), nullptr, &stored, nullptr, &error)) {
        // A reminder deleted since it was listed is an expected outcome and gives false; any other
        // failure throws.
        if (g_error_matches(error, E_CAL_CLIENT_ERROR, E_CAL_CLIENT_ERROR_OBJECT_NOT_FOUND)) {
            g_clear_error(&error);
            return false;
        }
        throw CalendarServiceError(takeError(error, QStringLiteral("The reminder could not be read")));
    }
    GRef<ICalComponent> storedRef(stored);
    icalcomponent* todo = mainItem(nativeOf(stored), ICAL_VTODO_COMPONENT);
    if (!todo)
        return false;
    // Changes the stored copy rather than building a new item, so what the user or another program
    // put on it goes back with the update.
    markCompleted(todo, QDateTime::currentDateTimeUtc());
    GRef<ICalComponent> changed(i_cal_component_new_from_string(icalText(todo).constData()));
    // Sends the whole item back under its own uid, which is how the store knows what to replace.
    // Nothing is changed there until this call succeeds.
    if (!e_cal_client_modify_object_sync(calClient, changed.get(), E_CAL_OBJ_MOD_THIS, E_CAL_OPERATION_FLAG_NONE,
                                         nullptr, &error))
        throw CalendarServiceError(takeError(error, QStringLiteral("The reminder could not be completed")));
    return true;
}
