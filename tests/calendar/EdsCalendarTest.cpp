// The calendar and reminder tools against a real evolution-data-server,
// started on a private D-Bus session with its own empty folders.
#pragma push_macro("signals")
#undef signals
#include <libecal/libecal.h>
#pragma pop_macro("signals")

#include "CalendarTestSupport.h"

#include "Features/SystemTools/CalendarToolTexts.h"
#include "Features/SystemTools/CalendarTools.h"
#include "Features/SystemTools/SystemToolManager.h"
#include "platform/calendar/stores/EdsCalendarService.h"

#include "support/ResponsivenessProbe.h"
#include "systemtools/SystemToolsTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QLocale>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QThread>

#include <memory>
#include <optional>

namespace {

// Turns a QString into UTF-8 std::string, so that expectations can compare it with plain literals
// and a failed one prints readable text.
std::string text(const QString& s)
{
    return s.toStdString();
}

// A session bus of the test's own whose services (EDS among them) keep their
// data in a temporary home. Everything it starts ends with it.
class PrivateEdsSession : public ::testing::Environment {
public:
    // The order matters: the folders and variables are set before the bus starts, because the bus
    // daemon inherits this environment and passes it on to the services it starts. A variable set
    // after g_test_dbus_up() would not reach them, and EDS would work in the user's real folders.
    void SetUp() override
    {
        // path() of an invalid QTemporaryDir is empty, which would turn the paths below into
        // folders at the root of the file system, so setup stops here.
        ASSERT_TRUE(home.isValid());
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
            const QString path = home.path() + QLatin1Char('/') + QLatin1String(name);
            QDir().mkpath(path);
            // The XDG base directory specification asks for mode 0700 on the runtime folder; the
            // other three get the same mode.
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            qputenv(name, path.toUtf8());
        }
        qputenv("HOME", home.path().toUtf8());
        // GSettings keeps its values in the memory of the process with this backend, so the user's
        // stored desktop settings are neither read nor changed.
        qputenv("GSETTINGS_BACKEND", "memory");
        bus = g_test_dbus_new(G_TEST_DBUS_NONE);
        // The private bus knows no activatable services of its own. This folder holds the service
        // files that let it start EDS on demand, and it has to be added before the bus is up,
        // since the daemon's configuration is written at that point.
        g_test_dbus_add_service_dir(bus, "/usr/share/dbus-1/services");
        // Besides starting the daemon, this sets DBUS_SESSION_BUS_ADDRESS in the test process, so
        // later session-bus connections from here go to the private bus.
        g_test_dbus_up(bus);
    }

    // No TearDown: GLib's watcher ends the bus when the test process ends.
    // After a stop by hand (g_test_dbus_stop) the test itself was sent
    // SIGTERM at exit.

    QTemporaryDir home;
    GTestDBus* bus = nullptr;
};

// EDS's own view of a source, for checking what the service wrote.
class EdsDirect {
public:
    // Opens a registry of its own, separate from the one the service under test holds, so the two
    // can learn of a change at different moments. Failures are reported with EXPECT because the
    // fatal ASSERT macros can't be used in a constructor.
    EdsDirect()
    {
        GError* error = nullptr;
        registry = e_source_registry_new_sync(nullptr, &error);
        EXPECT_TRUE(registry) << (error ? error->message : "");
        g_clear_error(&error);
    }
    // Ends the connections that open() collected, then the registry. Pointers returned by open(),
    // defaultCalendar() and defaultTasks() are dead after this, so scope guards that use them must
    // be declared after the EdsDirect object.
    ~EdsDirect()
    {
        for (ECalClient* c : clients)
            g_object_unref(c);
        if (registry)
            g_object_unref(registry);
    }

    // Connects a new client on each call and keeps its reference in `clients`. The caller borrows
    // the returned pointer and must not unref it.
    ECalClient* open(ESource* source, ECalClientSourceType type)
    {
        GError* error = nullptr;
        // The timeout of -1 means not to wait for the backend to reach a remote server; connecting
        // to the calendar itself is still synchronous.
        EClient* client = e_cal_client_connect_sync(source, type, guint32(-1), nullptr, &error);
        EXPECT_TRUE(client) << (error ? error->message : "");
        g_clear_error(&error);
        clients.push_back(E_CAL_CLIENT(client));
        return E_CAL_CLIENT(client);
    }

    ECalClient* defaultCalendar()
    {
        // The ref_ functions hand over a reference, so the source is released below once the
        // client, which holds its own, has been made.
        ESource* source = e_source_registry_ref_default_calendar(registry);
        ECalClient* client = open(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS);
        g_object_unref(source);
        return client;
    }

    ECalClient* defaultTasks()
    {
        ESource* source = e_source_registry_ref_default_task_list(registry);
        ECalClient* client = open(source, E_CAL_CLIENT_SOURCE_TYPE_TASKS);
        g_object_unref(source);
        return client;
    }

    // Every object of a client as iCalendar text.
    static QStringList objects(ECalClient* client)
    {
        // Lists the items as stored, not their occurrences: an endless weekly series is one entry
        // here. The query "#t" matches everything.
        GSList* list = nullptr;
        GError* error = nullptr;
        QStringList result;
        if (!e_cal_client_get_object_list_sync(client, "#t", &list, nullptr, &error)) {
            ADD_FAILURE() << error->message;
            g_clear_error(&error);
            return result;
        }
        for (GSList* l = list; l; l = l->next) {
            // libical-glib returns a newly allocated string here, hence the g_free() after the
            // copy into the QString.
            gchar* ics = i_cal_component_as_ical_string(static_cast<ICalComponent*>(l->data));
            result.append(QString::fromUtf8(ics));
            g_free(ics);
        }
        g_slist_free_full(list, g_object_unref);
        return result;
    }

    // Writes past the service under test, so a test can store items the tools themselves have no
    // input for, such as a recurrence rule. The text must be one component with a UID if the test
    // wants to remove it by that UID later.
    static void add(ECalClient* client, const QString& ics)
    {
        ICalComponent* component = i_cal_component_new_from_string(ics.toUtf8().constData());
        GError* error = nullptr;
        EXPECT_TRUE(e_cal_client_create_object_sync(client, component, E_CAL_OPERATION_FLAG_NONE, nullptr, nullptr,
                                                    &error))
            << (error ? error->message : "");
        g_clear_error(&error);
        g_object_unref(component);
    }

    // Changes one occurrence of a series, as calendar programs store a moved
    // or cancelled one: an item of its own with the occurrence's
    // RECURRENCE-ID.
    static void changeOccurrence(ECalClient* client, const QString& ics)
    {
        ICalComponent* component = i_cal_component_new_from_string(ics.toUtf8().constData());
        GError* error = nullptr;
        // E_CAL_OBJ_MOD_THIS limits the change to the occurrence that RECURRENCE-ID names. The
        // item must carry the UID of the series; its other occurrences keep following the rule.
        EXPECT_TRUE(e_cal_client_modify_object_sync(client, component, E_CAL_OBJ_MOD_THIS, E_CAL_OPERATION_FLAG_NONE,
                                                    nullptr, &error))
            << (error ? error->message : "");
        g_clear_error(&error);
        g_object_unref(component);
    }

    // Removes a whole item, or one occurrence of a series (`rid`).
    static void remove(ECalClient* client, const char* uid, const char* rid = nullptr)
    {
        GError* error = nullptr;
        // Without a `rid` the modifier is E_CAL_OBJ_MOD_ALL, which takes the series together with
        // its separately stored occurrences; with one, only that occurrence goes.
        EXPECT_TRUE(e_cal_client_remove_object_sync(client, uid, rid, rid ? E_CAL_OBJ_MOD_THIS : E_CAL_OBJ_MOD_ALL,
                                                    E_CAL_OPERATION_FLAG_NONE, nullptr, &error))
            << (error ? error->message : "");
        g_clear_error(&error);
    }

    // A new calendar served by `backend`; its uid.
    QByteArray addCalendar(const char* name, const char* backend)
    {
        // The source is built in memory first, with parent, name and backend, and becomes known to
        // EDS with the commit. The backend name is not checked here, so a name nobody serves is
        // accepted and shows up as an error when the calendar is opened.
        GError* error = nullptr;
        ESource* source = e_source_new(nullptr, nullptr, &error);
        e_source_set_parent(source, "local-stub");
        e_source_set_display_name(source, name);
        // Asking for the extension creates it when it is absent, and its presence is what makes
        // the source a calendar rather than a task list.
        auto* extension = static_cast<ESourceBackend*>(e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR));
        e_source_backend_set_backend_name(extension, backend);
        EXPECT_TRUE(e_source_registry_commit_source_sync(registry, source, nullptr, &error))
            << (error ? error->message : "");
        g_clear_error(&error);
        // The uid was generated by e_source_new() and belongs to the source, so it is copied
        // before the source is released.
        const QByteArray uid(e_source_get_uid(source));
        g_object_unref(source);
        return uid;
    }

    // A uid the registry doesn't know is passed over without a failure, so this can run as cleanup
    // after a commit that failed.
    void removeSource(const QByteArray& uid)
    {
        ESource* source = e_source_registry_ref_source(registry, uid.constData());
        if (!source)
            return;
        GError* error = nullptr;
        EXPECT_TRUE(e_source_remove_sync(source, nullptr, &error)) << (error ? error->message : "");
        g_clear_error(&error);
        g_object_unref(source);
    }

    // A new local task list, waited for until `service` can see it.
    void addTaskList(const char* name)
    {
        // Built like addCalendar(), but with the task list extension and the "local" backend. It
        // returns once the commit is done; the polling against service() happens in the test that
        // calls it.
        GError* error = nullptr;
        ESource* source = e_source_new(nullptr, nullptr, &error);
        e_source_set_parent(source, "local-stub");
        e_source_set_display_name(source, name);
        auto* extension = static_cast<ESourceBackend*>(e_source_get_extension(source, E_SOURCE_EXTENSION_TASK_LIST));
        e_source_backend_set_backend_name(extension, "local");
        EXPECT_TRUE(e_source_registry_commit_source_sync(registry, source, nullptr, &error))
            << (error ? error->message : "");
        g_clear_error(&error);
        g_object_unref(source);
    }

    // Owned by this object, and the starting point for looking up the default calendar and the
    // default task list.
    ESourceRegistry* registry = nullptr;
    // One owned reference for each open() call, held until the destructor.
    std::vector<ECalClient*> clients;
};

// The tests share one store and one service, and several leave their items behind. They keep apart
// by using different years, by scope guards that remove what would disturb others, and by running
// in the order written: some expect a calendar or task list that still holds nothing else.
class EdsCalendarTest : public ::testing::Test {
protected:
    // The expected texts contain English day names and times such as "2:00 PM", which the
    // machine's own locale might format differently.
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    // Created at its first use inside a test, when the private bus is already up, and then kept
    // for the whole run. A change made through EdsDirect therefore has to reach a service that is
    // already connected, as it would in a running program.
    static EdsCalendarService& service()
    {
        static EdsCalendarService shared;
        return shared;
    }
};

TEST_F(EdsCalendarTest, TheRegistryIsFoundOnTheSessionBusAndChosen)
{
    EXPECT_TRUE(EdsCalendarService::registryOnBus());
    // The path given doesn't exist, and the answer is still "eds": finding the registry on the bus
    // is enough.
    EXPECT_EQ(text(openCalendarService(QStringLiteral("/nonexistent"))->kind()), "eds");
}

TEST_F(EdsCalendarTest, ACreatedEventIsListedAndStoredInTheDefaultCalendar)
{
    EXPECT_EQ(text(CalendarToolTexts::createEvent(service(), QStringLiteral("Dentist"), QStringLiteral("2031-03-04"),
                                              QStringLiteral("14:00"), 30)),
              "Created event: Dentist");
    // Thirty minutes from 14:00 gives the end at 2:30 PM. The clock is passed in as 8:00 that day,
    // so the result doesn't depend on when the test runs.
    EXPECT_EQ(text(CalendarToolTexts::today(service(), local(2031, 3, 4, 8))),
              "Dentist | Tuesday, March 4, 2031 at 2:00 PM - Tuesday, March 4, 2031 at 2:30 PM");

    EdsDirect eds;
    const QStringList stored = EdsDirect::objects(eds.defaultCalendar());
    // Exactly one item, so this test has to run before the others that leave events in the default
    // calendar.
    ASSERT_EQ(stored.size(), 1);
    EXPECT_TRUE(stored.first().contains(QStringLiteral("SUMMARY:Dentist"))) << text(stored.first());
    // The time is stored in UTC: 14:00 in Berlin on March 4, before summer time begins, is 13:00Z.
    EXPECT_TRUE(stored.first().contains(QStringLiteral("DTSTART:20310304T130000Z"))) << text(stored.first());
}

TEST_F(EdsCalendarTest, ARecurringEventShowsEachOccurrenceOfTheWindow)
{
    // The series has no end and is not removed, so it also recurs on Mondays in the windows of
    // later tests. The listing of May 10 to 14, 2034, a Wednesday to a Sunday, stays free of it
    // for that reason.
    EdsDirect eds;
    EdsDirect::add(eds.defaultCalendar(),
                   QStringList{QStringLiteral("BEGIN:VEVENT"), QStringLiteral("UID:weekly-eds"),
                               QStringLiteral("SUMMARY:Choir"),
                               QStringLiteral("DTSTART;TZID=Europe/Berlin:20300107T190000"),
                               QStringLiteral("DTEND;TZID=Europe/Berlin:20300107T210000"),
                               QStringLiteral("RRULE:FREQ=WEEKLY"), QStringLiteral("END:VEVENT")}
                       .join(QStringLiteral("\r\n")));
    // Mondays at 19:00 Berlin time; the window runs from Sunday, March 23
    // over the clock change to Sunday, April 6.
    const QString listed = CalendarToolTexts::upcoming(service(), 14, local(2031, 3, 23, 12));
    // Summer time begins on Sunday, March 30, 2031, so 19:00 in Berlin is 18:00Z on March 24 and
    // 17:00Z on March 31. Occurrences stepped in fixed UTC weeks would put the second one at 8:00
    // PM.
    EXPECT_TRUE(listed.contains(
        QStringLiteral("Choir | Monday, March 24, 2031 at 7:00 PM - Monday, March 24, 2031 at 9:00 PM")))
        << text(listed);
    EXPECT_TRUE(listed.contains(
        QStringLiteral("Choir | Monday, March 31, 2031 at 7:00 PM - Monday, March 31, 2031 at 9:00 PM")))
        << text(listed);
    // The Mondays around the window, March 17 and April 7, must not appear.
    EXPECT_EQ(listed.count(QStringLiteral("Choir |")), 2) << text(listed);
}

// One event that recurs every minute: a month of it is over 40,000
// occurrences. Only the earliest of a listing's limit are listed, with a
// line saying so, and listing them takes memory for those alone (EDS's own
// expansion holds a copy of the event for every occurrence first).
TEST_F(EdsCalendarTest, AnEventEveryMinuteIsListedOnlyUpToTheLimitAndSaysSo)
{
    EdsDirect eds;
    ECalClient* calendar = eds.defaultCalendar();
    EdsDirect::add(calendar, QStringList{QStringLiteral("BEGIN:VEVENT"), QStringLiteral("UID:minutely-eds"),
                                         QStringLiteral("SUMMARY:Every minute"),
                                         QStringLiteral("DTSTART;TZID=Europe/Berlin:20400101T000000"),
                                         QStringLiteral("DTEND;TZID=Europe/Berlin:20400101T000030"),
                                         QStringLiteral("RRULE:FREQ=MINUTELY;UNTIL=20400301T000000Z"),
                                         QStringLiteral("END:VEVENT")}
                                 .join(QStringLiteral("\r\n")));
    // A guard rather than a last statement, because a failed ASSERT below returns from the test
    // early. It is declared after `eds`, so it runs while the client is still alive.
    const auto removeIt = qScopeGuard([&] {
        GError* error = nullptr;
        EXPECT_TRUE(e_cal_client_remove_object_sync(calendar, "minutely-eds", nullptr, E_CAL_OBJ_MOD_ALL,
                                                    E_CAL_OPERATION_FLAG_NONE, nullptr, &error))
            << (error ? error->message : "");
        g_clear_error(&error);
    });
    // This window lies a month before the series starts, so the call opens the connections without
    // expanding it, and their memory is already part of `before`.
    CalendarToolTexts::upcoming(service(), 1, local(2039, 12, 1, 12)); // connected, as in a running Kelm

    // The peak is reset first; otherwise an earlier, higher peak of the process would be counted
    // as growth of this listing.
    resetPeakMemory();
    const qint64 before = residentMemory();
    const QString listed = CalendarToolTexts::upcoming(service(), 30, local(2040, 1, 1, 12));
    const qint64 growth = peakMemory() - before;

    // Thirty days hold 30 * 1,440 = 43,200 occurrences. The bound leaves about 1,165 bytes for
    // each of those, but about 10,000 for each of the 5,000 that are listed. It measures this
    // process, not the EDS processes.
    EXPECT_LT(growth, 48 * 1024 * 1024) << "peak memory grew by " << growth / (1024 * 1024) << " MiB";

    const QStringList lines = listed.split(QLatin1Char('\n'));
    // One line more than the limit, for the closing notice. The message is cut to 300 characters
    // because the full listing would flood the output.
    ASSERT_EQ(lines.size(), CalendarToolTexts::maxListedEvents + 1) << text(listed.left(300));
    // The clock says noon, yet the first line is midnight: the window begins with the start of the
    // day. Start and end read the same because the event lasts 30 seconds and the text shows whole
    // minutes.
    EXPECT_EQ(lines.first(),
              QStringLiteral("Every minute | Sunday, January 1, 2040 at 12:00 AM - Sunday, January 1, 2040 at 12:00 AM"));
    // The first 48 characters end right after "12:01 ", enough to show that the second line is the
    // next minute and that none was skipped.
    EXPECT_EQ(lines[1].left(48), QStringLiteral("Every minute | Sunday, January 1, 2040 at 12:01 "));
    EXPECT_EQ(lines.last(), QStringLiteral("…(only the first 5000 events are listed)"));
}

TEST_F(EdsCalendarTest, AnEmptyWindowNamesTheDaysItLookedThrough)
{
    // Before every event the other tests add (the weekly one starts in 2030).
    EXPECT_EQ(text(CalendarToolTexts::upcoming(service(), std::nullopt, local(2029, 6, 1, 12))),
              "No upcoming events in the next 3 days.");
    // Without a number of days the call above looks through three; a given number is used and
    // named as it is.
    EXPECT_EQ(text(CalendarToolTexts::upcoming(service(), 7, local(2029, 6, 1, 12))),
              "No upcoming events in the next 7 days.");
}

TEST_F(EdsCalendarTest, RemindersAreCreatedListedAndCompletedKeepingTheirOtherProperties)
{
    // Needs a default task list without open items, so this test must run before the one that
    // leaves "Bring a blanket" there.
    EXPECT_EQ(text(CalendarToolTexts::listReminders(service(), std::nullopt)), "No incomplete reminders.");
    EXPECT_EQ(text(CalendarToolTexts::createReminder(service(), QStringLiteral("Water plants"),
                                                 QStringLiteral("Balcony first"), std::nullopt)),
              "Created reminder: Water plants");
    EXPECT_EQ(text(CalendarToolTexts::listReminders(service(), std::nullopt)), "Water plants");
    // The title is matched without regard to case, and the answer repeats the words of the
    // request, not the stored title.
    EXPECT_EQ(text(CalendarToolTexts::completeReminder(service(), QStringLiteral("water plants"))),
              "Completed reminder: water plants");
    EXPECT_EQ(text(CalendarToolTexts::listReminders(service(), std::nullopt)), "No incomplete reminders.");

    EdsDirect eds;
    const QStringList stored = EdsDirect::objects(eds.defaultTasks());
    ASSERT_EQ(stored.size(), 1);
    // Completing must set the status, the percentage and the time while the description survives.
    // The leading newline ties COMPLETED and CREATED to the start of a line, as properties of
    // their own, and their times are left open.
    for (const char* expected : {"SUMMARY:Water plants", "DESCRIPTION:Balcony first", "STATUS:COMPLETED",
                                 "PERCENT-COMPLETE:100", "\nCOMPLETED:", "\nCREATED:"})
        EXPECT_TRUE(stored.first().contains(QLatin1String(expected))) << expected << "\n" << text(stored.first());
}

TEST_F(EdsCalendarTest, ANamedListIsFoundByItsDisplayNameAndAMissingOneIsAnError)
{
    // The list doesn't exist yet at this point, so the call has to throw; an item put silently
    // into the default list would end at ADD_FAILURE.
    try {
        CalendarToolTexts::createReminder(service(), QStringLiteral("Apples"), std::nullopt, QStringLiteral("Groceries"));
        ADD_FAILURE() << "no error";
    } catch (const CalendarServiceError& error) {
        EXPECT_EQ(text(error.description()), "Reminder list not found: Groceries");
    }

    EdsDirect eds;
    eds.addTaskList("Groceries");
    // The service's registry learns of the new list a moment later.
    QElapsedTimer waited;
    // Tries about every 100 ms for up to ten seconds. The first success leaves the loop, so one
    // reminder is created; if the time runs out, `result` is still empty and the expectation after
    // the loop fails.
    waited.start();
    QString result;
    while (waited.elapsed() < 10000) {
        try {
            // Lower case on purpose: "groceries" has to find the list called "Groceries".
            result = CalendarToolTexts::createReminder(service(), QStringLiteral("Apples"), std::nullopt,
                                                   QStringLiteral("groceries"));
            break;
        } catch (const CalendarServiceError&) {
            QThread::msleep(100);
        }
    }
    EXPECT_EQ(text(result), "Created reminder: Apples");
    EXPECT_EQ(text(CalendarToolTexts::listReminders(service(), std::nullopt)), "No incomplete reminders.")
        << "the default list is another list";
}

// The tools as the model calls them, with the store they open themselves:
// EDS, found on the bus.
TEST_F(EdsCalendarTest, TheToolsWriteToTheDefaultCalendarAndListOfEds)
{
    // The settings file is named inside a new, empty folder, so the user's own settings play no
    // part.
    QTemporaryDir dir;
    SystemToolManager manager(SystemToolManager::Options{dir.filePath(QStringLiteral("kelm.conf")), {}});
    // Looks the tool up by name in a fresh set of active tools for each call, then runs it and
    // gives back its text.
    auto call = [&](const QString& name, const QJsonObject& input) {
        return systemtoolstest::callToolText(manager.activeTools(ToolExecutionPolicy(true, name)).value(name), input);
    };
    EXPECT_EQ(text(call(QStringLiteral("calendar_create"),
                        {{"title", "Picnic"}, {"date", "2032-06-01"}, {"time", "12:30"}, {"duration", 120}})),
              "Created event: Picnic");
    EXPECT_EQ(text(call(QStringLiteral("reminders_create"), {{"title", "Bring a blanket"}})),
              "Created reminder: Bring a blanket");

    EdsDirect eds;
    // Joined and searched rather than counted, since the calendar and the list may still hold
    // items of earlier tests.
    EXPECT_TRUE(EdsDirect::objects(eds.defaultCalendar()).join(QString()).contains(QStringLiteral("SUMMARY:Picnic")));
    EXPECT_TRUE(EdsDirect::objects(eds.defaultTasks())
                    .join(QString())
                    .contains(QStringLiteral("SUMMARY:Bring a blanket")));
    // One line is expected although the store holds more: "Water plants" is completed and "Apples"
    // lies in the list "Groceries".
    EXPECT_EQ(text(call(QStringLiteral("reminders_list"), {{"count", 10}})), "Bring a blanket");
}

// Moving one occurrence of a daily meeting, cancelling one and deleting
// one, as calendar programs do: each change holds wherever the moved
// occurrence now lies, though the store hands out only what occurs in a
// window.
TEST_F(EdsCalendarTest, AMovedCancelledOrDeletedOccurrenceOfASeriesIsListedAsChanged)
{
    EdsDirect eds;
    ECalClient* calendar = eds.defaultCalendar();
    // Gives all items the same UID, which is what makes the later ones changes of the series
    // instead of events of their own.
    const auto item = [](const QStringList& lines) {
        return (QStringList{QStringLiteral("BEGIN:VEVENT"), QStringLiteral("UID:standup-eds")} + lines
                + QStringList{QStringLiteral("END:VEVENT")})
            .join(QStringLiteral("\r\n"));
    };
    EdsDirect::add(calendar, item({QStringLiteral("SUMMARY:Standup"),
                                   QStringLiteral("DTSTART;TZID=Europe/Berlin:20340101T090000"),
                                   QStringLiteral("DTEND;TZID=Europe/Berlin:20340101T091500"),
                                   QStringLiteral("RRULE:FREQ=DAILY")}));
    // Called without an occurrence, so the series goes together with the moved and the cancelled
    // one.
    const auto removeIt = qScopeGuard([&] { EdsDirect::remove(calendar, "standup-eds"); });
    // Wednesday's moved to Friday afternoon, Thursday's cancelled,
    // Saturday's deleted.
    EdsDirect::changeOccurrence(calendar, item({QStringLiteral("SUMMARY:Standup (moved)"),
                                                QStringLiteral("RECURRENCE-ID;TZID=Europe/Berlin:20340510T090000"),
                                                QStringLiteral("DTSTART;TZID=Europe/Berlin:20340512T140000"),
                                                QStringLiteral("DTEND;TZID=Europe/Berlin:20340512T141500")}));
    EdsDirect::changeOccurrence(calendar, item({QStringLiteral("SUMMARY:Standup"), QStringLiteral("STATUS:CANCELLED"),
                                                QStringLiteral("RECURRENCE-ID;TZID=Europe/Berlin:20340511T090000"),
                                                QStringLiteral("DTSTART;TZID=Europe/Berlin:20340511T090000"),
                                                QStringLiteral("DTEND;TZID=Europe/Berlin:20340511T091500")}));
    // The occurrence is named by its original start, 09:00 on May 13, in the local time of the
    // series.
    EdsDirect::remove(calendar, "standup-eds", "20340513T090000");

    // The moved item now starts on May 12, outside this day's window, but the rule's own
    // occurrence on May 10 must still be left out.
    EXPECT_EQ(text(CalendarToolTexts::today(service(), local(2034, 5, 10, 8))), "No events today.");
    EXPECT_EQ(text(CalendarToolTexts::today(service(), local(2034, 5, 11, 8))), "No events today.");
    // Of the five days, May 10 was moved away, May 11 cancelled and May 13 deleted. That leaves
    // the regular ones of May 12 and May 14 and the moved one, ordered by start, so the one at
    // 2:00 PM follows the one at 9:00 AM.
    EXPECT_EQ(text(CalendarToolTexts::upcoming(service(), 5, local(2034, 5, 10, 8))),
              "Standup | Friday, May 12, 2034 at 9:00 AM - Friday, May 12, 2034 at 9:15 AM\n"
              "Standup (moved) | Friday, May 12, 2034 at 2:00 PM - Friday, May 12, 2034 at 2:15 PM\n"
              "Standup | Sunday, May 14, 2034 at 9:00 AM - Sunday, May 14, 2034 at 9:15 AM");
}

// Stop ends a listing at once, and the calendar is free for the next call:
// an event every minute over 400 days must not hold the calendar's thread.
TEST_F(EdsCalendarTest, StoppingAListingLeavesTheCalendarFreeForTheNextCall)
{
    EdsDirect eds;
    ECalClient* calendar = eds.defaultCalendar();
    // The tools read the clock themselves and take no time from the test, so the series has to
    // start on the real current day.
    const QDate today = QDate::currentDate();
    // 400 days of 1,440 minutes are 576,000 occurrences, enough work that the listing can still be
    // running when it is stopped.
    EdsDirect::add(calendar,
                   QStringList{QStringLiteral("BEGIN:VEVENT"), QStringLiteral("UID:ticker-eds"),
                               QStringLiteral("SUMMARY:Ticker"),
                               QStringLiteral("DTSTART:%1T000000Z").arg(today.toString(QStringLiteral("yyyyMMdd"))),
                               QStringLiteral("DURATION:PT30S"),
                               QStringLiteral("RRULE:FREQ=MINUTELY;UNTIL=%1T000000Z")
                                   .arg(today.addDays(400).toString(QStringLiteral("yyyyMMdd"))),
                               QStringLiteral("END:VEVENT")}
                       .join(QStringLiteral("\r\n")));
    // Without the removal, any listing near the current date in a later test would be filled by
    // this series.
    const auto removeIt = qScopeGuard([&] { EdsDirect::remove(calendar, "ticker-eds"); });

    QTemporaryDir dir;
    SystemToolManager manager(SystemToolManager::Options{dir.filePath(QStringLiteral("kelm.conf")), {}});
    const auto tool = [&](const QString& name) { return manager.activeTools(ToolExecutionPolicy(true, name)).value(name); };
    // The parameters are taken by value because they live in the coroutine's frame while it is
    // suspended. The result is shared for the same reason: the coroutine can write to it whatever
    // has become of the caller's copy.
    const auto start = [](llm::Tool tool, QJsonObject input, llm::CancelToken cancel,
                          std::shared_ptr<std::optional<QString>> result) -> QCoro::Task<void> {
        auto calling = tool.execute(input, llm::ToolCallContext{QStringLiteral("call_test"), cancel});
        const QJsonValue value = co_await calling;
        *result = value.toString();
    };
    // The tool receives a copy of this token, and cancel() is called on the original, so the test
    // relies on copies sharing their state.
    llm::CancelToken stopping;
    const auto first = std::make_shared<std::optional<QString>>();
    auto listing = start(tool(QStringLiteral("calendar_upcoming")), QJsonObject{{"days", 400}}, stopping, first);
    // Gives the listing up to a second to get going. The return value is ignored because both
    // outcomes are accepted: a listing that finishes in that time leaves nothing to stop.
    systemtoolstest::spinUntil([&] { return first->has_value(); }, 1000);
    stopping.cancel();
    ASSERT_TRUE(systemtoolstest::spinUntil([&] { return first->has_value(); }, 20000));
    // Either the stop came in time and the answer says so, or the listing was already done and
    // starts with the first event.
    EXPECT_TRUE(**first == QStringLiteral("Error: The calendar listing was stopped.") || first->value().startsWith(QStringLiteral("Ticker | ")))
        << text(first->value().left(300));

    const auto next = std::make_shared<std::optional<QString>>();
    // A new token, so the earlier cancellation doesn't carry over. The wait fails if the stopped
    // listing still occupies the service for more than 20 seconds.
    auto asking = start(tool(QStringLiteral("calendar_today")), QJsonObject(), llm::CancelToken(), next);
    ASSERT_TRUE(systemtoolstest::spinUntil([&] { return next->has_value(); }, 20000))
        << "the next call waits behind the stopped one";
    EXPECT_TRUE(next->value().startsWith(QStringLiteral("Ticker | "))) << text(next->value().left(300));
}

// A calendar that can't be read is named, and the others are listed all the
// same: its silence is not an empty day. One that takes too long counts as
// unreadable.
TEST_F(EdsCalendarTest, ACalendarThatCanNotBeReadIsNamedAndTheOthersAreListed)
{
    EdsDirect eds;
    ECalClient* calendar = eds.defaultCalendar();
    EdsDirect::add(calendar, QStringList{QStringLiteral("BEGIN:VEVENT"), QStringLiteral("UID:lunch-eds"),
                                         QStringLiteral("SUMMARY:Lunch"),
                                         QStringLiteral("DTSTART;TZID=Europe/Berlin:20350206T120000"),
                                         QStringLiteral("DTEND;TZID=Europe/Berlin:20350206T130000"),
                                         QStringLiteral("END:VEVENT")}
                                 .join(QStringLiteral("\r\n")));
    // No backend has this name, so the calendar appears in the registry but can't be opened.
    const QByteArray offline = eds.addCalendar("Offline", "kelm-no-such-backend");
    // The broken calendar has to go as well, or each later listing would begin with its error
    // line.
    const auto removeThem = qScopeGuard([&] {
        EdsDirect::remove(calendar, "lunch-eds");
        eds.removeSource(offline);
    });
    // The service's registry learns of the new calendar a moment later.
    QString listed;
    QElapsedTimer waited;
    waited.start();
    // Lists until the new calendar is mentioned and keeps the last answer. If that takes more than
    // ten seconds, `listed` holds just the lunch and the line count below fails.
    while (waited.elapsed() < 10000) {
        listed = CalendarToolTexts::today(service(), local(2035, 2, 6, 8));
        if (listed.contains(QStringLiteral("Offline")))
            break;
        QThread::msleep(100);
    }
    const QStringList lines = listed.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 2) << text(listed);
    // Errors come before the events. The reason after the colon is EDS's own wording and is left
    // open.
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Error: The calendar \"Offline\" could not be read: "))) << text(listed);
    EXPECT_EQ(text(lines[1]), "Lunch | Tuesday, February 6, 2035 at 12:00 PM - Tuesday, February 6, 2035 at 1:00 PM");

    // With nothing found, the sentence must limit itself to "the other calendars", since the
    // unreadable one may well have events.
    const QString none = CalendarToolTexts::upcoming(service(), 2, local(2035, 2, 8, 8));
    EXPECT_TRUE(none.startsWith(QStringLiteral("Error: The calendar \"Offline\" could not be read: "))) << text(none);
    EXPECT_TRUE(none.endsWith(QStringLiteral("\nNo upcoming events in the next 2 days in the other calendars.")))
        << text(none);

    // Past the time limit every calendar is named; nothing is taken for an
    // empty calendar.
    const CalendarListing late = service().eventsStartingIn(local(2035, 2, 6), local(2035, 2, 7),
                                                            ListingLimits{5000, nullptr, std::chrono::milliseconds(0)});
    // A limit of 0 ms has passed before any calendar can answer, so even the default calendar,
    // which holds the lunch in this window, must count as unreadable.
    EXPECT_TRUE(late.calendars.isEmpty());
    ASSERT_FALSE(late.unreadable.isEmpty());
    // One calendar with the time limit as its reason is enough, because the broken one may report
    // its own error instead.
    bool anyLate = false;
    for (const UnreadableCalendar& c : late.unreadable)
        anyLate = anyLate || c.reason == QStringLiteral("it did not answer within 0 seconds");
    EXPECT_TRUE(anyLate);
}

} // namespace

// Installed before any test runs, so that GLib's first session-bus
// connection is the private one.
const auto* const privateSession = ::testing::AddGlobalTestEnvironment(new PrivateEdsSession);
