#pragma once

#include "platform/calendar/CalendarService.h"

#include <memory>

// Calendars and task lists of Evolution Data Server, which GNOME Calendar,
// Evolution and GNOME's online accounts (CalDAV, Google, Exchange) share.
// The default calendar and task list are the registry's defaults; the other
// enabled sources follow by display name. Connections are made on first use
// and kept.
class EdsCalendarService : public CalendarService {
public:
    EdsCalendarService();
    ~EdsCalendarService() override;

    // True when the EDS source registry is on the session bus, running or
    // activatable. Asks the bus, with a short time limit.
    static bool registryOnBus();

    QString kind() const override { return QStringLiteral("eds"); }

    CalendarListing eventsStartingIn(const QDateTime& from, const QDateTime& to,
                                     const ListingLimits& limits) override;
    void createEvent(const QString& summary, const QDateTime& start, const QDateTime& end) override;
    QList<ReminderItem> incompleteReminders() override;
    void createReminder(const QString& summary, const std::optional<QString>& notes,
                        const std::optional<QString>& listName) override;
    bool completeReminder(const QString& id) override;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
