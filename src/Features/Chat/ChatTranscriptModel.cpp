/*
 * Mirrors a chat session for the transcript views: stored messages become rows, each with its own
 * block model, and the answer in progress fills one separate block model. setSession() connects
 * the session's signals to two functions: syncMessages() rebuilds rows from the first that
 * differs, and syncLive() refreshes the live blocks. Streamed text reaches syncLive() through a
 * throttle, which is flushed before messages or the streaming state are handled.
 */
#include "Features/Chat/ChatTranscriptModel.h"

#include "Core/SharedChatSession.h"

using namespace ChatViewLogic;

ChatTranscriptModel::ChatTranscriptModel(QObject* parent)
    : QAbstractListModel(parent)
    , m_liveThrottle([this] { syncLive(); })
    , m_liveBlocks(new BubbleBlockModel(this))
{
}

void ChatTranscriptModel::setSession(SharedChatSession* session)
{
    if (m_session == session)
        return;
    // On the first call these handles are still empty, and disconnecting them does nothing.
    for (auto& c : m_connections)
        disconnect(c);
    m_session = session;
    if (session) {
        // A finished answer's message arrives while its live segments are
        // still shown: the live element is brought up to date first, so the
        // two show the same text.
        m_connections[0] = connect(session, &SharedChatSession::messagesChanged, this, [this] {
            m_liveThrottle.flush();
            syncMessages();
        });
        m_connections[1] = connect(session, &SharedChatSession::streamingSegmentsChanged, this, [this] {
            // The throttle is given the total text length of the answer, not the number of parts:
            // parts of 100 and 20 characters give 120.
            qsizetype size = 0;
            for (const MessageSegment& segment : m_session->streamingSegments())
                size += segment.text().size();
            m_liveThrottle.request(size);
        });
        m_connections[2] = connect(session, &SharedChatSession::isStreamingChanged, this, [this] {
            m_liveThrottle.flush();
            // Called directly as well, so the new streaming state is applied whether or not the
            // throttle had work waiting.
            syncLive();
        });
        m_connections[3] = connect(session, &QObject::destroyed, this, [this] { setSession(nullptr); });
    }
    m_liveThrottle.flush();
    syncMessages();
    syncLive();
    emit sessionChanged();
}

void ChatTranscriptModel::setLiveOnlyWhileStreaming(bool value)
{
    if (m_liveOnlyWhileStreaming == value)
        return;
    m_liveOnlyWhileStreaming = value;
    syncLive();
    // The property shares this signal with the live element, so it is sent even if syncLive() left
    // the element as it was.
    emit liveChanged();
}

ChatTranscriptModel::Row ChatTranscriptModel::makeRow(const ChatMessage& message)
{
    // The transcript is the parent of each block model, which would otherwise live as long as it
    // does; syncMessages() therefore deletes the models of removed rows itself.
    Row row{message, new BubbleBlockModel(this)};
    row.blocks->setBlocks(messageBlocks(message));
    return row;
}

namespace {

// Whether a row still shows `message`: the conversation it is stored in
// (set once the chat is saved) is not drawn, so a saved answer keeps its row
// (an answer of megabytes would otherwise be laid out again on the next turn).
bool showsSame(const ChatMessage& shown, const ChatMessage& message)
{
    // Tested first, so the message is copied only when the ids match.
    if (shown.id != message.id)
        return false;
    ChatMessage stored = message;
    stored.conversationId = shown.conversationId;
    return shown.hasSameFields(stored);
}

} // namespace

void ChatTranscriptModel::syncMessages()
{
    const QList<ChatMessage> messages = m_session ? m_session->messages() : QList<ChatMessage>();
    const int oldCount = int(m_rows.size());
    // The usual change is messages added at the end: keep the rows before.
    qsizetype keep = 0;
    // With rows A, B, C and messages A, B, D, E, keep ends at 2: C is removed, then D and E are
    // inserted. A change in the first message rebuilds all rows.
    while (keep < m_rows.size() && keep < messages.size() && showsSame(m_rows.at(keep).message, messages.at(keep))) {
        // Taken over without a signal, because no role exposes the conversation id.
        m_rows[keep].message.conversationId = messages.at(keep).conversationId;
        ++keep;
    }
    if (keep < m_rows.size()) {
        beginRemoveRows({}, int(keep), int(m_rows.size()) - 1);
        for (qsizetype i = keep; i < m_rows.size(); ++i)
            m_rows.at(i).blocks->deleteLater();
        m_rows.resize(keep);
        endRemoveRows();
    }
    if (keep < messages.size()) {
        beginInsertRows({}, int(keep), int(messages.size()) - 1);
        for (qsizetype i = keep; i < messages.size(); ++i)
            m_rows.append(makeRow(messages.at(i)));
        endInsertRows();
    }
    // Replacing a message without changing the number of rows sends no count change.
    if (oldCount != m_rows.size())
        emit messageCountChanged();
}

LiveElement ChatTranscriptModel::liveElementValue() const
{
    return m_live;
}

QString ChatTranscriptModel::liveElement() const
{
    switch (m_live) {
    case LiveElement::none: return QStringLiteral("none");
    case LiveElement::typingIndicator: return QStringLiteral("typing");
    case LiveElement::streamingBubble: return QStringLiteral("bubble");
    }
    return {};
}

void ChatTranscriptModel::syncLive()
{
    const bool streaming = m_session && m_session->isStreaming();
    QList<MessageSegment> segments;
    // With the streaming-only rule the list stays empty once the stream ends, which clears the
    // live blocks even if the session still has segments.
    if (m_session && (streaming || !m_liveOnlyWhileStreaming))
        segments = m_session->streamingSegments();
    const LiveElement live = m_liveOnlyWhileStreaming ? paneLiveElement(int(segments.size()), streaming)
                                                      : transcriptLiveElement(int(segments.size()), streaming);
    QList<BubbleBlock> blocks = segmentBlocks(segments);
    // While an answer is awaited, the live bubble already holds an empty
    // text block: the first streamed text then only fills it in.
    if (segments.isEmpty() && streaming)
        blocks = {BubbleBlock{}};
    m_liveBlocks->setBlocks(blocks);
    // Counts the session's segments, not the live rows: the empty placeholder is one row with a
    // count of 0, and the first real segment raises the count to 1.
    if (int(segments.size()) != m_liveSegmentCount) {
        m_liveSegmentCount = int(segments.size());
        emit liveSegmentCountChanged();
    }
    // Announced after the blocks are set, so a bubble created in response finds its content in
    // place.
    if (live != m_live) {
        m_live = live;
        emit liveChanged();
    }
}

int ChatTranscriptModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

BubbleBlockModel* ChatTranscriptModel::blocksAt(int row) const
{
    // Any row outside the list gives null, so callers must check the result.
    return row >= 0 && row < m_rows.size() ? m_rows.at(row).blocks : nullptr;
}

QVariant ChatTranscriptModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Row& row = m_rows.at(index.row());
    switch (role) {
    case MessageIdRole:
        return RecordIdentity::uuidText(row.message.id);
    case RoleNameRole:
        return rawValue(row.message.role);
    case SideRole:
        switch (sideOf(row.message.role)) {
        case BubbleSide::trailing: return QStringLiteral("trailing");
        case BubbleSide::leading: return QStringLiteral("leading");
        case BubbleSide::full: return QStringLiteral("full");
        }
        return {};
    case ContentRole:
        return row.message.content;
    case ShowsCopyRole:
        return !row.message.content.isEmpty();
    case BlocksRole:
        // Passed as a QObject pointer that the transcript still owns; it must not be kept after
        // its row is removed.
        return QVariant::fromValue(static_cast<QObject*>(row.blocks));
    }
    return {};
}

QHash<int, QByteArray> ChatTranscriptModel::roleNames() const
{
    return {
        {MessageIdRole, "messageId"},
        {RoleNameRole, "role"},
        {SideRole, "side"},
        {ContentRole, "content"},
        {ShowsCopyRole, "showsCopy"},
        {BlocksRole, "blocks"},
    };
}
