#pragma once
// Helpers of the chat engine tests: a scripted model (a stream that yields
// given parts and then ends, fails or stalls), a clock that tests move by
// hand, scripted title answers, log capture, and a fixture with a real
// store in a temporary folder.
#include "Core/AppState.h"
#include "Core/Chat/ChatPartStream.h"
#include "Core/Persistence/ModelStore.h"
#include "Core/SharedChatSession.h"
#include "llm/StreamPart.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QList>
#include <QStringList>
#include <QTemporaryDir>

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>

inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace chattest {

// Spins the event loop until `done` holds or the time is up.
bool spinUntil(const std::function<bool()>& done, int timeoutMs = 5000);
// Spins the event loop for a while (lets queued work run).
void spinFor(int ms);

// --- Stream parts ----------------------------------------------------------
llm::StreamPart text(const QString& delta);
llm::StreamPart reasoning(const QString& delta);
llm::StreamPart reasoningStart(const QString& id = QStringLiteral("r1"));
llm::StreamPart reasoningEnd(const QString& id = QStringLiteral("r1"));
llm::StreamPart inputStart(const QString& id, const QString& tool);
llm::StreamPart inputDelta(const QString& id, const QString& delta);
llm::StreamPart inputEnd(const QString& id);
llm::StreamPart toolCall(const QString& id, const QString& tool, const QJsonValue& input);
llm::StreamPart toolResult(const QString& id, const QString& tool, const QJsonValue& output);
llm::StreamPart toolError(const QString& id, const QString& tool, const QJsonValue& input, const QString& message);
llm::StreamPart stepFinish(llm::FinishReason reason, std::optional<QString> raw = std::nullopt,
                           std::optional<qint64> totalTokens = std::nullopt);
llm::StreamPart finish(llm::FinishReason reason = llm::FinishReason::Stop, std::optional<QString> raw = std::nullopt,
                       std::optional<qint64> totalTokens = std::nullopt);
llm::StreamPart errorPart(const QString& message);

// --- The scripted model ---------------------------------------------------

// The shared state of one scripted stream: the parts still to hand out, how
// it ends, and what its reader did.
struct ScriptedFeed {
    QList<llm::StreamPart> pending;
    bool ended = false;
    std::optional<QString> failure;
    int cancels = 0;
    int partsRead = 0;
    // A stream slow to notice a cancel: it goes on until end() is called.
    bool deafToCancel = false;
    bool abortSent = false;
    std::coroutine_handle<> waiter;

    void push(const llm::StreamPart& part);
    void end(std::optional<QString> failureDescription = std::nullopt);
    // Resumes a waiting reader from the event loop, as a real stream does.
    void wake();
    bool cancelled() const { return cancels > 0; }
};

// How one turn of the scripted model goes.
struct Script {
    Script(QList<llm::StreamPart> parts = {}, std::optional<QString> failure = std::nullopt, bool stall = false)
        : parts(std::move(parts))
        , failure(std::move(failure))
        , stall(stall)
    {
    }

    QList<llm::StreamPart> parts;
    // Ends with this error after the parts (the turn could not start, say).
    std::optional<QString> failure;
    // Keeps the stream open after the parts until the test ends it or the
    // reader cancels it.
    bool stall = false;
    // Notices a cancel only when the test ends the stream.
    bool deafToCancel = false;
};

// Stands in for the command executor: each turn takes the next script and
// records what it was asked.
class ScriptedModel {
public:
    void enqueue(Script script) { m_scripts.append(std::move(script)); }
    ChatStreamFactory factory();

    const QList<ChatStreamRequest>& requests() const { return m_requests; }
    // The feed of the n-th turn (for pushing parts into a stalled one).
    std::shared_ptr<ScriptedFeed> feed(int index) const { return m_feeds.at(index); }
    int turns() const { return int(m_feeds.size()); }

private:
    QList<Script> m_scripts;
    QList<ChatStreamRequest> m_requests;
    QList<std::shared_ptr<ScriptedFeed>> m_feeds;
};

// --- Time -------------------------------------------------------------------

// A clock the test moves: waits end only when advance() passes their end.
class ManualClock {
public:
    ChatDelay delay();
    QCoro::Task<> wait(std::chrono::milliseconds duration);
    void advance(std::chrono::milliseconds by);
    int waiting() const { return int(m_waiters.size()); }

private:
    struct Waiter {
        qint64 deadline;
        std::coroutine_handle<> handle;
    };
    struct Awaiter {
        ManualClock* clock;
        qint64 deadline;
        bool await_ready() const noexcept { return clock->m_now >= deadline; }
        void await_suspend(std::coroutine_handle<> h) { clock->m_waiters.append({deadline, h}); }
        void await_resume() const noexcept {}
    };
    qint64 m_now = 0;
    QList<Waiter> m_waiters;
};

// --- Titles -----------------------------------------------------------------

// Answers title prompts with scripted texts and records each request.
class ScriptedTitles {
public:
    struct Request {
        std::optional<QUuid> providerConfigID;
        QString prompt;
    };
    TitleGenerator generator();
    QCoro::Task<std::optional<QString>> answer(std::optional<QUuid> providerConfigID, QString prompt);

    // Absent: the generation fails.
    void enqueue(std::optional<QString> answer) { m_answers.append(std::move(answer)); }
    const QList<Request>& requests() const { return m_requests; }

private:
    QList<std::optional<QString>> m_answers;
    QList<Request> m_requests;
};

// Counts the emissions of one signal while it lives.
class SignalCount {
public:
    template <typename Object, typename Signal>
    SignalCount(Object* object, Signal signal)
        : m_context(std::make_unique<QObject>())
    {
        QObject::connect(object, signal, m_context.get(), [this] { ++m_count; });
    }
    int count() const { return m_count; }

private:
    std::unique_ptr<QObject> m_context;
    int m_count = 0;
};

// --- Logs -------------------------------------------------------------------

// Every Qt log line while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    // The messages of one Kelm category ("Chat", "Agent", ...).
    QStringList messages(const QString& category) const;
    // Those of the category that start with `prefix`.
    QStringList matching(const QString& category, const QString& prefix) const;
};

// --- Store faults -----------------------------------------------------------

// While it lives, every SQLite connection opened in this process refuses to
// prepare queries (SQLite's authorizer denies SELECT): reads of a store
// opened meanwhile fail, its writes still work.
class RefusedReads {
public:
    RefusedReads();
    ~RefusedReads();
    RefusedReads(const RefusedReads&) = delete;
    RefusedReads& operator=(const RefusedReads&) = delete;
};

// While it lives, the statements run on SQLite connections opened meanwhile
// are recorded (their SQL as written).
class StatementLog {
public:
    StatementLog();
    ~StatementLog();
    StatementLog(const StatementLog&) = delete;
    StatementLog& operator=(const StatementLog&) = delete;

    void clear();
    // The recorded statements whose SQL contains `part`.
    QStringList containing(const QString& part) const;
    QStringList all() const;
};

// --- Fixture ----------------------------------------------------------------

// A real store in a temporary folder, the application state over it, and a
// session factory wired to the scripted model, clock and titles.
class ChatTest : public ::testing::Test {
protected:
    void SetUp() override;

    std::unique_ptr<SharedChatSession> makeSession(std::optional<Conversation> conversation = std::nullopt);

    // One turn as the chat-history window sends it: appends a user message
    // with `text`, starts streaming with a builder that returns
    // `systemPrompt`, and waits until onComplete. Returns how often
    // onComplete was called (must be 1).
    struct Turn {
        std::optional<Command> command;
        std::optional<QUuid> providerConfigID;
        std::optional<QString> titleSeed;
        std::optional<QString> systemPrompt;
        std::optional<QString> builderFailure;
    };
    int turn(SharedChatSession& session, const QString& userText, const Turn& options = {});
    // Starts a turn without waiting; `completions` counts onComplete calls.
    void start(SharedChatSession& session, const QString& userText, const Turn& options, int* completions);

    QList<Conversation> conversations() const { return store->fetchConversations(); }
    QList<ChatMessage> storedMessages(const QUuid& id) const { return store->fetchMessages(id); }
    QString storePath() const { return dir.filePath(QStringLiteral("KelmData.sqlite")); }
    // A second store on the same file whose reads all fail (its writes work).
    std::unique_ptr<ModelStore> openUnreadableStore() const;
    // Makes every later insert of a chat message fail inside SQLite.
    void breakMessageInserts();
    void repairMessageInserts();

    QTemporaryDir dir;
    std::unique_ptr<ModelStore> store;
    std::unique_ptr<AppState> appState;
    ScriptedModel model;
    ManualClock clock;
    ScriptedTitles titles;
    // The notifications the sessions posted, as "title: body".
    QStringList notifications;
};

} // namespace chattest
