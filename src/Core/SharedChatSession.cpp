/*
 * Runs one chat: it turns a request into a streamed model answer, keeps the messages on show and
 * stores them. startStreaming() queues a Run, streamResponse() reads its parts through
 * handlePart() into m_answer, and finishAnswer() or failRun() makes a message of it. Saves go one
 * at a time from saveConversation() through startSave() to finishSave(), which brings the session
 * in line with the store. m_currentRun marks the turn that may touch the streaming state, and
 * m_storedCount says how many leading messages need no writing. After outliveOwner() the session
 * stays until its work ends and goIfOrphaned() deletes it.
 */
#include "Core/SharedChatSession.h"

#include "Core/Memory/MemoryTrim.h"

#include "Core/AppState.h"
#include "Core/Chat/RequestAssembly.h"
#include "Core/Logging/FeatureLogger.h"
#include "Core/Models/JsonCoding.h"
#include "Core/Persistence/ModelStore.h"
#include "Core/Persistence/PendingSaves.h"
#include "platform/notifications/DesktopNotifications.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QMetaObject>
#include <QPointer>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

namespace {

const FeatureLogger chatLog(QStringLiteral("Chat"));

// Written where a turn has no command, or where a conversation or finish reason is absent, so the
// logged lines keep their shape.
const QString freeformName = QStringLiteral("freeform");
const QString nilText = QStringLiteral("nil");

QString reasonText(const std::optional<llm::FinishReason>& reason, const QString& absent)
{
    return reason ? llm::finishReasonText(*reason) : absent;
}

QString idText(const std::optional<Conversation>& conversation)
{
    return conversation ? RecordIdentity::uuidText(conversation->id) : nilText;
}

// Gives the question that opened the chat: the title seed when a deleted conversation is begun
// anew, and the name of a closed chat in its failure notice. A chat without a user message gives
// nullopt.
std::optional<QString> firstUserContent(const QList<ChatMessage>& messages)
{
    for (const ChatMessage& message : messages) {
        if (message.role == MessageRole::user)
            return message.content;
    }
    return std::nullopt;
}

std::optional<QString> lastUserContent(const QList<ChatMessage>& messages)
{
    for (auto it = messages.crbegin(); it != messages.crend(); ++it) {
        if (it->role == MessageRole::user)
            return it->content;
    }
    return std::nullopt;
}

// Compares ids and their order only. A message whose content changed under the same id counts as
// the same record, so setMessages() stores it without emitting messagesChanged().
bool sameRecords(const QList<ChatMessage>& a, const QList<ChatMessage>& b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a.at(i).id != b.at(i).id)
            return false;
    }
    return true;
}

} // namespace

const QString SharedChatSession::appNotInitializedText = QStringLiteral("App not initialized");
const QString SharedChatSession::toolErrorPrefix = QStringLiteral("Error: ");
const QString SharedChatSession::toolOutputDeniedText = QStringLiteral("Tool output was denied.");
// Also a marker: isCutByError() recognises an answer by this exact content. Changing the text
// would stop answers stored with the old one from being recognised.
const QString SharedChatSession::errorWithoutAnswerText = QStringLiteral("An error occurred during tool execution.");
// This text and the next two are openings: finishAnswer() adds the finish reason and a full stop,
// so each must end ready for one word, as in "Finish reason: unknown."
const QString SharedChatSession::emptyBeforeToolsText =
    QStringLiteral("The model returned an empty response before making any tool calls. Finish reason: ");
const QString SharedChatSession::emptyAfterBlankTextText =
    QStringLiteral("The response ended before any usable output was produced. Finish reason: ");
const QString SharedChatSession::emptyResponseText = QStringLiteral("The model returned an empty response. Finish reason: ");
const QString SharedChatSession::saveFailedText =
    QStringLiteral("Response generated, but local chat history could not be saved.");
const QString SharedChatSession::newChatTitle = QStringLiteral("New Chat");
const QString SharedChatSession::failedTurnNote = QStringLiteral("The answer stopped with an error: ");
const QString SharedChatSession::closedChatNotSavedTitle = QStringLiteral("Kelm could not save a closed chat");
const QString SharedChatSession::titlePrompt = QStringLiteral(
    "Generate a short title (max 6 words) for a conversation that starts with this message. Reply with ONLY the "
    "title, no quotes, no punctuation at the end.\n\nUser message: ");

// One model turn. Each turn has its own identity: a turn that a newer one
// replaced (or that was stopped) never touches the session's streaming state
// again, and only the current turn clears it when it ends.
struct SharedChatSession::Run : std::enable_shared_from_this<SharedChatSession::Run> {
    QPointer<SharedChatSession> session;
    std::optional<Command> command;
    std::optional<QUuid> providerConfigID;
    llm::CallSettings callSettings;
    std::optional<QString> titleSeed;
    SystemPromptBuilder buildSystemPrompt;
    std::function<void()> onComplete;

    std::unique_ptr<ChatPartStream> stream;
    QPointer<ModelStore> store;
    // A cancelled turn still has to end: its coroutine sees the flag when it next wakes and calls
    // onComplete through endRun(), provided the session is still there.
    bool cancelled = false;
    bool completed = false;

    // These three matter when a turn shows nothing: finishAnswer() then picks the wording and the
    // reason from them.
    bool receivedAnyText = false;
    std::optional<llm::FinishReason> lastFinishReason;
    std::optional<QString> lastRawFinishReason;

    QString commandName() const { return command ? command->name : freeformName; }

    // Stopping aborts the model request at once, so no further tool starts.
    void cancel()
    {
        cancelled = true;
        if (stream)
            stream->cancel();
    }

    // Calls onComplete at most once. The flag is set and the callback moved out before the call,
    // so a callback that leads back here finds nothing to run.
    void complete()
    {
        if (completed)
            return;
        completed = true;
        if (auto callback = std::move(onComplete))
            callback();
    }
};

// Shared by the session and the title coroutine. runTitleTask() looks at the flag once, after its
// delay; a cancel that comes later no longer stops the title from being generated and written.
struct SharedChatSession::TitleTask {
    bool cancelled = false;
};

SharedChatSession::SharedChatSession(AppState* appState, std::optional<Conversation> initialConversation,
                                     Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_appState(appState)
    , m_deps(std::move(dependencies))
{
    // What the caller left out is filled from the app's chat backend. Without either,
    // streamFactory stays empty and prepareRun() ends each turn at once, while an empty
    // titleGenerator makes generateTitle() return without a title.
    if (!m_deps.streamFactory && m_appState)
        m_deps.streamFactory = m_appState->chatBackend().streamFactory;
    if (!m_deps.titleGenerator && m_appState)
        m_deps.titleGenerator = m_appState->chatBackend().titleGenerator;
    if (!m_deps.delay)
        m_deps.delay = defaultChatDelay();
    if (!m_deps.notify) {
        m_deps.notify = [](const QString& title, const QString& body) {
            // One notifier serves every session that uses this default. The application object
            // owns it, and the QPointer turns null if it is destroyed, so a later call makes a new
            // one instead of following a dangling pointer.
            static QPointer<DesktopNotifications> notifications;
            if (!notifications)
                notifications = new DesktopNotifications(QCoreApplication::instance());
            notifications->notify(title, body);
        };
    }
    if (initialConversation)
        adoptConversation(*initialConversation);
    // Set directly, without a signal, so updateHasContent() has the true starting value to compare
    // with.
    m_hasContent = hasContent();
    // A failed turn waits for the chat's next save; a quit has none to wait
    // for, so it is saved now (with the note naming its error).
    connect(&PendingSaves::QuitNotice::shared(), &PendingSaves::QuitNotice::quitBegins, this, [this] {
        ModelStore* store = m_appState ? m_appState->modelContainer() : nullptr;
        if (!m_unsavedFailure || !store || isBusy())
            return;
        chatLog.info([] { return QStringLiteral("Quitting after a failed turn; saving what the chat holds"); });
        saveFailedTurn(*store, [] {});
    });
}

SharedChatSession::~SharedChatSession()
{
    if (m_orphaned && (m_unsavedFailure || m_saveRetryPending || m_saving || !m_waitingSaves.empty())) {
        chatLog.error([&] {
            return QStringLiteral("Closed chat ended before it was saved; %1").arg(pendingSaveText());
        });
    }
    // A started coroutine holds its own reference to the Run, so the Run outlives this reset. The
    // coroutine finds a null session when it wakes and returns without calling onComplete.
    if (m_currentRun) {
        // Cut the turn loose before stopping it, so nothing it does on the
        // way out can reach this half-destroyed session.
        m_currentRun->session = nullptr;
        m_currentRun->cancel();
        m_currentRun.reset();
    }
}

// Detaches the session from an owner that goes away while something is still to be stored. Work
// under way simply goes on; a failed turn, which would have waited for a next save, is saved from
// here. With neither, the method returns and the session stays its owner's child.
void SharedChatSession::outliveOwner()
{
    ModelStore* store = m_appState ? m_appState->modelContainer() : nullptr;
    const bool failedTurnLeft = !isBusy() && m_unsavedFailure && store;
    if (!isBusy() && !failedTurnLeft)
        return;
    chatLog.info([&] {
        return failedTurnLeft ? QStringLiteral("Chat closed after a failed turn; saving what it holds")
                              : QStringLiteral("Chat closed during a turn; the turn goes on until it is saved");
    });
    m_orphaned = true;
    // Out of the owner's children, so the owner's end is not the session's.
    setParent(m_appState);
    if (!failedTurnLeft)
        return;
    // From the event loop: the owner, being destroyed, still hears this
    // session's signals until it has gone.
    m_saveRetryPending = true;
    // A quit waits for it like for any finished turn.
    auto hold = std::make_shared<PendingSaves::Hold>(pendingSaveText(), pendingSaveShownName());
    QMetaObject::invokeMethod(
        this,
        [this, guard = QPointer<ModelStore>(store), hold] {
            // Cleared before the save: the flag counts as busy, and if it stayed set,
            // goIfOrphaned() would never delete the session after the save had ended.
            m_saveRetryPending = false;
            if (guard)
                saveFailedTurn(*guard, {});
            else
                goIfOrphaned();
        },
        Qt::QueuedConnection);
}

// Keeps a closed chat alive while a request is still being prepared, before there is a Run. The
// returned pointer holds no object, only a deleter: when its last copy goes, the count falls and
// the session may be deleted. Callers must therefore keep the pointer until the request has
// started or been dropped.
std::shared_ptr<void> SharedChatSession::holdForRequest()
{
    ++m_preparingRequests;
    return std::shared_ptr<void>(nullptr, [self = QPointer<SharedChatSession>(this)](void*) {
        if (!self)
            return;
        --self->m_preparingRequests;
        self->goIfOrphaned();
    });
}

// Names the turn by its latest question, cut to 80 characters, since that is what the user can
// recognise.
QString SharedChatSession::pendingSaveShownName() const
{
    const std::optional<QString> question = lastUserContent(m_messages);
    return question ? QStringLiteral("the chat turn \u201C%1\u201D").arg(AnswerSegments::firstCharacters(*question, 80))
                    : QStringLiteral("a chat turn");
}

QString SharedChatSession::pendingSaveText() const
{
    return QStringLiteral("chat turn conversationID=%1 messages=%2")
        .arg(idText(m_activeConversation))
        .arg(m_messages.size());
}

// Lists every reason for a closed chat to stay: a turn, a save being written, saves in the queue,
// a retry to come, or a request in preparation. New work that goes on after its call returns has
// to be counted here, or goIfOrphaned() may delete the session in the middle of it.
bool SharedChatSession::isBusy() const
{
    return m_currentRun || m_saving || !m_waitingSaves.empty() || m_saveRetryPending || m_preparingRequests > 0;
}

void SharedChatSession::goIfOrphaned()
{
    // Deletion is left to the event loop because endRun() and endSave() call this from inside the
    // session's own methods, whose callers may still use the object.
    if (m_orphaned && !isBusy())
        deleteLater();
}

// --- Observable state ----------------------------------------------------

void SharedChatSession::setInputText(const QString& text)
{
    if (m_inputText == text) // exact equality implies canonical equality
        return;
    // Text that is only canonically equal is still stored, so the session holds exactly what was
    // given, but the views get no signal for it.
    const bool equivalent = JsonCoding::canonicallyEqual(m_inputText, text);
    m_inputText = text;
    if (!equivalent)
        emit inputTextChanged();
}

void SharedChatSession::setMessages(const QList<ChatMessage>& messages)
{
    // The leading messages known stored stay known while they stay in place.
    qsizetype kept = 0;
    // With m_storedCount at 4 and a new list that shares only the first two ids, kept stops at 2,
    // and the next save writes from the third message on. If all four match and the list has grown
    // to 6, it stays 4.
    const qsizetype limit = std::min(m_storedCount, messages.size());
    while (kept < limit && messages.at(kept).id == m_messages.at(kept).id)
        ++kept;
    m_storedCount = kept;
    // Compared before the assignment, while the old list is still there.
    const bool same = sameRecords(m_messages, messages);
    m_messages = messages;
    if (!same)
        emit messagesChanged();
    updateHasContent();
}

void SharedChatSession::appendMessage(const ChatMessage& message)
{
    m_messages.append(message);
    emit messagesChanged();
    updateHasContent();
}

void SharedChatSession::setErrorMessage(const std::optional<QString>& message)
{
    const bool same = m_errorMessage.has_value() == message.has_value()
                      && (!message || JsonCoding::canonicallyEqual(*m_errorMessage, *message));
    m_errorMessage = message;
    if (!same)
        emit errorMessageChanged();
    updateHasContent();
}

void SharedChatSession::setIsStreaming(bool streaming)
{
    if (m_isStreaming == streaming)
        return;
    m_isStreaming = streaming;
    emit isStreamingChanged();
    updateHasContent();
    // An answer's buffers (the stream, its parts, the views' layout) are
    // freed by now: give the memory back.
    if (!streaming)
        MemoryTrim::soon();
}

void SharedChatSession::setActiveConversation(const std::optional<Conversation>& conversation)
{
    const bool same = m_activeConversation.has_value() == conversation.has_value()
                      && (!conversation || *m_activeConversation == *conversation);
    // The stored count and mark speak of one conversation id. For another conversation, or none,
    // they would make startSave() skip messages that were never written there, so they go back to
    // nothing known.
    if (!conversation || !m_activeConversation || m_activeConversation->id != conversation->id) {
        m_storedCount = 0;
        m_storedMark.reset();
    }
    m_activeConversation = conversation;
    if (!same)
        emit activeConversationChanged();
}

void SharedChatSession::setConversationSystemPrompt(const std::optional<QString>& prompt)
{
    const bool same = m_conversationSystemPrompt.has_value() == prompt.has_value()
                      && (!prompt || JsonCoding::canonicallyEqual(*m_conversationSystemPrompt, *prompt));
    m_conversationSystemPrompt = prompt;
    if (!same)
        emit conversationSystemPromptChanged();
}

void SharedChatSession::setConversationToolsEnabled(const std::optional<bool>& enabled)
{
    if (m_conversationToolsEnabled == enabled)
        return;
    m_conversationToolsEnabled = enabled;
    emit conversationToolsEnabledChanged();
}

void SharedChatSession::setConversationEnabledToolNames(const std::optional<QString>& names)
{
    const bool same = m_conversationEnabledToolNames.has_value() == names.has_value()
                      && (!names || JsonCoding::canonicallyEqual(*m_conversationEnabledToolNames, *names));
    m_conversationEnabledToolNames = names;
    if (!same)
        emit conversationEnabledToolNamesChanged();
}

bool SharedChatSession::hasContent() const
{
    return !m_messages.isEmpty() || m_isStreaming || m_errorMessage.has_value();
}

// The remembered id covers just the latest failed answer of this session. The text comparison also
// finds answers without content that were read back from the store, where no such id is kept.
bool SharedChatSession::isCutByError(const ChatMessage& answer) const
{
    if (answer.role != MessageRole::assistant)
        return false;
    return (m_answerCutByError && *m_answerCutByError == answer.id) || answer.content == errorWithoutAnswerText;
}

void SharedChatSession::updateHasContent()
{
    const bool now = hasContent();
    if (now == m_hasContent)
        return;
    m_hasContent = now;
    emit hasContentChanged();
}

void SharedChatSession::notifySegments(bool changed)
{
    if (changed)
        emit streamingSegmentsChanged();
}

// The live answer is emptied before the flag falls, so a listener to isStreamingChanged() already
// finds no segments. Whether there were any has to be read before clear(), or the change would go
// unannounced.
void SharedChatSession::resetStreamingState()
{
    const bool hadSegments = !m_answer.segments().isEmpty();
    m_answer.clear();
    notifySegments(hadSegments);
    setIsStreaming(false);
}

// --- Operations ----------------------------------------------------------

QList<ChatMessage> SharedChatSession::storedMessages(const QUuid& conversationId) const
{
    ModelStore* store = m_appState ? m_appState->modelContainer() : nullptr;
    if (!store)
        return {};
    StoreError error;
    QList<ChatMessage> messages = store->fetchMessages(conversationId, &error);
    // Success is told by an empty error description. On an error the list is dropped, so a partly
    // read conversation is never shown.
    if (!error.description().isEmpty()) {
        chatLog.error([&] { return QStringLiteral("Failed to load conversation messages: ") + error.description(); });
        return {};
    }
    return messages;
}

void SharedChatSession::adoptConversation(const Conversation& conversation)
{
    setActiveConversation(conversation);
    setConversationSystemPrompt(conversation.systemPrompt);
    setConversationToolsEnabled(conversation.toolsEnabled);
    setConversationEnabledToolNames(conversation.enabledToolNames);
    ModelStore* store = m_appState ? m_appState->modelContainer() : nullptr;
    // Taken before the messages are read. A write that lands between the two is then later than
    // the mark and can still be noticed by the next save, instead of being counted as already
    // seen.
    const std::optional<ModelStore::MessageMark> mark =
        store ? std::optional(store->messageMark()) : std::nullopt;
    setMessages(sortedMessages(storedMessages(conversation.id)));
    // Set after setMessages(), which can only keep or lower the count: it compares with the old
    // list and knows nothing of messages just read from the store.
    m_storedCount = m_messages.size();
    m_storedMark = mark;
}

void SharedChatSession::cancelTitleTask()
{
    if (m_titleTask)
        m_titleTask->cancelled = true;
}

void SharedChatSession::startStreaming(std::optional<Command> command, std::optional<QUuid> providerConfigID,
                                       llm::CallSettings callSettings, std::optional<QString> titleSeed,
                                       SystemPromptBuilder buildSystemPrompt, std::function<void()> onComplete)
{
    // The old turn's partial answer is thrown away here, unlike in cancelStreaming(), which keeps
    // it as a message. The old coroutine still wakes once, sees that it was cancelled and calls
    // its own onComplete, but no longer reaches the streaming state.
    if (m_currentRun) {
        chatLog.warning([] { return QStringLiteral("Replacing active chat stream with a new request"); });
        m_currentRun->cancel();
        m_currentRun.reset();
        resetStreamingState();
    }

    auto run = std::make_shared<Run>();
    run->session = this;
    run->command = std::move(command);
    run->providerConfigID = providerConfigID;
    run->callSettings = callSettings;
    run->titleSeed = std::move(titleSeed);
    run->buildSystemPrompt = std::move(buildSystemPrompt);
    run->onComplete = std::move(onComplete);
    m_currentRun = run;

    // The turn begins from the event loop; a session destroyed before then
    // takes the queued start with it.
    QMetaObject::invokeMethod(
        this, [run] { streamResponse(run); }, Qt::QueuedConnection);
}

// Stops the turn and keeps what has arrived. The partial answer becomes an ordinary message after
// the stored ones, so the chat's next save writes it. With no turn running and no segments,
// nothing is added.
void SharedChatSession::cancelStreaming()
{
    if (m_currentRun) {
        m_currentRun->cancel();
        m_currentRun.reset();
    }
    // Flushed first, so that text still held back by the answer is in its segments before they are
    // tested and made into a message.
    m_answer.flush();
    if (!m_answer.segments().isEmpty())
        appendMessage(m_answer.buildMessage());
    resetStreamingState();
}

void SharedChatSession::loadConversation(const Conversation& conversation)
{
    // Forgets a failure of the chat being left; otherwise a quit would save the loaded chat with a
    // note about an error that was not its own.
    m_unsavedFailure.reset();
    // Comes before adoptConversation(), because it may append the partial answer: that must land
    // in the old list, not behind the messages just loaded.
    cancelStreaming();
    cancelTitleTask();
    adoptConversation(conversation);
    setErrorMessage(std::nullopt);
    setInputText(QString());
}

void SharedChatSession::reset()
{
    m_unsavedFailure.reset();
    cancelStreaming();
    cancelTitleTask();
    setMessages({});
    setInputText(QString());
    setErrorMessage(std::nullopt);
    setActiveConversation(std::nullopt);
    setConversationSystemPrompt(std::nullopt);
    setConversationToolsEnabled(std::nullopt);
    setConversationEnabledToolNames(std::nullopt);
}

// --- The streaming run ---------------------------------------------------

QCoro::Task<> SharedChatSession::streamResponse(std::shared_ptr<Run> run)
{
    // The coroutine owns the Run but not the session, which may be destroyed during any wait. That
    // is why self is read from run->session again after each co_await, and a null ends the
    // coroutine.
    SharedChatSession* self = run->session.data();
    if (!self)
        co_return;
    if (run->cancelled) {
        // Stopped or replaced before it began: it only ends.
        self->endRun(*run);
        co_return;
    }

    // prepareRun() has not switched streaming on yet, so without a store there is no streaming
    // state to clear: dropping the Run and calling its callback is enough.
    ModelStore* store = self->m_appState ? self->m_appState->modelContainer() : nullptr;
    if (!store) {
        self->setErrorMessage(appNotInitializedText);
        // Finished: nothing is left to replace.
        if (self->m_currentRun == run)
            self->m_currentRun.reset();
        const QPointer<SharedChatSession> guard(self);
        run->complete();
        if (guard)
            guard->goIfOrphaned();
        co_return;
    }
    run->store = store;

    if (!self->prepareRun(*run, *store))
        co_return;

    for (;;) {
        auto reading = run->stream->next();
        std::optional<llm::StreamPart> part = co_await reading;
        self = run->session.data();
        if (!self)
            co_return;
        if (!part) {
            // A failed stream also ends with no part; failure() is what tells it from a finished
            // one.
            if (const std::optional<QString> failure = run->stream->failure()) {
                self->failRun(*run, *failure);
                co_return;
            }
            // The turn has ended: a quit waits for it to be stored.
            const PendingSaves::Hold finishing(self->pendingSaveText(), self->pendingSaveShownName());
            // An answer of megabytes takes longer than a frame to join and
            // encode: a worker makes it into its message while the live
            // answer stays on screen.
            std::optional<ChatMessage> built;
            if (run->store && !run->cancelled && self->m_answer.size() >= backgroundMessageSize) {
                // An answer long enough to hold deltas back must also pass the size test above.
                // With a larger backgroundMessageSize, an answer could skip settleHeldRun() and
                // its held text would be joined on this thread after all.
                static_assert(backgroundMessageSize <= StreamingAnswer::heldRunCharacters,
                              "an answer with held deltas is settled here");
                co_await settleHeldRun(self);
                self = run->session.data();
                if (!self)
                    co_return;
                self->m_answer.flush();
                // The worker gets its own copy of the segment list, so the live answer can stay in
                // place. A turn cancelled while this runs is caught at the start of
                // finishAnswer(), and the built message is dropped.
                auto building = QtConcurrent::run(&StreamingAnswer::messageFrom, self->m_answer.segments());
                built = co_await building;
                self = run->session.data();
                if (!self)
                    co_return;
            }
            // Asked again because the store may have been destroyed during the waits; the QPointer
            // is null then.
            if (!run->store)
                self->failRun(*run, appNotInitializedText);
            else
                self->finishAnswer(run, *run->store, std::move(built));
            co_return;
        }
        if (run->cancelled) {
            // Parts still buffered are dropped.
            self->endRun(*run);
            co_return;
        }
        // On false, failRun() has already ended this turn or handed it to a save, so nothing more
        // may be read from the stream.
        if (!self->handlePart(*run, *part))
            co_return;
        // One growing loop at a time: while the flag is set, newly held deltas are left to the
        // loop that is already running.
        if (self->m_answer.holdsDeltas() && !self->m_growingHeldRun)
            growHeldRun(self);
    }
}

// Joins a long answer's held text on a worker thread, so that the interface does not stall on each
// delta. It loops until nothing is held, since more deltas may arrive while a join is under way,
// and announces the segments after each join that was taken over.
QCoro::Task<> SharedChatSession::growHeldRun(QPointer<SharedChatSession> self)
{
    self->m_growingHeldRun = true;
    while (std::optional<StreamingAnswer::RunGrowth> from = self->m_answer.heldGrowth()) {
        // Handed over through a box, not as the future's result: a future
        // keeps a copy of its result, and the next delta would then copy
        // the whole run here.
        auto grown = std::make_shared<QString>();
        auto growing = QtConcurrent::run([from = *from, grown] { *grown = StreamingAnswer::grownText(from); });
        co_await growing;
        if (!self)
            co_return;
        // Otherwise the run moved on (closed or cleared) meanwhile.
        if (!self->m_answer.takeGrownRun(*from, std::move(*grown)))
            break;
        self->notifySegments(true);
    }
    // Only reached with a live session. Without this reset no later held text would start a new
    // loop.
    self->m_growingHeldRun = false;
}

// Like growHeldRun(), but for the end of the turn: the caller waits until nothing is held. A loop
// of growHeldRun() may be joining the same text; whether this result was taken is therefore not
// looked at, and heldGrowth() is simply asked again.
QCoro::Task<> SharedChatSession::settleHeldRun(QPointer<SharedChatSession> self)
{
    while (self) {
        const std::optional<StreamingAnswer::RunGrowth> from = self->m_answer.heldGrowth();
        if (!from)
            co_return;
        auto grown = std::make_shared<QString>();
        auto growing = QtConcurrent::run([from = *from, grown] { *grown = StreamingAnswer::grownText(from); });
        co_await growing;
        if (self)
            self->m_answer.takeGrownRun(*from, std::move(*grown));
    }
}

// Does all that comes before the first part: clears the live answer, settles the tool choice and
// system prompt, and opens the stream. False means there is nothing to read, because the turn has
// already ended or the session is gone.
bool SharedChatSession::prepareRun(Run& run, ModelStore& store)
{
    setIsStreaming(true);
    const bool hadSegments = !m_answer.segments().isEmpty();
    m_answer.clear();
    notifySegments(hadSegments);

    // The command's tool choice becomes the chat's own. startSave() writes these fields with the
    // conversation, so later turns and a reopened chat go on with them.
    if (run.command) {
        setConversationToolsEnabled(run.command->toolsEnabled);
        setConversationEnabledToolNames(run.command->enabledToolNames);
    }

    chatLog.info([&] {
        return QStringLiteral("Starting chat stream; command=%1 conversationID=%2 messages=%3")
            .arg(run.commandName(), idText(m_activeConversation), QString::number(m_messages.size()));
    });

    // The prompt builder is the caller's code and may destroy the session or stop the turn. Both
    // are checked after it returns, before any member is used.
    const QPointer<SharedChatSession> guard(this);
    const BuiltSystemPrompt built = run.buildSystemPrompt ? run.buildSystemPrompt(store) : BuiltSystemPrompt{};
    if (!guard)
        return false;
    if (built.failure) {
        failRun(run, *built.failure);
        return false;
    }
    if (run.cancelled) {
        endRun(run);
        return false;
    }

    // A chat keeps the system prompt of its first turn that had one.
    if (!m_conversationSystemPrompt) {
        std::optional<QString> legacy;
        if (m_activeConversation && m_messages.size() >= 2)
            legacy = RequestAssembly::inferredLegacyContextPrompt(m_messages);
        setConversationSystemPrompt(RequestAssembly::mergedPromptSections({built.prompt, legacy}));
    }

    ChatStreamRequest request;
    request.messages = RequestAssembly::buildSDKMessages(m_messages);
    request.command = run.command;
    request.toolPolicy =
        RequestAssembly::resolvedToolPolicy(run.command, m_conversationToolsEnabled, m_conversationEnabledToolNames);
    request.providerConfigID = run.providerConfigID;
    request.systemPrompt = m_conversationSystemPrompt;
    request.callSettings = run.callSettings;
    request.store = &store;
    if (m_appState) {
        request.mcpTools = m_appState->mcpTools();
        request.systemTools = m_appState->systemTools();
    }
    // A state made without a chat backend (tests of the state alone) runs
    // no turn.
    run.stream = m_deps.streamFactory ? m_deps.streamFactory(std::move(request)) : nullptr;
    // Cleared so that the explanation of an empty answer rests on this stream alone.
    run.receivedAnyText = false;
    run.lastFinishReason.reset();
    run.lastRawFinishReason.reset();
    // endRun() is needed here because streaming was switched on above; a bare return would leave
    // the chat streaming for good.
    if (!run.stream) {
        endRun(run);
        return false;
    }
    return true;
}

// Applies one stream part to the live answer. Only an error part returns false, having ended the
// turn through failRun(); a tool error is part of the answer and the stream goes on.
bool SharedChatSession::handlePart(Run& run, const llm::StreamPart& part)
{
    const QString name = run.commandName();
    return std::visit(
        [&](const auto& p) -> bool {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, llm::TextDelta>) {
                notifySegments(m_answer.appendTextDelta(p.text));
                if (!p.text.isEmpty())
                    run.receivedAnyText = true;
            } else if constexpr (std::is_same_v<T, llm::ReasoningStart>) {
                chatLog.info([&] { return QStringLiteral("Reasoning started; command=%1 id=%2").arg(name, p.id); });
            } else if constexpr (std::is_same_v<T, llm::ReasoningEnd>) {
                chatLog.info([&] { return QStringLiteral("Reasoning completed; command=%1 id=%2").arg(name, p.id); });
                m_answer.endReasoningBlock();
            } else if constexpr (std::is_same_v<T, llm::ReasoningDelta>) {
                notifySegments(m_answer.appendReasoningDelta(p.text));
            } else if constexpr (std::is_same_v<T, llm::ToolInputStart>) {
                chatLog.info([&] {
                    return QStringLiteral("Tool input started; command=%1 tool=%2 id=%3").arg(name, p.toolName, p.toolCallId);
                });
                // A tool call is followed by its id through its stages: preparing while its input
                // arrives, calling once the input or the call itself is complete, then the output
                // of its result or error.
                notifySegments(m_answer.upsertToolCall(p.toolCallId, p.toolName, QString(), ToolCallStatus::preparing));
            } else if constexpr (std::is_same_v<T, llm::ToolInputDelta>) {
                notifySegments(m_answer.appendToolInputDelta(p.toolCallId, p.delta));
            } else if constexpr (std::is_same_v<T, llm::ToolInputEnd>) {
                chatLog.info([&] { return QStringLiteral("Tool input completed; command=%1 id=%2").arg(name, p.toolCallId); });
                notifySegments(m_answer.upsertToolCall(p.toolCallId, std::nullopt, std::nullopt, ToolCallStatus::calling));
            } else if constexpr (std::is_same_v<T, llm::ToolCall>) {
                chatLog.info([&] {
                    return QStringLiteral("Tool call received; command=%1 tool=%2 id=%3").arg(name, p.toolName, p.toolCallId);
                });
                notifySegments(m_answer.upsertToolCall(p.toolCallId, p.toolName, AnswerSegments::jsonValueToString(p.input),
                                                       ToolCallStatus::calling));
            } else if constexpr (std::is_same_v<T, llm::ToolResult>) {
                chatLog.info([&] {
                    return QStringLiteral("Tool result received; command=%1 tool=%2 id=%3").arg(name, p.toolName, p.toolCallId);
                });
                notifySegments(m_answer.upsertToolCall(p.toolCallId, p.toolName, std::nullopt,
                                                       AnswerSegments::jsonValueToString(p.output)));
            } else if constexpr (std::is_same_v<T, llm::ToolError>) {
                const QString description = p.error.description();
                chatLog.error([&] {
                    return QStringLiteral("Tool error; command=%1 tool=%2 id=%3 error=%4")
                        .arg(name, p.toolName, p.toolCallId, description);
                });
                // The error takes the place of the tool's output, with a prefix that sets it apart
                // from a real result.
                notifySegments(m_answer.upsertToolCall(p.toolCallId, p.toolName, AnswerSegments::jsonValueToString(p.input),
                                                       toolErrorPrefix + description));
            } else if constexpr (std::is_same_v<T, llm::FinishStep> || std::is_same_v<T, llm::Finish>) {
                // The two finish parts differ just in where they keep the token total, which is
                // logged and not stored.
                qint64 totalTokens = 0;
                QString opening;
                if constexpr (std::is_same_v<T, llm::FinishStep>) {
                    totalTokens = p.usage.totalTokens.value_or(0);
                    opening = QStringLiteral("Chat step finished; command=");
                } else {
                    totalTokens = p.totalUsage.totalTokens.value_or(0);
                    opening = QStringLiteral("Chat stream finished event; command=");
                }
                chatLog.info([&] {
                    return opening + QStringLiteral("%1 reason=%2 raw=%3 totalTokens=%4")
                                         .arg(name, llm::finishReasonText(p.finishReason),
                                              p.rawFinishReason.value_or(nilText), QString::number(totalTokens));
                });
                // Each step overwrites the reason of the one before, so the last finish part to
                // arrive is the one finishAnswer() quotes.
                run.lastFinishReason = p.finishReason;
                run.lastRawFinishReason = p.rawFinishReason;
            } else if constexpr (std::is_same_v<T, llm::ErrorPart>) {
                const QString description = p.error.description();
                chatLog.error([&] { return QStringLiteral("Chat stream emitted error part: ") + description; });
                failRun(run, description);
                return false;
            }
            // Every other kind (text start and end, step start, abort) changes nothing.
            return true;
        },
        part);
}

void SharedChatSession::finishAnswer(const std::shared_ptr<Run>& current, ModelStore& store,
                                     std::optional<ChatMessage> built)
{
    Run& run = *current;
    // A stopped answer must not be added here: cancelStreaming() has already made it a message,
    // and after a replacement m_answer belongs to the newer turn.
    if (run.cancelled) {
        endRun(run);
        return;
    }
    m_answer.flush();
    if (m_answer.hasVisibleOutput()) {
        appendMessage(built ? *built : m_answer.buildMessage());
    } else {
        // The provider's own wording comes first, then the general reason, then "unknown". A turn
        // with no finish part, no tools and no text therefore reads "The model returned an empty
        // response. Finish reason: unknown."
        const QString reason = run.lastRawFinishReason && !run.lastRawFinishReason->isEmpty()
                                   ? *run.lastRawFinishReason
                                   : reasonText(run.lastFinishReason, QStringLiteral("unknown"));
        const bool toolsOn = (run.command && run.command->toolsEnabled) || m_conversationToolsEnabled == true;
        const QString& opening = toolsOn ? emptyBeforeToolsText
                                 : run.receivedAnyText ? emptyAfterBlankTextText
                                                       : emptyResponseText;
        const QString text = opening + reason + QLatin1Char('.');
        chatLog.error([&] {
            return QStringLiteral("Chat stream produced no visible output; command=%1 reason=%2 raw=%3")
                .arg(run.commandName(), reasonText(run.lastFinishReason, nilText),
                     run.lastRawFinishReason.value_or(nilText));
        });
        // An empty turn still gets an assistant message, so the question does not stand unanswered
        // in the chat, and the same text is set as the error.
        ChatMessage message(MessageRole::assistant, text);
        message.setSegments(QList<MessageSegment>{MessageSegment::makeText(text)});
        appendMessage(message);
        setErrorMessage(text);
    }

    const bool hadConversation = m_activeConversation.has_value();
    std::shared_ptr<Run> keep = current;
    // Tells whether the callback has already run, which it does before saveConversation() returns
    // when a small turn is written on the spot. It is shared because a later callback outlives
    // this function.
    auto saved = std::make_shared<bool>(false);
    saveConversation(store, [this, keep, saved, hadConversation, guard = QPointer<ModelStore>(&store)](
                                const Conversation& conversation, bool stillShown, bool startedAnew) {
        *saved = true;
        chatLog.notice([&] {
            return QStringLiteral("Chat stream finished; conversationID=%1 messages=%2")
                .arg(RecordIdentity::uuidText(conversation.id), QString::number(m_messages.size()));
        });
        // A conversation begun in place of one deleted elsewhere is new too:
        // its title comes from its own first question, as any new chat's.
        std::optional<QString> titleSeed = keep->titleSeed;
        if (startedAnew)
            titleSeed = firstUserContent(m_messages);
        // A chat left while its answer was being saved gets no title.
        if ((!hadConversation || startedAnew) && titleSeed && stillShown && guard) {
            // Only one title task belongs to the session, so an earlier one still in its delay is
            // called off first.
            cancelTitleTask();
            auto task = std::make_shared<TitleTask>();
            m_titleTask = task;
            // The title comes from the provider that answered the chat.
            std::optional<QUuid> provider = keep->providerConfigID;
            if (!provider && keep->command)
                provider = keep->command->providerConfigID;
            runTitleTask(task, conversation.id, *titleSeed, guard.data(), provider, m_deps.titleGenerator, m_deps.delay);
        }
        // The last step, because onComplete may destroy the session. The flag was set at the start
        // of the callback, so finishAnswer() then touches no member on its way out.
        endRun(*keep);
    });
    // Still being written (by the worker, or after an earlier save): the
    // answer is a message already, so the chat no longer streams.
    if (!*saved)
        releaseRun(run);
}

void SharedChatSession::failRun(Run& run, const QString& description)
{
    if (run.cancelled) {
        endRun(run);
        return;
    }
    chatLog.error([&] { return QStringLiteral("Chat stream failed: ") + description; });
    // Tool calls still running are closed with the error before the message is built; otherwise
    // the stored answer would show them at work for ever.
    notifySegments(m_answer.failRunningToolCalls(toolErrorPrefix + description));
    m_answer.flush();
    const ChatMessage answer = !m_answer.segments().isEmpty()
                                   ? m_answer.buildMessage()
                                   : ChatMessage(MessageRole::assistant, errorWithoutAnswerText);
    // Set before the message is appended, so a view that asks isCutByError() on messagesChanged()
    // already gets the right answer.
    m_answerCutByError = answer.id;
    appendMessage(answer);
    setErrorMessage(description);
    m_unsavedFailure = description;
    // An open chat shows the error and keeps the turn for its next save; a
    // closed one has no next save: the turn is saved now, with the error.
    ModelStore* store = run.store ? run.store.data() : (m_appState ? m_appState->modelContainer() : nullptr);
    if (!m_orphaned || !store) {
        endRun(run);
        return;
    }
    // Kept until its save has ended: the callback is its last step.
    std::shared_ptr<Run> keep = run.shared_from_this();
    // Streaming ends now, not when the save does. This also drops the session's reference to the
    // Run, which is why keep has to be taken first. endRun() in the callback then finds another or
    // no current run and only completes this one.
    releaseRun(run);
    saveFailedTurn(*store, [this, keep] { endRun(*keep); });
}

// Saves a turn that failed, with a note naming its error. Each call adds a note while the failure
// is unsaved, so a retry goes through saveConversation() instead and repeats nothing.
void SharedChatSession::saveFailedTurn(ModelStore& store, std::function<void()> done)
{
    // Shown beside the chat, never sent to a model: why the answer is cut.
    if (m_unsavedFailure)
        appendMessage(ChatMessage(MessageRole::system, failedTurnNote + *m_unsavedFailure));
    saveConversation(store, [done = std::move(done)](const Conversation&, bool, bool) {
        if (done)
            done();
    });
}

// Decides what follows when a closed chat could not be saved: another try after a wait, or giving
// up with a notice. It has to run before endSave(), which deletes a session that has nothing left
// to do.
void SharedChatSession::closedChatSaveFailed(ModelStore& store, const QString& reason)
{
    ++m_closedChatSaveFailures;
    const std::optional<QString> question = firstUserContent(m_messages);
    const QString what = question ? QStringLiteral("\u201C%1\u201D").arg(AnswerSegments::firstCharacters(*question, 80))
                                  : QStringLiteral("A chat");
    const qsizetype tries = qsizetype(closedChatSaveRetries.size());
    // Each configured wait allows one more try. With three waits, failures 1 to 3 would take
    // entries 0 to 2 and failure 4 would give up.
    if (m_closedChatSaveFailures > tries) {
        chatLog.error([&] {
            return QStringLiteral("Closed chat not saved after %1 tries; its turn is lost: %2")
                .arg(m_closedChatSaveFailures)
                .arg(reason);
        });
        m_deps.notify(closedChatNotSavedTitle,
                      QStringLiteral("%1 and its answer could not be saved: %2").arg(what, reason));
        // m_saveRetryPending stays false on this path, so endSave() lets the session go unless
        // other work holds it.
        return;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        closedChatSaveRetries.at(std::size_t(m_closedChatSaveFailures - 1)));
    chatLog.warning([&] {
        return QStringLiteral("Closed chat not saved; trying again in %1 s").arg(qint64(wait.count() / 1000));
    });
    // Told once, at the first failure; the tries after it are silent until
    // the last one fails.
    if (m_closedChatSaveFailures == 1) {
        m_deps.notify(closedChatNotSavedTitle, QStringLiteral("%1 and its answer could not be saved yet: %2\n"
                                                              "Kelm tries again in a while.")
                                                   .arg(what, reason));
    }
    m_saveRetryPending = true;
    retryClosedChatSave(this, &store, wait);
}

QCoro::Task<> SharedChatSession::retryClosedChatSave(QPointer<SharedChatSession> self, QPointer<ModelStore> store,
                                                     std::chrono::milliseconds wait)
{
    auto waiting = self->m_deps.delay(wait);
    co_await waiting;
    if (!self)
        co_return;
    // Cleared before the new save, which keeps the session busy by itself; a further failure sets
    // it again.
    self->m_saveRetryPending = false;
    if (!store) {
        self->goIfOrphaned();
        co_return;
    }
    self->saveConversation(*store, {});
}

// Ends streaming for this turn only if it is still the current one, so a late ending cannot clear
// the live answer of the turn that replaced it. Dropping m_currentRun may release the last
// reference: a caller that uses the Run afterwards must hold its own.
void SharedChatSession::releaseRun(Run& run)
{
    if (m_currentRun.get() == &run) {
        m_currentRun.reset();
        resetStreamingState();
    }
}

// The common ending of a turn, whether finished, failed or cancelled. It first releases the
// streaming state, so that onComplete can start a new turn without that turn being taken for a
// replacement.
void SharedChatSession::endRun(Run& run)
{
    releaseRun(run);
    const QPointer<SharedChatSession> guard(this);
    // The callback may start the next turn or even destroy the session.
    run.complete();
    if (guard)
        goIfOrphaned();
}

// --- Saving and titles ---------------------------------------------------

// One save of the chat: what it writes, taken from the session when it
// starts, and what the store answered.
struct SharedChatSession::SaveJob {
    Conversation conversation;
    QList<ChatMessage> messages; // those to write
    bool append = false;         // a later turn of the stored conversation
    QString action;
    std::optional<ModelStore::MessageMark> since;
    // The session's messages up to here are those the save stores.
    qsizetype savedCount = 0;
    // Together with savedCount, lets showsSavedMessages() find out after a background write
    // whether the session still shows the same messages.
    QUuid lastSavedId;

    bool ok = false;
    StoreError error;
    // Turns false when an append finds its conversation deleted; finishSave() then starts a new
    // one.
    bool stillStored = true;
    int inserted = 0;
    ModelStore::StoredMessagesCheck check;

    // Adds up the text lengths and the encoded data of the messages to write. The result only
    // decides between writing here and on the worker, so a rough measure is enough.
    qsizetype size() const
    {
        qsizetype total = 0;
        for (const ChatMessage& message : messages) {
            total += message.content.size();
            for (const auto* data : {&message.segmentsData, &message.toolCallsData, &message.contextBlocksData,
                                     &message.screenshotData}) {
                if (*data)
                    total += (*data)->size();
            }
        }
        return total;
    }

    // Runs on whichever thread owns `store`.
    void write(ModelStore& store)
    {
        if (append) {
            check.since = since;
            ok = store.appendToChat(conversation, messages, &stillStored, &error, &inserted, &check);
        } else {
            ok = store.saveChat(conversation, messages, &error, &inserted);
        }
    }
};

void SharedChatSession::saveConversation(ModelStore& store, SaveDone done)
{
    // Until it is written (or given up), a quit waits for it.
    auto hold = std::make_shared<PendingSaves::Hold>(pendingSaveText(), pendingSaveShownName());
    // The hold lives inside the callback and so ends with it, even if the session or store has
    // gone and the callback is destroyed without being called. It sits in a shared_ptr because a
    // std::function must be copyable.
    done = [hold, done = std::move(done)](const Conversation& saved, bool stillShown, bool startedAnew) {
        if (done)
            done(saved, stillShown, startedAnew);
    };
    saveInTurn(store, std::move(done));
}

void SharedChatSession::saveInTurn(ModelStore& store, SaveDone done)
{
    // Saves are written in the order they were asked for: a later turn waits
    // for the save before it (it may be the one that creates the conversation).
    if (m_saving) {
        // The queued step takes its messages only when its turn comes, in startSave(), and so sees
        // what the save before it changed, such as a new conversation id. The queue belongs to the
        // session, so the plain this cannot outlive it.
        m_waitingSaves.push_back([this, guard = QPointer<ModelStore>(&store), done = std::move(done)]() mutable {
            if (guard)
                saveInTurn(*guard, std::move(done));
            else
                runNextSave(); // the store is gone: nothing more is saved
        });
        return;
    }
    m_saving = true;
    startSave(store, std::move(done));
}

void SharedChatSession::startSave(ModelStore& store, SaveDone done)
{
    auto job = std::make_shared<SaveJob>();
    // Recorded for both kinds of save: messages added while the worker writes lie beyond this
    // count and are left for a later save.
    job->savedCount = m_messages.size();
    job->lastSavedId = m_messages.isEmpty() ? QUuid() : m_messages.last().id;
    if (m_activeConversation) {
        Conversation conversation = *m_activeConversation;
        conversation.systemPrompt = m_conversationSystemPrompt;
        conversation.toolsEnabled = m_conversationToolsEnabled;
        conversation.enabledToolNames = m_conversationEnabledToolNames;
        conversation.updatedAt = RecordIdentity::now();
        // One transaction: the conversation's own fields and exactly the
        // messages it does not hold yet (by id), so two chats on one
        // conversation neither drop nor repeat messages. The title is left
        // as stored, and a conversation deleted meanwhile is not recreated.
        // Only the messages after those known stored: the turn's new ones.
        job->append = true;
        job->conversation = conversation;
        // With 4 messages known stored and 6 in the chat, this takes the last two, while
        // savedCount is 6. An empty result still updates the conversation's own fields.
        job->messages = m_messages.mid(m_storedCount);
        job->since = m_storedMark;
        job->action = job->messages.isEmpty() ? QStringLiteral("update conversation metadata")
                                              : QStringLiteral("append conversation messages");
    } else {
        // A provisional title from the start of the first message, shown until a generated one
        // replaces it.
        const QString title = m_messages.isEmpty()
                                  ? newChatTitle
                                  : AnswerSegments::firstCharacters(m_messages.first().content, provisionalTitleLength);
        Conversation conversation(title);
        conversation.systemPrompt = m_conversationSystemPrompt;
        conversation.toolsEnabled = m_conversationToolsEnabled;
        conversation.enabledToolNames = m_conversationEnabledToolNames;
        // One transaction: the conversation and its messages, so a failure
        // leaves the store as it was and the next save tries again.
        job->conversation = conversation;
        job->messages = m_messages;
        job->action = QStringLiteral("create conversation");
    }

    // An answer of megabytes takes SQLite longer than a frame: the worker
    // writes it while the interface goes on. A small turn is written here,
    // unless the worker is writing (another chat's large turn): it would
    // wait here for that write to end, so it queues behind it instead.
    const bool large = job->size() >= backgroundSaveSize;
    if (!large && !store.writingInBackground()) {
        // Everything up to the callback happens within this call, so the session cannot have moved
        // on and finishSave() need not check for it.
        job->write(store);
        finishSave(store, *job, false, std::move(done));
        return;
    }
    chatLog.info([&] {
        return large ? QStringLiteral("Saving a large turn in the background; bytes=%1").arg(job->size())
                     : QStringLiteral("Saving a turn behind a write in the background; bytes=%1").arg(job->size());
    });
    QPointer<SharedChatSession> self(this);
    QPointer<ModelStore> guard(&store);
    // The worker touches only the job, which both lambdas keep alive, never the session. If the
    // session or store is gone when the write ends, the written turn stays stored and just the
    // follow-up is skipped.
    store.writeInBackground([job](ModelStore& worker) { job->write(worker); },
                            [self, guard, job, done = std::move(done)]() mutable {
                                if (self && guard)
                                    self->finishSave(*guard, *job, true, std::move(done));
                            });
}

// Tells whether the session still shows what a background save wrote. A save that created a
// conversation expects that there is still none; an append expects the same id as before.
bool SharedChatSession::showsSavedMessages(const SaveJob& job) const
{
    // Left for another chat (or emptied) while the worker wrote: the
    // session's state is no longer the one the save speaks of.
    if (job.append != m_activeConversation.has_value())
        return false;
    if (job.append && m_activeConversation->id != job.conversation.id)
        return false;
    // Messages may have been added but not taken away. With 6 saved, a seventh asked meanwhile
    // still passes, as long as the sixth has the id it had then. A stored count above 6 means that
    // a newer state was already taken over, which must not be turned back.
    if (m_messages.size() < job.savedCount || m_storedCount > job.savedCount)
        return false;
    return job.savedCount == 0 || m_messages.at(job.savedCount - 1).id == job.lastSavedId;
}

// Takes a save's outcome back into the session. There are four ways out: it failed, the chat has
// moved on, it was stored, or its conversation had been deleted. Each ends in endSave(), the last
// by way of a second startSave().
void SharedChatSession::finishSave(ModelStore& store, SaveJob& job, bool inBackground, SaveDone done)
{
    const bool shown = !inBackground || showsSavedMessages(job);
    if (!job.ok) {
        const QString reason = job.error.description();
        chatLog.error([&] { return QStringLiteral("Failed to %1: %2").arg(job.action, reason); });
        if (m_appState) {
            m_appState->setModelStoreFailureMessage(QStringList{QStringLiteral("Kelm could not save to its local data store."),
                                                                QStringLiteral("Path: ") + store.path(),
                                                                QStringLiteral("Reason: ") + reason}
                                                        .join(QLatin1Char('\n')));
        }
        if (shown)
            setErrorMessage(saveFailedText);
        // Nobody sees a closed chat's error row.
        if (m_orphaned)
            closedChatSaveFailed(store, reason);
        // Comes after closedChatSaveFailed(), whose pending retry keeps the session busy; in the
        // other order goIfOrphaned() would delete it before the next try.
        endSave(job.conversation, shown, std::move(done));
        return;
    }
    if (shown)
        m_unsavedFailure.reset();
    if (!shown) {
        // The turn is stored, but the session now shows something else, so its messages,
        // conversation and stored count stay as they are.
        endSave(job.conversation, false, std::move(done));
        return;
    }
    // After a save in the background other writes may have come between
    // the worker's commit and now: the next save counts the stored messages.
    const auto markNow = [&]() -> std::optional<ModelStore::MessageMark> {
        if (inBackground)
            return std::nullopt;
        return store.messageMark();
    };

    Conversation conversation = job.conversation;
    if (!job.append) {
        // Setting the new conversation puts the stored count back to 0, so markAllStored() goes
        // over all saved messages and gives each its conversation id.
        setActiveConversation(conversation);
        if (job.inserted == job.messages.size())
            markAllStored(job.savedCount, markNow());
        else
            adoptStoredMessages(store, conversation.id, job.savedCount);
        endSave(conversation, true, std::move(done));
        return;
    }
    // Example: the save covers 6 messages. If others wrote and the store holds 8, the two extra
    // came from elsewhere and the list is read again; if it holds 6, the session's own list is
    // kept.
    if (job.stillStored) {
        StoreError fetchError;
        if (std::optional<Conversation> stored = store.fetchConversation(conversation.id, &fetchError))
            conversation = *stored; // with a title generated meanwhile
        setActiveConversation(conversation);
        // Another chat on this conversation (or a deletion) changed its
        // messages: read them all; otherwise the session's are the stored
        // ones.
        if (job.check.othersWrote && job.check.storedCount != job.savedCount)
            adoptStoredMessages(store, conversation.id, job.savedCount);
        else
            markAllStored(job.savedCount, markNow());
        endSave(conversation, true, std::move(done));
        return;
    }

    // Deleted elsewhere (the history window): its messages stay deleted,
    // and this turn begins a new conversation.
    const QUuid deletedId = conversation.id;
    chatLog.notice([&] {
        return QStringLiteral("Conversation was deleted; starting a new conversation; conversationID=%1")
            .arg(RecordIdentity::uuidText(deletedId));
    });
    // The conversation id tells old messages from new ones, since markAllStored() sets it once
    // they are stored. Of 4 stored messages and 2 new ones, the 4 are dropped and the 2 open the
    // new conversation.
    QList<ChatMessage> kept;
    for (const ChatMessage& message : std::as_const(m_messages)) {
        if (message.conversationId != deletedId)
            kept.append(message);
    }
    setActiveConversation(std::nullopt);
    setMessages(kept);
    // Calls startSave() directly because m_saving is still set: saveInTurn() would queue this save
    // behind one that only it can finish. The wrapper reports true for startedAnew, which
    // endSave() itself passes as false.
    startSave(store, [done = std::move(done)](const Conversation& saved, bool shown, bool) {
        if (done)
            done(saved, shown, true);
    });
}

// Closes each save, whether it succeeded or not: frees the slot, calls back, then starts the next
// one waiting. The guard is asked twice because the next save may also end in a callback that
// destroys the session.
void SharedChatSession::endSave(const Conversation& saved, bool shown, SaveDone done)
{
    const QPointer<SharedChatSession> guard(this);
    // Cleared before the callback, so that a save asked for there can start instead of waiting for
    // one that has ended. runNextSave() then sees the flag set again and leaves the queue alone.
    m_saving = false;
    // The call back may start the next turn or even destroy the session.
    if (done)
        done(saved, shown, false);
    if (guard)
        runNextSave();
    if (guard)
        goIfOrphaned();
}

void SharedChatSession::runNextSave()
{
    if (m_saving || m_waitingSaves.empty())
        return;
    // Moved out and removed before it is called: the step may change the queue or destroy the
    // session, and must not be running from an entry that disappears.
    std::function<void()> next = std::move(m_waitingSaves.front());
    m_waitingSaves.pop_front();
    next();
}

void SharedChatSession::adoptStoredMessages(ModelStore& store, const QUuid& conversationId, qsizetype savedCount)
{
    // Messages added after those the save wrote (a question asked while the
    // worker wrote) stay after the stored ones.
    const QList<ChatMessage> later = m_messages.mid(savedCount);
    // Read before the fetch, as in adoptConversation(), so a write that comes between them is not
    // taken as seen.
    const ModelStore::MessageMark mark = store.messageMark();
    StoreError fetchError;
    const QList<ChatMessage> stored = store.fetchMessages(conversationId, &fetchError);
    if (fetchError.description().isEmpty()) {
        setMessages(stored + later);
        // Only the fetched messages count as stored. With 8 fetched and one question added later,
        // the list has 9 and the next save starts at the ninth.
        m_storedCount = stored.size();
        m_storedMark = mark;
        return;
    }
    // The save itself succeeded, so if the fetch fails the session keeps its own list and only
    // attaches the saved messages to the conversation.
    QList<ChatMessage> attached = m_messages;
    for (qsizetype i = 0; i < savedCount && i < attached.size(); ++i)
        attached[i].conversationId = conversationId;
    setMessages(attached);
    m_storedCount = std::min(savedCount, m_messages.size());
    m_storedMark.reset(); // the next save counts the stored messages again
}

void SharedChatSession::markAllStored(qsizetype savedCount, std::optional<ModelStore::MessageMark> mark)
{
    // Same ids in the same order: nothing for the views to redraw.
    const QUuid conversationId = m_activeConversation ? m_activeConversation->id : QUuid();
    // Starts at the old count, since earlier messages were marked by an earlier save: with 4
    // stored and 6 saved, just indexes 4 and 5 are visited. Writing m_messages directly leaves out
    // the signal, and testing first avoids detaching a shared list for nothing.
    for (qsizetype i = m_storedCount; i < savedCount; ++i) {
        if (m_messages.at(i).conversationId != conversationId)
            m_messages[i].conversationId = conversationId;
    }
    m_storedCount = savedCount;
    m_storedMark = mark;
}

// Takes the quotes off a model's title and limits its length. For "Bob's Trip" in double quotes,
// 12 characters, begin becomes 1 and end 11, which leaves the 10 inside; the apostrophe stays
// because only the ends are searched. An answer of nothing but quotes or blanks gives nullopt.
std::optional<QString> SharedChatSession::cleanedTitle(const QString& answer)
{
    QString title = answer.trimmed();
    auto isQuote = [](QChar c) { return c == QLatin1Char('"') || c == QLatin1Char('\''); };
    qsizetype begin = 0;
    qsizetype end = title.size();
    while (begin < end && isQuote(title.at(begin)))
        ++begin;
    while (end > begin && isQuote(title.at(end - 1)))
        --end;
    title = title.mid(begin, end - begin);
    if (title.isEmpty())
        return std::nullopt;
    return AnswerSegments::firstCharacters(title, maximumTitleLength);
}

// Waits, then generates the title. It works on its own copies and not on the session, so it can go
// on after the chat is closed.
QCoro::Task<> SharedChatSession::runTitleTask(std::shared_ptr<TitleTask> task, QUuid conversationId,
                                              QString titleSeed, ModelStore* store,
                                              std::optional<QUuid> providerConfigID, TitleGenerator generator,
                                              ChatDelay delay)
{
    // Guarded before the first wait, because the plain pointer could dangle after it.
    const QPointer<ModelStore> guard(store);
    auto waiting = delay(titleDelay);
    co_await waiting;
    if (task->cancelled || !guard)
        co_return;
    auto generating = generateTitle(conversationId, std::move(titleSeed), guard.data(), providerConfigID,
                                    std::move(generator));
    co_await generating;
}

QCoro::Task<> SharedChatSession::generateTitle(QUuid conversationId, QString userMessage, ModelStore* store,
                                               std::optional<QUuid> providerConfigID, TitleGenerator generator)
{
    const QPointer<ModelStore> guard(store);
    // Without a generator the conversation simply keeps its provisional title, as it does below
    // when no answer comes or nothing is left of it after cleaning.
    if (!guard || !generator)
        co_return;
    const QString prompt = titlePrompt + AnswerSegments::firstCharacters(userMessage, titleRequestExcerptLength);
    auto generating = generator(guard.data(), providerConfigID, prompt);
    const std::optional<QString> answer = co_await generating;
    if (!answer || !guard)
        co_return;
    const std::optional<QString> title = cleanedTitle(*answer);
    if (!title)
        co_return;
    // Read and written where the write runs: behind a chat's large turn
    // being written in the background, it reads what that write stored.
    guard->writeInOrder([conversationId, title = *title](ModelStore& store) {
        StoreError error;
        std::optional<Conversation> conversation = store.fetchConversation(conversationId, &error);
        if (!conversation)
            return; // deleted meanwhile
        // Only the title is changed on a freshly read conversation, so fields saved while the
        // model was answering are not overwritten with older values.
        conversation->title = title;
        store.save(*conversation);
    });
}
