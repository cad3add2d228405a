#pragma once

#include "Core/Models/MessageContent.h"
#include "Core/Models/MessageRole.h"
#include "Core/Models/RecordIdentity.h"

#include <QByteArray>

#include <memory>
#include <optional>

// A stored chat message. The three JSON byte fields are kept as stored; the
// coded members decode (or encode) the whole document on every call, so
// callers that work with a list keep the decoded value while they do.
struct ChatMessage {
    QUuid id;
    MessageRole role = MessageRole::user;
    QString content;
    QDateTime createdAt;
    std::optional<QUuid> conversationId;          // the owning conversation
    std::optional<QByteArray> contextBlocksData;  // JSON array of ContextBlock
    std::optional<QByteArray> screenshotData;     // JPEG bytes of an attached screenshot
    std::optional<QByteArray> toolCallsData;      // JSON array of ToolCallRecord
    std::optional<QByteArray> segmentsData;       // JSON array of MessageSegment

    ChatMessage() = default;
    // A new message: fresh id, createdAt now, no conversation, no data fields.
    ChatMessage(MessageRole role, QString content);

    // Absent when the field is absent or cannot be decoded (never an error).
    std::optional<QList<ContextBlock>> contextBlocks() const;
    std::optional<QList<MessageSegment>> segments() const;
    std::optional<QList<ToolCallRecord>> toolCalls() const;

    // Writing absent clears the field; an empty list stores "[]".
    void setContextBlocks(const std::optional<QList<ContextBlock>>& blocks);
    void setSegments(const std::optional<QList<MessageSegment>>& segments);

    // The text without the filled-in context values, trimmed; `content`
    // unchanged (untrimmed) when there are no context blocks.
    QString displayContent() const;
    // "Label:\ncontent" per block, joined by blank lines, when the blocks are
    // not part of the text; absent otherwise.
    std::optional<QString> supplementalContextText() const;

    bool hasSameFields(const ChatMessage& other) const;

    KELM_RECORD_IDENTITY(ChatMessage)

private:
    // The segments last set or decoded, with the bytes they stand for: an
    // answer of megabytes is shown right after it is built, and copies of
    // the message share it. Bytes changed since (a new buffer) decode again.
    struct DecodedSegments {
        QByteArray data;
        QList<MessageSegment> segments;
    };
    mutable std::shared_ptr<const DecodedSegments> m_decodedSegments;
};
KELM_RECORD_TYPEINFO(ChatMessage)
