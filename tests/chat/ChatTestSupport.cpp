/*
 * Replaces the outside world of a chat session with scripted parts, so a test decides what the
 * model streams, when delays expire and which database operations fail. ChatTest opens a store in
 * a temporary directory and hands each session factories that refer back to the fixture's own
 * model, titles and clock. A streamed part travels from a Script or a push into a ScriptedFeed,
 * which the test side and the stream share, and next() hands it to the session. Log and SQL
 * capture work through process-wide hooks with file-level state, so their objects take effect by
 * being alive. Much of the progress depends on the Qt event loop, which the spin helpers run.
 */
#include "ChatTestSupport.h"

#include "Features/AppServices.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMutex>
#include <QThread>

#include <sqlite3.h>

namespace chattest {

// Tests the condition before the clock, so one that already holds succeeds even with a timeout of
// 0. The processing call returns early when no events are pending, which makes this a polling loop
// rather than a blocking wait.
bool spinUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Runs for the full duration whatever happens, which suits checks that something does not occur. A
// value of 0 or less processes no events.
void spinFor(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// --- Parts -------------------------------------------------------------------

llm::StreamPart text(const QString& delta) { return llm::TextDelta{QStringLiteral("t"), delta}; }
// The id is fixed to "r", so a script that wants its start and end parts to carry the same id as
// the deltas passes "r" to them.
llm::StreamPart reasoning(const QString& delta) { return llm::ReasoningDelta{QStringLiteral("r"), delta}; }
llm::StreamPart reasoningStart(const QString& id) { return llm::ReasoningStart{id}; }
llm::StreamPart reasoningEnd(const QString& id) { return llm::ReasoningEnd{id}; }
llm::StreamPart inputStart(const QString& id, const QString& tool) { return llm::ToolInputStart{id, tool}; }
llm::StreamPart inputDelta(const QString& id, const QString& delta) { return llm::ToolInputDelta{id, delta}; }
llm::StreamPart inputEnd(const QString& id) { return llm::ToolInputEnd{id}; }
llm::StreamPart toolCall(const QString& id, const QString& tool, const QJsonValue& input)
{
    return llm::ToolCall{id, tool, input};
}
// The third field stays a JSON null, so a test that cares about the tool's input puts it in the
// toolCall part.
llm::StreamPart toolResult(const QString& id, const QString& tool, const QJsonValue& output)
{
    return llm::ToolResult{id, tool, QJsonValue(), output};
}
llm::StreamPart toolError(const QString& id, const QString& tool, const QJsonValue& input, const QString& message)
{
    return llm::ToolError{id, tool, input, llm::Error::tool(message)};
}
llm::StreamPart stepFinish(llm::FinishReason reason, std::optional<QString> raw, std::optional<qint64> totalTokens)
{
    llm::FinishStep part;
    part.finishReason = reason;
    part.rawFinishReason = std::move(raw);
    part.usage.totalTokens = totalTokens;
    return part;
}
llm::StreamPart finish(llm::FinishReason reason, std::optional<QString> raw, std::optional<qint64> totalTokens)
{
    llm::Finish part;
    part.finishReason = reason;
    part.rawFinishReason = std::move(raw);
    part.totalUsage.totalTokens = totalTokens;
    return part;
}
llm::StreamPart errorPart(const QString& message) { return llm::ErrorPart{llm::Error::provider(message)}; }

// --- Scripted model ----------------------------------------------------------

void ScriptedFeed::push(const llm::StreamPart& part)
{
    pending.append(part);
    wake();
}

// Parts still pending are read before the end is seen, because next() looks at the pending list
// before it looks at this flag.
void ScriptedFeed::end(std::optional<QString> failureDescription)
{
    ended = true;
    failure = std::move(failureDescription);
    wake();
}

// Takes the handle out before posting the resume, so one suspension is resumed once. With a reader
// waiting, two pushes in a row post one resume: the second finds no waiter and only appends, and
// its part is picked up by the following next(). Posting also keeps the reader from running inside
// the caller of push, end or cancel. The suspended coroutine has to exist until the event is
// delivered.
void ScriptedFeed::wake()
{
    if (!waiter)
        return;
    const std::coroutine_handle<> handle = std::exchange(waiter, nullptr);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
}

namespace {

// Always suspends, so the caller must have checked the feed first. There is one waiter slot, hence
// one reader at a time.
struct FeedAwaiter {
    ScriptedFeed* feed;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept { feed->waiter = h; }
    void await_resume() const noexcept {}
};

class ScriptedStream final : public ChatPartStream {
public:
    explicit ScriptedStream(std::shared_ptr<ScriptedFeed> feed)
        : m_feed(std::move(feed))
    {
    }

    // Like a real run: parts already buffered are still handed out after a
    // cancel, then one abort part, then the end.
    QCoro::Task<std::optional<llm::StreamPart>> next() override
    {
        // The copy lives in the coroutine frame and keeps the feed alive across a suspension, even
        // if the stream object goes away meanwhile.
        const std::shared_ptr<ScriptedFeed> feed = m_feed;
        for (;;) {
            if (!feed->pending.isEmpty()) {
                ++feed->partsRead;
                co_return feed->pending.takeFirst();
            }
            // A deaf feed skips this branch and goes on waiting after a cancel, until the test
            // pushes a part or ends it.
            if (feed->cancelled() && !feed->deafToCancel) {
                if (!std::exchange(feed->abortSent, true))
                    co_return llm::StreamPart(llm::Abort{});
                co_return std::nullopt;
            }
            if (feed->ended)
                co_return std::nullopt;
            // Being resumed only means that something changed, so the loop goes back and checks
            // the conditions again in the same order.
            co_await FeedAwaiter{feed.get()};
        }
    }

    // A failure becomes visible only once the feed has ended, not while parts are still arriving.
    std::optional<QString> failure() const override { return m_feed->ended ? m_feed->failure : std::nullopt; }

    // The count goes up even for a deaf feed, so a test can tell that the cancel was requested
    // although it had no effect.
    void cancel() override
    {
        ++m_feed->cancels;
        if (!m_feed->deafToCancel)
            m_feed->wake();
    }

private:
    std::shared_ptr<ScriptedFeed> m_feed;
};

} // namespace

// The returned function holds a bare pointer to this model, which therefore has to outlive it.
// Each request consumes one script in order; when none are left, the reply is a lone finish part
// without a failure.
ChatStreamFactory ScriptedModel::factory()
{
    return [this](ChatStreamRequest request) -> std::unique_ptr<ChatPartStream> {
        m_requests.append(request);
        auto feed = std::make_shared<ScriptedFeed>();
        Script script = m_scripts.isEmpty() ? Script{{finish()}, std::nullopt, false} : m_scripts.takeFirst();
        feed->pending = script.parts;
        feed->deafToCancel = script.deafToCancel;
        // A stalled script leaves the feed open: once its parts are read, the reader suspends
        // until the test pushes, ends or cancels.
        if (!script.stall) {
            feed->ended = true;
            feed->failure = script.failure;
        }
        m_feeds.append(feed);
        return std::make_unique<ScriptedStream>(feed);
    };
}

// --- Clock -------------------------------------------------------------------

ChatDelay ManualClock::delay()
{
    return [this](std::chrono::milliseconds duration) { return wait(duration); };
}

// Stores an absolute deadline. With the clock at 100, a wait of 250 ms is due at 350: advance(200)
// reaches 300 and leaves it waiting, and advance(50) then resumes it.
QCoro::Task<> ManualClock::wait(std::chrono::milliseconds duration)
{
    co_await Awaiter{this, m_now + duration.count()};
}

// Due handles are removed from the list before any is resumed, because a resumed coroutine may
// call wait again and change the list. Such a new wait counts from the advanced time and is not
// resumed by this same call. Resumption happens directly inside advance, in list order rather than
// by deadline.
void ManualClock::advance(std::chrono::milliseconds by)
{
    m_now += by.count();
    QList<std::coroutine_handle<>> due;
    for (qsizetype i = 0; i < m_waiters.size();) {
        if (m_waiters.at(i).deadline <= m_now) {
            due.append(m_waiters.at(i).handle);
            m_waiters.removeAt(i);
        } else {
            // Moves on only when nothing was removed, since a removal shifts the next waiter into
            // the same index.
            ++i;
        }
    }
    for (const std::coroutine_handle<>& handle : due)
        handle.resume();
}

// --- Titles ------------------------------------------------------------------

TitleGenerator ScriptedTitles::generator()
{
    return [this](ModelStore*, std::optional<QUuid> providerConfigID, QString prompt) {
        return answer(providerConfigID, std::move(prompt));
    };
}

// Records the request even when no answer is queued, in which case the result is an empty
// optional.
QCoro::Task<std::optional<QString>> ScriptedTitles::answer(std::optional<QUuid> providerConfigID, QString prompt)
{
    m_requests.append({providerConfigID, prompt});
    if (m_answers.isEmpty())
        co_return std::nullopt;
    co_return m_answers.takeFirst();
}

// --- Logs --------------------------------------------------------------------

namespace {

// Qt may call a message handler from any thread, so the captured lines are only touched under this
// lock.
QMutex g_logMutex;
QStringList g_logLines;
QtMessageHandler g_previousHandler = nullptr;

// Stores "category|message" and does not forward to the previous handler, so messages are not
// printed while a capture is active.
void captureHandler(QtMsgType, const QMessageLogContext& context, const QString& message)
{
    QMutexLocker lock(&g_logMutex);
    g_logLines.append(QString::fromUtf8(context.category ? context.category : "") + QLatin1Char('|') + message);
}

} // namespace

// Starts from an empty list. Captures must not overlap, because the lines and the saved handler
// exist once for the whole file.
LogCapture::LogCapture()
{
    QMutexLocker lock(&g_logMutex);
    g_logLines.clear();
    g_previousHandler = qInstallMessageHandler(&captureHandler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(g_previousHandler);
}

// The bar closes the prefix, so asking for "chat" does not also match a category such as
// "chat.tools". The returned messages have the prefix cut off.
QStringList LogCapture::messages(const QString& category) const
{
    const QString prefix = QStringLiteral("io.kelm.Kelm.") + category + QLatin1Char('|');
    QMutexLocker lock(&g_logMutex);
    QStringList out;
    for (const QString& line : std::as_const(g_logLines)) {
        if (line.startsWith(prefix))
            out.append(line.mid(prefix.size()));
    }
    return out;
}

QStringList LogCapture::matching(const QString& category, const QString& prefix) const
{
    QStringList out;
    for (const QString& message : messages(category)) {
        if (message.startsWith(prefix))
            out.append(message);
    }
    return out;
}

// --- Store faults --------------------------------------------------------------

namespace {

// Denying this action makes preparing a SELECT fail with an authorization error, while other
// actions go through.
int refuseQueries(void*, int action, const char*, const char*, const char*, const char*)
{
    return action == SQLITE_SELECT ? SQLITE_DENY : SQLITE_OK;
}

// The authorizer belongs to the connection and stays on it after the hook that installed it has
// been cancelled.
int installRefusal(sqlite3* db, const char**, const sqlite3_api_routines*)
{
    sqlite3_set_authorizer(db, &refuseQueries, nullptr);
    return SQLITE_OK;
}

using AutoExtension = void (*)();

} // namespace

// SQLite runs the hook for each connection opened in this process from now on; connections already
// open are untouched. The cast is what the API expects, as SQLite calls the function with its real
// signature.
RefusedReads::RefusedReads()
{
    sqlite3_auto_extension(reinterpret_cast<AutoExtension>(&installRefusal));
}

RefusedReads::~RefusedReads()
{
    sqlite3_cancel_auto_extension(reinterpret_cast<AutoExtension>(&installRefusal));
}

namespace {

QMutex statementMutex;
QStringList recordedStatements;
bool recordingStatements = false;

// Runs when a statement starts executing, so a prepared statement that is run twice is logged
// twice. The text is the SQL as prepared, with placeholders instead of bound values.
int recordStatement(unsigned, void*, void* statement, void*)
{
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    QMutexLocker lock(&statementMutex);
    if (recordingStatements && sql)
        recordedStatements.append(QString::fromUtf8(sql));
    return 0;
}

int installRecorder(sqlite3* db, const char**, const sqlite3_api_routines*)
{
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &recordStatement, nullptr);
    return SQLITE_OK;
}

} // namespace

// Must exist before the connection of interest is opened, since the recorder is installed at
// opening time.
StatementLog::StatementLog()
{
    QMutexLocker lock(&statementMutex);
    recordedStatements.clear();
    recordingStatements = true;
    sqlite3_auto_extension(reinterpret_cast<AutoExtension>(&installRecorder));
}

// Cancelling the hook does not remove the recorder from open connections, so the flag is what
// stops them from adding lines.
StatementLog::~StatementLog()
{
    sqlite3_cancel_auto_extension(reinterpret_cast<AutoExtension>(&installRecorder));
    QMutexLocker lock(&statementMutex);
    recordingStatements = false;
    recordedStatements.clear();
}

// Recording stays on, so a test can drop the setup statements and look only at what follows.
void StatementLog::clear()
{
    QMutexLocker lock(&statementMutex);
    recordedStatements.clear();
}

QStringList StatementLog::containing(const QString& part) const
{
    QMutexLocker lock(&statementMutex);
    QStringList out;
    for (const QString& sql : std::as_const(recordedStatements)) {
        if (sql.contains(part))
            out.append(sql);
    }
    return out;
}

QStringList StatementLog::all() const
{
    QMutexLocker lock(&statementMutex);
    return recordedStatements;
}

// --- Fixture -----------------------------------------------------------------

void ChatTest::SetUp()
{
    // A failed ASSERT returns from SetUp at once, so later lines can rely on the directory and the
    // store.
    ASSERT_TRUE(dir.isValid());
    StoreError error;
    store = ModelStore::open(storePath(), &error);
    ASSERT_TRUE(store) << error.description().toStdString();
    appState = std::make_unique<AppState>(AppServices::make(dir.filePath(QStringLiteral("kelm.conf"))));
    // Passes a bare pointer; the fixture keeps ownership, and the store has to stay alive while
    // appState uses it.
    appState->setModelContainer(store.get());
}

// Opens a second store on the fixture's file. The refusal covers only connections opened during
// this call, but those keep refusing queries after it returns, while the fixture's own store stays
// readable.
std::unique_ptr<ModelStore> ChatTest::openUnreadableStore() const
{
    RefusedReads refusal;
    StoreError error;
    std::unique_ptr<ModelStore> unreadable = ModelStore::open(storePath(), &error);
    EXPECT_TRUE(unreadable) << error.description().toStdString();
    return unreadable;
}

// The factories and the notify callback point into the fixture, so the session must not outlive
// it.
std::unique_ptr<SharedChatSession> ChatTest::makeSession(std::optional<Conversation> conversation)
{
    SharedChatSession::Dependencies deps;
    deps.streamFactory = model.factory();
    deps.titleGenerator = titles.generator();
    deps.delay = clock.delay();
    deps.notify = [this](const QString& title, const QString& body) { notifications.append(title + QStringLiteral(": ") + body); };
    return std::make_unique<SharedChatSession>(appState.get(), std::move(conversation), std::move(deps));
}

// Returns without waiting for the turn to end. The counter must be non-null and stay valid for as
// long as the completion callback can run.
void ChatTest::start(SharedChatSession& session, const QString& userText, const Turn& options, int* completions)
{
    session.appendMessage(ChatMessage(MessageRole::user, userText));
    // Copied out so that the prompt builder does not depend on the options object when it is
    // called. A builder failure wins over a system prompt if both are set.
    const std::optional<QString> prompt = options.systemPrompt;
    const std::optional<QString> failure = options.builderFailure;
    session.startStreaming(
        options.command, options.providerConfigID, llm::CallSettings(), options.titleSeed,
        [prompt, failure](ModelStore&) {
            return failure ? BuiltSystemPrompt::failed(*failure) : BuiltSystemPrompt::of(prompt);
        },
        [completions] { ++*completions; });
}

// Returns the number of completion calls: 1 for a normal turn, 0 after a timeout, and more if the
// callback repeats within the extra spin.
int ChatTest::turn(SharedChatSession& session, const QString& userText, const Turn& options)
{
    int completions = 0;
    start(session, userText, options, &completions);
    EXPECT_TRUE(spinUntil([&] { return completions > 0; })) << "the turn did not end";
    // Anything that would call back twice would do so from the event loop.
    spinFor(20);
    return completions;
}

// Adds the trigger through a separate connection. It is part of the database schema, so it also
// hits inserts made by the open store. ABORT undoes the failing statement but leaves a surrounding
// transaction open, and other tables stay writable.
void ChatTest::breakMessageInserts()
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(storePath().toUtf8().constData(), &db), SQLITE_OK);
    // Waits up to 5 seconds for a lock held by another connection instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    char* message = nullptr;
    const int rc = sqlite3_exec(db,
                                "CREATE TRIGGER refuse_messages BEFORE INSERT ON ChatMessage "
                                "BEGIN SELECT RAISE(ABORT, 'disk quota exceeded'); END;",
                                nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
    // The message is null on success, which sqlite3_free accepts as a no-op.
    sqlite3_free(message);
    sqlite3_close(db);
}

// Needs a preceding breakMessageInserts: the DROP has no IF EXISTS, so a missing trigger fails the
// expectation.
void ChatTest::repairMessageInserts()
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(storePath().toUtf8().constData(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db, "DROP TRIGGER refuse_messages", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

} // namespace chattest
