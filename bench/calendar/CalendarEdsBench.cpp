// calendar_upcoming over an evolution-data-server calendar of 5,000 events
// (200 of them recurring) for 30 days, EDS running on a private session bus
// with its own empty folders. Goal: under 50 ms.
#pragma push_macro("signals")
#undef signals
#include <libecal/libecal.h>
#pragma pop_macro("signals")

#include "CalendarPopulation.h"

#include "Features/SystemTools/CalendarToolTexts.h"
#include "platform/calendar/stores/EdsCalendarService.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace {

// Built once, on the first call of shared(), and kept until the process exits, so the filling with
// events stays out of the timed loops.
class PrivateEds {
public:
    static PrivateEds& shared()
    {
        static PrivateEds eds;
        return eds;
    }
    const QDateTime now = QDateTime::currentDateTime();

private:
    PrivateEds()
    {
        // The folders and variables have to be in place before g_test_dbus_up: the bus and the
        // services it starts inherit this environment. Set later, EDS would open the user's own
        // calendars.
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
            const QString path = m_home.path() + QLatin1Char('/') + QLatin1String(name);
            QDir().mkpath(path);
            qputenv(name, path.toUtf8());
        }
        qputenv("HOME", m_home.path().toUtf8());
        qputenv("GSETTINGS_BACKEND", "memory");
        m_bus = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_add_service_dir(m_bus, "/usr/share/dbus-1/services");
        g_test_dbus_up(m_bus);

        GError* error = nullptr;
        ESourceRegistry* registry = e_source_registry_new_sync(nullptr, &error);
        ESource* source = registry ? e_source_registry_ref_default_calendar(registry) : nullptr;
        // The -1 asks not to wait for the backend to be fully connected.
        EClient* client = source ? e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, guint32(-1),
                                                             nullptr, &error)
                                 : nullptr;
        // A failed step leaves the later pointers null, so this one check covers registry, source
        // and client. The error may still be null, hence the fallback text.
        if (!client) {
            std::fprintf(stderr, "no EDS: %s\n", error ? error->message : "");
            std::exit(1);
        }
        GSList* batch = nullptr;
        int inBatch = 0;
        // Sends the batch in one call, then frees the returned UIDs and the components. The list
        // pointer must go back to null, or the next prepend would link to freed nodes.
        auto flush = [&] {
            GSList* uids = nullptr;
            if (!e_cal_client_create_objects_sync(E_CAL_CLIENT(client), batch, E_CAL_OPERATION_FLAG_NONE, &uids,
                                                  nullptr, &error)) {
                std::fprintf(stderr, "create failed: %s\n", error ? error->message : "");
                std::exit(1);
            }
            g_slist_free_full(uids, g_free);
            g_slist_free_full(batch, g_object_unref);
            batch = nullptr;
            inBatch = 0;
        };
        for (const QStringList& event : calendarPopulation(now)) {
            batch = g_slist_prepend(batch, i_cal_component_new_from_string(event.join(QStringLiteral("\r\n")).toUtf8().constData()));
            // 5,000 events make ten full batches; the flush after the loop only matters for a
            // count that 500 does not divide.
            if (++inBatch == 500)
                flush();
        }
        if (batch)
            flush();
        g_object_unref(client);
        g_object_unref(source);
        g_object_unref(registry);
    }

    QTemporaryDir m_home;
    GTestDBus* m_bus = nullptr; // ends with the process
};

void BM_CalendarUpcoming30DaysEds(benchmark::State& state)
{
    // Must come before the service is used: it points the process at the private bus.
    PrivateEds& eds = PrivateEds::shared();
    EdsCalendarService service;
    CalendarToolTexts::upcoming(service, 30, eds.now); // connects
    qsizetype lines = 0;
    for (auto _ : state) {
        const QString result = CalendarToolTexts::upcoming(service, 30, eds.now);
        // Counts lines of text: three newlines give 4, and an empty result still gives 1.
        lines = result.count(QLatin1Char('\n')) + 1;
        benchmark::DoNotOptimize(result);
    }
    state.counters["events"] = double(lines);
}
BENCHMARK(BM_CalendarUpcoming30DaysEds)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
