/*
 * Creates conversations, compares them field by field and puts a list of messages into time order.
 */
#include "Core/Models/Conversation.h"

#include <algorithm>

Conversation::Conversation(QString title)
    : id(RecordIdentity::newId())
    , title(std::move(title))
    , createdAt(RecordIdentity::now())
    , updatedAt(RecordIdentity::now())
{
}

bool Conversation::hasSameFields(const Conversation& o) const
{
    return id == o.id && title == o.title && systemPrompt == o.systemPrompt && toolsEnabled == o.toolsEnabled
           && enabledToolNames == o.enabledToolNames && createdAt == o.createdAt && updatedAt == o.updatedAt;
}

// The list comes by value, so the sort rearranges this copy and the caller's own list keeps its
// order.
QList<ChatMessage> sortedMessages(QList<ChatMessage> messages)
{
    std::stable_sort(messages.begin(), messages.end(),
                     [](const ChatMessage& a, const ChatMessage& b) { return a.createdAt < b.createdAt; });
    return messages;
}
