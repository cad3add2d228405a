#pragma once

#include <QDateTime>
#include <QString>

// Writes `ics` as <folder>/<file>, creating the folder (and, when
// `displayName` is given, its "displayname" file).
void writeIcs(const QString& folder, const QString& file, const QString& ics, const QString& displayName = {});

// A local wall time.
QDateTime local(int year, int month, int day, int hour = 0, int minute = 0);

// The text of a file.
QString fileText(const QString& path);

// Lines of iCalendar text joined with CRLF, wrapped in a VCALENDAR.
QString vcalendar(const QStringList& lines);

// The VTIMEZONE of Europe/Berlin, as calendar programs write it.
QStringList berlinZone();
