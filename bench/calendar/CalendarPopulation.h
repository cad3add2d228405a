#pragma once

#include <QDateTime>
#include <QStringList>

// A calendar of 5,000 events as a long-used one looks: 4,800 single events
// over two years around `now` (about seven a day) and 200 recurring ones
// (weekly, daily with a count, monthly) that began a year earlier, half of
// them in a named zone. Each entry is one VEVENT's lines.
QList<QStringList> calendarPopulation(const QDateTime& now);

// The lines wrapped in a VCALENDAR with the zone's definition, CRLF-joined.
QString asCalendarFile(const QStringList& event);
