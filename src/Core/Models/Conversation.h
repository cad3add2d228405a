#pragma once

#include "Core/Models/ChatMessage.h"
#include "Core/Models/RecordIdentity.h"

#include <QList>

#include <optional>

// A stored chat. Its messages are ChatMessage records whose conversationId is
// this id; the store deletes them with the conversation. Listing
// conversations never loads messages.
struct Conversation {
    QUuid id;
    QString title;
    std::optional<QString> systemPrompt;
    std::optional<bool> toolsEnabled;
    std::optional<QString> enabledToolNames;
    QDateTime createdAt;
    QDateTime updatedAt;

    // A record read back from the store starts empty and is filled in.
    Conversation() = default;
    // A new conversation: fresh id, createdAt and updatedAt now.
    explicit Conversation(QString title);

    bool hasSameFields(const Conversation& other) const;

    KELM_RECORD_IDENTITY(Conversation)
};
KELM_RECORD_TYPEINFO(Conversation)

// The messages in time order: createdAt ascending, stable, so messages with
// equal times keep the order they were given in (the store's insertion order).
QList<ChatMessage> sortedMessages(QList<ChatMessage> messages);
