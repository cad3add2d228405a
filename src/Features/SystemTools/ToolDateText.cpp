#include "Features/SystemTools/ToolDateText.h"

QString ToolDateFormat::text(const QDateTime& moment)
{
    // Converting to local time asks the C library, which looks at the zone
    // file each time: done only for moments that are not local already.
    const Qt::TimeSpec spec = moment.timeSpec();
    const QDateTime local = spec == Qt::LocalTime || spec == Qt::TimeZone ? moment : moment.toLocalTime();
    const QDate date = local.date();
    auto day = m_dates.constFind(date);
    if (day == m_dates.cend())
        day = m_dates.insert(date, m_locale.toString(date, QLocale::LongFormat));
    const QTime time = local.time();
    const int minute = time.hour() * 60 + time.minute();
    auto clock = m_times.constFind(minute);
    if (clock == m_times.cend())
        clock = m_times.insert(minute, m_locale.toString(QTime(time.hour(), time.minute()), QLocale::ShortFormat));
    return *day + QStringLiteral(" at ") + *clock;
}

QString toolDateText(const QDateTime& moment)
{
    return ToolDateFormat().text(moment);
}
