// The history list's day groups (calendar days, across daylight-saving
// changes) and its search (titles and message texts, beyond ASCII).
#include "Features/ChatHistory/ChatHistoryLogic.h"

#include <gtest/gtest.h>

using namespace ChatHistoryLogic;

namespace {

// Checks, without a store or a window, the functions that put conversations into titled day groups
// and filter them by a search text. The grouping tests pass the current time and the zone as
// arguments, so a case does not depend on when or where it runs. The search test passes the
// message texts as a callback and counts its calls, which shows when a title alone settled the
// match. Conversations are told apart by title in the results, so each test gives its own ones
// different titles.
Conversation at(const QString& title, const QDateTime& updatedAt)
{
    Conversation c(title);
    c.updatedAt = updatedAt;
    return c;
}

// Builds the time from the zone's wall clock, not from an offset to UTC, so a case can name the
// local midnight on either side of a clock change. The cases avoid wall-clock times that a change
// skips or repeats.
QDateTime local(const QTimeZone& zone, int y, int m, int d, int h, int min, int s = 0)
{
    return QDateTime(QDate(y, m, d), QTime(h, min, s), zone);
}

} // namespace

TEST(DayGroups, BoundariesAreLocalMidnights)
{
    const QTimeZone berlin("Europe/Berlin");
    // A system without this zone's data gives an invalid zone; stop here, before every row fails
    // for a reason that has nothing to do with grouping.
    ASSERT_TRUE(berlin.isValid());
    struct Case {
        const char* what;
        QDateTime now;
        QDateTime updated;
        QString expected;
    };
    // Measured from this noon, the first second of yesterday is 36 hours old and still
    // "Yesterday", so counting elapsed hours could not pass the rows below.
    const QDateTime noon = local(berlin, 2026, 6, 10, 12, 0);
    // The clock-change rows fail for code that subtracts 24 hours. From 00:30 on 30 March that
    // gives 23:30 on the 28th, a day too early; from 00:30 on 26 October it gives 01:30 on the
    // 25th, not that day's start.
    const QList<Case> cases = {
        {"midnight that began today", noon, local(berlin, 2026, 6, 10, 0, 0), todayTitle},
        {"one second before", noon, local(berlin, 2026, 6, 9, 23, 59, 59), yesterdayTitle},
        {"midnight that began yesterday", noon, local(berlin, 2026, 6, 9, 0, 0), yesterdayTitle},
        {"one second before that", noon, local(berlin, 2026, 6, 8, 23, 59, 59), olderTitle},
        {"the future", noon, local(berlin, 2027, 1, 1, 0, 0), todayTitle},
        // Stored times are UTC; the day is the local one. 23:30 UTC on the 9th
        // is 01:30 on the 10th in Berlin.
        {"UTC evening is local today", noon, QDateTime(QDate(2026, 6, 9), QTime(23, 30), QTimeZone::utc()), todayTitle},
        // Spring forward (29 March 2026): the 23-hour day still counts whole.
        {"day after the short day, yesterday's first second", local(berlin, 2026, 3, 30, 0, 30),
         local(berlin, 2026, 3, 29, 0, 0), yesterdayTitle},
        {"short day, one second before it", local(berlin, 2026, 3, 30, 0, 30), local(berlin, 2026, 3, 28, 23, 59, 59),
         olderTitle},
        // Fall back (25 October 2026): a 25-hour day; 24 hours before
        // 00:30 on the 26th is still the 25th.
        {"long day, its first second", local(berlin, 2026, 10, 26, 0, 30), local(berlin, 2026, 10, 25, 0, 0),
         yesterdayTitle},
        {"long day, 24h before now", local(berlin, 2026, 10, 26, 0, 30),
         local(berlin, 2026, 10, 26, 0, 30).addSecs(-24 * 3600), yesterdayTitle},
        {"before the long day", local(berlin, 2026, 10, 26, 0, 30), local(berlin, 2026, 10, 24, 23, 59, 59), olderTitle},
    };
    // The checks are not fatal, so one wrong row does not hide the others.
    for (const auto& c : cases)
        EXPECT_EQ(groupTitle(c.updated, c.now, berlin), c.expected) << c.what;
}

TEST(DayGroups, MidnightThatDoesNotExist)
{
    // Santiago springs forward at midnight: 6 September 2026 starts at 01:00.
    const QTimeZone santiago("America/Santiago");
    ASSERT_TRUE(santiago.isValid());
    const QDateTime now = local(santiago, 2026, 9, 7, 9, 0);
    const QDateTime dayStart = QDate(2026, 9, 6).startOfDay(santiago);
    ASSERT_TRUE(dayStart.isValid());
    EXPECT_EQ(groupTitle(dayStart, now, santiago), yesterdayTitle);
    // One second before 01:00 on the 6th is 23:59:59 on the 5th, two calendar days before the 7th.
    EXPECT_EQ(groupTitle(dayStart.addSecs(-1), now, santiago), olderTitle);
}

TEST(DayGroups, OrderAndEmptyGroups)
{
    const QTimeZone zone("Europe/Berlin");
    const QDateTime now = local(zone, 2026, 6, 10, 12, 0);
    // These fall on 10 June at 12:00 and 11:00, on 5 June and on 1 June. The input is newest
    // first, and each group has to keep that order.
    const QList<Conversation> list{at("t1", now), at("t2", now.addSecs(-3600)), at("o1", now.addDays(-5)),
                                   at("o2", now.addDays(-9))};
    const auto groups = groupConversations(list, now, zone);
    ASSERT_EQ(groups.size(), 2); // no "Yesterday"
    EXPECT_EQ(groups[0].title, todayTitle);
    EXPECT_EQ(groups[0].conversations.size(), 2);
    EXPECT_EQ(groups[0].conversations[0].title, QStringLiteral("t1"));
    EXPECT_EQ(groups[1].title, olderTitle);
    EXPECT_EQ(groups[1].conversations[1].title, QStringLiteral("o2"));
    EXPECT_TRUE(groupConversations({}, now, zone).isEmpty());
}

TEST(HistorySearch, TitlesThenMessageTexts)
{
    const QDateTime now = QDateTime::currentDateTime();
    const Conversation plain = at(QStringLiteral("Weekly plan"), now);
    const Conversation accented = at(QStringLiteral("Élan vital"), now);
    const Conversation viaReply = at(QStringLiteral("Untitled"), now);
    const Conversation spaced = at(QStringLiteral("Nospace"), now);
    const QHash<QUuid, QStringList> texts{
        {plain.id, {QStringLiteral("hello")}},
        {accented.id, {}},
        {viaReply.id, {QStringLiteral("what is it?"), QStringLiteral("Photosynthesis turns light into sugar.")}},
        {spaced.id, {QStringLiteral("two words")}},
    };
    int lookups = 0;
    const MessageTexts lookup = [&](const QUuid& id) {
        ++lookups;
        return texts.value(id);
    };
    const QList<Conversation> all{plain, accented, viaReply, spaced};
    // Runs one search over the whole list and returns the titles that are left, in the order the
    // filter gave them.
    auto titles = [&](const QString& search) {
        QStringList out;
        for (const auto& c : filterConversations(all, search, lookup))
            out.append(c.title);
        return out;
    };
    struct Case {
        const char* search;
        QStringList expected;
    };
    const QList<Case> cases = {
        {"", {"Weekly plan", "Élan vital", "Untitled", "Nospace"}},
        {"WEEKLY", {"Weekly plan"}},
        {"élan", {"Élan vital"}},           // beyond ASCII
        {"ÉLAN", {"Élan vital"}},
        {"elan", {}},                       // marks are significant
        {"photosynthesis", {"Untitled"}},  // an answer's text, other case
        {" ", {"Weekly plan", "Élan vital", "Untitled", "Nospace"}}, // titles with a space, and "two words"
        {"zzz", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(titles(QString::fromUtf8(c.search)), c.expected) << c.search;

    // A title match does not read the messages.
    lookups = 0;
    titles(QStringLiteral("plan"));
    // "plan" is in one of the four titles, so only the other three conversations have their texts
    // looked up: 4 - 1 = 3.
    EXPECT_EQ(lookups, 3);
}
