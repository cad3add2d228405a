/*
 * Expands events into the occurrences that start inside a time window and keeps the earliest ones
 * across calendars, up to a limit. digestEvents does the part that needs no window: it turns a
 * parsed file into specs with sorted known starts and rules left open. OccurrenceCollector passes
 * each spec to startsIn, files the results under the calendar last begun, and sorts them in
 * finish. When it cuts back to the limit it also pulls its window end in, so later specs have less
 * to expand. A spec may point to a zone inside the parsed file, so the file must outlive it. A
 * raised stop flag ends the work with an exception.
 */
#include "platform/calendar/stores/IcalOccurrences.h"

#include <QHash>

#include <algorithm>

namespace {

bool stopped(const std::atomic<bool>* stop)
{
    // A null flag means the listing can't be stopped. Relaxed order is enough for a flag that is
    // merely polled.
    return stop && stop->load(std::memory_order_relaxed);
}

CalendarServiceError listingStopped()
{
    return CalendarServiceError(QStringLiteral("The calendar listing was stopped."));
}

// Iterations of one recurrence rule in one listing; a rule that yields
// nothing inside the window stops here rather than spinning.
constexpr int maxRuleSteps = 200000;

// The VCALENDARs of a parsed file (a file may hold several).
std::vector<icalcomponent*> calendarsOf(icalcomponent* root)
{
    std::vector<icalcomponent*> result;
    if (!root)
        return result;
    if (icalcomponent_isa(root) == ICAL_VCALENDAR_COMPONENT) {
        result.push_back(root);
        return result;
    }
    for (icalcomponent* c = icalcomponent_get_first_component(root, ICAL_VCALENDAR_COMPONENT); c;
         c = icalcomponent_get_next_component(root, ICAL_VCALENDAR_COMPONENT))
        result.push_back(c);
    return result;
}

// Items come in file order. A bare item as the root has no calendar around it and gives an empty
// list.
std::vector<icalcomponent*> itemsOf(icalcomponent* root, icalcomponent_kind kind)
{
    std::vector<icalcomponent*> result;
    for (icalcomponent* cal : calendarsOf(root)) {
        for (icalcomponent* c = icalcomponent_get_first_component(cal, kind); c;
             c = icalcomponent_get_next_component(cal, kind))
            result.push_back(c);
    }
    return result;
}

// Wall time of `moment` in the frame of `like` (same zone, date or not).
icaltimetype toWallTime(const QDateTime& moment, icaltimetype like, const TimeBasis& basis, const QTimeZone& local)
{
    // The reverse of toDateTime, so the cases must match its order of UTC, Qt zone, calendar zone
    // and local. Dates take the local branch, since toDateTime puts them at local midnight.
    QDateTime wall;
    if (icaltime_is_utc(like) && !like.is_date) {
        wall = moment.toUTC();
    } else if (basis.qtZone.isValid() && !like.is_date) {
        wall = moment.toTimeZone(basis.qtZone);
    } else if (basis.icalZone && !like.is_date) {
        // A zone only the calendar defines: its own rules give the wall time.
        const icaltimetype zoned = icaltime_from_timet_with_zone(time_t(moment.toSecsSinceEpoch()), 0, basis.icalZone);
        // UTC is just a carrier here: it keeps Qt from shifting fields that are already wall time.
        wall = QDateTime(QDate(zoned.year, zoned.month, zoned.day), QTime(zoned.hour, zoned.minute, zoned.second),
                         Qt::UTC);
    } else {
        wall = moment.toTimeZone(local);
    }
    // Starting from a copy keeps the date flag and zone of `like`, so the result can be compared
    // with DTSTART and given to its iterator.
    icaltimetype t = like;
    t.year = wall.date().year();
    t.month = wall.date().month();
    t.day = wall.date().day();
    if (!like.is_date) {
        t.hour = wall.time().hour();
        t.minute = wall.time().minute();
        t.second = wall.time().second();
    }
    return t;
}

// Orders two wall times of one event by their fields alone, without the
// zone arithmetic of icaltime_compare.
int wallCompare(const icaltimetype& a, const icaltimetype& b)
{
    const auto key = [](const icaltimetype& t) {
        // Each factor exceeds the largest value of the field it makes room for, so a higher field
        // outweighs the lower ones. The year and month of 31 January 2024 give 26313, and with the
        // day 26313 * 32 + 31 = 842047; 1 February gives 26314 * 32 + 1 = 842049, which is later
        // whatever the hours are.
        return ((((qint64(t.year) * 13 + t.month) * 32 + t.day) * 25 + t.hour) * 60 + t.minute) * 61 + t.second;
    };
    const qint64 ka = key(a);
    const qint64 kb = key(b);
    return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

// Counted rules are expanded once, when the file is read, up to this many
// occurrences; a longer one is expanded at each listing.
constexpr int maxPrecomputed = 20000;



// Tries DTEND, then DURATION, then the default: one day for an all-day event, no length for a
// timed one. An end before the start or a negative duration is passed over for the next choice.
QDateTime endOf(icalcomponent* item, const QDateTime& start, bool allDay, ZoneResolver& zones, const QTimeZone& local)
{
    icalproperty* endProp = icalcomponent_get_first_property(item, ICAL_DTEND_PROPERTY);
    if (endProp) {
        const QDateTime end = toDateTime(icalproperty_get_dtend(endProp), basisOf(endProp, item, zones), local);
        if (end.isValid() && end >= start)
            return end;
    }
    if (icalproperty* durProp = icalcomponent_get_first_property(item, ICAL_DURATION_PROPERTY)) {
        const icaldurationtype dur = icalproperty_get_duration(durProp);
        const int seconds = icaldurationtype_as_int(dur);
        if (seconds >= 0) {
            // Whole days are added as dates: 172800 seconds become 2 days. Added as seconds they
            // would miss midnight when the clocks change in between.
            if (allDay && seconds % 86400 == 0)
                return QDateTime(start.date().addDays(seconds / 86400), QTime(0, 0), local);
            return start.addSecs(seconds);
        }
    }
    return allDay ? QDateTime(start.date().addDays(1), QTime(0, 0), local) : start;
}

QDate wallDate(const icaltimetype& t)
{
    return QDate(t.year, t.month, t.day);
}

} // namespace

std::vector<EventSpec> digestEvents(icalcomponent* root, ZoneResolver& zones, const QTimeZone& local)
{
    std::vector<EventSpec> result;
    const std::vector<icalcomponent*> items = itemsOf(root, ICAL_VEVENT_COMPONENT);

    // Occurrences moved or changed by an override (RECURRENCE-ID) are left
    // out of their master's expansion; the override stands on its own.
    QHash<QString, QSet<qint64>> overridden;
    // A pass of its own, because an override may stand before or after its master in the file.
    for (icalcomponent* item : items) {
        icalproperty* rid = icalcomponent_get_first_property(item, ICAL_RECURRENCEID_PROPERTY);
        if (!rid)
            continue;
        // Kept as an instant, so it matches the master's occurrence even when the two are written
        // in different zones.
        const QDateTime at = toDateTime(icalproperty_get_recurrenceid(rid), basisOf(rid, item, zones), local);
        overridden[fromIcalString(icalcomponent_get_uid(item))].insert(at.toMSecsSinceEpoch());
    }

    for (icalcomponent* item : items) {
        icalproperty* startProp = icalcomponent_get_first_property(item, ICAL_DTSTART_PROPERTY);
        if (!startProp)
            continue;
        const icaltimetype rawStart = icalproperty_get_dtstart(startProp);
        if (icaltime_is_null_time(rawStart))
            continue;
        EventSpec spec;
        spec.summary = fromIcalString(icalcomponent_get_summary(item));
        spec.basis = basisOf(startProp, item, zones);
        spec.allDay = rawStart.is_date;
        const QDateTime start = toDateTime(rawStart, spec.basis, local);
        const QDateTime end = endOf(item, start, spec.allDay, zones, local);
        const qint64 startMs = start.toMSecsSinceEpoch();
        spec.durationMs = end.toMSecsSinceEpoch() - startMs;
        // Counted apart from the milliseconds, since a local day can have 23 or 25 hours; finish
        // uses it to put the end at midnight.
        spec.durationDays = spec.allDay ? int(start.date().daysTo(end.date())) : 0;

        const bool isOverride = icalcomponent_get_first_property(item, ICAL_RECURRENCEID_PROPERTY) != nullptr;
        // A cancelled occurrence leaves its slot empty.
        if (isOverride && icalcomponent_get_status(item) == ICAL_STATUS_CANCELLED)
            continue;
        if (isOverride) {
            // An override is one occurrence with its own start, so it skips the exclusions and
            // rules below.
            spec.knownStarts.push_back(startMs);
            result.push_back(std::move(spec));
            continue;
        }

        for (icalproperty* p = icalcomponent_get_first_property(item, ICAL_EXDATE_PROPERTY); p;
             p = icalcomponent_get_next_property(item, ICAL_EXDATE_PROPERTY)) {
            // A date names a whole day and is kept as a calendar day; a time names one instant and
            // is kept in milliseconds.
            const icaltimetype t = icalproperty_get_exdate(p);
            if (t.is_date)
                spec.excludedDates.insert(wallDate(t));
            else
                spec.excludedMs.insert(toDateTime(t, basisOf(p, item, zones), local).toMSecsSinceEpoch());
        }
        spec.excludedMs.unite(overridden.value(fromIcalString(icalcomponent_get_uid(item))));

        // DTSTART is always the first occurrence, whether or not a rule
        // matches it.
        std::vector<qint64> starts{startMs};
        for (icalproperty* p = icalcomponent_get_first_property(item, ICAL_RDATE_PROPERTY); p;
             p = icalcomponent_get_next_property(item, ICAL_RDATE_PROPERTY)) {
            const icaldatetimeperiodtype rdate = icalproperty_get_rdate(p);
            // An RDATE holds either a time or a period; for a period the time is null and its
            // start is used.
            const icaltimetype t = icaltime_is_null_time(rdate.time) ? rdate.period.start : rdate.time;
            if (!icaltime_is_null_time(t))
                starts.push_back(toDateTime(t, basisOf(p, item, zones), local).toMSecsSinceEpoch());
        }
        spec.dtstart = icalcomponent_get_dtstart(item);
        for (icalproperty* p = icalcomponent_get_first_property(item, ICAL_RRULE_PROPERTY); p;
             p = icalcomponent_get_next_property(item, ICAL_RRULE_PROPERTY)) {
            const icalrecurrencetype rule = icalproperty_get_rrule(p);
            // A count of 0 means the rule is endless or ends at a date. COUNT=10 is expanded right
            // here, while 0 or 20001 goes to startsIn, which walks the rule for each window.
            if (rule.count <= 0 || rule.count > maxPrecomputed) {
                spec.openRules.push_back(rule);
                continue;
            }
            icalrecur_iterator* it = icalrecur_iterator_new(rule, spec.dtstart);
            // libical gives no iterator for a rule it can't run; the loop is then skipped and the
            // other starts remain.
            for (int n = 0; it && n < rule.count; ++n) {
                const icaltimetype t = icalrecur_iterator_next(it);
                if (icaltime_is_null_time(t))
                    break;
                starts.push_back(toDateTime(t, spec.basis, local).toMSecsSinceEpoch());
            }
            if (it)
                icalrecur_iterator_free(it);
        }
        // startsIn searches this list by halves, so it must be sorted. A weekly COUNT=3 rule
        // yields DTSTART again, making four entries of which unique leaves three.
        std::sort(starts.begin(), starts.end());
        starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
        for (qint64 ms : starts) {
            // The day is taken in the event's own zone, as a date-only exclusion means it: 23:30
            // in New York is already the next day in Berlin. All-day starts lie at local midnight,
            // so they are read back in `local`.
            if (!spec.excluded(ms, QDateTime::fromMSecsSinceEpoch(ms, spec.basis.qtZone.isValid() && !spec.allDay
                                                                          ? spec.basis.qtZone
                                                                          : local)
                                       .date()))
                spec.knownStarts.push_back(ms);
        }
        result.push_back(std::move(spec));
    }
    return result;
}

// Gives the sorted, distinct starts from fromMs up to but not including toMs, at most maxCount of
// them and the earliest ones.
std::vector<qint64> startsIn(const EventSpec& spec, const QDateTime& from, qint64 fromMs, qint64 toMs,
                             const QTimeZone& local, qsizetype maxCount, const std::atomic<bool>* stop,
                             bool* incomplete)
{
    std::vector<qint64> found;
    // The list is sorted, so stopping at maxCount leaves out later starts alone.
    for (auto it = std::lower_bound(spec.knownStarts.begin(), spec.knownStarts.end(), fromMs);
         it != spec.knownStarts.end() && *it < toMs && qsizetype(found.size()) < maxCount; ++it)
        found.push_back(*it);
    if (spec.openRules.empty())
        return found;

    // Wall times a day either side of the window: occurrences outside them
    // are passed over without converting them.
    const QDateTime to = QDateTime::fromMSecsSinceEpoch(toMs, local);
    const icaltimetype wallFrom = toWallTime(from.addDays(-1), spec.dtstart, spec.basis, local);
    const icaltimetype wallTo = toWallTime(to.addDays(1), spec.dtstart, spec.basis, local);
    const qint64 firstMs = spec.knownStarts.empty() ? fromMs : spec.knownStarts.front();
    // False when libical attached a zone to DTSTART that the basis couldn't resolve. toWallTime
    // would then answer in the local zone, so the rule is run from its start instead of jumping.
    const bool canJump = spec.dtstart.is_date || icaltime_is_utc(spec.dtstart) || spec.basis.qtZone.isValid()
        || spec.basis.icalZone || !spec.dtstart.zone;
    for (const icalrecurrencetype& rule : spec.openRules) {
        icalrecur_iterator* it = icalrecur_iterator_new(rule, spec.dtstart);
        if (!it)
            continue;
        // Skip ahead to the window; a COUNT rule must be counted from its
        // start.
        if (rule.count <= 0 && canJump && fromMs > firstMs && wallCompare(wallFrom, spec.dtstart) > 0)
            icalrecur_iterator_set_start(it, wallFrom);
        // Each rule runs forward in time: past `maxCount` of its own, the
        // rest of it can't be among the earliest.
        qsizetype fromThisRule = 0;
        // Declared outside the loop because its last value is tested afterwards: a break leaves it
        // below maxRuleSteps.
        int step = 0;
        for (; step < maxRuleSteps && fromThisRule < maxCount; ++step) {
            // Looks at the flag once in 4096 steps, first at step 4095, to keep the loop cheap.
            // The iterator is a plain pointer and has to be freed before the throw.
            if (step % 4096 == 4095 && stopped(stop)) {
                icalrecur_iterator_free(it);
                throw listingStopped();
            }
            const icaltimetype t = icalrecur_iterator_next(it);
            if (icaltime_is_null_time(t) || wallCompare(t, wallTo) > 0)
                break;
            // Rules that couldn't jump ahead pass through here until they reach the window; these
            // steps count toward maxRuleSteps too.
            if (wallCompare(t, wallFrom) < 0)
                continue;
            const qint64 ms = toDateTime(t, spec.basis, local).toMSecsSinceEpoch();
            // The wall-time limits are a day wider than the window, so the exact ends are checked
            // in milliseconds here.
            if (ms >= toMs)
                break;
            if (ms >= fromMs && !spec.excluded(ms, wallDate(t))) {
                found.push_back(ms);
                ++fromThisRule;
            }
        }
        // Out of steps before the window ended: what lies past them is
        // unknown, and the listing must say so.
        if (step == maxRuleSteps && incomplete)
            *incomplete = true;
        icalrecur_iterator_free(it);
    }
    // DTSTART is a known start and often the first hit of an open rule as well, and two rules can
    // meet on one instant. Duplicates go before the trim, or they would take places from real
    // occurrences.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    if (qsizetype(found.size()) > maxCount)
        found.resize(size_t(maxCount));
    return found;
}

OccurrenceCollector::OccurrenceCollector(const QDateTime& from, const QDateTime& to, const ListingLimits& limits,
                                         const QTimeZone& local)
    : m_from(from.toTimeZone(local)) // its arithmetic stays out of the C library
    , m_fromMs(from.toMSecsSinceEpoch())
    , m_endMs(to.toMSecsSinceEpoch())
    , m_limits(limits)
    , m_local(local)
{
    // At least 1, because keepEarliest reads the entry at limit - 1.
    m_limits.maxOccurrences = std::max<qsizetype>(m_limits.maxOccurrences, 1);
}

void OccurrenceCollector::beginCalendar(const QString& name)
{
    checkStop();
    // Recorded even if no event follows, so an empty calendar still appears in the listing.
    m_names.append(name);
}

void OccurrenceCollector::add(const EventSpec& spec)
{
    checkStop();
    // Events added before a calendar was begun go under one with no name, which keeps the index
    // below from being -1.
    if (m_names.isEmpty())
        m_names.append(QString());
    const int calendar = int(m_names.size()) - 1;
    // One more than the limit: a listing cut by it must know it was.
    bool incomplete = false;
    for (qint64 ms : startsIn(spec, m_from, m_fromMs, m_endMs, m_local, m_limits.maxOccurrences + 1, m_limits.stop,
                              &incomplete))
        m_entries.push_back(Entry{ms, spec.durationMs, spec.durationDays, calendar, spec.allDay, spec.summary});
    // An event is named once, even if several specs with its summary ran out of steps.
    if (incomplete && !m_incomplete.contains(spec.summary))
        m_incomplete.append(spec.summary);
    // Cut back now and then, so what is held stays near the limit.
    if (qsizetype(m_entries.size()) >= 2 * m_limits.maxOccurrences)
        keepEarliest();
}

void OccurrenceCollector::checkStop() const
{
    if (stopped(m_limits.stop))
        throw listingStopped();
}

void OccurrenceCollector::keepEarliest()
{
    const auto limit = size_t(m_limits.maxOccurrences);
    if (m_entries.size() <= limit)
        return;
    const auto earlier = [](const Entry& a, const Entry& b) { return a.startMs < b.startMs; };
    // Puts the entry that belongs at limit - 1 in its place with none later before it, which costs
    // less than a full sort.
    std::nth_element(m_entries.begin(), m_entries.begin() + qsizetype(limit) - 1, m_entries.end(), earlier);
    const qint64 last = m_entries[limit - 1].startMs;
    m_entries.resize(limit);
    m_entries.shrink_to_fit();
    m_cut = true;
    // The end is exclusive, so + 1 still lets in starts equal to the last one kept. With a limit
    // of 3 and starts 60, 10, 50, 20, 40, 30, the last kept is 30 and the window now ends at 31.
    m_endMs = std::min(m_endMs, last + 1);
}

CalendarListing OccurrenceCollector::finish()
{
    checkStop();
    // add cuts back at twice the limit, so up to that many entries may still be waiting here. This
    // must come before m_cut is read.
    keepEarliest();
    CalendarListing listing;
    listing.cut = m_cut;
    listing.incompletelyExpanded = m_incomplete;
    for (const QString& name : std::as_const(m_names))
        listing.calendars.append(CalendarEvents{name, {}});
    // Events with the same start are put in order of summary; the sort is stable, so full ties
    // keep the order they had.
    std::stable_sort(m_entries.begin(), m_entries.end(), [](const Entry& a, const Entry& b) {
        if (a.startMs != b.startMs)
            return a.startMs < b.startMs;
        return a.summary < b.summary;
    });
    for (const Entry& entry : m_entries) {
        CalendarEvent e;
        e.summary = entry.summary;
        e.allDay = entry.allDay;
        if (entry.allDay) {
            const QDate day = QDateTime::fromMSecsSinceEpoch(entry.startMs, m_local).date();
            e.start = QDateTime(day, QTime(0, 0), m_local);
            // The end is counted in days from the start day, so it falls on midnight across clock
            // changes. At least one day, as an all-day event whose DTEND equals its DTSTART has 0.
            e.end = QDateTime(day.addDays(std::max(1, entry.durationDays)), QTime(0, 0), m_local);
        } else {
            e.start = QDateTime::fromMSecsSinceEpoch(entry.startMs, m_local);
            // A timed event keeps its elapsed length, so its wall-clock end may shift when the
            // clocks change during it.
            e.end = QDateTime::fromMSecsSinceEpoch(entry.startMs + entry.durationMs, m_local);
        }
        // Entries are handed out in sorted order, which leaves each calendar's own events sorted.
        // The index fits because the calendars were appended in the order of m_names.
        listing.calendars[entry.calendar].events.append(e);
    }
    m_entries.clear();
    return listing;
}
