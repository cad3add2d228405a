#pragma once

#include "Core/Chat/AnswerSegments.h"
#include "Core/Chat/ChatPartStream.h"
#include "Core/Models/ChatMessage.h"
#include "Core/Models/Command.h"
#include "Core/Models/Conversation.h"
#include "Core/Persistence/ModelStore.h"
#include "Core/Persistence/StoreError.h"
#include "llm/CallSettings.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class AppState;
class ModelStore;

// What a turn's system-prompt builder gives back: the prompt (absent: none),
// or the description of why it could not be built.
struct BuiltSystemPrompt {
    std::optional<QString> prompt;
    std::optional<QString> failure;

    static BuiltSystemPrompt of(std::optional<QString> prompt) { return {std::move(prompt), std::nullopt}; }
    static BuiltSystemPrompt failed(QString description) { return {std::nullopt, std::move(description)}; }
};

// Builds a turn's system prompt from the store; run on the main thread.
using SystemPromptBuilder = std::function<BuiltSystemPrompt(ModelStore& store)>;

// The state of one chat surface (the command bar, the chat-history window)
// and the engine that runs its model turns: it streams an answer into live
// segments, turns it into an assistant message, saves the conversation and
// gives a new conversation a generated title.
//
// Every setter notifies only when the value changes (texts by equality,
// messages and conversations by record identity, segments by value).
// Main thread only.
class SharedChatSession : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString inputText READ inputText WRITE setInputText NOTIFY inputTextChanged)
    Q_PROPERTY(bool isStreaming READ isStreaming NOTIFY isStreamingChanged)
    Q_PROPERTY(bool hasContent READ hasContent NOTIFY hasContentChanged)
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY errorMessageChanged)

public:
    // The collaborators a session uses; each left empty takes its default:
    // the application state's chat backend for turns and titles (the
    // command executor in Kelm), the event loop's timer for delays.
    struct Dependencies {
        ChatStreamFactory streamFactory;
        TitleGenerator titleGenerator;
        ChatDelay delay;
        // Tells the user something no window of theirs shows any more (a
        // closed chat's turn that could not be saved); default: a desktop
        // notification.
        std::function<void(const QString& title, const QString& body)> notify;
    };

    // The texts this session shows or writes.
    static const QString appNotInitializedText;       // "App not initialized"
    static const QString toolErrorPrefix;             // "Error: "
    static const QString toolOutputDeniedText;        // "Tool output was denied."
    static const QString errorWithoutAnswerText;      // "An error occurred during tool execution."
    static const QString emptyBeforeToolsText;        // "The model returned an empty response before making any tool calls. Finish reason: "
    static const QString emptyAfterBlankTextText;     // "The response ended before any usable output was produced. Finish reason: "
    static const QString emptyResponseText;           // "The model returned an empty response. Finish reason: "
    static const QString saveFailedText;              // "Response generated, but local chat history could not be saved."
    static const QString newChatTitle;                // "New Chat"
    static const QString failedTurnNote;              // "The answer stopped with an error: "
    static const QString closedChatNotSavedTitle;     // "Kelm could not save a closed chat"
    static const QString titlePrompt;                 // "Generate a short title (max 6 words) ... User message: "
    static constexpr std::chrono::milliseconds titleDelay{2000};
    static constexpr int provisionalTitleLength = 50;
    static constexpr int titleRequestExcerptLength = 300;
    static constexpr int maximumTitleLength = 60;
    // A turn whose new messages hold at least this many characters and
    // bytes is written by the store's worker thread, not the interface's.
    static constexpr qsizetype backgroundSaveSize = 64 * 1024;
    // An answer of at least this many characters is made into its message
    // (its texts joined, its segments encoded) by a worker thread.
    static constexpr qsizetype backgroundMessageSize = 1024 * 1024;
    // A closed chat whose save failed tries again after each of these waits
    // (a full disk may have been freed meanwhile), then gives up.
    static constexpr std::array<std::chrono::seconds, 3> closedChatSaveRetries{std::chrono::seconds(10),
                                                                               std::chrono::seconds(60),
                                                                               std::chrono::seconds(300)};

    // A session for a fresh chat, or one that continues `initialConversation`
    // (its messages, system prompt and tool settings are read from the store).
    explicit SharedChatSession(AppState* appState, std::optional<Conversation> initialConversation = std::nullopt,
                               Dependencies dependencies = {}, QObject* parent = nullptr);
    // A running turn is stopped (its request aborted) and ends without
    // calling back. Owners that go while a turn may still run call
    // outliveOwner() first, so the turn is not lost with them.
    ~SharedChatSession() override;

    // For an owner's destructor (a chat window or bar that closes): a turn
    // still under way keeps this session until it has ended and its chat is
    // saved (the question with its answer, or with what came of it and the
    // error that ended it); the session then deletes itself. A turn that
    // failed before the close is saved now the same way. Until then the
    // application state holds it, so quitting ends it. A save that fails is
    // told in a notification and tried again a few times. An idle session
    // with nothing left to save goes with its owner.
    void outliveOwner();

    // For an owner's request that has put its question in the chat and is
    // still gathering what it sends (the context a prompt names): until the
    // hold goes, the session outlives its owner as it does for a running
    // turn, so the request can still start its turn here.
    std::shared_ptr<void> holdForRequest();

    // --- Observable state -------------------------------------------------
    const QString& inputText() const { return m_inputText; }
    void setInputText(const QString& text);

    // The chat's messages in display order.
    const QList<ChatMessage>& messages() const { return m_messages; }
    void setMessages(const QList<ChatMessage>& messages);
    // Appends one message (a user message before startStreaming); always notifies.
    void appendMessage(const ChatMessage& message);

    bool isStreaming() const { return m_isStreaming; }
    // The answer being streamed.
    const QList<MessageSegment>& streamingSegments() const { return m_answer.segments(); }

    const std::optional<QString>& errorMessage() const { return m_errorMessage; }
    QString errorMessageText() const { return m_errorMessage.value_or(QString()); }
    void setErrorMessage(const std::optional<QString>& message);

    // The stored conversation this chat writes to; absent until first saved.
    const std::optional<Conversation>& activeConversation() const { return m_activeConversation; }
    // This chat's own system prompt and tool settings.
    const std::optional<QString>& conversationSystemPrompt() const { return m_conversationSystemPrompt; }
    const std::optional<bool>& conversationToolsEnabled() const { return m_conversationToolsEnabled; }
    const std::optional<QString>& conversationEnabledToolNames() const { return m_conversationEnabledToolNames; }

    // Messages, a stream under way or an error line (even an empty one).
    bool hasContent() const;

    // Whether `answer` is not a whole answer: the placeholder of a turn that
    // failed before any output, or an answer an error cut short. Such an
    // answer is kept and shown, but never pasted as if it were the answer.
    bool isCutByError(const ChatMessage& answer) const;
    // An answer shown here that an error cut short (a command run's).
    void markCutByError(const QUuid& answerId) { m_answerCutByError = answerId; }

    // --- Operations ---------------------------------------------------------

    // Starts a model turn over `messages` (the user's message already
    // appended). A turn still running is stopped first (its partial answer
    // is dropped). Returns at once; the turn begins from the event loop.
    //
    // `onComplete` is called exactly once, as the turn's last step, on every
    // path (store unavailable, stopped, failed, answered), unless the session
    // itself is destroyed first.
    void startStreaming(std::optional<Command> command, std::optional<QUuid> providerConfigID,
                        llm::CallSettings callSettings, std::optional<QString> titleSeed,
                        SystemPromptBuilder buildSystemPrompt, std::function<void()> onComplete = {});

    // Stops the running turn: its model request is aborted and no further
    // tool starts. The answer so far stays in the chat as an assistant
    // message (stored with the chat's next save).
    void cancelStreaming();

    // Shows a stored conversation instead (a running turn is stopped and its
    // partial answer dropped; a pending title is not generated).
    void loadConversation(const Conversation& conversation);

    // Back to a new, empty chat; the stored conversation is left as it is.
    void reset();

    // Generates and stores the title of a new conversation: the model named
    // by `providerConfigID` (the active one when absent or gone) is asked
    // for a short title of `userMessage`; the answer, trimmed of white space
    // and then of quotes and cut to 60 characters, replaces the title.
    // Failures leave the title as it is, silently.
    static QCoro::Task<> generateTitle(QUuid conversationId, QString userMessage, ModelStore* store,
                                       std::optional<QUuid> providerConfigID, TitleGenerator generator);

    // The title a model answer gives, or absent when nothing is left of it.
    static std::optional<QString> cleanedTitle(const QString& answer);

signals:
    void inputTextChanged();
    void messagesChanged();
    void isStreamingChanged();
    void streamingSegmentsChanged();
    void errorMessageChanged();
    void activeConversationChanged();
    void conversationSystemPromptChanged();
    void conversationToolsEnabledChanged();
    void conversationEnabledToolNamesChanged();
    void hasContentChanged();

private:
    struct Run;
    struct TitleTask;

    static QCoro::Task<> streamResponse(std::shared_ptr<Run> run);
    static QCoro::Task<> runTitleTask(std::shared_ptr<TitleTask> task, QUuid conversationId, QString titleSeed,
                                      ModelStore* store, std::optional<QUuid> providerConfigID,
                                      TitleGenerator generator, ChatDelay delay);

    // Steps of a turn; each runs without suspending.
    bool prepareRun(Run& run, ModelStore& store);
    bool handlePart(Run& run, const llm::StreamPart& part);
    // `built`: the answer's message when a worker made it.
    void finishAnswer(const std::shared_ptr<Run>& run, ModelStore& store, std::optional<ChatMessage> built = std::nullopt);
    void failRun(Run& run, const QString& description);
    // A closed chat's failed turn: the question, what came and a note of the
    // error are saved.
    void saveFailedTurn(ModelStore& store, std::function<void()> done);
    // A closed chat's save failed: the user is told, and it is tried again
    // later (or, past the last try, given up).
    void closedChatSaveFailed(ModelStore& store, const QString& reason);
    static QCoro::Task<> retryClosedChatSave(QPointer<SharedChatSession> self, QPointer<ModelStore> store,
                                             std::chrono::milliseconds wait);
    // The turn no longer streams (it may still be saving).
    void releaseRun(Run& run);
    void endRun(Run& run);

    void resetStreamingState();
    void notifySegments(bool changed);
    // Deltas held by a long shared run: a worker grows the run by them, and
    // again as long as more are held when it is done.
    static QCoro::Task<> growHeldRun(QPointer<SharedChatSession> self);
    // At the end of the turn: every held delta in its run, grown by workers.
    static QCoro::Task<> settleHeldRun(QPointer<SharedChatSession> self);
    void adoptConversation(const Conversation& conversation);
    QList<ChatMessage> storedMessages(const QUuid& conversationId) const;
    // Saves the chat (after any save still under way), then calls `done`
    // with the conversation saved, whether the session still shows it, and
    // whether the save began it anew because the one the chat wrote to had
    // been deleted.
    struct SaveJob;
    using SaveDone = std::function<void(const Conversation& saved, bool stillShown, bool startedAnew)>;
    void saveConversation(ModelStore& store, SaveDone done);
    // Starts the save, or queues it behind the one being written.
    void saveInTurn(ModelStore& store, SaveDone done);
    void startSave(ModelStore& store, SaveDone done);
    void finishSave(ModelStore& store, SaveJob& job, bool inBackground, SaveDone done);
    bool showsSavedMessages(const SaveJob& job) const;
    void endSave(const Conversation& saved, bool shown, SaveDone done);
    // A turn or a save still needs this session.
    bool isBusy() const;
    // Names this chat's pending save in the log (no content).
    QString pendingSaveText() const;
    // The turn as the user is told of it when a quit could not wait for it:
    // the first characters of its question.
    QString pendingSaveShownName() const;
    // Once its owner has gone and nothing needs it any more, the session goes.
    void goIfOrphaned();
    void runNextSave();
    // After a save: the session holds the stored messages from now on
    // (followed by those added after the first `savedCount`).
    void adoptStoredMessages(ModelStore& store, const QUuid& conversationId, qsizetype savedCount);
    // After a save that stored the first `savedCount` messages the session
    // holds: they are the stored records, so none is read back. `mark` is
    // where the store stood right after (absent: unknown).
    void markAllStored(qsizetype savedCount, std::optional<ModelStore::MessageMark> mark);
    void cancelTitleTask();

    void setIsStreaming(bool streaming);
    void setActiveConversation(const std::optional<Conversation>& conversation);
    void setConversationSystemPrompt(const std::optional<QString>& prompt);
    void setConversationToolsEnabled(const std::optional<bool>& enabled);
    void setConversationEnabledToolNames(const std::optional<QString>& names);
    void updateHasContent();

    AppState* m_appState;
    Dependencies m_deps;

    QString m_inputText;
    QList<ChatMessage> m_messages;
    bool m_isStreaming = false;
    StreamingAnswer m_answer;
    bool m_growingHeldRun = false;
    std::optional<QString> m_errorMessage;
    std::optional<Conversation> m_activeConversation;
    // How many leading messages are stored rows of the active conversation,
    // and where the store stood after the session last wrote or read them:
    // a turn's save writes only the messages after them.
    qsizetype m_storedCount = 0;
    std::optional<ModelStore::MessageMark> m_storedMark;
    std::optional<QString> m_conversationSystemPrompt;
    std::optional<bool> m_conversationToolsEnabled;
    std::optional<QString> m_conversationEnabledToolNames;
    bool m_hasContent = false;

    // A save under way and those asked for meanwhile, in order.
    bool m_saving = false;
    std::deque<std::function<void()>> m_waitingSaves;

    std::shared_ptr<Run> m_currentRun;
    std::shared_ptr<TitleTask> m_titleTask;
    // The owner went while a turn ran: the session lives on until it ends.
    bool m_orphaned = false;
    // The assistant message of the last turn that failed.
    std::optional<QUuid> m_answerCutByError;
    // The last turn failed and its messages are not stored yet: the error.
    std::optional<QString> m_unsavedFailure;
    // A closed chat's failed save waits to be tried again; how often it failed.
    bool m_saveRetryPending = false;
    // Requests of the owner still gathering their context (holdForRequest).
    int m_preparingRequests = 0;
    int m_closedChatSaveFailures = 0;
};
