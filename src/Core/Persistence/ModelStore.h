#pragma once

#include "Core/Models/AppSettings.h"
#include "Core/Models/ChatMessage.h"
#include "Core/Models/Command.h"
#include "Core/Models/Conversation.h"
#include "Core/Models/MCPServerConfig.h"
#include "Core/Models/ProviderConfig.h"
#include "Core/Models/Transcript.h"
#include "Core/Persistence/StoreError.h"

#include <QObject>
#include <QSet>

#include <functional>
#include <memory>
#include <optional>

class SqliteConnection;
class StoreWorker;

// A stored row whose kind this version of Kelm does not know (written by a
// newer Kelm, or by hand). It stays in the store as it is and is listed apart
// from the readable rows, so it can be deleted.
struct UnreadableRecord {
    QUuid id;
    QString name;
    QString storedKind; // the text the row holds for its kind
};
class SqlStatement;

// Kelm's local store: one SQLite connection, used on the thread that opened
// it (the main thread), with one table per record type. Writes too large for
// that thread go to a worker with a connection of its own (writeInBackground).
//
// Every save or delete is one transaction that rolls back on failure; use
// transaction() to make several changes at once. After a commit the store
// emits the change signal of each record type it touched, which views use to
// refresh. Fetches return copies; saving a copy writes all of its fields
// (insert or update by id).
//
// Rows whose stored kind names no case this version knows are never dropped
// silently: a message with an unknown role reads as a system note, a command
// with an unknown output mode as "Show in Chat", a provider or MCP server of
// an unknown type is left out of the lists (and listed apart as unreadable,
// for deletion), an unknown MCP transport reads as none and is written back
// as it was. Each such row is logged once per process.
//
// The file is in WAL mode with synchronous=FULL (a committed write survives a
// crash) and foreign keys on: deleting a conversation deletes its messages.
class ModelStore : public QObject {
    Q_OBJECT
public:
    // The schema version 1.0.0 in PRAGMA user_version, encoded as
    // major * 10000 + minor * 100 + patch.
    static constexpr int schemaVersion = 10000;

    // Opens (creating) the store file at `path`. The folder must exist.
    static std::unique_ptr<ModelStore> open(const QString& path, StoreError* error = nullptr);
    ~ModelStore() override;

    QString path() const { return m_path; }

    // Runs `body` in one transaction: every save and delete inside it joins
    // that transaction. When `body` returns false or any change inside fails,
    // everything is rolled back and no change signal is emitted.
    bool transaction(const std::function<bool()>& body, StoreError* error = nullptr);

    // Conversations, newest `updatedAt` first. Never loads messages.
    QList<Conversation> fetchConversations(StoreError* error = nullptr) const;
    std::optional<Conversation> fetchConversation(const QUuid& id, StoreError* error = nullptr) const;
    bool save(const Conversation& conversation, StoreError* error = nullptr);
    // Deletes the conversation and its messages.
    bool deleteConversation(const QUuid& id, StoreError* error = nullptr);

    // A conversation's messages in time order (createdAt, then the order they
    // were stored in).
    QList<ChatMessage> fetchMessages(const QUuid& conversationId, StoreError* error = nullptr) const;
    std::optional<ChatMessage> fetchMessage(const QUuid& id, StoreError* error = nullptr) const;
    QSet<QUuid> fetchMessageIds(const QUuid& conversationId, StoreError* error = nullptr) const;
    // A message whose conversationId names no stored conversation is refused.
    bool save(const ChatMessage& message, StoreError* error = nullptr);
    // Deletes one message; its conversation stays.
    bool deleteMessage(const QUuid& id, StoreError* error = nullptr);

    // Saves a chat in one transaction: the conversation (insert or update)
    // and those of `messages` whose id is not stored yet, attached to it.
    // Messages already stored are left as they are. `inserted` (optional)
    // receives how many were added.
    bool saveChat(const Conversation& conversation, const QList<ChatMessage>& messages,
                  StoreError* error = nullptr, int* inserted = nullptr);
    // Where the stored messages stand. The mark moves with every committed
    // write of messages through this store object and with every commit of
    // another connection to the file, so a caller that took it after its own
    // save and finds it unchanged at its next save knows that nothing else
    // wrote messages in between.
    struct MessageMark {
        quint64 store = 0;      // the store object that gave it
        quint64 writes = 0;     // its committed writes of messages
        qint64 dataVersion = 0; // SQLite's data_version: other connections' commits
        bool known = false;     // false when the file could not be asked: equals no mark
        bool operator==(const MessageMark& other) const
        {
            return known && other.known && store == other.store && writes == other.writes
                   && dataVersion == other.dataVersion;
        }
    };
    MessageMark messageMark() const;

    // What a caller of appendToChat knows of the conversation's stored
    // messages, and what it learns.
    struct StoredMessagesCheck {
        // The mark after the caller's last save of this conversation.
        std::optional<MessageMark> since;
        // Whether the mark moved since `since` (or none was given): someone
        // else may have written messages meanwhile.
        bool othersWrote = false;
        // Then the number of the conversation's stored messages after the
        // save; -1 when they could not be counted.
        qsizetype storedCount = -1;
    };

    // Saves a later turn of a stored chat in one transaction: the
    // conversation's own settings and `updatedAt` (its title and creation
    // time stay as stored, so a title generated meanwhile is kept) and those
    // of `messages` whose id is not stored yet. A conversation that is no
    // longer stored (deleted meanwhile) is not created again: nothing is
    // written and `stillStored` becomes false. Give it only the turn's new
    // messages: the time it takes does not grow with the conversation.
    bool appendToChat(const Conversation& conversation, const QList<ChatMessage>& messages, bool* stillStored,
                      StoreError* error = nullptr, int* inserted = nullptr, StoredMessagesCheck* check = nullptr);

    // Runs `work` on a worker thread, with a store of its own connection to
    // the same file, after every write given here before it; then, back on
    // this store's thread, emits the change signals of what it committed
    // and calls `done`. When the worker can't open the file, `work` runs
    // here instead. Writes given here are all done before the store is
    // destroyed (`done` is then not called). `work` must not touch what this
    // thread uses without a copy of its own.
    void writeInBackground(std::function<void(ModelStore& store)> work, std::function<void()> done);
    // Whether writes given to writeInBackground are still waiting for the
    // worker or under way. A write on this thread meanwhile would wait until
    // they end (SQLite lets one connection write at a time).
    bool writingInBackground() const { return m_backgroundWrites > 0; }
    // How many: given to writeInBackground and not yet reported back here.
    int pendingBackgroundWrites() const { return m_backgroundWrites; }
    // Runs `work` with this store at once when no background write is
    // pending, otherwise on the worker after them, so this thread never
    // waits for a large write; `done` follows on this thread either way.
    // Returns whether `work` ran here.
    bool writeInOrder(std::function<void(ModelStore& store)> work, std::function<void()> done = {});

    // Commands, oldest `createdAt` first.
    QList<Command> fetchCommands(StoreError* error = nullptr) const;
    std::optional<Command> fetchCommand(const QUuid& id, StoreError* error = nullptr) const;
    bool save(const Command& command, StoreError* error = nullptr);
    bool deleteCommand(const QUuid& id, StoreError* error = nullptr);

    // Provider configurations in the order they were stored. A row whose
    // provider type is unknown is left out (no kind can stand in for it).
    QList<ProviderConfig> fetchProviderConfigs(StoreError* error = nullptr) const;
    // Those left out, in the same order: each can still be deleted by id.
    QList<UnreadableRecord> fetchUnreadableProviderConfigs(StoreError* error = nullptr) const;
    std::optional<ProviderConfig> fetchProviderConfig(const QUuid& id, StoreError* error = nullptr) const;
    bool save(const ProviderConfig& provider, StoreError* error = nullptr);
    // Saves `provider` in one transaction; when it is active, every other
    // active provider is switched off in the same transaction, so one stays.
    bool saveKeepingOneActive(const ProviderConfig& provider, StoreError* error = nullptr);
    bool deleteProviderConfig(const QUuid& id, StoreError* error = nullptr);

    // The settings record every reader uses: the first one stored. Absent
    // (without an error) when there is none.
    std::optional<AppSettings> fetchSettings(StoreError* error = nullptr) const;
    QList<AppSettings> fetchAllSettings(StoreError* error = nullptr) const;
    bool save(const AppSettings& settings, StoreError* error = nullptr);
    bool deleteSettings(const QUuid& id, StoreError* error = nullptr);

    // MCP server configurations, oldest `createdAt` first.
    QList<MCPServerConfig> fetchMCPServerConfigs(StoreError* error = nullptr) const;
    // Those left out for a server type this version does not know, in the
    // same order: each can still be deleted by id.
    QList<UnreadableRecord> fetchUnreadableMCPServerConfigs(StoreError* error = nullptr) const;
    std::optional<MCPServerConfig> fetchMCPServerConfig(const QUuid& id, StoreError* error = nullptr) const;
    bool save(const MCPServerConfig& server, StoreError* error = nullptr);
    bool deleteMCPServerConfig(const QUuid& id, StoreError* error = nullptr);

    // Transcripts, newest `createdAt` first.
    QList<Transcript> fetchTranscripts(StoreError* error = nullptr) const;
    bool save(const Transcript& transcript, StoreError* error = nullptr);
    bool deleteTranscript(const QUuid& id, StoreError* error = nullptr);

signals:
    void conversationsChanged();
    void messagesChanged();
    void commandsChanged();
    void providerConfigsChanged();
    void settingsChanged();
    void mcpServerConfigsChanged();
    void transcriptsChanged();

private:
    enum Change : unsigned {
        conversations = 1u << 0,
        messages = 1u << 1,
        commands = 1u << 2,
        providerConfigs = 1u << 3,
        settings = 1u << 4,
        mcpServerConfigs = 1u << 5,
        transcripts = 1u << 6,
    };

    ModelStore(QString path, std::unique_ptr<SqliteConnection> connection);
    bool prepareSchema(StoreError* error);
    void upgradeIndexes();
    // Runs one change inside the current transaction (or its own).
    bool write(unsigned changes, const std::function<bool(StoreError*)>& body, StoreError* error);
    bool runStatement(const char* sql, const std::function<void(SqlStatement&)>& bind, StoreError* error,
                      int* changedRows = nullptr);
    bool deleteById(const char* sql, const QUuid& id, unsigned changes, StoreError* error);
    bool insertMessageIfNew(const ChatMessage& message, StoreError* error, bool* inserted);
    void emitChanges(unsigned changes);

    template <typename T, typename Read>
    QList<T> fetchList(const char* sql, const std::function<void(SqlStatement&)>& bind, Read read,
                       StoreError* error) const;

    QString m_path;
    std::unique_ptr<SqliteConnection> m_db;
    int m_depth = 0;
    bool m_failed = false;
    StoreError m_firstError;
    unsigned m_pendingChanges = 0;
    quint64 m_serial = 0;
    quint64 m_messageWrites = 0;
    unsigned m_committedChanges = 0; // every change committed, for the worker's jobs
    int m_backgroundWrites = 0;      // given to the worker, not yet reported back
    std::unique_ptr<StoreWorker> m_worker;
};
