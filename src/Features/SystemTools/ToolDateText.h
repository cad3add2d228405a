#pragma once

#include <QDateTime>
#include <QHash>
#include <QLocale>
#include <QString>

// Dates in tool results, written the way the user's locale writes a long
// date, then " at " and the short time: "Tuesday, March 4, 2025 at 9:00 AM"
// in American English. A moment in UTC or at a fixed offset is shown in
// local time; one already in local time or a zone is shown as it is.
QString toolDateText(const QDateTime& moment);

// The same, for many moments: the texts of dates and times already written
// are kept.
class ToolDateFormat {
public:
    QString text(const QDateTime& moment);

private:
    QLocale m_locale;
    QHash<QDate, QString> m_dates;
    QHash<int, QString> m_times; // by minute of the day
};
