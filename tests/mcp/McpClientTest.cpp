// The protocol client over the stdio transport and the test server, which
// records every line it reads.
#include "Features/MCP/StdioMCPTransport.h"
#include "McpTestSupport.h"
#include "llm/mcp/Client.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTimer>

using llm::mcp::Client;
using llm::mcp::ClientError;
using mcptest::await;
using mcptest::waitUntil;

namespace {

// Connects a real client to the test server process and checks both ends of the conversation. Each
// test calls connect(), which completes the handshake, then uses the client, and where it matters
// reads the server's record file to see what was really sent. Another process writes that file, so
// tests poll it unless an answer already proves that the line was read. Errors the client reports
// through its callback gather in a list.
class McpClient : public ::testing::Test {
protected:
    std::shared_ptr<Client> connect(QStringList arguments = {})
    {
        arguments << QStringLiteral("--record") << record();
        llm::mcp::ClientOptions options;
        options.clientInfo = {QStringLiteral("test-client"), QStringLiteral("9.9")};
        // Holds for requests that bring no timeout of their own. It is shorter than the 30 second
        // sleeps below, so these cannot end by finishing.
        options.requestTimeout = std::chrono::seconds(10);
        // The callback keeps a pointer to the fixture, so the client must not outlive the test.
        options.onUncaughtError = [this](const ClientError& e) { uncaught << e.description(); };
        auto transport = std::make_shared<StdioMCPTransport>(mcptest::testServer(), arguments, std::nullopt);
        return await(Client::connect(transport, options));
    }
    QString record() const { return dir.filePath(QStringLiteral("received")); }
    // What the server read, one message per line.
    QList<QJsonObject> received() const
    {
        // Before the server has written anything the list is empty, which lets callers poll. A
        // line that does not parse still counts, as an empty object.
        QList<QJsonObject> messages;
        QFile file(record());
        if (file.open(QIODevice::ReadOnly))
            for (const QByteArray& line : file.readAll().split('\n'))
                if (!line.isEmpty())
                    messages << QJsonDocument::fromJson(line).object();
        return messages;
    }
    QList<QJsonObject> receivedWith(const QString& key, const QJsonValue& value) const
    {
        // The comparison respects JSON types: the number 2 does not match the string "2", and a
        // message without the key does not match a given value.
        QList<QJsonObject> found;
        for (const QJsonObject& m : received())
            if (m.value(key) == value)
                found << m;
        return found;
    }

    QTemporaryDir dir;
    QStringList uncaught;
};

TEST_F(McpClient, TheHandshakeAsksForTheLatestVersionThenSaysItIsReady)
{
    const std::shared_ptr<Client> client = connect();
    EXPECT_TRUE(client->isConnected());
    EXPECT_EQ(client->serverInfo().protocolVersion, QStringLiteral("2025-11-25"));
    EXPECT_EQ(client->serverInfo().implementation.name, QStringLiteral("kelm-test-server"));
    ASSERT_TRUE(waitUntil([&] { return received().size() >= 2; }));
    const QList<QJsonObject> messages = received();
    const QJsonObject initialize = messages.at(0);
    EXPECT_EQ(initialize.value(QStringLiteral("method")).toString(), QStringLiteral("initialize"));
    const QJsonObject params = initialize.value(QStringLiteral("params")).toObject();
    EXPECT_EQ(params.value(QStringLiteral("protocolVersion")).toString(), QStringLiteral("2025-11-25"));
    EXPECT_EQ(params.value(QStringLiteral("clientInfo")).toObject(),
              (QJsonObject{{QStringLiteral("name"), QStringLiteral("test-client")}, {QStringLiteral("version"), QStringLiteral("9.9")}}));
    EXPECT_EQ(params.value(QStringLiteral("capabilities")).toObject(), QJsonObject()) << "no elicitation, sampling or roots";
    // Comparing the whole object also shows that the notification carries no id and no params.
    EXPECT_EQ(messages.at(1), (QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                                           {QStringLiteral("method"), QStringLiteral("notifications/initialized")}}));
    await(client->close());
    EXPECT_FALSE(client->isConnected());
}

TEST_F(McpClient, RequestsFromTheServerAreAnswered)
{
    const std::shared_ptr<Client> client = connect({QStringLiteral("--ask-client")});
    // One id is a string and the other a number, and both must come back unchanged. The test sends
    // no request of its own after the handshake, since one with id 2 would be counted too.
    ASSERT_TRUE(waitUntil([&] { return receivedWith(QStringLiteral("id"), QStringLiteral("server-1")).size() == 1
                                           && receivedWith(QStringLiteral("id"), 2).size() == 1; }));
    EXPECT_EQ(receivedWith(QStringLiteral("id"), QStringLiteral("server-1")).first().value(QStringLiteral("result")),
              QJsonValue(QJsonObject())) << "ping";
    const QJsonObject roots = receivedWith(QStringLiteral("id"), 2).first();
    EXPECT_EQ(roots.value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).toInt(), -32601)
        << "we offer no roots";
    EXPECT_TRUE(uncaught.isEmpty()) << uncaught.join(' ').toStdString();
}

TEST_F(McpClient, ACancelledOrTimedOutCallEndsAtOnceAndTheServerIsTold)
{
    const std::shared_ptr<Client> client = connect();
    // Copies of the token share one state: the timer cancels its copy and the call sees it through
    // the one in its options.
    llm::CancelToken cancel;
    QTimer::singleShot(200, [cancel] { cancel.cancel(); });
    llm::mcp::RequestOptions cancellable;
    cancellable.cancel = cancel;
    QElapsedTimer timer;
    timer.start();
    try {
        await(client->callTool(QStringLiteral("sleep"), {{QStringLiteral("ms"), 30000}}, cancellable));
        FAIL() << "the call finished";
    } catch (const ClientError& e) {
        EXPECT_EQ(e.kind(), ClientError::Kind::Cancelled);
        EXPECT_EQ(e.description(), QStringLiteral("Request cancelled"));
    }
    // The bound lies between the cancel at 0.2 seconds and the sleep of 30, so it fails if the
    // call waits for the server's answer.
    EXPECT_LT(timer.elapsed(), 20000);

    llm::mcp::RequestOptions limited;
    limited.timeout = std::chrono::milliseconds(300);
    try {
        await(client->callTool(QStringLiteral("sleep"), {{QStringLiteral("ms"), 30000}}, limited));
        FAIL() << "the call finished";
    } catch (const ClientError& e) {
        EXPECT_EQ(e.description(), QStringLiteral("The server did not answer tools/call within 0.3 seconds"));
    }

    ASSERT_TRUE(waitUntil([&] {
        return receivedWith(QStringLiteral("method"), QStringLiteral("notifications/cancelled")).size() == 2;
    }));
    // Collected before the echo call below, which would add a third tools/call. Equal lists mean
    // that each cancellation names the id of its own call, in the order sent.
    QList<QJsonValue> calls;
    for (const QJsonObject& m : receivedWith(QStringLiteral("method"), QStringLiteral("tools/call")))
        calls << m.value(QStringLiteral("id"));
    QList<QJsonValue> cancelled;
    QStringList reasons;
    for (const QJsonObject& m : receivedWith(QStringLiteral("method"), QStringLiteral("notifications/cancelled"))) {
        cancelled << m.value(QStringLiteral("params")).toObject().value(QStringLiteral("requestId"));
        reasons << m.value(QStringLiteral("params")).toObject().value(QStringLiteral("reason")).toString();
    }
    EXPECT_EQ(cancelled, calls);
    EXPECT_EQ(reasons.first(), QStringLiteral("Request cancelled"));

    // The connection carries on.
    const llm::mcp::CallToolResult echo =
        await(client->callTool(QStringLiteral("echo"), {{QStringLiteral("message"), QStringLiteral("still here")}}));
    EXPECT_EQ(llm::mcp::toolOutput(echo), QJsonValue(QStringLiteral("Echo: still here")));
    // The server dropped both sleeping answers when it was told, so no late answer turns up here
    // as an uncaught error.
    EXPECT_TRUE(uncaught.isEmpty()) << uncaught.join(' ').toStdString();
}

TEST_F(McpClient, CallsInFlightTogetherEachGetTheirOwnAnswer)
{
    const std::shared_ptr<Client> client = connect();
    // The slow one is answered last, the others on the way.
    QCoro::Task<llm::mcp::CallToolResult> slow =
        client->callTool(QStringLiteral("sleep"), {{QStringLiteral("ms"), 300}});
    // QCoro tasks start when they are created, so all three requests are under way before the
    // first await below.
    QCoro::Task<llm::mcp::CallToolResult> first =
        client->callTool(QStringLiteral("echo"), {{QStringLiteral("message"), QStringLiteral("one")}});
    QCoro::Task<llm::mcp::CallToolResult> second =
        client->callTool(QStringLiteral("add"), {{QStringLiteral("a"), 1}, {QStringLiteral("b"), 2}});
    // Awaited in another order than sent: the echo answer arrives before its task is awaited and
    // must be kept for it.
    EXPECT_EQ(llm::mcp::toolOutput(await(std::move(second))), QJsonValue(QStringLiteral("3")));
    EXPECT_EQ(llm::mcp::toolOutput(await(std::move(first))), QJsonValue(QStringLiteral("Echo: one")));
    EXPECT_EQ(llm::mcp::toolOutput(await(std::move(slow))), QJsonValue(QStringLiteral("Slept")));
}

TEST_F(McpClient, AToolListWithoutEndIsRefusedAfterABoundedNumberOfPages)
{
    // The server always names a next page, with a few or many new tools on each.
    const struct {
        // With 1 tool a page the page limit strikes first, at 100 tools. With 1000, ten pages make
        // exactly 10000, which is still allowed, and the eleventh goes over.
        int toolsPerPage;
        QString error;
        int pagesAsked;
    } cases[] = {
        {1, QStringLiteral("The server's tool list did not end within 100 pages"), 100},
        {1000, QStringLiteral("The server lists more than 10000 tools"), 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toolsPerPage);
        // The server appends to the file, so the 100 requests of the first case would otherwise be
        // counted in the second.
        QFile::remove(record());
        const std::shared_ptr<Client> client =
            connect({QStringLiteral("--endless-pages"), QString::number(c.toolsPerPage)});
        try {
            await(client->tools());
            ADD_FAILURE() << "the endless list ended";
        } catch (const ClientError& e) {
            EXPECT_EQ(e.kind(), ClientError::Kind::Protocol);
            EXPECT_EQ(e.description(), c.error);
        }
        // Needs no polling: the server records a request before it answers it, and the client has
        // had these answers.
        EXPECT_EQ(receivedWith(QStringLiteral("method"), QStringLiteral("tools/list")).size(), c.pagesAsked);
        // The connection itself is still good.
        EXPECT_EQ(llm::mcp::toolOutput(await(client->callTool(QStringLiteral("add"), {{QStringLiteral("a"), 1}, {QStringLiteral("b"), 1}}))),
                  QJsonValue(QStringLiteral("2")));
        await(client->close());
    }
}

TEST_F(McpClient, AnUnknownToolIsTheServersErrorWithItsCode)
{
    const std::shared_ptr<Client> client = connect();
    try {
        await(client->callTool(QStringLiteral("nope"), {}));
        FAIL();
    } catch (const ClientError& e) {
        // The kind tells the server's own error answer from one the client raises, such as the
        // endless list above.
        EXPECT_EQ(e.kind(), ClientError::Kind::Server);
        EXPECT_EQ(e.rpcCode(), -32602);
        EXPECT_EQ(e.description(), QStringLiteral("MCP error -32602: Unknown tool: nope"));
    }
}

} // namespace
