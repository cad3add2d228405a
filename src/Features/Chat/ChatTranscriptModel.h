#pragma once

#include "Features/Chat/BubbleBlockModel.h"
#include "Features/Chat/FrameThrottle.h"

#include <QAbstractListModel>
#include <QPointer>

class SharedChatSession;
Q_MOC_INCLUDE("Core/SharedChatSession.h")

// A chat session as the transcript views draw it: one row per stored
// message (kept by message id, so a new message adds a row and leaves the
// others alone), plus the live element after them and its blocks.
//
// QML: `ChatTranscriptModel { session: someSession }`; the views scroll when
// `messageCount` or `liveSegmentCount` changes, never on text growing inside
// the last segment. The live element follows the session's parts at most
// once per frame, however many arrive; a change of the messages or of the
// streaming state takes the live element along at once.
class ChatTranscriptModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(SharedChatSession* session READ session WRITE setSession NOTIFY sessionChanged)
    // false: the command bar's rule (live segments shown even after the
    // stream ended); true: the chat window's (only while streaming).
    Q_PROPERTY(bool liveOnlyWhileStreaming READ liveOnlyWhileStreaming WRITE setLiveOnlyWhileStreaming NOTIFY liveChanged)
    // "none" | "typing" | "bubble"
    Q_PROPERTY(QString liveElement READ liveElement NOTIFY liveChanged)
    Q_PROPERTY(BubbleBlockModel* liveBlocks READ liveBlocks CONSTANT)
    Q_PROPERTY(int messageCount READ messageCount NOTIFY messageCountChanged)
    Q_PROPERTY(int liveSegmentCount READ liveSegmentCount NOTIFY liveSegmentCountChanged)

public:
    enum Role {
        MessageIdRole = Qt::UserRole + 1,
        RoleNameRole,   // "user" | "assistant" | "system"
        SideRole,       // "trailing" | "leading" | "full"
        ContentRole,    // the full stored content (what Copy puts on the clipboard)
        ShowsCopyRole,
        BlocksRole,     // BubbleBlockModel*
    };
    Q_ENUM(Role)

    explicit ChatTranscriptModel(QObject* parent = nullptr);

    SharedChatSession* session() const { return m_session; }
    void setSession(SharedChatSession* session);
    bool liveOnlyWhileStreaming() const { return m_liveOnlyWhileStreaming; }
    void setLiveOnlyWhileStreaming(bool value);

    QString liveElement() const;
    ChatViewLogic::LiveElement liveElementValue() const;
    BubbleBlockModel* liveBlocks() const { return m_liveBlocks; }
    int messageCount() const { return int(m_rows.size()); }
    int liveSegmentCount() const { return m_liveSegmentCount; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    BubbleBlockModel* blocksAt(int row) const;

signals:
    void sessionChanged();
    void liveChanged();
    void messageCountChanged();
    void liveSegmentCountChanged();

private:
    struct Row {
        ChatMessage message;
        BubbleBlockModel* blocks = nullptr;
    };
    void syncMessages();
    void syncLive();
    Row makeRow(const ChatMessage& message);

    // The live answer follows the session at most once per frame.
    FrameThrottle m_liveThrottle;
    QPointer<SharedChatSession> m_session;
    QMetaObject::Connection m_connections[4];
    bool m_liveOnlyWhileStreaming = false;
    QList<Row> m_rows;
    BubbleBlockModel* m_liveBlocks;
    ChatViewLogic::LiveElement m_live = ChatViewLogic::LiveElement::none;
    int m_liveSegmentCount = 0;
};
