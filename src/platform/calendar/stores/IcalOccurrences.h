#pragma once

#include "platform/calendar/CalendarService.h"
#include "platform/calendar/stores/IcalItems.h"

#include <QSet>
#include <QStringList>

#include <atomic>
#include <vector>

// Events of iCalendar data expanded over a listing's window, for both
// calendar services: each VEVENT digested once, its recurrences expanded
// per listing, and a listing's occurrences gathered within its limits.

// One VEVENT digested for listing: the starts known when it was read
// (DTSTART, extra dates, the occurrences of counted rules) and the open-ended
// rules, which each listing expands over its own window only. Open rules
// point into the parsed item: it must outlive them.
struct EventSpec {
    QString summary;
    bool allDay = false;
    qint64 durationMs = 0;
    int durationDays = 0; // all-day events
    std::vector<qint64> knownStarts; // sorted, exclusions applied

    icaltimetype dtstart{}; // zone resolved, as the iterator needs it
    TimeBasis basis;
    std::vector<icalrecurrencetype> openRules;
    QSet<qint64> excludedMs;
    QSet<QDate> excludedDates;

    bool excluded(qint64 ms, const QDate& wallDate) const
    {
        return excludedMs.contains(ms) || (!excludedDates.isEmpty() && excludedDates.contains(wallDate));
    }
};

// The VEVENTs of `root` (an item, a VCALENDAR or a root holding several),
// overrides of single occurrences (RECURRENCE-ID) standing on their own and
// left out of their master's expansion; a cancelled override leaves its
// occurrence out altogether.
std::vector<EventSpec> digestEvents(icalcomponent* root, ZoneResolver& zones, const QTimeZone& local);

// The starts of `spec` in [fromMs, toMs), sorted and each once: at most
// the `maxCount` earliest. Throws CalendarServiceError once `stop` is set.
// `incomplete`, when given, is set when a rule ran out of steps before the
// window's end: occurrences past that point are missing.
std::vector<qint64> startsIn(const EventSpec& spec, const QDateTime& from, qint64 fromMs, qint64 toMs,
                             const QTimeZone& local, qsizetype maxCount, const std::atomic<bool>* stop,
                             bool* incomplete = nullptr);

// One listing's occurrences, calendar by calendar. Of all the calendars'
// occurrences only the `limits.maxOccurrences` earliest are kept; once that
// many are held, later events are expanded only up to the last kept start,
// so a rule that recurs every minute costs no more than the limit.
class OccurrenceCollector {
public:
    OccurrenceCollector(const QDateTime& from, const QDateTime& to, const ListingLimits& limits,
                        const QTimeZone& local);

    // The calendar the next events belong to.
    void beginCalendar(const QString& name);
    // The occurrences of `spec` in the window.
    void add(const EventSpec& spec);
    // Throws CalendarServiceError when the listing was stopped.
    void checkStop() const;
    // Each calendar's kept occurrences, sorted by start (then summary).
    CalendarListing finish();

private:
    struct Entry {
        qint64 startMs;
        qint64 durationMs;
        int durationDays;
        int calendar;
        bool allDay;
        QString summary;
    };
    void keepEarliest();

    QDateTime m_from;
    qint64 m_fromMs;
    qint64 m_endMs; // exclusive: the window's end, or just past the last kept start
    ListingLimits m_limits;
    QTimeZone m_local;
    QStringList m_names;
    std::vector<Entry> m_entries;
    bool m_cut = false;
    QStringList m_incomplete; // summaries of events whose expansion ran out of steps
};
