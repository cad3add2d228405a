// The calendar and reminders tools as the model calls them: through the
// registry's wrapped executors, over a folder of iCalendar files.
#include "CalendarTestSupport.h"

#include "Features/SystemTools/CalendarTools.h"
#include "Features/SystemTools/SystemToolManager.h"
#include "platform/calendar/stores/VdirCalendarService.h"

#include "systemtools/SystemToolsTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QLocale>
#include <QTemporaryDir>
#include <QThread>

using systemtoolstest::callToolText;

namespace {

class CalendarToolsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        CalendarTools::useService(std::make_unique<VdirCalendarService>(dir.filePath(QStringLiteral("data"))));
        manager = std::make_unique<SystemToolManager>(
            SystemToolManager::Options{dir.filePath(QStringLiteral("kelm.conf")), {}});
    }
    void TearDown() override { CalendarTools::useService(nullptr); }

    QString call(const QString& name, const QJsonObject& input = {})
    {
        const llm::Tool tool = manager->activeTools(ToolExecutionPolicy(true, name)).value(name);
        EXPECT_TRUE(tool.execute) << name.toStdString();
        return callToolText(tool, input);
    }

    // Today, unless the day is about to end: then tomorrow, once it has come.
    static QDate today()
    {
        while (QTime::currentTime() > QTime(23, 58, 30))
            QThread::msleep(500);
        return QDate::currentDate();
    }

    QTemporaryDir dir;
    std::unique_ptr<SystemToolManager> manager;
};

std::string text(const QString& s)
{
    return s.toStdString();
}

TEST_F(CalendarToolsTest, AnEventCreatedTodayIsListedByTodayUpcomingAndNext)
{
    const QDate day = today();
    const QString date = day.toString(Qt::ISODate);
    EXPECT_EQ(text(call(QStringLiteral("calendar_create"),
                        {{"title", "Stand-up"}, {"date", date}, {"time", "23:59"}, {"duration", 15.9}})),
              "Created event: Stand-up");
    const QString line = QStringLiteral("Stand-up | %1 at 11:59 PM - %2 at 12:14 AM")
                             .arg(QLocale().toString(day, QLocale::LongFormat),
                                  QLocale().toString(day.addDays(1), QLocale::LongFormat));
    EXPECT_EQ(call(QStringLiteral("calendar_today"), {{"reason", "check"}}), line);
    EXPECT_EQ(call(QStringLiteral("calendar_upcoming"), {{"days", "5"}}), line) << "a text is no day count";
    EXPECT_EQ(call(QStringLiteral("calendar_upcoming"), {{"days", 0}}), QStringLiteral("No upcoming events in the next 0 days."));
    EXPECT_EQ(call(QStringLiteral("calendar_next")), line);
}

TEST_F(CalendarToolsTest, BadInputAndAStoreThatCannotBeWrittenAreErrorTexts)
{
    EXPECT_EQ(text(call(QStringLiteral("calendar_create"), {{"title", "x"}, {"date", "next Tuesday"}})),
              "Error: Invalid date \"next Tuesday\": use YYYY-MM-DD");
    EXPECT_EQ(text(call(QStringLiteral("calendar_create"), {{"title", "x"}, {"date", "2031-03-04"}, {"duration", -1}})),
              "Error: Invalid duration -1: use a positive number of minutes");

    QFile blocker(dir.filePath(QStringLiteral("file-not-folder")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    CalendarTools::useService(std::make_unique<VdirCalendarService>(blocker.fileName()));
    EXPECT_EQ(text(call(QStringLiteral("calendar_create"), {{"title", "x"}, {"date", "2031-03-04"}})),
              "Error: Could not create the folder " + text(blocker.fileName()) + "/Calendars/default");
    EXPECT_EQ(text(call(QStringLiteral("calendar_today"))), "No events today.");
}

TEST_F(CalendarToolsTest, RemindersAreCreatedListedAndCompleted)
{
    EXPECT_EQ(text(call(QStringLiteral("reminders_create"), {{"title", "Renew passport"}, {"notes", "Photo first"}})),
              "Created reminder: Renew passport");
    EXPECT_EQ(text(call(QStringLiteral("reminders_create"), {{"title", "Tomatoes"}, {"list", "Garden"}})),
              "Error: Reminder list not found: Garden");
    EXPECT_EQ(text(call(QStringLiteral("reminders_list"), {{"count", true}})), "Renew passport");
    EXPECT_EQ(text(call(QStringLiteral("reminders_complete"), {{"name", "renew passport"}})),
              "Completed reminder: renew passport");
    EXPECT_EQ(text(call(QStringLiteral("reminders_list"))), "No incomplete reminders.");
    EXPECT_EQ(text(call(QStringLiteral("reminders_complete"), {{"name", "Renew passport"}})),
              "No reminder found with name: Renew passport");
}

} // namespace
