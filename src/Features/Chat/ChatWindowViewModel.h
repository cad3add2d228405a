#pragma once

#include "Core/SharedChatSession.h"
#include "Features/Chat/ChatTranscriptModel.h"
#include "Features/Chat/ModelPickerModel.h"

#include <QObject>

class AppState;

// The model behind the chat-history window's chat pane: its own chat
// session (independent of the command bar's), the provider chosen in the
// pane's picker (per window, in memory only), sending typed text as a turn,
// and deleting stored conversations.
class ChatWindowViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(SharedChatSession* session READ session CONSTANT)
    Q_PROPERTY(QString inputText READ inputText WRITE setInputText NOTIFY inputTextChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY inputTextChanged)
    Q_PROPERTY(ModelPickerModel* picker READ picker CONSTANT)
    Q_PROPERTY(ChatTranscriptModel* transcript READ transcript CONSTANT)

public:
    explicit ChatWindowViewModel(AppState* appState, SharedChatSession::Dependencies dependencies = {},
                                 QObject* parent = nullptr);
    // Closing the window mid-answer loses nothing: the turn ends and is saved.
    ~ChatWindowViewModel() override;

    SharedChatSession* session() const { return m_session; }
    QString inputText() const { return m_session->inputText(); }
    void setInputText(const QString& text) { m_session->setInputText(text); }
    bool canSend() const;
    ModelPickerModel* picker() const { return m_picker; }
    ChatTranscriptModel* transcript() const { return m_transcript; }

    std::optional<QUuid> selectedProviderID() const { return m_picker->selectedId(); }
    void setSelectedProviderID(const std::optional<QUuid>& id) { m_picker->setSelectedId(id); }

    // Sends the trimmed input as a user message and starts a turn; blank
    // input sends nothing and keeps the input as it is. A turn still
    // streaming is replaced by the new one.
    Q_INVOKABLE void sendMessage();
    Q_INVOKABLE void cancelStreaming();
    // Deletes a stored conversation with its messages; the open chat goes
    // back to an empty one when it is that conversation.
    void deleteConversation(const QUuid& conversationId);

    // The global system prompt, trimmed; absent when none or blank.
    static BuiltSystemPrompt fetchSystemPrompt(ModelStore& store);

signals:
    void inputTextChanged();

private:
    void reloadProviders();

    AppState* m_appState;
    SharedChatSession* m_session;
    ModelPickerModel* m_picker;
    ChatTranscriptModel* m_transcript;
};
