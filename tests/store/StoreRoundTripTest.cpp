// Each record type goes into a real SQLite file and comes back identical
// after the file is closed and opened again.
#include "StoreFixture.h"

#include <QJsonDocument>

#include <sqlite3.h>

namespace {

// Reads one column of one row straight from the file, as another program would.
QByteArray rawColumn(const QString& path, const char* sql)
{
    // Opens a second, read-only connection beside the store's own, so the value read is what the
    // file holds and not what the store's decoding makes of it. The pointers start as null, and a
    // query that fails or finds no row leaves the result empty, which then fails the caller's
    // comparison.
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    QByteArray result;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        // The pointer belongs to the statement and is valid only until that is stepped or
        // finalized, so the bytes are copied into the result here. The length is asked for after
        // the pointer, because fetching the value may convert it and change its size.
        const void* data = sqlite3_column_blob(st, 0);
        result = QByteArray(static_cast<const char*>(data), sqlite3_column_bytes(st, 0));
        // SQL NULL and a zero-length value both give zero bytes. The marker lets a test tell them
        // apart.
        if (sqlite3_column_type(st, 0) == SQLITE_NULL)
            result = "<NULL>";
    }
    // The statement goes first: SQLite refuses to close a connection that still has an open
    // statement. Both calls accept null.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return result;
}

} // namespace

TEST_F(StoreTest, ConversationAndMessagesRoundTrip)
{
    Conversation full(QStringLiteral("Trip ✈️ plans"));
    full.systemPrompt = QStringLiteral("Be brief.\nAlways.");
    // False is a set value here, unlike in the bare conversation below, which leaves the field
    // unset. The two must not merge on the way through the file.
    full.toolsEnabled = false;
    full.enabledToolNames = QString(); // present but empty is not absent
    // The odd 123 and 456 milliseconds would be lost if times were cut to whole seconds.
    full.createdAt = atMillis(1'700'000'000'123);
    full.updatedAt = atMillis(1'700'000'000'456);
    const Conversation bare(QStringLiteral(""));

    ChatMessage user(MessageRole::user, QStringLiteral("Summarise: hello"));
    user.conversationId = full.id;
    user.setContextBlocks(QList<ContextBlock>{
        {QStringLiteral("Selected Text"), QStringLiteral("{{selectedText}}"), QStringLiteral("hello")}});
    user.screenshotData = QByteArray("\xff\xd8\xff\x00jpeg\x00bytes", 15);
    ChatMessage answer(MessageRole::assistant, QStringLiteral("Done"));
    answer.conversationId = full.id;
    const ToolCallRecord call{QStringLiteral("c1"), QStringLiteral("calc"), QStringLiteral("{}"), QStringLiteral("4")};
    // The order of the segments is part of the data: reasoning, then the tool call, then the text.
    // The same call is also encoded on its own into toolCallsData, so both fields have to survive.
    answer.setSegments(QList<MessageSegment>{MessageSegment::makeReasoning(QStringLiteral("hmm")),
                                             MessageSegment::makeToolCalls({call}),
                                             MessageSegment::makeText(QStringLiteral("Done"))});
    answer.toolCallsData = MessageContentCoding::encode(QList<ToolCallRecord>{call});
    ChatMessage emptyFields(MessageRole::system, QString());
    emptyFields.conversationId = full.id;
    // A default-constructed QByteArray is null as well as empty in Qt, yet assigning it makes the
    // field present. It must therefore come back as an empty value.
    emptyFields.screenshotData = QByteArray();
    emptyFields.segmentsData = QByteArray("not json"); // kept as stored
    ChatMessage orphan(MessageRole::user, QStringLiteral("no conversation"));

    // Conversations go in before the messages that carry their ids. The full one is saved first,
    // which the rowid query at the end of this test relies on.
    for (const Conversation& c : {full, bare})
        ASSERT_TRUE(store->save(c));
    for (const ChatMessage& m : {user, answer, emptyFields, orphan})
        ASSERT_TRUE(store->save(m));
    // Drops the store object that did the writing, so the reads below cannot be answered from
    // anything it held in memory.
    reopen();

    const auto readFull = store->fetchConversation(full.id);
    ASSERT_TRUE(readFull);
    EXPECT_TRUE(readFull->hasSameFields(full));
    ASSERT_TRUE(readFull->enabledToolNames);
    EXPECT_TRUE(readFull->enabledToolNames->isEmpty());
    const auto readBare = store->fetchConversation(bare.id);
    ASSERT_TRUE(readBare);
    EXPECT_TRUE(readBare->hasSameFields(bare));
    // Each of the three was never set, so one that came back present, even as false or empty,
    // would fail this.
    EXPECT_FALSE(readBare->systemPrompt || readBare->toolsEnabled || readBare->enabledToolNames);

    for (const ChatMessage& m : {user, answer, emptyFields, orphan}) {
        const auto read = store->fetchMessage(m.id);
        ASSERT_TRUE(read) << m.content.toStdString();
        EXPECT_TRUE(read->hasSameFields(m)) << m.content.toStdString();
    }
    const auto readEmpty = store->fetchMessage(emptyFields.id);
    ASSERT_TRUE(readEmpty->screenshotData);
    EXPECT_TRUE(readEmpty->screenshotData->isEmpty()) << "an empty field is not an absent one";
    EXPECT_FALSE(readEmpty->segments()) << "undecodable bytes read as absent";
    EXPECT_FALSE(readEmpty->contextBlocksData);
    // The result is dereferenced unchecked because the loop above already asserted that this
    // message can be fetched.
    EXPECT_EQ(store->fetchMessage(answer.id)->segments(), answer.segments());

    // The file holds the exact JSON shapes.
    const QByteArray segments = rawColumn(
        path(), qPrintable(QStringLiteral("SELECT segmentsData FROM ChatMessage WHERE id = '%1'")
                               .arg(RecordIdentity::uuidText(answer.id))));
    // Both sides are parsed, so key order and spacing do not matter, while the order of the array
    // does. Each segment is an object with one key for its kind and the payload under "_0".
    EXPECT_EQ(QJsonDocument::fromJson(segments),
              QJsonDocument::fromJson(R"([{"reasoning":{"_0":"hmm"}},{"toolCalls":{"_0":[{"toolCallId":"c1",
                  "name":"calc","input":"{}","result":"4"}]}},{"text":{"_0":"Done"}}])"));
    EXPECT_EQ(rawColumn(path(), "SELECT id FROM Conversation ORDER BY rowid LIMIT 1"),
              RecordIdentity::uuidText(full.id).toLatin1())
        << "ids are stored as upper-case text";
}

TEST_F(StoreTest, OtherRecordTypesRoundTrip)
{
    Command command(QStringLiteral("Translate"), QStringLiteral("Translate {{selectedText}}"),
                    OutputMode::runInBackground);
    command.hotkeyIdentifier = Command::hotkeyIdentifierFor(command.id);
    command.icon = QStringLiteral("globe");
    command.providerConfigID = QUuid::createUuid();
    command.temperature = 0.7;
    // This is 2^63 - 1, the largest integer an SQLite column can hold. It would change if it
    // passed through a double, which is exact only up to 2^53.
    command.maxOutputTokens = std::numeric_limits<qint64>::max();
    command.topP = 1e-9;
    command.topK = -3;
    command.frequencyPenalty = -2.0;
    command.presencePenalty = 0.0;
    command.toolsEnabled = true;
    command.enabledToolNames = QStringLiteral("calc,web");
    const Command plain(QStringLiteral("Plain"), QString(), OutputMode::replaceText);

    ProviderConfig custom(ProviderType::custom, QStringLiteral("My server"), QStringLiteral("llama3"),
                          QStringLiteral("http://127.0.0.1:8080/v1"), true);
    const ProviderConfig xai(ProviderType::xai, QStringLiteral("xAI (Grok)"), QStringLiteral("grok-2"));

    AppSettings settings = AppSettings::makeDefault();
    // Cleared after makeDefault, so a default filled in again on reading would show up as a
    // difference.
    settings.defaultCommandBarPrompt = std::nullopt;
    settings.sttModelDownloaded = true;
    settings.browserJSEnabled = false;
    settings.selectedSTTMicrophoneID = QStringLiteral("alsa_input.usb-mic");

    MCPServerConfig remote(QStringLiteral("Docs"), MCPServerType::remote, std::nullopt, std::nullopt,
                           QStringLiteral("https://mcp.example/sse?x=1"), MCPTransportType::sse);
    remote.headers = QStringLiteral("X-Key: 1");
    remote.oauthEnabled = true;
    remote.oauthClientId = QStringLiteral("client");
    remote.oauthScopes = QStringLiteral("read write");
    remote.oauthAuthServerUrl = QString();
    remote.setToolStates({{"search", false}});
    remote.isEnabled = false;
    MCPServerConfig local(QStringLiteral("Files"), MCPServerType::local, QStringLiteral("/usr/bin/files"),
                          QStringLiteral("--root '/a b'"));
    local.environmentVars = QStringLiteral("A=1");

    // The spaces around the text must survive, so nothing may trim it. The transcript below covers
    // the other end, with no text and a zero duration.
    Transcript spoken(QStringLiteral(" hello "), 2.25, Transcript::voicePasteSource());
    Transcript zero(QString(), 0.0, QStringLiteral("other"));

    // The && chain stops at the first save that fails, and the lambda then returns false without
    // trying the rest.
    ASSERT_TRUE(store->transaction([&] {
        return store->save(command) && store->save(plain) && store->save(custom) && store->save(xai)
               && store->save(settings) && store->save(remote) && store->save(local) && store->save(spoken)
               && store->save(zero);
    }));
    reopen();

    for (const Command& c : {command, plain}) {
        const auto read = store->fetchCommand(c.id);
        ASSERT_TRUE(read);
        EXPECT_TRUE(read->hasSameFields(c)) << c.name.toStdString();
    }
    for (const ProviderConfig& p : {custom, xai}) {
        const auto read = store->fetchProviderConfig(p.id);
        ASSERT_TRUE(read);
        EXPECT_TRUE(read->hasSameFields(p)) << p.displayName.toStdString();
    }
    const auto readSettings = store->fetchSettings();
    ASSERT_TRUE(readSettings);
    EXPECT_TRUE(readSettings->hasSameFields(settings));
    for (const MCPServerConfig& m : {remote, local}) {
        const auto read = store->fetchMCPServerConfig(m.id);
        ASSERT_TRUE(read);
        EXPECT_TRUE(read->hasSameFields(m)) << m.name.toStdString();
    }
    EXPECT_EQ(store->fetchMCPServerConfig(remote.id)->toolStates(), (QMap<QString, bool>{{"search", false}}));
    const auto transcripts = store->fetchTranscripts();
    ASSERT_EQ(transcripts.size(), 2);
    // Picks the expected record by id, so this check does not depend on list order. The size check
    // before it keeps an empty list from passing.
    for (const Transcript& t : transcripts)
        EXPECT_TRUE(t.hasSameFields(t.id == spoken.id ? spoken : zero));

    // The enumerations are stored as their raw values.
    EXPECT_EQ(rawColumn(path(), "SELECT outputMode FROM Command WHERE name = 'Translate'"), "Run in Background");
    EXPECT_EQ(rawColumn(path(), "SELECT providerType FROM ProviderConfig WHERE selectedModel = 'grok-2'"),
              "xAI (Grok)");
    EXPECT_EQ(rawColumn(path(), "SELECT transportType FROM MCPServerConfig WHERE name = 'Docs'"), "sse");
    // The local server never sets a transport, and the column must then hold SQL NULL rather than
    // an empty string.
    EXPECT_EQ(rawColumn(path(), "SELECT transportType FROM MCPServerConfig WHERE name = 'Files'"), "<NULL>");
}

TEST_F(StoreTest, ListsAreOrderedAsTheirReadersNeed)
{
    // Conversations: newest update first.
    QList<QUuid> expected;
    for (int i = 0; i < 5; ++i) {
        Conversation c(QStringLiteral("c%1").arg(i));
        // Multiplying by 7 modulo 5 gives 0, 2, 4, 1, 3: no ties, and an order that matches
        // neither insertion nor its reverse.
        c.updatedAt = atMillis(1000 + (i * 7) % 5); // 1000, 1002, 1004, 1001, 1003
        ASSERT_TRUE(store->save(c));
        expected << c.id;
    }
    QList<QUuid> ids;
    for (const Conversation& c : store->fetchConversations())
        ids << c.id;
    // By time: 1004 is index 2, 1003 is 4, 1002 is 1, 1001 is 3 and 1000 is 0.
    EXPECT_EQ(ids, (QList<QUuid>{expected[2], expected[4], expected[1], expected[3], expected[0]}));

    // Messages: time order; equal times keep the order they were stored in.
    Conversation chat(QStringLiteral("chat"));
    ASSERT_TRUE(store->save(chat));
    QStringList stored;
    // The tie at 50 is stored with "second-tie" first, so sorting equal times by text would give
    // the wrong order. "late" goes in before "early" so that insertion order alone fails too.
    for (const auto& [text, ms] : {std::pair{"second-tie", 50}, {"late", 90}, {"first-tie", 50}, {"early", 10}}) {
        ChatMessage m(MessageRole::user, QString::fromUtf8(text));
        m.conversationId = chat.id;
        m.createdAt = atMillis(ms);
        ASSERT_TRUE(store->save(m));
    }
    for (const ChatMessage& m : store->fetchMessages(chat.id))
        stored << m.content;
    EXPECT_EQ(stored, (QStringList{"early", "second-tie", "first-tie", "late"}));

    // Transcripts: newest first, even within one second.
    Transcript a(QStringLiteral("a"), 1, QStringLiteral("command"));
    // Both times fall in second 5000, at 100 and 900 milliseconds, so comparing whole seconds
    // would see a tie. The older one is saved first, so plain insertion order would put "a" on
    // top.
    a.createdAt = atMillis(5'000'100);
    Transcript b(QStringLiteral("b"), 1, QStringLiteral("command"));
    b.createdAt = atMillis(5'000'900);
    ASSERT_TRUE(store->save(a));
    ASSERT_TRUE(store->save(b));
    const auto transcripts = store->fetchTranscripts();
    ASSERT_EQ(transcripts.size(), 2);
    EXPECT_EQ(transcripts[0].text, QStringLiteral("b"));
}
