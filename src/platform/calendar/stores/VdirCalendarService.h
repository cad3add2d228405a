#pragma once

#include "platform/calendar/CalendarService.h"

#include <memory>

// Calendars and reminder lists as folders of iCalendar files, one item per
// ".ics" file, in the vdir layout that khal, todoman and vdirsyncer use:
//   <root>/Calendars/<calendar>/<UID>.ics   events
//   <root>/Reminders/<list>/<UID>.ics       to-dos
// A collection's name is the first line of its "displayname" file, else the
// folder's name. The default collection is the folder "default" when there is
// one, else the first by name; when there is none at all, writing creates
// "default" ("Calendar" / "Reminders").
//
// Parsed events are kept between calls (their digest, never the file's whole
// parsed tree) and re-read only when a file's size, modification time or
// inode changes, so repeated listings cost a directory scan.
class VdirCalendarService : public CalendarService {
public:
    explicit VdirCalendarService(QString root);
    ~VdirCalendarService() override;

    QString kind() const override { return QStringLiteral("vdir"); }

    CalendarListing eventsStartingIn(const QDateTime& from, const QDateTime& to,
                                     const ListingLimits& limits) override;
    void createEvent(const QString& summary, const QDateTime& start, const QDateTime& end) override;
    QList<ReminderItem> incompleteReminders() override;
    void createReminder(const QString& summary, const std::optional<QString>& notes,
                        const std::optional<QString>& listName) override;
    bool completeReminder(const QString& id) override;

    QString calendarsFolder() const;
    QString remindersFolder() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
