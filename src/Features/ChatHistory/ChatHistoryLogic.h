#pragma once

#include "Core/Models/Conversation.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <functional>

// The history list's search and day groups.
namespace ChatHistoryLogic {

// The stored message texts of a conversation (every role).
using MessageTexts = std::function<QStringList(const QUuid& conversationId)>;

// The conversations, in their order, whose title or one of whose message
// texts contains `search` (case-insensitive beyond ASCII, untrimmed); all
// when `search` is empty. Message texts are read only for conversations
// whose title does not match.
QList<Conversation> filterConversations(const QList<Conversation>& conversations, const QString& search,
                                        const MessageTexts& messageTexts);

inline const QString todayTitle = QStringLiteral("Today");
inline const QString yesterdayTitle = QStringLiteral("Yesterday");
inline const QString olderTitle = QStringLiteral("Older");

struct ConversationGroup {
    QString title;
    QList<Conversation> conversations;
};

// Groups by calendar day in `zone` as of `now`: "Today" (from the start of
// today on, the future included), "Yesterday", "Older"; empty groups are
// left out and the given order is kept within a group. Days are calendar
// days, so a 23- or 25-hour day around a daylight-saving change counts as
// one day.
QList<ConversationGroup> groupConversations(const QList<Conversation>& conversations, const QDateTime& now,
                                            const QTimeZone& zone);

// The group title of one moment (the rule groupConversations applies).
QString groupTitle(const QDateTime& updatedAt, const QDateTime& now, const QTimeZone& zone);

} // namespace ChatHistoryLogic
