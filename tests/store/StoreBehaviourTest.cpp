// Deletion rules, transactions, change signals and opening failures.
#include "StoreFixture.h"

#include "Core/Logging/AppLogger.h"
#include "Core/Paths/KelmPaths.h"
#include "Core/Persistence/ModelStoreBootstrapper.h"

#include <QFile>
#include <QFileInfo>
#include <QDir>
#include <QMutex>

#include <functional>
#include <iostream>

#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <sys/stat.h>

namespace {

// Ties the message to its conversation, which has to be stored before the message can be saved by
// itself.
ChatMessage messageIn(const Conversation& c, const QString& text)
{
    ChatMessage m(MessageRole::user, text);
    m.conversationId = c.id;
    return m;
}

// Runs a statement on a connection of its own and returns the first column of its first row, or -1
// when there is none. Despite the name it takes queries too, as the count of indexes further down
// does.
qint64 pragma(const QString& path, const char* sql)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* st = nullptr;
    qint64 value = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        value = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return value;
}

// Changes the file behind the store's back, for states that the store's own methods would not
// write. An ASSERT in here ends this helper, not the calling test.
void runSql(const QString& path, const char* sql)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Reads the text as it lies in the file, before the store turns it into a type. A failed query or
// a missing row gives an empty string.
QString storedText(const QString& path, const QString& sql)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    QString value;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        value = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return value;
}

// The messages of the "Store" log category while it lives.
class StoreLog {
public:
    // qInstallMessageHandler() returns the handler it replaces. It is kept so that handle() can
    // pass messages on and the destructor can put it back.
    StoreLog() { s_previous = qInstallMessageHandler(&StoreLog::handle); }
    ~StoreLog() { qInstallMessageHandler(s_previous); }
    QStringList lines() const
    {
        // Qt calls the handler on whichever thread logs, so reader and handler share the mutex.
        QMutexLocker lock(&s_mutex);
        return s_lines;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        // The category may be null, and it is compared by content because equal names need not
        // share one pointer.
        if (context.category && QByteArray(context.category) == "io.kelm.Kelm.Store") {
            QMutexLocker lock(&s_mutex);
            s_lines.append(message);
        }
        // The lock has been released by now, so the previous handler never runs under it.
        if (s_previous)
            s_previous(type, context, message);
    }
    // Qt takes a plain function pointer without user data, hence static members. They are shared
    // by all instances, so only one should live at a time, and the lines stay after it is gone.
    static inline QtMessageHandler s_previous = nullptr;
    static inline QMutex s_mutex;
    static inline QStringList s_lines;
};

} // namespace

// Saves records of known kinds, overwrites their kinds with SQL and reads them back. What happens
// to a row depends on its type: a message and a command get a harmless substitute, a provider and
// a server are withheld and listed apart.
TEST_F(StoreTest, RowsOfAnUnknownKindStayStoredReadableWhereSafeAndListedForDeletion)
{
    // Sends the log store to the test's own folder until the last line of the test clears the
    // setting.
    AppLogStore::shared().setDirectoryForTesting(dir.filePath(QStringLiteral("Logs")));
    Conversation chat(QStringLiteral("Chat"));
    ChatMessage known = messageIn(chat, QStringLiteral("known"));
    ChatMessage strange = messageIn(chat, QStringLiteral("said by a tool"));
    // One millisecond later, so the order is certain and the altered message is the second of the
    // two.
    strange.createdAt = known.createdAt.addMSecs(1);
    ASSERT_TRUE(store->saveChat(chat, {known, strange}));
    Command command(QStringLiteral("Paste it"), QStringLiteral("p"), OutputMode::replaceText);
    ASSERT_TRUE(store->save(command));
    ProviderConfig readable(ProviderType::openai, QStringLiteral("Mine"), QStringLiteral("gpt-4.1"));
    ProviderConfig newer(ProviderType::openai, QStringLiteral("From a newer Kelm"), QStringLiteral("g-2"));
    // Being active must not bring the provider back among the usable ones once its kind is
    // unknown.
    newer.isActive = true;
    ASSERT_TRUE(store->save(readable));
    ASSERT_TRUE(store->save(newer));
    MCPServerConfig server(QStringLiteral("Sockets"), MCPServerType::remote);
    MCPServerConfig localServer(QStringLiteral("Files"), MCPServerType::local);
    ASSERT_TRUE(store->save(server));
    ASSERT_TRUE(store->save(localServer));
    // The store's types have no value for these texts, so they can only be put in with SQL. The id
    // is written with uuidText(), the form in which the rows hold it.
    const auto set = [&](const char* table, const char* column, const QString& text, const QUuid& id) {
        runSql(path(), QStringLiteral("UPDATE %1 SET %2 = '%3' WHERE id = '%4'")
                           .arg(QLatin1String(table), QLatin1String(column), text, RecordIdentity::uuidText(id))
                           .toUtf8()
                           .constData());
    };
    set("ChatMessage", "role", QStringLiteral("tool"), strange.id);
    set("Command", "outputMode", QStringLiteral("Copy to Clipboard"), command.id);
    set("ProviderConfig", "providerType", QStringLiteral("Gemini"), newer.id);
    set("MCPServerConfig", "serverType", QStringLiteral("websocket"), server.id);
    set("MCPServerConfig", "transportType", QStringLiteral("ws"), localServer.id);

    // Starts after the rows have been prepared, so it gathers only what reading them logs.
    StoreLog log;
    // The second pass shows that the answers stay the same and, through the line count below, that
    // no row is logged again.
    for (int fetch = 0; fetch < 2; ++fetch) {
        SCOPED_TRACE(fetch);
        const QList<ChatMessage> messages = store->fetchMessages(chat.id);
        ASSERT_EQ(messages.size(), 2) << "the message is not dropped";
        EXPECT_EQ(messages.at(1).role, MessageRole::system) << "kept as a note, never sent to a model";
        EXPECT_EQ(messages.at(1).content, QStringLiteral("said by a tool"));
        ASSERT_EQ(store->fetchCommands().size(), 1);
        EXPECT_EQ(store->fetchCommands().first().outputMode, OutputMode::showInChat) << "the mode that never acts alone";
        EXPECT_EQ(store->fetchProviderConfigs(), QList<ProviderConfig>{readable}) << "no kind stands in for Gemini";
        EXPECT_FALSE(store->fetchProviderConfig(newer.id));
        const QList<UnreadableRecord> unreadable = store->fetchUnreadableProviderConfigs();
        ASSERT_EQ(unreadable.size(), 1);
        EXPECT_EQ(unreadable.first().id, newer.id);
        EXPECT_EQ(unreadable.first().name, QStringLiteral("From a newer Kelm"));
        EXPECT_EQ(unreadable.first().storedKind, QStringLiteral("Gemini"));
        // An unknown serverType makes the whole record unreadable, but an unknown transportType
        // only leaves that field empty. So one of the two servers remains here, without a
        // transport.
        const QList<MCPServerConfig> servers = store->fetchMCPServerConfigs();
        ASSERT_EQ(servers.size(), 1);
        EXPECT_EQ(servers.first().id, localServer.id);
        EXPECT_FALSE(servers.first().transportType);
        const QList<UnreadableRecord> unreadableServers = store->fetchUnreadableMCPServerConfigs();
        ASSERT_EQ(unreadableServers.size(), 1) << "the server is listed for deletion";
        EXPECT_EQ(unreadableServers.first().id, server.id);
        EXPECT_EQ(unreadableServers.first().name, QStringLiteral("Sockets"));
        EXPECT_EQ(unreadableServers.first().storedKind, QStringLiteral("websocket"));
    }
    // Saving a server whose transport is unknown writes the text back as it
    // was; a transport chosen since replaces it.
    MCPServerConfig edited = store->fetchMCPServerConfigs().first();
    edited.name = QStringLiteral("Files, renamed");
    ASSERT_TRUE(store->save(edited));
    const QString transportOf = QStringLiteral("SELECT transportType FROM MCPServerConfig WHERE id = '%1'")
                                    .arg(RecordIdentity::uuidText(localServer.id));
    // The record in memory has no transport, yet saving it must not wipe the text it could not
    // interpret.
    EXPECT_EQ(storedText(path(), transportOf), QStringLiteral("ws"));
    edited.transportType = MCPTransportType::sse;
    ASSERT_TRUE(store->save(edited));
    EXPECT_EQ(storedText(path(), transportOf), QStringLiteral("sse"));
    // Each row is said once, however often it is read.
    const QStringList lines = log.lines();
    // One line for each of the five altered rows, although the loop alone fetches the commands
    // four times and everything else twice.
    EXPECT_EQ(lines.size(), 5) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("Unknown ProviderConfig providerType=\"Gemini\" id=%1; listed as unreadable")
                                   .arg(RecordIdentity::uuidText(newer.id))))
        << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("Unknown ChatMessage role=\"tool\" id=%1; read as system")
                                   .arg(RecordIdentity::uuidText(strange.id))));

    // Reading changed nothing stored; the unreadable provider can be deleted.
    EXPECT_EQ(storedText(path(), QStringLiteral("SELECT role FROM ChatMessage WHERE id = '%1'")
                                     .arg(RecordIdentity::uuidText(strange.id))),
              QStringLiteral("tool"));
    EXPECT_EQ(storedText(path(), QStringLiteral("SELECT providerType FROM ProviderConfig WHERE id = '%1'")
                                     .arg(RecordIdentity::uuidText(newer.id))),
              QStringLiteral("Gemini"));
    // Deleting needs only the id from the unreadable list, not a kind that can be understood.
    ASSERT_TRUE(store->deleteProviderConfig(newer.id));
    EXPECT_TRUE(store->fetchUnreadableProviderConfigs().isEmpty());
    EXPECT_EQ(store->fetchProviderConfigs(), QList<ProviderConfig>{readable});
    ASSERT_TRUE(store->deleteMCPServerConfig(server.id));
    EXPECT_TRUE(store->fetchUnreadableMCPServerConfigs().isEmpty());
    AppLogStore::shared().setDirectoryForTesting({});
}

TEST_F(StoreTest, DeletingAConversationDeletesItsMessagesOnly)
{
    Conversation doomed(QStringLiteral("doomed"));
    Conversation kept(QStringLiteral("kept"));
    ASSERT_TRUE(store->save(doomed));
    ASSERT_TRUE(store->save(kept));
    const ChatMessage d1 = messageIn(doomed, QStringLiteral("d1"));
    const ChatMessage d2 = messageIn(doomed, QStringLiteral("d2"));
    const ChatMessage k1 = messageIn(kept, QStringLiteral("k1"));
    for (const ChatMessage& m : {d1, d2, k1})
        ASSERT_TRUE(store->save(m));

    // Attached after the saves, so the counts belong to the deletion alone.
    SignalCounter conversations(store.get(), &ModelStore::conversationsChanged);
    SignalCounter messages(store.get(), &ModelStore::messagesChanged);
    ASSERT_TRUE(store->deleteConversation(doomed.id));
    EXPECT_EQ(conversations.count, 1);
    // Two messages went with the conversation, but the signal is sent once for the whole change.
    EXPECT_EQ(messages.count, 1);
    reopen();
    EXPECT_FALSE(store->fetchConversation(doomed.id));
    EXPECT_FALSE(store->fetchMessage(d1.id));
    EXPECT_FALSE(store->fetchMessage(d2.id));
    // The other conversation's message must survive, so the deletion has to be limited to the one
    // conversation.
    EXPECT_TRUE(store->fetchMessage(k1.id));
    EXPECT_EQ(store->fetchConversations().size(), 1);
}

TEST_F(StoreTest, DeletingAMessageLeavesItsConversation)
{
    Conversation chat(QStringLiteral("chat"));
    ASSERT_TRUE(store->save(chat));
    const ChatMessage a = messageIn(chat, QStringLiteral("a"));
    const ChatMessage b = messageIn(chat, QStringLiteral("b"));
    ASSERT_TRUE(store->save(a));
    ASSERT_TRUE(store->save(b));
    ASSERT_TRUE(store->deleteMessage(a.id));
    reopen();
    const auto remaining = store->fetchMessages(chat.id);
    ASSERT_EQ(remaining.size(), 1);
    EXPECT_EQ(remaining.first(), b);
    EXPECT_TRUE(store->fetchConversation(chat.id));
}

TEST_F(StoreTest, AMessageForAMissingConversationIsRefused)
{
    ChatMessage stray(MessageRole::user, QStringLiteral("stray"));
    // A fresh id matches no stored conversation, so the foreign key refuses the row. SQLite does
    // not enforce foreign keys by default, so this also shows that the store has them switched on.
    stray.conversationId = QUuid::createUuid();
    StoreError error;
    EXPECT_FALSE(store->save(stray, &error));
    EXPECT_EQ(error.kind(), StoreError::Kind::queryFailed);
    // SQLite's own message has to reach the description, since the kind says only that a query
    // failed.
    EXPECT_TRUE(error.description().contains(QStringLiteral("FOREIGN KEY"))) << error.description().toStdString();
    EXPECT_FALSE(store->fetchMessage(stray.id));
}

TEST_F(StoreTest, SaveChatAppendsExactlyTheMessagesNotYetStored)
{
    Conversation chat(QStringLiteral("New chat"));
    ChatMessage q1 = messageIn(chat, QStringLiteral("q1"));
    ChatMessage a1 = messageIn(chat, QStringLiteral("a1"));
    // Starts at -1 so that a count that was never written cannot pass for a result.
    int inserted = -1;
    ASSERT_TRUE(store->saveChat(chat, {q1, a1}, nullptr, &inserted));
    EXPECT_EQ(inserted, 2);

    // The session edits its copy of a stored message; saving the chat again
    // adds the new turn and leaves the stored messages as they were.
    q1.content = QStringLiteral("changed in memory");
    ChatMessage q2(MessageRole::user, QStringLiteral("q2")); // not yet attached
    chat.title = QStringLiteral("Generated title");
    chat.updatedAt = chat.updatedAt.addSecs(60);
    // The chat row is updated while stored messages are skipped by id, so only q2 counts as
    // inserted. q2 has no conversation set, yet it is found under chat.id below, so saveChat()
    // attaches it.
    ASSERT_TRUE(store->saveChat(chat, {q1, a1, q2}, nullptr, &inserted));
    EXPECT_EQ(inserted, 1);
    reopen();
    QStringList texts;
    for (const ChatMessage& m : store->fetchMessages(chat.id))
        texts << m.content;
    // The first text is still "q1": the change made in memory was not written.
    EXPECT_EQ(texts, (QStringList{"q1", "a1", "q2"}));
    EXPECT_EQ(store->fetchConversation(chat.id)->title, QStringLiteral("Generated title"));
    EXPECT_EQ(store->fetchMessageIds(chat.id), (QSet<QUuid>{q1.id, a1.id, q2.id}));
}

// A save that fails inside the transaction dooms all of it, even when the body ignores the result
// and returns true.
TEST_F(StoreTest, AFailedChangeRollsBackTheWholeTransaction)
{
    Conversation chat(QStringLiteral("before"));
    ASSERT_TRUE(store->save(chat));
    SignalCounter conversations(store.get(), &ModelStore::conversationsChanged);
    SignalCounter commands(store.get(), &ModelStore::commandsChanged);

    Conversation renamed = chat;
    renamed.title = QStringLiteral("after");
    const Command command(QStringLiteral("cmd"), QStringLiteral("p"), OutputMode::showInChat);
    ChatMessage stray(MessageRole::user, QStringLiteral("stray"));
    stray.conversationId = QUuid::createUuid(); // fails the foreign key
    StoreError error;
    const bool ok = store->transaction(
        [&] {
            // The two valid saves come first, so there is something to undo when the third fails.
            store->save(renamed);
            store->save(command);
            store->save(stray); // ignoring its result does not commit the rest
            return true;
        },
        &error);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(error.description().isEmpty());
    // The valid saves must not have been announced: a listener would otherwise react to records
    // that were then rolled back.
    EXPECT_EQ(conversations.count, 0);
    EXPECT_EQ(commands.count, 0);
    reopen();
    EXPECT_EQ(store->fetchConversation(chat.id)->title, QStringLiteral("before"));
    EXPECT_TRUE(store->fetchCommands().isEmpty());

    // A body that gives up rolls back too; the store stays usable.
    EXPECT_FALSE(store->transaction([&] { return store->save(command) && false; }));
    // This save succeeded and the body returned false, so here the return value alone causes the
    // rollback.
    EXPECT_TRUE(store->fetchCommands().isEmpty());
    // Shows that the transaction was properly ended: a later save works and is not caught in it.
    EXPECT_TRUE(store->save(command));
    EXPECT_EQ(store->fetchCommands().size(), 1);
}

TEST_F(StoreTest, ChangeSignalsFollowTheRecordTypeAfterCommit)
{
    SignalCounter settings(store.get(), &ModelStore::settingsChanged);
    SignalCounter transcripts(store.get(), &ModelStore::transcriptsChanged);
    SignalCounter providers(store.get(), &ModelStore::providerConfigsChanged);
    SignalCounter servers(store.get(), &ModelStore::mcpServerConfigsChanged);
    // Stays -1 if the signal never comes, while 0 would mean that it came before the record could
    // be read.
    int settingsAtSignal = -1;
    // Runs directly inside the signal, so the count is taken at that very moment. It refers to a
    // local variable, so settings must not change after this test body has ended.
    QObject::connect(store.get(), &ModelStore::settingsChanged, [&] { settingsAtSignal = int(store->fetchAllSettings().size()); });

    AppSettings s = AppSettings::makeDefault();
    ASSERT_TRUE(store->save(s));
    EXPECT_EQ(settingsAtSignal, 1) << "a listener sees the committed record";
    s.globalSystemPrompt = QStringLiteral("edited per keystroke");
    ASSERT_TRUE(store->save(s));
    // Two saves in one transaction give one signal, whereas the two separate saves of the settings
    // above give one each.
    ASSERT_TRUE(store->transaction([&] {
        return store->save(Transcript(QStringLiteral("t"), 1, QStringLiteral("command")))
               && store->save(Transcript(QStringLiteral("u"), 1, QStringLiteral("command")));
    }));
    EXPECT_EQ(settings.count, 2);
    EXPECT_EQ(transcripts.count, 1) << "one signal per transaction";
    // Other record types stay silent, so a listener reloads only for what it shows.
    EXPECT_EQ(providers.count, 0);
    EXPECT_EQ(servers.count, 0);
    EXPECT_EQ(store->fetchAllSettings().size(), 1) << "saving again updates, never duplicates";
    EXPECT_EQ(store->fetchSettings()->globalSystemPrompt, QStringLiteral("edited per keystroke"));
}

TEST_F(StoreTest, SettingsFetchTakesTheFirstStoredRecord)
{
    // An empty store yields no settings instead of a default record.
    EXPECT_FALSE(store->fetchSettings());
    AppSettings first = AppSettings::makeDefault();
    AppSettings second = AppSettings::makeDefault();
    second.globalSystemPrompt = QStringLiteral("second");
    ASSERT_TRUE(store->save(first));
    ASSERT_TRUE(store->save(second));
    first.globalSystemPrompt = QStringLiteral("first, edited later");
    // Saving the first record again must leave it in its place. Deleting and inserting it anew
    // could move it behind the second, and the other settings would then be used.
    ASSERT_TRUE(store->save(first));
    EXPECT_EQ(store->fetchSettings()->id, first.id);
}

TEST_F(StoreTest, FileIsConfiguredForDurability)
{
    EXPECT_EQ(pragma(path(), "PRAGMA user_version"), ModelStore::schemaVersion);
    // The line above follows the constant wherever it goes; the literal makes a change of the
    // schema version show up here.
    EXPECT_EQ(ModelStore::schemaVersion, 10000);
    sqlite3* db = nullptr;
    sqlite3_open(path().toUtf8().constData(), &db);
    sqlite3_stmt* st = nullptr;
    // Write-ahead logging is recorded in the file itself, so a separate connection sees it as
    // well.
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST_F(StoreTest, AStoreOfAnotherSchemaVersionIsNotOpened)
{
    store.reset();
    // Differs from schemaVersion, which is 10000, while everything else in the file still fits.
    // The number alone must be enough for open() to refuse.
    runSql(path(), "PRAGMA user_version = 20000");
    StoreError error;
    EXPECT_FALSE(ModelStore::open(path(), &error));
    EXPECT_EQ(error.kind(), StoreError::Kind::incompatibleSchema);
    EXPECT_TRUE(error.description().contains(path()));
}

TEST_F(StoreTest, TheHistoryOrderComesFromAnIndexAlsoInAStoreMadeBefore)
{
    // A file written by an earlier Kelm: its descending index left ties in
    // updatedAt to a sort of their own.
    store.reset();
    // The schema version is not touched, so opening has to look at the indexes themselves and
    // cannot rely on the number to know that something is to be done.
    runSql(path(), "DROP INDEX ConversationByUpdatedAtRowid; "
                   "CREATE INDEX ConversationByUpdatedAt ON Conversation (updatedAt DESC)");
    reopen();
    // Names of all indexes on the table, joined into one text. Equality with a single name shows
    // both that the new index was made and that the old one was dropped.
    EXPECT_EQ(storedText(path(), QStringLiteral("SELECT group_concat(name) FROM sqlite_master WHERE type = 'index' "
                                                "AND tbl_name = 'Conversation' AND name NOT LIKE 'sqlite_%'")),
              QStringLiteral("ConversationByUpdatedAtRowid"));

    QStringList plan;
    sqlite3* db = nullptr;
    sqlite3_open_v2(path().toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    // The rowid settles the order of conversations with equal updatedAt. The index has to supply
    // that part too, or SQLite sorts.
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "EXPLAIN QUERY PLAN SELECT id, title FROM Conversation "
                                 "ORDER BY updatedAt DESC, rowid DESC",
                                 -1, &st, nullptr),
              SQLITE_OK);
    // Column 3 of EXPLAIN QUERY PLAN is the readable description of a step.
    while (sqlite3_step(st) == SQLITE_ROW)
        plan << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    // The plan must be this one step, since a sort would add a row of its own. The wording is
    // SQLite's and may differ between its releases.
    EXPECT_EQ(plan, QStringList{QStringLiteral("SCAN Conversation USING INDEX ConversationByUpdatedAtRowid")});

    // A second start changes nothing.
    reopen();
    EXPECT_EQ(pragma(path(), "SELECT count(*) FROM sqlite_master WHERE name = 'ConversationByUpdatedAtRowid'"), 1);
}

TEST(StoreOpening, AFileThatIsNoDatabaseFailsWithItsPath)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("KelmData.sqlite"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // sqlite3_open() by itself succeeds on such a file, because SQLite reads the header only when
    // first needed. The store therefore has to touch the content before it can report success.
    file.write(QByteArray(4096, 'x'));
    file.close();
    StoreError error;
    EXPECT_FALSE(ModelStore::open(path, &error));
    EXPECT_EQ(error.kind(), StoreError::Kind::openFailed);
    EXPECT_TRUE(error.description().contains(path)) << error.description().toStdString();
    EXPECT_EQ(QFileInfo(path).size(), 4096) << "the file is left as it was";
}

// The bootstrapper reads the data folder from XDG_DATA_HOME, as Kelm does.
class BootstrapperTest : public ::testing::Test {
protected:
    // The variable is set before the reset, so paths worked out after it lead to the temporary
    // folder.
    void SetUp() override
    {
        saved = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", dir.path().toUtf8());
        KelmPaths::resetForTesting();
    }
    void TearDown() override
    {
        // A variable that was unset comes back as an empty one, which the XDG rules treat alike.
        // The second reset keeps paths into the removed folder from reaching later tests.
        qputenv("XDG_DATA_HOME", saved);
        KelmPaths::resetForTesting();
    }
    QTemporaryDir dir;
    QByteArray saved;
};

TEST_F(BootstrapperTest, CreatesAPrivateFolderAndOpensTheStoreThere)
{
    const QString folder = dir.filePath(QStringLiteral("kelm"));
    EXPECT_EQ(ModelStoreBootstrapper::currentStoreURL().toLocalFile(), folder + QStringLiteral("/KelmData.sqlite"));
    EXPECT_EQ(ModelStoreBootstrapper::currentStoreURL(), ModelStoreBootstrapper::currentStoreURL());
    StoreError error;
    // The folder does not exist yet: the bootstrapper has to create it, and privately, before the
    // database file goes in.
    auto store = ModelStoreBootstrapper::makePersistentContainer(&error);
    ASSERT_TRUE(store) << error.description().toStdString();
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/KelmData.sqlite")));
    EXPECT_EQ(QFileInfo(folder).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther), 0);
    // Closes the store, so the next call meets an existing folder and file and not a store still
    // open.
    store.reset();
    EXPECT_TRUE(ModelStoreBootstrapper::makePersistentContainer(&error)) << "an existing folder is no error";
}

// The data folder may sit in a shared place (the temp directory when there
// is no data location), where another user can make it first.
TEST_F(BootstrapperTest, OnlyAPrivateFolderOfTheUsersOwnIsUsed)
{
    const QString folder = dir.filePath(QStringLiteral("kelm"));
    const QByteArray native = QFile::encodeName(folder);
    // Giving a folder or a link to another user takes root, so some cases can be set up only then.
    const bool root = ::getuid() == 0;
    constexpr uid_t nobody = 65534;
    struct Case {
        const char* name;
        std::function<bool()> plant; // false: can't be set up as this user
        bool accepted;
    } cases[] = {
        {"a folder of the user's own, open to all, is made private",
         [&] { return QDir().mkpath(folder) && ::chmod(native.constData(), 0777) == 0; }, true},
        {"a folder of another user, open to all",
         [&] {
             // As root the real situation can be built. The mode is set before the owner changes,
             // and the folder is open to all, so only the ownership tells it apart from the
             // accepted case above.
             if (root)
                 return QDir().mkpath(folder) && ::chmod(native.constData(), 0777) == 0
                        && ::chown(native.constData(), nobody, nobody) == 0;
             // Without privileges: a link of the user's own to such a folder.
             struct stat tmp{};
             // /tmp serves only if it belongs to someone else and others may write to it, which
             // the bit 0002 says. If not, the case is skipped.
             return ::stat("/tmp", &tmp) == 0 && tmp.st_uid != ::getuid() && (tmp.st_mode & 0002)
                    && QFile::link(QStringLiteral("/tmp"), folder);
         },
         false},
        {"a link that another user made to a folder of the user's",
         [&] {
             // The target is the user's own and would be accepted by itself, so the owner of the
             // link has to be examined too. lchown() changes the link, where chown() would follow
             // it to the target.
             const QString target = dir.filePath(QStringLiteral("target"));
             return root && QDir().mkpath(target) && QFile::link(target, folder)
                    && ::lchown(native.constData(), nobody, nobody) == 0;
         },
         false},
    };
    // A link goes by itself, never with what it points to.
    const auto clear = [&] {
        struct stat link{};
        if (::lstat(native.constData(), &link) == 0) {
            // lstat() describes the link itself. Taking it for a folder would send
            // removeRecursively() into its target, which may be /tmp.
            if (S_ISLNK(link.st_mode))
                ::unlink(native.constData());
            else
                QDir(folder).removeRecursively();
        }
        QDir(dir.filePath(QStringLiteral("target"))).removeRecursively();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        // A case that cannot be built is reported on the console and passed over, so the test
        // still succeeds for an ordinary user.
        if (!c.plant()) {
            std::cout << "skipped (needs another user): " << c.name << std::endl;
            continue;
        }
        // stat() follows links, so before and after describe the folder at the end of a link and
        // show whether that one was changed through it.
        struct stat before{};
        ASSERT_EQ(::stat(native.constData(), &before), 0);
        StoreError error;
        auto store = ModelStoreBootstrapper::makePersistentContainer(&error);
        EXPECT_EQ(bool(store), c.accepted) << error.description().toStdString();
        struct stat after{};
        ASSERT_EQ(::stat(native.constData(), &after), 0);
        if (c.accepted) {
            // The mask 07777 keeps all permission bits, the special ones included, so a folder at
            // 0777 must end at exactly 0700.
            EXPECT_EQ(after.st_mode & 07777, 0700u);
            continue;
        }
        EXPECT_EQ(error.kind(), StoreError::Kind::folderUnavailable);
        EXPECT_TRUE(error.description().contains(folder)) << error.description().toStdString();
        EXPECT_TRUE(ModelStoreBootstrapper::openFailureText(error).contains(QStringLiteral("Reason: ") + error.description()));
        EXPECT_EQ(after.st_mode, before.st_mode) << "another user's folder is left as it was";
        EXPECT_EQ(after.st_uid, before.st_uid);
        // Looks through a link as well, so it also shows that no database was put into the folder
        // it leads to.
        EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/KelmData.sqlite")));
    }
    clear();
}

TEST_F(BootstrapperTest, AFolderBlockedByAPlainFileGivesTheReasonWithThePath)
{
    const QString folder = dir.filePath(QStringLiteral("kelm"));
    // Takes the very name that the folder needs, so the folder cannot be made.
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    StoreError error;
    EXPECT_FALSE(ModelStoreBootstrapper::makePersistentContainer(&error));
    EXPECT_EQ(error.kind(), StoreError::Kind::folderUnavailable);
    EXPECT_TRUE(error.description().contains(folder)) << error.description().toStdString();
    EXPECT_TRUE(QFileInfo(folder).isFile()) << "the file in the way is not touched";

    const QString text = ModelStoreBootstrapper::openFailureText(error);
    const QStringList lines = text.split(QLatin1Char('\n'));
    // The text shown to the user has three lines in a fixed order: what failed, the path and the
    // reason.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], QStringLiteral("Kelm could not open its local data store."));
    EXPECT_EQ(lines[1], QStringLiteral("Path: ") + folder + QStringLiteral("/KelmData.sqlite"));
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("Reason: ")));
    // The summary meant for the log has only a type and a number, whereas the description checked
    // above contains the path.
    EXPECT_EQ(LogRedaction::errorSummary(error), QStringLiteral("Kelm.StoreError(0)"));
}

namespace {

// Returns the permission bits without the file type, or -1 when the file cannot be examined, which
// equals no real mode.
int modeOf(const QString& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// Sets the process umask for one scope.
struct Umask {
    // umask() returns the old mask while setting the new one, so one call does both. The mask
    // belongs to the whole process, so other threads creating files meanwhile are affected too.
    explicit Umask(mode_t mask) : saved(::umask(mask)) {}
    ~Umask() { ::umask(saved); }
    mode_t saved;
};

} // namespace

TEST(StoreFiles, StoreWalAndSharedMemoryAreOwnerOnlyWhateverTheUmask)
{
    // With mask 0 nothing is taken away from the mode a file is created with, so the store has to
    // restrict it by itself. The masks 022 and 077 show that the result does not depend on the
    // user's setting.
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
        SCOPED_TRACE(mask);
        // Declared before the folder and the store, so the old mask returns only after both are
        // gone.
        Umask umask(mask);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("kelm/KelmData.sqlite"));
        // The function returns an error text, so empty means success.
        ASSERT_TRUE(KelmPaths::ensurePrivateDirectory(dir.filePath(QStringLiteral("kelm"))).isEmpty());
        EXPECT_EQ(modeOf(dir.filePath(QStringLiteral("kelm"))), 0700);
        auto store = ModelStore::open(path);
        ASSERT_TRUE(store);
        // A write makes sure that the -wal and -shm files exist. They are checked while the store
        // is open, because SQLite normally removes both when the last connection closes.
        ASSERT_TRUE(store->save(Conversation(QStringLiteral("private"))));
        for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
            ASSERT_TRUE(QFileInfo::exists(path + suffix)) << suffix.toStdString();
            EXPECT_EQ(modeOf(path + suffix), 0600) << suffix.toStdString();
        }
    }
}

TEST(StoreFiles, FilesLeftReadableByOthersAreTightenedWhenTheStoreOpens)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("KelmData.sqlite"));
    {
        // Stays open for the whole block to keep the two side files in place for chmod and for the
        // second open.
        auto store = ModelStore::open(path);
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->save(Conversation(QStringLiteral("kept"))));
        for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
            ASSERT_EQ(::chmod(QFile::encodeName(path + suffix).constData(), 0644), 0);
        // Opened beside the first store, this one meets all three files at 0644 and has to bring
        // each back to 0600.
        auto again = ModelStore::open(path);
        ASSERT_TRUE(again);
        for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
            EXPECT_EQ(modeOf(path + suffix), 0600) << suffix.toStdString();
        // Tightening the files must leave them usable: the record saved through the first store is
        // read through the second.
        EXPECT_EQ(again->fetchConversations().size(), 1);
    }

    // A file that is no store is refused and left exactly as it was.
    const QString foreign = dir.filePath(QStringLiteral("foreign.sqlite"));
    QFile file(foreign);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(4096, 'x'));
    file.close();
    ASSERT_EQ(::chmod(QFile::encodeName(foreign).constData(), 0644), 0);
    EXPECT_FALSE(ModelStore::open(foreign));
    // Modes may be tightened only once the file is known to be a store, so 0644 must still stand
    // after the refusal.
    EXPECT_EQ(modeOf(foreign), 0644);
}
