/*
 * Connects one chat session to the pane that shows it. The session, picker and transcript are
 * children of this object; the transcript reads from the session, and provider configs flow from
 * the app's store into the picker. Sending takes the session's input text, adds it as a message
 * and starts a turn with the picker's provider and the stored system prompt. Deleting a
 * conversation clears the session first if it is the open one, then queues the removal in the
 * store.
 */
#include "Features/Chat/ChatWindowViewModel.h"

#include "Core/AppState.h"
#include "Core/Persistence/ModelStore.h"
#include "Core/Persistence/QueuedWrites.h"
#include "Features/Chat/ChatViewLogic.h"

#include <QPointer>

ChatWindowViewModel::ChatWindowViewModel(AppState* appState, SharedChatSession::Dependencies dependencies,
                                         QObject* parent)
    : QObject(parent)
    , m_appState(appState)
    , m_session(new SharedChatSession(appState, std::nullopt, std::move(dependencies), this))
    , m_picker(new ModelPickerModel(this))
    , m_transcript(new ChatTranscriptModel(this))
{
    m_transcript->setLiveOnlyWhileStreaming(true);
    m_transcript->setSession(m_session);
    // Both inputText and canSend announce changes through this signal, so text set directly on the
    // session updates them too.
    connect(m_session, &SharedChatSession::inputTextChanged, this, &ChatWindowViewModel::inputTextChanged);
    if (appState) {
        connect(appState, &AppState::modelContainerChanged, this, &ChatWindowViewModel::reloadProviders);
        reloadProviders();
    }
}

ChatWindowViewModel::~ChatWindowViewModel()
{
    // This body runs before QObject deletes its children, so the session still exists for this
    // call.
    m_session->outliveOwner();
}

void ChatWindowViewModel::reloadProviders()
{
    ModelStore* store = m_appState ? m_appState->modelContainer() : nullptr;
    if (!store) {
        m_picker->setProviders({});
        return;
    }
    // This method runs again on every change it subscribes to; without UniqueConnection each run
    // would add a connection and the reloads would multiply.
    connect(store, &ModelStore::providerConfigsChanged, this, &ChatWindowViewModel::reloadProviders, Qt::UniqueConnection);
    m_picker->setProviders(store->fetchProviderConfigs());
}

bool ChatWindowViewModel::canSend() const
{
    return ChatViewLogic::canSend(m_session->inputText());
}

void ChatWindowViewModel::sendMessage()
{
    const QString text = m_session->inputText().trimmed();
    if (text.isEmpty())
        return;
    std::optional<QString> titleSeed;
    // Must be decided before appendMessage below, after which the message list is no longer empty.
    // Only the first text of a chat without a stored conversation seeds a title.
    if (m_session->messages().isEmpty() && !m_session->activeConversation())
        titleSeed = text;
    m_session->appendMessage(ChatMessage(MessageRole::user, text));
    m_session->setInputText(QString());
    m_session->setErrorMessage(std::nullopt);
    QPointer<ChatWindowViewModel> self(this);
    m_session->startStreaming(
        std::nullopt, selectedProviderID(), llm::CallSettings(), titleSeed,
        [self](ModelStore& store) {
            // The callback can be called after this object is gone; the guard then gives no
            // prompt.
            if (!self)
                return BuiltSystemPrompt::of(std::nullopt);
            return fetchSystemPrompt(store);
        },
        [] {});
}

void ChatWindowViewModel::cancelStreaming()
{
    m_session->cancelStreaming();
}

void ChatWindowViewModel::deleteConversation(const QUuid& conversationId)
{
    const auto& active = m_session->activeConversation();
    if (active && active->id == conversationId)
        m_session->reset();
    if (ModelStore* store = m_appState ? m_appState->modelContainer() : nullptr)
        QueuedWrites::deleteConversation(*store, conversationId);
}

BuiltSystemPrompt ChatWindowViewModel::fetchSystemPrompt(ModelStore& store)
{
    StoreError error;
    const auto settings = store.fetchSettings(&error);
    // Missing settings mean two things: with an error description the read failed and the failure
    // is passed on, without one there is simply no prompt.
    if (!settings) {
        if (!error.description().isEmpty())
            return BuiltSystemPrompt::failed(error.description());
        return BuiltSystemPrompt::of(std::nullopt);
    }
    const QString prompt = settings->globalSystemPrompt.trimmed();
    if (prompt.isEmpty())
        return BuiltSystemPrompt::of(std::nullopt);
    return BuiltSystemPrompt::of(prompt);
}
