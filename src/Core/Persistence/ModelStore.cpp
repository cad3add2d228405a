/*
 * Stores Kelm's records in one SQLite file and tells listeners which kinds changed. Each record
 * type has a read function that turns a row into a struct and a bind function that does the
 * reverse; fetches pass the reader to `fetchList`, and saves and deletes go through `write`. The
 * outermost `write` opens a transaction, nested ones join it, and the signals go out only after
 * COMMIT. `open` checks the schema version and makes the tables before it hands out a store. A
 * store is used from its own thread; slow writes can go to a `StoreWorker`, whose results come
 * back through this thread's event loop.
 */
#include "Core/Persistence/ModelStore.h"

#include "Core/Logging/FeatureLogger.h"
#include "Core/Paths/KelmPaths.h"
#include "Core/Persistence/SqliteConnection.h"
#include "Core/Persistence/StoreWorker.h"
#include "Core/Persistence/StoreWriteGate.h"

#include <QMutex>
#include <QSet>
#include <QThread>

#include <optional>

#include <sqlite3.h>

#include <atomic>

namespace {

const FeatureLogger storeLog(QStringLiteral("Store"));

// A stored text that names no case this version knows (written by a newer
// Kelm, or by hand): the row is kept as it is, and said once per process.
void noteUnknownValue(const char* table, const char* column, const QString& text, const QUuid& id,
                      const QString& outcome)
{
    // The set is shared by all stores in the process, and a worker's store may read rows at the
    // same moment as the interface's, so it is locked.
    static QMutex mutex;
    static QSet<QString> noted;
    // The id and the text are both in the key: fetching the same row again stays silent, but a
    // different unknown text in that row is noted anew. The four-argument `arg` replaces in one
    // pass, so a stored text that contains "%1" is not expanded.
    const QString key = QStringLiteral("%1.%2 %3 %4").arg(QLatin1String(table), QLatin1String(column),
                                                          RecordIdentity::uuidText(id), text);
    {
        QMutexLocker lock(&mutex);
        if (noted.contains(key))
            return;
        noted.insert(key);
    }
    // The lock has been released by now, so a slow log never holds up another thread's check.
    storeLog.warning([&] {
        return QStringLiteral("Unknown %1 %2=\"%3\" id=%4; %5")
            .arg(QLatin1String(table), QLatin1String(column), text, RecordIdentity::uuidText(id), outcome);
    });
}

// Table and column names are the records' type and attribute names.
const char* const kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS Conversation (
    id TEXT PRIMARY KEY NOT NULL,
    title TEXT NOT NULL,
    systemPrompt TEXT,
    toolsEnabled INTEGER,
    enabledToolNames TEXT,
    createdAt INTEGER NOT NULL,
    updatedAt INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS ConversationByUpdatedAtRowid ON Conversation (updatedAt);

CREATE TABLE IF NOT EXISTS ChatMessage (
    id TEXT PRIMARY KEY NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    createdAt INTEGER NOT NULL,
    conversation TEXT REFERENCES Conversation (id) ON DELETE CASCADE,
    contextBlocksData BLOB,
    screenshotData BLOB,
    toolCallsData BLOB,
    segmentsData BLOB
);
CREATE INDEX IF NOT EXISTS ChatMessageByConversation ON ChatMessage (conversation, createdAt);

CREATE TABLE IF NOT EXISTS Command (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    prompt TEXT NOT NULL,
    hotkeyIdentifier TEXT,
    outputMode TEXT NOT NULL,
    createdAt INTEGER NOT NULL,
    icon TEXT,
    providerConfigID TEXT,
    temperature REAL,
    maxOutputTokens INTEGER,
    topP REAL,
    topK INTEGER,
    frequencyPenalty REAL,
    presencePenalty REAL,
    toolsEnabled INTEGER NOT NULL DEFAULT 0,
    enabledToolNames TEXT
);

CREATE TABLE IF NOT EXISTS ProviderConfig (
    id TEXT PRIMARY KEY NOT NULL,
    providerType TEXT NOT NULL,
    displayName TEXT NOT NULL,
    baseURL TEXT,
    selectedModel TEXT NOT NULL,
    isActive INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS AppSettings (
    id TEXT PRIMARY KEY NOT NULL,
    globalSystemPrompt TEXT NOT NULL,
    defaultCommandBarPrompt TEXT,
    mainHotkeyIdentifier TEXT NOT NULL,
    sttModelDownloaded INTEGER NOT NULL DEFAULT 0,
    selectedSTTModelRawValue TEXT NOT NULL,
    selectedWhisperVariantRawValue TEXT NOT NULL,
    selectedSTTMicrophoneID TEXT NOT NULL,
    browserJSEnabled INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE IF NOT EXISTS MCPServerConfig (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    serverType TEXT NOT NULL,
    isEnabled INTEGER NOT NULL DEFAULT 1,
    command TEXT,
    arguments TEXT,
    environmentVars TEXT,
    url TEXT,
    transportType TEXT,
    headers TEXT,
    oauthEnabled INTEGER NOT NULL DEFAULT 0,
    oauthClientId TEXT,
    oauthScopes TEXT,
    oauthAuthServerUrl TEXT,
    toolStatesData BLOB,
    createdAt INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS Transcript (
    id TEXT PRIMARY KEY NOT NULL,
    text TEXT NOT NULL,
    duration REAL NOT NULL,
    createdAt INTEGER NOT NULL,
    source TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS TranscriptByCreatedAt ON Transcript (createdAt DESC);
)SQL";

// --- Conversation -----------------------------------------------------------

Conversation readConversation(const SqlStatement& s)
{
    // Columns are counted from 0 in the order of the SELECT list, while parameters in the bind
    // functions are counted from 1: the title is column 1 here and parameter 2 in
    // `bindConversation`. A column added to a query has to be added at the same place in both.
    Conversation c;
    c.id = s.uuid(0);
    c.title = s.text(1);
    c.systemPrompt = s.optionalText(2);
    c.toolsEnabled = s.optionalBoolean(3);
    c.enabledToolNames = s.optionalText(4);
    c.createdAt = s.dateTime(5);
    c.updatedAt = s.dateTime(6);
    return c;
}

// Parameter n belongs to ?n in the INSERT of `save`; swapping two texts would raise no SQLite
// error, only store them in the wrong columns.
void bindConversation(SqlStatement& s, const Conversation& c)
{
    s.bind(1, c.id);
    s.bind(2, c.title);
    s.bind(3, c.systemPrompt);
    s.bind(4, c.toolsEnabled);
    s.bind(5, c.enabledToolNames);
    s.bind(6, c.createdAt);
    s.bind(7, c.updatedAt);
}

// --- ChatMessage ------------------------------------------------------------

ChatMessage readMessage(const SqlStatement& s)
{
    ChatMessage m;
    m.id = s.uuid(0);
    const QString roleText = s.text(1);
    // The id is read before this point because the note about an unknown role names the row by it.
    if (const auto role = fromRawValue<MessageRole>(roleText)) {
        m.role = *role;
    } else {
        // Kept in its chat as a note: never sent to a model under a speaker
        // it may not have had.
        m.role = MessageRole::system;
        noteUnknownValue("ChatMessage", "role", roleText, m.id, QStringLiteral("read as system"));
    }
    m.content = s.text(2);
    m.createdAt = s.dateTime(3);
    // The column may be NULL, so a message can exist without a conversation; `fetchMessages` does
    // not find such a message, `fetchMessage` does.
    m.conversationId = s.optionalUuid(4);
    m.contextBlocksData = s.optionalBlob(5);
    m.screenshotData = s.optionalBlob(6);
    m.toolCallsData = s.optionalBlob(7);
    m.segmentsData = s.optionalBlob(8);
    return m;
}

// Serves both the upsert in `save` and the insert in `insertMessageIfNew`; both take their column
// order from KELM_MESSAGE_COLUMNS, which this order has to match.
void bindMessage(SqlStatement& s, const ChatMessage& m)
{
    s.bind(1, m.id);
    s.bind(2, rawValue(m.role));
    s.bind(3, m.content);
    s.bind(4, m.createdAt);
    s.bind(5, m.conversationId);
    s.bind(6, m.contextBlocksData);
    s.bind(7, m.screenshotData);
    s.bind(8, m.toolCallsData);
    s.bind(9, m.segmentsData);
}

// --- Command ----------------------------------------------------------------

Command readCommand(const SqlStatement& s)
{
    Command c;
    c.id = s.uuid(0);
    const QString modeText = s.text(4);
    // The mode is worked out ahead of the other fields, but after the id, which the note below
    // needs. The fallback itself is applied further down by `value_or`.
    const auto mode = fromRawValue<OutputMode>(modeText);
    if (!mode) {
        // Showing the answer is the one mode that never acts on its own.
        noteUnknownValue("Command", "outputMode", modeText, c.id, QStringLiteral("read as Show in Chat"));
    }
    c.name = s.text(1);
    c.prompt = s.text(2);
    c.hotkeyIdentifier = s.optionalText(3);
    c.outputMode = mode.value_or(OutputMode::showInChat);
    c.createdAt = s.dateTime(5);
    c.icon = s.optionalText(6);
    c.providerConfigID = s.optionalUuid(7);
    c.temperature = s.optionalReal(8);
    c.maxOutputTokens = s.optionalInteger(9);
    c.topP = s.optionalReal(10);
    c.topK = s.optionalInteger(11);
    c.frequencyPenalty = s.optionalReal(12);
    c.presencePenalty = s.optionalReal(13);
    c.toolsEnabled = s.boolean(14);
    c.enabledToolNames = s.optionalText(15);
    return c;
}

// Follows KELM_COMMAND_COLUMNS, one higher than the reader's index: temperature is column 8 in
// `readCommand` and parameter 9 here. Empty optionals are for the columns that allow NULL.
void bindCommand(SqlStatement& s, const Command& c)
{
    s.bind(1, c.id);
    s.bind(2, c.name);
    s.bind(3, c.prompt);
    s.bind(4, c.hotkeyIdentifier);
    s.bind(5, rawValue(c.outputMode));
    s.bind(6, c.createdAt);
    s.bind(7, c.icon);
    s.bind(8, c.providerConfigID);
    s.bind(9, c.temperature);
    s.bind(10, c.maxOutputTokens);
    s.bind(11, c.topP);
    s.bind(12, c.topK);
    s.bind(13, c.frequencyPenalty);
    s.bind(14, c.presencePenalty);
    s.bind(15, c.toolsEnabled);
    s.bind(16, c.enabledToolNames);
}

// A row (id, name, kind) whose kind text names no `Kind`; nothing for the
// readable ones.
template <typename Kind>
std::optional<UnreadableRecord> readUnreadable(const SqlStatement& s)
{
    // The query must select exactly id, name and kind in that order, whatever the table's own
    // order. The test is the opposite of the one in `readProvider` and `readServer`, so a row
    // appears either in the normal list or in the unreadable one, not in both.
    const QString kindText = s.text(2);
    if (fromRawValue<Kind>(kindText))
        return std::nullopt;
    return UnreadableRecord{s.uuid(0), s.text(1), kindText};
}

// --- ProviderConfig ---------------------------------------------------------

std::optional<ProviderConfig> readProvider(const SqlStatement& s)
{
    // No kind can stand in for an unknown one: its key would go to another
    // service. Such a row is left out here and listed as unreadable.
    const QString typeText = s.text(1);
    const auto type = fromRawValue<ProviderType>(typeText);
    if (!type) {
        noteUnknownValue("ProviderConfig", "providerType", typeText, s.uuid(0),
                         QStringLiteral("listed as unreadable"));
        // An empty result makes `fetchList` skip this row and go on with the next; it does not
        // count as an error.
        return std::nullopt;
    }
    ProviderConfig p;
    p.id = s.uuid(0);
    p.providerType = *type;
    p.displayName = s.text(2);
    p.baseURL = s.optionalText(3);
    p.selectedModel = s.text(4);
    p.isActive = s.boolean(5);
    return p;
}

// Parameters 1 to 6 follow KELM_PROVIDER_COLUMNS, with the kind second, unlike the query for
// unreadable rows, which selects it last.
void bindProvider(SqlStatement& s, const ProviderConfig& p)
{
    s.bind(1, p.id);
    s.bind(2, rawValue(p.providerType));
    s.bind(3, p.displayName);
    s.bind(4, p.baseURL);
    s.bind(5, p.selectedModel);
    s.bind(6, p.isActive);
}

// --- AppSettings ------------------------------------------------------------

AppSettings readSettings(const SqlStatement& s)
{
    AppSettings a;
    a.id = s.uuid(0);
    a.globalSystemPrompt = s.text(1);
    a.defaultCommandBarPrompt = s.optionalText(2);
    a.mainHotkeyIdentifier = s.text(3);
    a.sttModelDownloaded = s.boolean(4);
    a.selectedSTTModelRawValue = s.text(5);
    a.selectedWhisperVariantRawValue = s.text(6);
    a.selectedSTTMicrophoneID = s.text(7);
    a.browserJSEnabled = s.boolean(8);
    return a;
}

// Follows KELM_SETTINGS_COLUMNS. Only the command bar prompt may be NULL here; the other columns
// are declared NOT NULL.
void bindSettings(SqlStatement& s, const AppSettings& a)
{
    s.bind(1, a.id);
    s.bind(2, a.globalSystemPrompt);
    s.bind(3, a.defaultCommandBarPrompt);
    s.bind(4, a.mainHotkeyIdentifier);
    s.bind(5, a.sttModelDownloaded);
    s.bind(6, a.selectedSTTModelRawValue);
    s.bind(7, a.selectedWhisperVariantRawValue);
    s.bind(8, a.selectedSTTMicrophoneID);
    s.bind(9, a.browserJSEnabled);
}

// --- MCPServerConfig --------------------------------------------------------

std::optional<MCPServerConfig> readServer(const SqlStatement& s)
{
    // Neither kind can stand in for an unknown one (one runs a program, the
    // other connects to an address): such a server is left out here and
    // listed as unreadable.
    const QString typeText = s.text(2);
    // Tested before any other field is read, so a row of unknown kind costs no more than its kind
    // and id.
    const auto type = fromRawValue<MCPServerType>(typeText);
    if (!type) {
        noteUnknownValue("MCPServerConfig", "serverType", typeText, s.uuid(0), QStringLiteral("listed as unreadable"));
        return std::nullopt;
    }
    MCPServerConfig m;
    m.id = s.uuid(0);
    m.name = s.text(1);
    m.serverType = *type;
    m.isEnabled = s.boolean(3);
    m.command = s.optionalText(4);
    m.arguments = s.optionalText(5);
    m.environmentVars = s.optionalText(6);
    m.url = s.optionalText(7);
    // There are three cases: NULL leaves both fields empty, a known text sets `transportType`, and
    // an unknown one goes to `unknownTransportText`. Without the last, saving the server after
    // changing only its name would erase the stored transport.
    if (const auto transport = s.optionalText(8)) {
        m.transportType = fromRawValue<MCPTransportType>(*transport);
        if (!m.transportType) {
            m.unknownTransportText = transport;
            noteUnknownValue("MCPServerConfig", "transportType", *transport, m.id,
                             QStringLiteral("read as none, kept as stored"));
        }
    }
    m.headers = s.optionalText(9);
    m.oauthEnabled = s.boolean(10);
    m.oauthClientId = s.optionalText(11);
    m.oauthScopes = s.optionalText(12);
    m.oauthAuthServerUrl = s.optionalText(13);
    m.toolStatesData = s.optionalBlob(14);
    m.createdAt = s.dateTime(15);
    return m;
}

// Writes back what `readServer` read, including a transport text that has no enum value.
void bindServer(SqlStatement& s, const MCPServerConfig& m)
{
    s.bind(1, m.id);
    s.bind(2, m.name);
    s.bind(3, rawValue(m.serverType));
    s.bind(4, m.isEnabled);
    s.bind(5, m.command);
    s.bind(6, m.arguments);
    s.bind(7, m.environmentVars);
    s.bind(8, m.url);
    // A transport chosen since the row was read wins over the kept text. If a row held an unknown
    // text and nothing was chosen, that same text is stored again; NULL is written only when there
    // is neither.
    if (m.transportType)
        s.bind(9, rawValue(*m.transportType));
    else if (m.unknownTransportText)
        s.bind(9, *m.unknownTransportText);
    else
        s.bindNull(9);
    s.bind(10, m.headers);
    s.bind(11, m.oauthEnabled);
    s.bind(12, m.oauthClientId);
    s.bind(13, m.oauthScopes);
    s.bind(14, m.oauthAuthServerUrl);
    s.bind(15, m.toolStatesData);
    s.bind(16, m.createdAt);
}

// --- Transcript -------------------------------------------------------------

Transcript readTranscript(const SqlStatement& s)
{
    Transcript t;
    t.id = s.uuid(0);
    t.text = s.text(1);
    t.duration = s.real(2);
    t.createdAt = s.dateTime(3);
    t.source = s.text(4);
    return t;
}

void bindTranscript(SqlStatement& s, const Transcript& t)
{
    s.bind(1, t.id);
    s.bind(2, t.text);
    s.bind(3, t.duration);
    s.bind(4, t.createdAt);
    s.bind(5, t.source);
}

// These two overloads let `fetchList` take readers that return a plain record as well as readers
// that may return nothing. For a value that is already optional the second, more specialised one
// is picked, so an empty result stays empty instead of being wrapped in a filled optional.
template <typename T>
std::optional<T> asOptional(T value)
{
    return value;
}
template <typename T>
std::optional<T> asOptional(std::optional<T> value)
{
    return value;
}

} // namespace

// ---------------------------------------------------------------------------

ModelStore::ModelStore(QString path, std::unique_ptr<SqliteConnection> connection)
    : m_path(std::move(path))
    , m_db(std::move(connection))
{
    // The first store gets 1, and a number is not given twice in a process. `messageMark` carries
    // it, so a mark taken from one store can be told from a mark of a store opened later. The
    // counter is atomic so that stores can be made on different threads.
    static std::atomic<quint64> serials{0};
    m_serial = ++serials;
}

// A job that ends while this waits still queues its call back, but Qt discards queued calls whose
// context object is gone. A `done` function may therefore never run, and must not be the only
// place that frees something.
ModelStore::~ModelStore()
{
    // Writes given to the worker are finished first.
    m_worker.reset();
}

// Runs `work` on the worker's own store, then returns to this object's thread to emit the signals
// and call `done`. `work` has to use the store it is given, not one it captured, because it
// normally runs on another thread. `done` receives no result, so `work` must keep any error it
// wants to report.
void ModelStore::writeInBackground(std::function<void(ModelStore& store)> work, std::function<void()> done)
{
    // The worker is made for the first background write and kept for later ones, so their jobs
    // share one queue.
    if (!m_worker)
        m_worker = std::make_unique<StoreWorker>(m_path);
    // Raised before the job is posted and lowered only in the call back, so a job counts as
    // pending until its signals are about to go out here, not merely until it has committed.
    ++m_backgroundWrites;
    // The worker is joined before this store goes, so `this` outlives every
    // job; the call back is dropped with the store.
    m_worker->post([this, work = std::move(work), done = std::move(done)](ModelStore* worker) mutable {
        // Stays 0 when the worker has no connection; `work` is then left filled, which is how the
        // call back knows that it still has to run it.
        unsigned changes = 0;
        if (worker) {
            // `write` adds bits to this field at each commit and never clears it, so the bits of
            // the previous job have to go first. A job that saves a message and then a command
            // leaves both bits set, even though these were two transactions.
            worker->m_committedChanges = 0;
            // The worker's store emits signals of its own during this call, but listeners
            // connected to the interface's store hear of the change only through `emitChanges` in
            // the call back.
            work(*worker);
            changes = worker->m_committedChanges;
            // Emptying it also marks the job as done: the call back tests `work` and would
            // otherwise run it a second time.
            work = nullptr; // its copies of the records go here, not on the interface thread
        }
        // The queued call needs a running event loop on this object's thread; until that loop
        // turns, neither the signals nor `done` arrive.
        QMetaObject::invokeMethod(
            this,
            [this, changes, work = std::move(work), done = std::move(done)] {
                // Lowered before anything else, so a slot or `done` function called below no
                // longer finds this job among the pending ones.
                --m_backgroundWrites;
                // Run here, `work` goes through this store's own `write`, which emits the signals
                // itself; that is why `emitChanges` belongs to the other branch only.
                if (work)
                    work(*this); // the worker had no connection
                else
                    emitChanges(changes);
                // Comes after the signals, so views that listen directly have already been told
                // when `done` runs.
                if (done)
                    done();
            },
            Qt::QueuedConnection);
    });
}

// Keeps writes in the order they were asked for. If a save of a record is still queued and its
// delete ran at once, the queued upsert would bring the record back; so the delete is queued
// behind it. Returns true when the work has already run, and false when it will run later, in
// which case what it changes can't be read yet.
bool ModelStore::writeInOrder(std::function<void(ModelStore& store)> work, std::function<void()> done)
{
    if (writingInBackground()) {
        writeInBackground(std::move(work), std::move(done));
        return false;
    }
    // With nothing pending the work runs directly and both it and `done` end before this returns.
    // True says only that it ran, not that its writes succeeded.
    work(*this);
    if (done)
        done();
    return true;
}

// Returns null on failure, with the reason in `error` if one was given. The local stands in for a
// null pointer because `prepareSchema` writes through its argument without testing it.
std::unique_ptr<ModelStore> ModelStore::open(const QString& path, StoreError* error)
{
    StoreError local;
    StoreError* err = error ? error : &local;
    auto connection = SqliteConnection::open(path, err);
    if (!connection)
        return nullptr;
    std::unique_ptr<ModelStore> store(new ModelStore(path, std::move(connection)));
    // On failure the half-opened store is destroyed here, and its connection with it, so no caller
    // gets a store without its tables.
    if (!store->prepareSchema(err))
        return nullptr;
    // Files left readable by others (an older Kelm, a umask of 000) are
    // tightened once the file has proved to be our store.
    for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
        KelmPaths::tightenPrivateFile(path + suffix);
    // The result of tightening is not part of the outcome: the -wal and -shm files need not exist
    // at this point, and a mode that can't be changed does not keep the user from the data.
    return store;
}

// The order matters: the version is checked before anything that changes the file, then the
// connection is configured, and only then are tables made or indexes upgraded. A file of another
// version is thus refused before its journal mode is touched.
bool ModelStore::prepareSchema(StoreError* error)
{
    // A statement that meets a lock of another connection, such as the background worker's, waits
    // up to 5000 ms before it fails as busy. Set first, so that the version read below waits as
    // well.
    sqlite3* db = m_db->handle();
    sqlite3_busy_timeout(db, 5000);

    // Reads the code and message of the last call on this connection, so it must run before any
    // other SQLite call. It returns false so that a caller can report and leave in one line.
    auto openError = [&](const QString& what) {
        const int code = sqlite3_extended_errcode(db);
        *error = StoreError(StoreError::Kind::openFailed,
                            QStringLiteral("%1 %2: %3 (code %4)")
                                .arg(what, m_path, QString::fromUtf8(sqlite3_errmsg(db)))
                                .arg(code),
                            code);
        return false;
    };

    // Reading the version is the first access to the file: a file that is no
    // database fails here.
    int version = 0;
    {
        SqlStatement s = m_db->prepare("PRAGMA user_version", error);
        if (!s.isValid() || s.step() != SQLITE_ROW)
            return openError(QStringLiteral("SQLite could not read"));
        version = int(s.integer(0));
    }
    // SQLite reports 0 for a database whose version was never set, so a new, empty file passes and
    // gets its tables below. Any other number must match exactly; older and newer files are
    // refused alike.
    if (version != 0 && version != schemaVersion) {
        *error = StoreError(StoreError::Kind::incompatibleSchema,
                            QStringLiteral("%1 has schema version %2; this Kelm reads version %3")
                                .arg(m_path)
                                .arg(version)
                                .arg(schemaVersion));
        return false;
    }
    // Foreign keys are off by default and set per connection; without them, deleting a
    // conversation would leave its messages behind. The setting has no effect inside a
    // transaction, so it has to come before BEGIN. WAL lets readers go on while another connection
    // writes, and FULL syncs the log at each commit.
    if (!m_db->exec("PRAGMA journal_mode=WAL", error) || !m_db->exec("PRAGMA synchronous=FULL", error)
        || !m_db->exec("PRAGMA foreign_keys=ON", error))
        return openError(QStringLiteral("SQLite could not configure"));
    if (version == 0) {
        // Takes the write lock at once. If two processes both read version 0, the second waits
        // here, then finds the tables made; IF NOT EXISTS and writing the same version number make
        // its pass harmless.
        if (!m_db->exec("BEGIN IMMEDIATE", error))
            return openError(QStringLiteral("SQLite could not write to"));
        const QByteArray setVersion = "PRAGMA user_version=" + QByteArray::number(schemaVersion);
        if (!m_db->exec(kSchema, error) || !m_db->exec(setVersion.constData(), error)
            || !m_db->exec("COMMIT", error)) {
            // The message is taken before the ROLLBACK, which would replace the connection's last
            // error with its own result.
            const bool ok = openError(QStringLiteral("SQLite could not create the tables in"));
            m_db->exec("ROLLBACK", nullptr);
            return ok;
        }
    } else {
        // A new file gets the current index from `kSchema`, so only a file that already had its
        // tables is looked at. A failure there does not stop the store from opening.
        upgradeIndexes();
    }
    return true;
}

void ModelStore::upgradeIndexes()
{
    // The history's order, updatedAt DESC, rowid DESC, is an index on
    // (updatedAt) read backwards; the older descending index left the ties
    // to a sort of its own.
    StoreError error;
    // Two flags in one number, old * 2 + new: 0 is neither index, 1 only the new one, 2 only the
    // old one, 3 both. Just 1 needs no work. Looking first means that an ordinary start takes no
    // write lock for this.
    const QList<qint64> found = fetchList<qint64>(
        "SELECT (SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'ConversationByUpdatedAt'), "
        "(SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'ConversationByUpdatedAtRowid')",
        {}, [](const SqlStatement& s) { return s.integer(0) * 2 + s.integer(1); }, &error);
    if (!error.description().isEmpty() || found.value(0) == 1)
        return;
    // Both steps are in one transaction, so other connections see either the old index or the new
    // one, not a table without either.
    const bool ok = m_db->exec("BEGIN IMMEDIATE", &error)
                    && m_db->exec("CREATE INDEX IF NOT EXISTS ConversationByUpdatedAtRowid ON Conversation (updatedAt); "
                                  "DROP INDEX IF EXISTS ConversationByUpdatedAt",
                                  &error)
                    && m_db->exec("COMMIT", &error);
    if (!ok) {
        // After a failed BEGIN there is nothing to roll back and this merely fails too; the null
        // pointer keeps the first error for the log. Without the index the queries give the same
        // rows, only more slowly.
        m_db->exec("ROLLBACK", nullptr);
        storeLog.warning([&] {
            return QStringLiteral("Could not update the conversation index: %1").arg(error.description());
        });
    }
}

// Notes the state of the messages for a later comparison. SQLite's data_version changes when
// another connection commits, but not for this connection's own commits, so `m_messageWrites`
// covers those. A changed mark means that messages may have changed: data_version also moves when
// another connection writes to a different table.
ModelStore::MessageMark ModelStore::messageMark() const
{
    MessageMark mark;
    mark.store = m_serial;
    mark.writes = m_messageWrites;
    StoreError error;
    const QList<qint64> version =
        fetchList<qint64>("PRAGMA data_version", {}, [](const SqlStatement& s) { return s.integer(0); }, &error);
    mark.known = !version.isEmpty();
    mark.dataVersion = version.value(0);
    return mark;
}

// Groups several saves into one commit. It adds no change bits of its own, since the nested saves
// add theirs, and a `body` that returns false undoes all of them.
bool ModelStore::transaction(const std::function<bool()>& body, StoreError* error)
{
    return write(0, [&](StoreError*) { return body(); }, error);
}

// Runs `body` in a transaction and reports `changes` once they are committed. Only the outermost
// call sends BEGIN and COMMIT; a nested call succeeds provisionally, because the outer one can
// still roll back. False from the outermost call means that nothing was stored.
bool ModelStore::write(unsigned changes, const std::function<bool(StoreError*)>& body, StoreError* error)
{
    Q_ASSERT_X(QThread::currentThread() == thread(), "ModelStore", "used from another thread");
    StoreError local;
    StoreError* err = error ? error : &local;
    // SQLite does not nest BEGIN, so an inner call only counts its depth and runs its body in the
    // transaction that is already open.
    if (m_depth > 0) {
        // Inside a transaction: a failure spoils the whole transaction.
        ++m_depth;
        const bool ok = body(err);
        --m_depth;
        if (ok) {
            // Only noted here; listeners must not hear of rows that the outer call may still undo.
            m_pendingChanges |= changes;
        } else {
            // The flag outlives a caller that ignores the false: if saving A works and saving B
            // fails, the outermost call rolls back A as well, even when its body returns true. The
            // first error is kept, since later ones may only follow from it.
            m_failed = true;
            if (m_firstError.description().isEmpty())
                m_firstError = *err;
        }
        return ok;
    }
    *err = StoreError();
    // A quit that can't wait for the interface thread lets this write end
    // before the process does.
    std::optional<StoreWriteGate::Scope> gate;
    // Taken before the transaction begins and held until it is settled. Being a local, it is also
    // given back on each early return.
    gate.emplace();
    // IMMEDIATE takes the write lock now, not at the first change, so a body that reads and then
    // writes acts on rows that no other connection can alter in between.
    if (!m_db->exec("BEGIN IMMEDIATE", err))
        return false;
    // From here on, calls to `write` made by the body take the nested path, so the state they
    // share is reset before the body runs.
    m_depth = 1;
    m_failed = false;
    m_firstError = StoreError();
    m_pendingChanges = 0;
    bool ok = body(err) && !m_failed;
    // Back to 0 before the signals, so a slot that writes opens a transaction of its own instead
    // of joining one that has ended.
    m_depth = 0;
    if (!ok && err->description().isEmpty()) {
        // The body gave up without a store failure of its own, or a change
        // inside failed: report the first failure.
        *err = m_firstError.description().isEmpty()
                   ? StoreError(StoreError::Kind::queryFailed, QStringLiteral("The changes were rolled back"))
                   : m_firstError;
    }
    // A COMMIT can fail too, for instance when the disk is full, and then counts like any other
    // failure.
    if (ok && !m_db->exec("COMMIT", err))
        ok = false;
    if (!ok) {
        // SQLite has already rolled back by itself after some errors; this then fails harmlessly,
        // and the null pointer keeps the caller's error intact.
        m_db->exec("ROLLBACK", nullptr);
        m_pendingChanges = 0;
        return false;
    }
    // Given back before the signals, so slots, which may be slow or write something themselves, do
    // not run while this write holds the gate.
    gate.reset();
    // Copied first, because a slot that writes resets `m_pendingChanges` while the signals below
    // are still going out.
    const unsigned committed = m_pendingChanges | changes;
    m_pendingChanges = 0;
    // Counted before the signals, so that a mark taken inside a slot already includes this write.
    if (committed & messages)
        ++m_messageWrites;
    // Read by `writeInBackground`, which passes the bits of a whole job to the interface's store.
    m_committedChanges |= committed;
    emitChanges(committed);
    return true;
}

// Sends at most one signal per kind, however many rows changed; 0 sends none. Slots connected
// directly run inside this call, before `write` returns to its caller.
void ModelStore::emitChanges(unsigned changes)
{
    if (changes & conversations)
        emit conversationsChanged();
    if (changes & messages)
        emit messagesChanged();
    if (changes & commands)
        emit commandsChanged();
    if (changes & providerConfigs)
        emit providerConfigsChanged();
    if (changes & settings)
        emit settingsChanged();
    if (changes & mcpServerConfigs)
        emit mcpServerConfigsChanged();
    if (changes & transcripts)
        emit transcriptsChanged();
}

// Runs one statement that returns no rows. It opens no transaction and notes no change, so callers
// wrap it in `write`. `bind` is called without a test and must not be empty, unlike in
// `fetchList`.
bool ModelStore::runStatement(const char* sql, const std::function<void(SqlStatement&)>& bind, StoreError* error,
                              int* changedRows)
{
    SqlStatement s = m_db->prepare(sql, error);
    if (!s.isValid())
        return false;
    bind(s);
    // Anything but DONE is a failure, including a broken constraint such as NULL in a NOT NULL
    // column.
    if (s.step() != SQLITE_DONE) {
        if (error)
            *error = m_db->lastError(QStringLiteral("SQLite could not save"));
        return false;
    }
    // Counts the rows changed by this statement itself, not those removed by a cascade. It is 0
    // for an UPDATE that matches no row and for an insert skipped by DO NOTHING, which is how
    // callers detect both. It must be read before the next change on this connection.
    if (changedRows)
        *changedRows = sqlite3_changes(m_db->handle());
    return true;
}

// Runs a query and collects what `read` makes of each row. An empty list can mean no rows, only
// skipped rows or a failure, so a caller that cares must pass `error` and test its description.
template <typename T, typename Read>
QList<T> ModelStore::fetchList(const char* sql, const std::function<void(SqlStatement&)>& bind, Read read,
                               StoreError* error) const
{
    Q_ASSERT_X(QThread::currentThread() == thread(), "ModelStore", "used from another thread");
    QList<T> result;
    // Cleared first, so a caller may reuse one error object and still take an empty description as
    // success.
    if (error)
        *error = StoreError();
    SqlStatement s = m_db->prepare(sql, error);
    if (!s.isValid())
        return result;
    // Queries without parameters pass `{}`, which arrives as an empty function; calling that would
    // throw.
    if (bind)
        bind(s);
    for (;;) {
        const int rc = s.step();
        if (rc == SQLITE_DONE)
            return result;
        // Rows read before the failure are dropped, so a caller never takes part of a list for the
        // whole.
        if (rc != SQLITE_ROW) {
            if (error)
                *error = m_db->lastError(QStringLiteral("SQLite could not fetch"));
            return {};
        }
        // A reader that returns nothing has its row left out, so the list can be shorter than the
        // result of the query.
        if (auto record = asOptional(read(s)))
            result.append(std::move(*record));
    }
}

// The statement must take the id as ?1. An id with no row still counts as success and still sends
// the signals for `changes`.
bool ModelStore::deleteById(const char* sql, const QUuid& id, unsigned changes, StoreError* error)
{
    return write(changes, [&](StoreError* err) { return runStatement(sql, [&](SqlStatement& s) { s.bind(1, id); }, err); },
                 error);
}

// --- Conversations ----------------------------------------------------------

QList<Conversation> ModelStore::fetchConversations(StoreError* error) const
{
    // The most recently updated comes first; of two with the same time, the one inserted later.
    // This is the index on updatedAt read backwards, so no separate sort is needed.
    return fetchList<Conversation>(
        "SELECT id, title, systemPrompt, toolsEnabled, enabledToolNames, createdAt, updatedAt "
        "FROM Conversation ORDER BY updatedAt DESC, rowid DESC",
        {}, readConversation, error);
}

std::optional<Conversation> ModelStore::fetchConversation(const QUuid& id, StoreError* error) const
{
    // A missing id and a failed query both give nothing; only `error` tells them apart.
    const auto list = fetchList<Conversation>(
        "SELECT id, title, systemPrompt, toolsEnabled, enabledToolNames, createdAt, updatedAt "
        "FROM Conversation WHERE id = ?1",
        [&](SqlStatement& s) { s.bind(1, id); }, readConversation, error);
    return list.isEmpty() ? std::nullopt : std::optional(list.first());
}

bool ModelStore::save(const Conversation& conversation, StoreError* error)
{
    // An existing row is updated in place, not replaced: INSERT OR REPLACE would delete the old
    // row first, and that delete would cascade to all its messages. Updating also keeps the rowid,
    // which decides the order of equal times.
    return write(conversations, [&](StoreError* err) {
        return runStatement(
            "INSERT INTO Conversation (id, title, systemPrompt, toolsEnabled, enabledToolNames, createdAt, updatedAt) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (id) DO UPDATE SET title = excluded.title, "
            "systemPrompt = excluded.systemPrompt, toolsEnabled = excluded.toolsEnabled, "
            "enabledToolNames = excluded.enabledToolNames, createdAt = excluded.createdAt, "
            "updatedAt = excluded.updatedAt",
            [&](SqlStatement& s) { bindConversation(s, conversation); }, err);
    }, error);
}

bool ModelStore::deleteConversation(const QUuid& id, StoreError* error)
{
    // The messages go with their conversation through ON DELETE CASCADE, so their listeners are
    // told as well.
    return deleteById("DELETE FROM Conversation WHERE id = ?1", id, conversations | messages, error);
}

// --- Messages ---------------------------------------------------------------

#define KELM_MESSAGE_COLUMNS                                                                                          \
    "id, role, content, createdAt, conversation, contextBlocksData, screenshotData, toolCallsData, segmentsData"

QList<ChatMessage> ModelStore::fetchMessages(const QUuid& conversationId, StoreError* error) const
{
    // Oldest first, with the rowid keeping messages of the same time in the order they were
    // inserted.
    return fetchList<ChatMessage>("SELECT " KELM_MESSAGE_COLUMNS " FROM ChatMessage WHERE conversation = ?1 "
                                  "ORDER BY createdAt, rowid",
                                  [&](SqlStatement& s) { s.bind(1, conversationId); }, readMessage, error);
}

std::optional<ChatMessage> ModelStore::fetchMessage(const QUuid& id, StoreError* error) const
{
    const auto list = fetchList<ChatMessage>("SELECT " KELM_MESSAGE_COLUMNS " FROM ChatMessage WHERE id = ?1",
                                             [&](SqlStatement& s) { s.bind(1, id); }, readMessage, error);
    return list.isEmpty() ? std::nullopt : std::optional(list.first());
}

QSet<QUuid> ModelStore::fetchMessageIds(const QUuid& conversationId, StoreError* error) const
{
    // Selects only the ids, so a check for what is stored does not load screenshots and other
    // blobs.
    const auto ids = fetchList<QUuid>("SELECT id FROM ChatMessage WHERE conversation = ?1",
                                      [&](SqlStatement& s) { s.bind(1, conversationId); },
                                      [](const SqlStatement& s) { return s.uuid(0); }, error);
    return QSet<QUuid>(ids.begin(), ids.end());
}

bool ModelStore::save(const ChatMessage& message, StoreError* error)
{
    // Overwrites a stored message that has the same id, unlike `insertMessageIfNew`. A
    // conversation id that is not in the table fails the foreign key; none at all is accepted.
    return write(messages, [&](StoreError* err) {
        return runStatement(
            "INSERT INTO ChatMessage (" KELM_MESSAGE_COLUMNS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
            "ON CONFLICT (id) DO UPDATE SET role = excluded.role, content = excluded.content, "
            "createdAt = excluded.createdAt, conversation = excluded.conversation, "
            "contextBlocksData = excluded.contextBlocksData, screenshotData = excluded.screenshotData, "
            "toolCallsData = excluded.toolCallsData, segmentsData = excluded.segmentsData",
            [&](SqlStatement& s) { bindMessage(s, message); }, err);
    }, error);
}

// Leaves a row with the same id untouched, even if its content differs, and reports that as
// success with `*inserted` false. It neither opens a transaction nor notes a change, so it is for
// the body of a `write`, which has to set the bits. `inserted` must not be null.
bool ModelStore::insertMessageIfNew(const ChatMessage& message, StoreError* error, bool* inserted)
{
    int rows = 0;
    const bool ok = runStatement("INSERT INTO ChatMessage (" KELM_MESSAGE_COLUMNS ") "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT (id) DO NOTHING",
                                 [&](SqlStatement& s) { bindMessage(s, message); }, error, &rows);
    *inserted = ok && rows > 0;
    return ok;
}

bool ModelStore::deleteMessage(const QUuid& id, StoreError* error)
{
    return deleteById("DELETE FROM ChatMessage WHERE id = ?1", id, messages, error);
}

// Stores a conversation and its messages together or not at all. The conversation is inserted or
// updated, but messages already stored are not rewritten.
bool ModelStore::saveChat(const Conversation& conversation, const QList<ChatMessage>& list, StoreError* error,
                          int* inserted)
{
    int count = 0;
    const bool ok = write(conversations | messages, [&](StoreError* err) {
        // The conversation goes first, since each message refers to it and the foreign key is
        // checked as the message is inserted. This `save` joins the open transaction.
        if (!save(conversation, err))
            return false;
        // Each message is copied because its conversation id is set to this conversation's,
        // whatever the caller had in it.
        for (ChatMessage message : list) {
            message.conversationId = conversation.id;
            bool added = false;
            if (!insertMessageIfNew(message, err, &added))
                return false;
            count += added ? 1 : 0;
        }
        return true;
    }, error);
    // A failure halfway has counted inserts that were then rolled back, so 0 is reported for it.
    if (inserted)
        *inserted = ok ? count : 0;
    return ok;
}

// Adds messages to a conversation only if it still exists. A deleted conversation is not a
// failure: the call returns true with `*stillStored` false, so callers have to look at both.
bool ModelStore::appendToChat(const Conversation& conversation, const QList<ChatMessage>& list, bool* stillStored,
                              StoreError* error, int* inserted, StoredMessagesCheck* check)
{
    bool found = false;
    int count = 0;
    // -1 stands for "not counted": nobody else wrote, the conversation is gone, or the count
    // failed.
    qsizetype storedCount = -1;
    bool othersWrote = false;
    // Starts with no change bits; the body adds them once it knows which rows really changed. With
    // `check` given, a missing earlier mark is treated like a differing one, so the messages are
    // counted.
    const bool ok = write(0, [&](StoreError* err) {
        // Taken under the write lock: no other connection commits until ours.
        othersWrote = check && (!check->since || !(*check->since == messageMark()));
        // An update, never an upsert: a deleted conversation stays deleted.
        int rows = 0;
        // The title and the creation time are not in the list, so the stored ones stay even if the
        // caller's copy differs.
        if (!runStatement("UPDATE Conversation SET systemPrompt = ?2, toolsEnabled = ?3, enabledToolNames = ?4, "
                          "updatedAt = ?5 WHERE id = ?1",
                          [&](SqlStatement& s) {
                              s.bind(1, conversation.id);
                              s.bind(2, conversation.systemPrompt);
                              s.bind(3, conversation.toolsEnabled);
                              s.bind(4, conversation.enabledToolNames);
                              s.bind(5, conversation.updatedAt);
                          },
                          err, &rows))
            return false;
        // No matching row means the conversation was deleted. Returning true then commits an empty
        // transaction, and as no bit is set, no signal goes out.
        found = rows > 0;
        if (!found)
            return true;
        // Set from inside the body, because `write` clears this field just before it calls the
        // body.
        m_pendingChanges |= conversations;
        for (ChatMessage message : list) {
            message.conversationId = conversation.id;
            bool added = false;
            if (!insertMessageIfNew(message, err, &added))
                return false;
            // The messages signal is sent only if at least one message was new; appending ones
            // that are all stored already announces just the conversation.
            if (added) {
                ++count;
                m_pendingChanges |= messages;
            }
        }
        // Counted after the inserts, so the number includes the messages just added: 4 stored
        // before and 2 new give 6. The count has an error object of its own, so that its failure
        // gives -1 and does not undo the append.
        if (othersWrote) {
            StoreError countError;
            const QList<qint64> counted =
                fetchList<qint64>("SELECT count(*) FROM ChatMessage WHERE conversation = ?1",
                                  [&](SqlStatement& s) { s.bind(1, conversation.id); },
                                  [](const SqlStatement& s) { return s.integer(0); }, &countError);
            storedCount = counted.isEmpty() ? -1 : qsizetype(counted.first());
        }
        return true;
    }, error);
    // The count is withdrawn if the transaction failed, since it may include rows that were rolled
    // back; `othersWrote` is handed over either way.
    if (check) {
        check->othersWrote = othersWrote;
        check->storedCount = ok ? storedCount : -1;
    }
    if (stillStored)
        *stillStored = ok && found;
    if (inserted)
        *inserted = ok ? count : 0;
    return ok;
}

// --- Commands ---------------------------------------------------------------

#define KELM_COMMAND_COLUMNS                                                                                          \
    "id, name, prompt, hotkeyIdentifier, outputMode, createdAt, icon, providerConfigID, temperature, "                \
    "maxOutputTokens, topP, topK, frequencyPenalty, presencePenalty, toolsEnabled, enabledToolNames"

QList<Command> ModelStore::fetchCommands(StoreError* error) const
{
    // Oldest first, so a new command lands at the end; an update keeps the rowid, and so the place
    // among equal times.
    return fetchList<Command>("SELECT " KELM_COMMAND_COLUMNS " FROM Command ORDER BY createdAt, rowid", {},
                              readCommand, error);
}

std::optional<Command> ModelStore::fetchCommand(const QUuid& id, StoreError* error) const
{
    const auto list = fetchList<Command>("SELECT " KELM_COMMAND_COLUMNS " FROM Command WHERE id = ?1",
                                         [&](SqlStatement& s) { s.bind(1, id); }, readCommand, error);
    return list.isEmpty() ? std::nullopt : std::optional(list.first());
}

bool ModelStore::save(const Command& command, StoreError* error)
{
    // The same column macro serves the fetches and this insert, so a new column needs the macro, a
    // ?17, the update list, `readCommand` and `bindCommand` changed together.
    return write(commands, [&](StoreError* err) {
        return runStatement(
            "INSERT INTO Command (" KELM_COMMAND_COLUMNS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
            "?12, ?13, ?14, ?15, ?16) ON CONFLICT (id) DO UPDATE SET name = excluded.name, prompt = excluded.prompt, "
            "hotkeyIdentifier = excluded.hotkeyIdentifier, outputMode = excluded.outputMode, "
            "createdAt = excluded.createdAt, icon = excluded.icon, providerConfigID = excluded.providerConfigID, "
            "temperature = excluded.temperature, maxOutputTokens = excluded.maxOutputTokens, topP = excluded.topP, "
            "topK = excluded.topK, frequencyPenalty = excluded.frequencyPenalty, "
            "presencePenalty = excluded.presencePenalty, toolsEnabled = excluded.toolsEnabled, "
            "enabledToolNames = excluded.enabledToolNames",
            [&](SqlStatement& s) { bindCommand(s, command); }, err);
    }, error);
}

bool ModelStore::deleteCommand(const QUuid& id, StoreError* error)
{
    return deleteById("DELETE FROM Command WHERE id = ?1", id, commands, error);
}

// --- Provider configurations ------------------------------------------------

#define KELM_PROVIDER_COLUMNS "id, providerType, displayName, baseURL, selectedModel, isActive"

QList<ProviderConfig> ModelStore::fetchProviderConfigs(StoreError* error) const
{
    // In the order the rows were first inserted, which saving again does not change. Rows of an
    // unknown kind are missing here and come from `fetchUnreadableProviderConfigs`.
    return fetchList<ProviderConfig>("SELECT " KELM_PROVIDER_COLUMNS " FROM ProviderConfig ORDER BY rowid", {},
                                     readProvider, error);
}

std::optional<ProviderConfig> ModelStore::fetchProviderConfig(const QUuid& id, StoreError* error) const
{
    const auto list = fetchList<ProviderConfig>("SELECT " KELM_PROVIDER_COLUMNS " FROM ProviderConfig WHERE id = ?1",
                                                [&](SqlStatement& s) { s.bind(1, id); }, readProvider, error);
    // Nothing, with an empty error, means either that the id is not stored or that its row has a
    // kind this version can't read.
    return list.isEmpty() ? std::nullopt : std::optional(list.first());
}

QList<UnreadableRecord> ModelStore::fetchUnreadableProviderConfigs(StoreError* error) const
{
    return fetchList<UnreadableRecord>("SELECT id, displayName, providerType FROM ProviderConfig ORDER BY rowid", {},
                                       readUnreadable<ProviderType>, error);
}

bool ModelStore::save(const ProviderConfig& provider, StoreError* error)
{
    // Touches only this row; `saveKeepingOneActive` is the one that also clears the flag on the
    // others.
    return write(providerConfigs, [&](StoreError* err) {
        return runStatement(
            "INSERT INTO ProviderConfig (" KELM_PROVIDER_COLUMNS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
            "ON CONFLICT (id) DO UPDATE SET providerType = excluded.providerType, "
            "displayName = excluded.displayName, baseURL = excluded.baseURL, "
            "selectedModel = excluded.selectedModel, isActive = excluded.isActive",
            [&](SqlStatement& s) { bindProvider(s, provider); }, err);
    }, error);
}

bool ModelStore::saveKeepingOneActive(const ProviderConfig& provider, StoreError* error)
{
    // Saves a provider and, if it is active, first switches off the others in the same
    // transaction. With A active, saving B as active writes A with false and then B with true, and
    // listeners get a single signal after the commit.
    return transaction(
        [&] {
            if (provider.isActive) {
                StoreError fetchError;
                // Read inside the transaction, so no other connection can activate a provider
                // between this list and the saves.
                const QList<ProviderConfig> all = fetchProviderConfigs(&fetchError);
                if (!fetchError.description().isEmpty())
                    return false;
                for (ProviderConfig other : all) {
                    // The provider being saved is written last from the caller's copy, and
                    // inactive ones need no write.
                    if (other.id == provider.id || !other.isActive)
                        continue;
                    other.isActive = false;
                    // No error is passed, yet it is not lost: the nested `write` keeps it in
                    // `m_firstError`, and the outermost one gives it to the caller.
                    if (!save(other))
                        return false;
                }
            }
            return save(provider);
        },
        error);
}

bool ModelStore::deleteProviderConfig(const QUuid& id, StoreError* error)
{
    return deleteById("DELETE FROM ProviderConfig WHERE id = ?1", id, providerConfigs, error);
}

// --- Settings ---------------------------------------------------------------

#define KELM_SETTINGS_COLUMNS                                                                                         \
    "id, globalSystemPrompt, defaultCommandBarPrompt, mainHotkeyIdentifier, sttModelDownloaded, "                    \
    "selectedSTTModelRawValue, selectedWhisperVariantRawValue, selectedSTTMicrophoneID, browserJSEnabled"

QList<AppSettings> ModelStore::fetchAllSettings(StoreError* error) const
{
    return fetchList<AppSettings>("SELECT " KELM_SETTINGS_COLUMNS " FROM AppSettings ORDER BY rowid", {},
                                  readSettings, error);
}

std::optional<AppSettings> ModelStore::fetchSettings(StoreError* error) const
{
    // The row with the lowest rowid is the one in use if there are several; `fetchAllSettings`
    // returns them all in the same order.
    const auto list = fetchList<AppSettings>("SELECT " KELM_SETTINGS_COLUMNS " FROM AppSettings ORDER BY rowid LIMIT 1",
                                             {}, readSettings, error);
    return list.isEmpty() ? std::nullopt : std::optional(list.first());
}

bool ModelStore::save(const AppSettings& s, StoreError* error)
{
    // The conflict is on the id only, so settings saved under a new id become a second row, and
    // `fetchSettings` goes on returning the first.
    return write(settings, [&](StoreError* err) {
        return runStatement(
            "INSERT INTO AppSettings (" KELM_SETTINGS_COLUMNS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
            "ON CONFLICT (id) DO UPDATE SET globalSystemPrompt = excluded.globalSystemPrompt, "
            "defaultCommandBarPrompt = excluded.defaultCommandBarPrompt, "
            "mainHotkeyIdentifier = excluded.mainHotkeyIdentifier, sttModelDownloaded = excluded.sttModelDownloaded, "
            "selectedSTTModelRawValue = excluded.selectedSTTModelRawValue, "
            "selectedWhisperVariantRawValue = excluded.selectedWhisperVariantRawValue, "
            "selectedSTTMicrophoneID = excluded.selectedSTTMicrophoneID, browserJSEnabled = excluded.browserJSEnabled",
            [&](SqlStatement& st) { bindSettings(st, s); }, err);
    }, error);
}

bool ModelStore::deleteSettings(const QUuid& id, StoreError* error)
{
    return deleteById("DELETE FROM AppSettings WHERE id = ?1", id, settings, error);
}

// --- MCP server configurations ----------------------------------------------

#define KELM_SERVER_COLUMNS                                                                                           \
    "id, name, serverType, isEnabled, command, arguments, environmentVars, url, transportType, headers, "            \
    "oauthEnabled, oauthClientId, oauthScopes, oauthAuthServerUrl, toolStatesData, createdAt"

QList<MCPServerConfig> ModelStore::fetchMCPServerConfigs(StoreError* error) const
{
    return fetchList<MCPServerConfig>("SELECT " KELM_SERVER_COLUMNS " FROM MCPServerConfig ORDER BY createdAt, rowid",
                                      {}, readServer, error);
}

QList<UnreadableRecord> ModelStore::fetchUnreadableMCPServerConfigs(StoreError* error) const
{
    // The kind comes last, as `readUnreadable` expects, and the order is the same as in
    // `fetchMCPServerConfigs`.
    return fetchList<UnreadableRecord>("SELECT id, name, serverType FROM MCPServerConfig ORDER BY createdAt, rowid",
                                       {}, readUnreadable<MCPServerType>, error);
}

std::optional<MCPServerConfig> ModelStore::fetchMCPServerConfig(const QUuid& id, StoreError* error) const
{
    const auto list = fetchList<MCPServerConfig>("SELECT " KELM_SERVER_COLUMNS " FROM MCPServerConfig WHERE id = ?1",
                                                 [&](SqlStatement& s) { s.bind(1, id); }, readServer, error);
    return list.isEmpty() ? std::nullopt : std::optional(list.first());
}

bool ModelStore::save(const MCPServerConfig& server, StoreError* error)
{
    // The kept text of an unknown transport is written back by `bindServer`, so this update does
    // not lose it.
    return write(mcpServerConfigs, [&](StoreError* err) {
        return runStatement(
            "INSERT INTO MCPServerConfig (" KELM_SERVER_COLUMNS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
            "?11, ?12, ?13, ?14, ?15, ?16) ON CONFLICT (id) DO UPDATE SET name = excluded.name, "
            "serverType = excluded.serverType, isEnabled = excluded.isEnabled, command = excluded.command, "
            "arguments = excluded.arguments, environmentVars = excluded.environmentVars, url = excluded.url, "
            "transportType = excluded.transportType, headers = excluded.headers, "
            "oauthEnabled = excluded.oauthEnabled, oauthClientId = excluded.oauthClientId, "
            "oauthScopes = excluded.oauthScopes, oauthAuthServerUrl = excluded.oauthAuthServerUrl, "
            "toolStatesData = excluded.toolStatesData, createdAt = excluded.createdAt",
            [&](SqlStatement& s) { bindServer(s, server); }, err);
    }, error);
}

bool ModelStore::deleteMCPServerConfig(const QUuid& id, StoreError* error)
{
    return deleteById("DELETE FROM MCPServerConfig WHERE id = ?1", id, mcpServerConfigs, error);
}

// --- Transcripts ------------------------------------------------------------

QList<Transcript> ModelStore::fetchTranscripts(StoreError* error) const
{
    // Newest first; of two with the same time, the one inserted later comes first.
    return fetchList<Transcript>("SELECT id, text, duration, createdAt, source FROM Transcript "
                                 "ORDER BY createdAt DESC, rowid DESC",
                                 {}, readTranscript, error);
}

bool ModelStore::save(const Transcript& transcript, StoreError* error)
{
    return write(transcripts, [&](StoreError* err) {
        return runStatement("INSERT INTO Transcript (id, text, duration, createdAt, source) VALUES (?1, ?2, ?3, ?4, ?5) "
                            "ON CONFLICT (id) DO UPDATE SET text = excluded.text, duration = excluded.duration, "
                            "createdAt = excluded.createdAt, source = excluded.source",
                            [&](SqlStatement& s) { bindTranscript(s, transcript); }, err);
    }, error);
}

bool ModelStore::deleteTranscript(const QUuid& id, StoreError* error)
{
    return deleteById("DELETE FROM Transcript WHERE id = ?1", id, transcripts, error);
}
