/*
 * Converts iCalendar times and items to Qt values and back. On the reading side, basisOf resolves
 * a property's TZID through a ZoneResolver, and toDateTime uses that basis to place the wall time.
 * On the writing side, the two builders and markCompleted put times in as UTC, so the items need
 * no VTIMEZONE. Properties added to a component belong to it, while pointers from mainItem and
 * zones from basisOf stay owned by the tree they were found in.
 */
#include "platform/calendar/stores/IcalItems.h"

#include <QFileInfo>

#include <algorithm>

namespace {

// Where the system's zone database lives.
QString zoneInfoFolder()
{
    const QString configured = qEnvironmentVariable("TZDIR");
    return configured.isEmpty() ? QStringLiteral("/usr/share/zoneinfo") : configured;
}

// A name of the system's zone database. Qt also takes any single word as
// a POSIX zone rule ("Eastern" as a zone of offset 0): a name only it
// accepts says nothing of the zone meant.
bool isKnownZone(const QString& id)
{
    // A name missing from Qt's list still counts when the database has a file for it. A folder
    // such as "Europe" fails isFile and is turned down.
    if (QTimeZone::isTimeZoneIdAvailable(id.toUtf8()))
        return true;
    // Being static, the folder is read from the environment once; a later change of TZDIR has no
    // effect.
    static const QString folder = zoneInfoFolder();
    const QFileInfo file(folder + QLatin1Char('/') + id);
    return file.isFile();
}

QTimeZone tryId(const QString& id)
{
    // The id becomes part of a file path in isKnownZone, so one with ".." is refused before it can
    // lead out of the folder.
    if (id.isEmpty() || id.contains(QLatin1String("..")) || !isKnownZone(id))
        return {};
    QTimeZone z(id.toUtf8());
    return z.isValid() ? z : QTimeZone();
}

QTimeZone lookUp(const QString& tzid)
{
    if (QTimeZone z = tryId(tzid); z.isValid())
        return z;
    const QStringList parts = tzid.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The longest tail goes first, as zone names can have three parts ("America/Indiana/Knox").
    // For "/vendor/Tzfile/Europe/Berlin", n = 3 tries "Tzfile/Europe/Berlin" and fails, then n = 2
    // finds "Europe/Berlin". An empty TZID has no parts and skips the loop.
    for (qsizetype n = std::min<qsizetype>(3, parts.size()); n >= 1; --n) {
        if (QTimeZone z = tryId(parts.mid(parts.size() - n).join(QLatin1Char('/'))); z.isValid())
            return z;
    }
    // The mapped name goes through tryId as well, since the system's database may lack it.
    const QByteArray iana = QTimeZone::windowsIdToDefaultIanaId(tzid.toUtf8());
    if (!iana.isEmpty())
        return tryId(QString::fromLatin1(iana));
    return {};
}

} // namespace

QTimeZone ZoneResolver::zone(const QString& tzid)
{
    // Failed lookups are stored too, as invalid zones, so an unknown TZID costs the file checks
    // once per resolver.
    const auto it = m_zones.constFind(tzid);
    if (it != m_zones.cend())
        return *it;
    QTimeZone found = lookUp(tzid);
    m_zones.insert(tzid, found);
    return found;
}

TimeBasis basisOf(icalproperty* prop, icalcomponent* item, ZoneResolver& zones)
{
    TimeBasis basis;
    icalparameter* param = prop ? icalproperty_get_first_parameter(prop, ICAL_TZID_PARAMETER) : nullptr;
    const char* tzid = param ? icalparameter_get_tzid(param) : nullptr;
    // An empty basis covers both UTC and floating times; toDateTime tells them apart by the time
    // value itself.
    if (!tzid)
        return basis;
    basis.qtZone = zones.zone(QString::fromUtf8(tzid));
    if (!basis.qtZone.isValid() && item) {
        // The zone belongs to the parent calendar, so the basis must not be used after that
        // calendar is freed.
        if (icalcomponent* parent = icalcomponent_get_parent(item))
            basis.icalZone = icalcomponent_get_timezone(parent, tzid);
    }
    return basis;
}

QTimeZone localZone()
{
    QTimeZone zone = QTimeZone::systemTimeZone();
    return zone.isValid() ? zone : QTimeZone::utc();
}

QDateTime toDateTime(icaltimetype t, const TimeBasis& basis, const QTimeZone& local)
{
    const QDate date(t.year, t.month, t.day);
    if (t.is_date)
        return QDateTime(date, QTime(0, 0), local);
    const QTime time(t.hour, t.minute, t.second);
    // Tested before the basis, so a UTC time stays that instant even when the property also
    // carries a TZID.
    if (icaltime_is_utc(t))
        return QDateTime(date, time, Qt::UTC);
    if (basis.qtZone.isValid())
        return QDateTime(date, time, basis.qtZone);
    if (basis.icalZone) {
        int isDaylight = 0;
        // The offset is the one in force at this wall time: 09:00 with 7200 seconds is 07:00 UTC.
        // The result has a fixed offset and knows no clock changes.
        const int offset = icaltimezone_get_utc_offset(basis.icalZone, &t, &isDaylight);
        return QDateTime(date, time, Qt::OffsetFromUTC, offset);
    }
    return QDateTime(date, time, local);
}

QString fromIcalString(const char* s)
{
    return s ? QString::fromUtf8(s) : QString();
}

icaltimetype utcTime(const QDateTime& moment)
{
    // iCalendar times hold whole seconds, so milliseconds are dropped.
    return icaltime_from_timet_with_zone(moment.toSecsSinceEpoch(), 0, icaltimezone_get_utc_timezone());
}

namespace {

void replaceProperty(icalcomponent* item, icalproperty_kind kind, icalproperty* value)
{
    // Asks for the first property again on each pass, because removal would upset an iteration
    // under way. Removal just detaches the property, hence the separate free.
    while (icalproperty* old = icalcomponent_get_first_property(item, kind)) {
        icalcomponent_remove_property(item, old);
        icalproperty_free(old);
    }
    icalcomponent_add_property(item, value);
}

} // namespace

icalcomponent* newEventComponent(const QString& uid, const QString& summary, const QDateTime& start,
                                 const QDateTime& end)
{
    const icaltimetype now = utcTime(QDateTime::currentDateTimeUtc());
    icalcomponent* event = icalcomponent_new(ICAL_VEVENT_COMPONENT);
    // libical copies the text, so the temporary UTF-8 buffer may go at the end of the statement.
    icalcomponent_add_property(event, icalproperty_new_uid(uid.toUtf8().constData()));
    icalcomponent_add_property(event, icalproperty_new_dtstamp(now));
    icalcomponent_add_property(event, icalproperty_new_created(now));
    icalcomponent_add_property(event, icalproperty_new_lastmodified(now));
    icalcomponent_add_property(event, icalproperty_new_summary(summary.toUtf8().constData()));
    icalcomponent_add_property(event, icalproperty_new_dtstart(utcTime(start)));
    icalcomponent_add_property(event, icalproperty_new_dtend(utcTime(end)));
    return event;
}

icalcomponent* newTodoComponent(const QString& uid, const QString& summary, const std::optional<QString>& notes)
{
    const icaltimetype now = utcTime(QDateTime::currentDateTimeUtc());
    icalcomponent* todo = icalcomponent_new(ICAL_VTODO_COMPONENT);
    icalcomponent_add_property(todo, icalproperty_new_uid(uid.toUtf8().constData()));
    icalcomponent_add_property(todo, icalproperty_new_dtstamp(now));
    icalcomponent_add_property(todo, icalproperty_new_created(now));
    icalcomponent_add_property(todo, icalproperty_new_lastmodified(now));
    icalcomponent_add_property(todo, icalproperty_new_summary(summary.toUtf8().constData()));
    // Empty notes count as none and leave no DESCRIPTION behind.
    if (notes && !notes->isEmpty())
        icalcomponent_add_property(todo, icalproperty_new_description(notes->toUtf8().constData()));
    icalcomponent_add_property(todo, icalproperty_new_status(ICAL_STATUS_NEEDSACTION));
    return todo;
}

bool isIncompleteTodo(icalcomponent* todo)
{
    // A completion time settles it whatever STATUS says. A task with neither property counts as
    // incomplete.
    if (icalcomponent_get_first_property(todo, ICAL_COMPLETED_PROPERTY))
        return false;
    const icalproperty_status status = icalcomponent_get_status(todo);
    return status != ICAL_STATUS_COMPLETED && status != ICAL_STATUS_CANCELLED;
}

void markCompleted(icalcomponent* todo, const QDateTime& now)
{
    const icaltimetype at = utcTime(now);
    icalcomponent_set_status(todo, ICAL_STATUS_COMPLETED);
    // Replaced rather than added, so a task completed before doesn't end up with two completion
    // times.
    replaceProperty(todo, ICAL_COMPLETED_PROPERTY, icalproperty_new_completed(at));
    replaceProperty(todo, ICAL_PERCENTCOMPLETE_PROPERTY, icalproperty_new_percentcomplete(100));
    replaceProperty(todo, ICAL_LASTMODIFIED_PROPERTY, icalproperty_new_lastmodified(at));
    replaceProperty(todo, ICAL_DTSTAMP_PROPERTY, icalproperty_new_dtstamp(at));
}

icalcomponent* mainItem(icalcomponent* root, icalcomponent_kind kind)
{
    if (!root)
        return nullptr;
    auto isMain = [](icalcomponent* c) { return !icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY); };
    // An override passed as the root gives null, not itself.
    if (icalcomponent_isa(root) == kind)
        return isMain(root) ? root : nullptr;
    for (icalcomponent* c = icalcomponent_get_first_component(root, kind); c;
         c = icalcomponent_get_next_component(root, kind)) {
        if (isMain(c))
            return c;
    }
    // A file that holds several calendars.
    for (icalcomponent* cal = icalcomponent_get_first_component(root, ICAL_VCALENDAR_COMPONENT); cal;
         cal = icalcomponent_get_next_component(root, ICAL_VCALENDAR_COMPONENT)) {
        if (icalcomponent* found = mainItem(cal, kind))
            return found;
    }
    return nullptr;
}

QByteArray icalText(icalcomponent* component)
{
    // The _r variant hands over a buffer the caller must free; QByteArray has its own copy by
    // then.
    char* text = icalcomponent_as_ical_string_r(component);
    QByteArray bytes(text ? text : "");
    free(text);
    return bytes;
}
