/*
 * Filters conversations by search text and sorts them into day groups. Grouping computes the day
 * limits once and measures every conversation against them, so one call can't mix two ideas of
 * today. groupTitle takes the same path for a single moment.
 */
#include "Features/ChatHistory/ChatHistoryLogic.h"

#include <algorithm>

namespace ChatHistoryLogic {

namespace {

bool containsFolded(const QString& haystack, const QString& needle)
{
    return haystack.contains(needle, Qt::CaseInsensitive);
}

struct DayBounds {
    QDateTime startOfToday;
    QDateTime startOfYesterday;
};

DayBounds boundsOf(const QDateTime& now, const QTimeZone& zone)
{
    // The zone decides which day it is: 01:00 UTC is still 20:00 of the day before at UTC-5.
    const QDate today = now.toTimeZone(zone).date();
    DayBounds bounds;
    bounds.startOfToday = today.startOfDay(zone);
    bounds.startOfYesterday = today.addDays(-1).startOfDay(zone);
    // A zone can skip a whole calendar day, which then has no start. Both limits become equal, so
    // Yesterday stays empty and anything before today is Older.
    if (!bounds.startOfYesterday.isValid())
        bounds.startOfYesterday = bounds.startOfToday;
    return bounds;
}

// Tests the newest limit first, and each limit belongs to its own day: exactly midnight today is
// Today, a millisecond earlier is Yesterday.
QString titleIn(const QDateTime& updatedAt, const DayBounds& bounds)
{
    if (updatedAt >= bounds.startOfToday)
        return todayTitle;
    if (updatedAt >= bounds.startOfYesterday)
        return yesterdayTitle;
    return olderTitle;
}

} // namespace

QList<Conversation> filterConversations(const QList<Conversation>& conversations, const QString& search,
                                        const MessageTexts& messageTexts)
{
    if (search.isEmpty())
        return conversations;
    QList<Conversation> result;
    for (const auto& conversation : conversations) {
        bool match = containsFolded(conversation.title, search);
        // Without a messageTexts function only titles are searched.
        if (!match && messageTexts) {
            const QStringList texts = messageTexts(conversation.id);
            match = std::any_of(texts.begin(), texts.end(), [&](const QString& t) { return containsFolded(t, search); });
        }
        if (match)
            result.append(conversation);
    }
    return result;
}

QString groupTitle(const QDateTime& updatedAt, const QDateTime& now, const QTimeZone& zone)
{
    return titleIn(updatedAt, boundsOf(now, zone));
}

QList<ConversationGroup> groupConversations(const QList<Conversation>& conversations, const QDateTime& now,
                                            const QTimeZone& zone)
{
    const DayBounds bounds = boundsOf(now, zone);
    // The array order fixes the order of the result, whatever order the conversations arrive in.
    ConversationGroup groups[3] = {{todayTitle, {}}, {yesterdayTitle, {}}, {olderTitle, {}}};
    for (const auto& conversation : conversations) {
        const QString title = titleIn(conversation.updatedAt, bounds);
        const int index = title == todayTitle ? 0 : title == yesterdayTitle ? 1 : 2;
        groups[index].conversations.append(conversation);
    }
    QList<ConversationGroup> result;
    for (auto& group : groups) {
        if (!group.conversations.isEmpty())
            result.append(std::move(group));
    }
    return result;
}

} // namespace ChatHistoryLogic
