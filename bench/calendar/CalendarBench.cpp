// calendar_upcoming over a calendar folder of 5,000 events (200 of them
// recurring) for 30 days. Goal: under 50 ms.
#include "CalendarPopulation.h"

#include "Features/SystemTools/CalendarToolTexts.h"
#include "platform/calendar/stores/VdirCalendarService.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace {

class Folder {
public:
    static Folder& shared()
    {
        static Folder folder;
        return folder;
    }
    QString root() const { return m_dir.path(); }
    const QDateTime now = QDateTime::currentDateTime();

private:
    Folder()
    {
        const QString calendar = m_dir.path() + QStringLiteral("/Calendars/default");
        if (!m_dir.isValid() || !QDir().mkpath(calendar)) {
            std::fprintf(stderr, "cannot create the bench folder\n");
            std::exit(1);
        }
        // Files last changed an hour ago, as a synced calendar's are.
        const QDateTime changed = QDateTime::currentDateTime().addSecs(-3600);
        int n = 0;
        for (const QStringList& event : calendarPopulation(now)) {
            QFile file(calendar + QStringLiteral("/event-%1.ics").arg(n++));
            file.open(QIODevice::WriteOnly);
            file.write(asCalendarFile(event).toUtf8());
            file.flush();
            file.setFileTime(changed, QFileDevice::FileModificationTime);
        }
    }

    QTemporaryDir m_dir;
};

// Repeated listings with the parsed calendar kept, as in a running Kelm.
void BM_CalendarUpcoming30Days(benchmark::State& state)
{
    Folder& folder = Folder::shared();
    VdirCalendarService service(folder.root());
    CalendarToolTexts::upcoming(service, 30, folder.now); // the first listing reads every file
    qsizetype lines = 0;
    for (auto _ : state) {
        const QString result = CalendarToolTexts::upcoming(service, 30, folder.now);
        lines = result.count(QLatin1Char('\n')) + 1;
        benchmark::DoNotOptimize(result);
    }
    state.counters["events"] = double(lines);
}
BENCHMARK(BM_CalendarUpcoming30Days)->Unit(benchmark::kMillisecond);

// The first listing after start: every file read and parsed.
void BM_CalendarUpcoming30DaysFirstListing(benchmark::State& state)
{
    Folder& folder = Folder::shared();
    for (auto _ : state) {
        VdirCalendarService service(folder.root());
        benchmark::DoNotOptimize(CalendarToolTexts::upcoming(service, 30, folder.now));
    }
}
BENCHMARK(BM_CalendarUpcoming30DaysFirstListing)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
