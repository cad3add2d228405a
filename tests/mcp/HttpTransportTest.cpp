// The remote transports: streamable HTTP and SSE against the reference
// server from npm (tool round trips, the manager, the command-line client by
// URL), and against a small server of our own for what the reference server
// can't be made to do (session ids and headers as sent, answers as JSON or as
// streams that end early, expired sessions, foreign endpoints, failures),
// and against a hostile one that sends a message without end.
#include "Features/MCP/MCPManager.h"
#include "Features/MCP/MCPTransportFactory.h"
#include "HttpFixtureServer.h"
#include "McpTestSupport.h"
#include "NodePeer.h"
#include "httptool/ChunkedBodyServer.h"
#include "support/ResponsivenessProbe.h"
#include "llm/mcp/Client.h"
#include "llm/mcp/SseTransport.h"
#include "llm/mcp/StreamableHttpTransport.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

using llm::mcp::Client;
using llm::mcp::ClientError;
using llm::mcp::SseTransport;
using llm::mcp::StreamableHttpTransport;
using mcptest::await;
using mcptest::NodePeer;
using Headers = HttpFixtureServer::Headers;

namespace {

llm::mcp::ClientOptions options()
{
    // The 20 seconds bound each request, so a server that never answers fails its test instead of
    // hanging the run.
    llm::mcp::ClientOptions o;
    o.clientInfo = {QStringLiteral("kelm-mcp-client"), QStringLiteral("1.0.0")};
    o.requestTimeout = std::chrono::seconds(20);
    return o;
}

QString textOf(const llm::mcp::CallToolResult& result)
{
    // Output that isn't a string becomes an empty text here, so a comparison with the expected
    // words fails.
    return llm::mcp::toolOutput(result).toString();
}

// Turns the outcome into a text, so that one EXPECT_EQ covers both "it failed" and "it failed with
// these words". Success gives "<no failure>", which no real message equals. Only ClientError is
// caught; any other exception goes on to gtest and fails the test.
QString failureOf(std::function<void()> action)
{
    try {
        action();
    } catch (const ClientError& error) {
        return error.description();
    }
    return QStringLiteral("<no failure>");
}

// --- against the reference server ------------------------------------------------------

void roundTrip(std::shared_ptr<llm::mcp::Transport> transport)
{
    // Runs the same steps over whichever transport it is given, so both kinds are held to one
    // behaviour. The client is closed at the end, and callers that look at the transport
    // afterwards see it in its closed state.
    std::shared_ptr<Client> client = await(Client::connect(transport, options()));
    const llm::ToolMap tools = await(client->tools());
    EXPECT_TRUE(tools.contains("echo"));
    EXPECT_TRUE(tools.contains("get-sum"));
    EXPECT_EQ(textOf(await(client->callTool("echo", {{"message", "over the wire"}}))), "Echo: over the wire");
    EXPECT_EQ(textOf(await(client->callTool("get-sum", {{"a", 2}, {"b", 3}}))), "The sum of 2 and 3 is 5.");
    // Several calls at once, each answered on its own.
    std::vector<QCoro::Task<llm::mcp::CallToolResult>> calls;
    // All five calls are started before the first is awaited, so they are under way together. Each
    // answer has to carry its own number, which fails if answers are matched by arrival and not by
    // id.
    for (int i = 0; i < 5; ++i)
        calls.push_back(client->callTool("echo", {{"message", QString::number(i)}}));
    // A task can be awaited by one owner only and can't be copied, so each is moved out of the
    // vector.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(textOf(await(std::move(calls[size_t(i)]))), QStringLiteral("Echo: %1").arg(i));
    await(client->close());
}

TEST(RemoteReferenceServer, StreamableHttpRoundTripsToolCalls)
{
    KELM_REQUIRE_REFERENCE_SERVER(script);
    NodePeer peer;
    ASSERT_TRUE(peer.startEverything("streamableHttp"));
    auto transport = std::make_shared<StreamableHttpTransport>(peer.url().toString());
    roundTrip(transport);
    // Read after roundTrip() has closed the client, so the transport has to keep the id past the
    // close.
    EXPECT_FALSE(transport->sessionId().isEmpty());
}

TEST(RemoteReferenceServer, SseRoundTripsToolCalls)
{
    KELM_REQUIRE_REFERENCE_SERVER(script);
    NodePeer peer;
    ASSERT_TRUE(peer.startEverything("sse"));
    auto transport = std::make_shared<SseTransport>(peer.url().toString());
    roundTrip(transport);
    // The server names its message endpoint in the stream's first event. These checks see it as a
    // full address, with the host filled in.
    EXPECT_EQ(transport->endpoint().host(), "127.0.0.1");
    EXPECT_EQ(transport->endpoint().path(), "/message");
}

TEST(RemoteReferenceServer, TheManagerConnectsBothKindsAndTheirToolsWork)
{
    KELM_REQUIRE_REFERENCE_SERVER(script);
    NodePeer http;
    NodePeer sse;
    ASSERT_TRUE(http.startEverything("streamableHttp"));
    ASSERT_TRUE(sse.startEverything("sse"));
    MCPServerConfig overHttp("Everything over HTTP", MCPServerType::remote, std::nullopt, std::nullopt,
                             http.url().toString(), MCPTransportType::http);
    MCPServerConfig overSse("Everything over SSE", MCPServerType::remote, std::nullopt, std::nullopt,
                            sse.url().toString(), MCPTransportType::sse);
    // A header line reaches the server without disturbing anything.
    overHttp.headers = QStringLiteral("X-Kelm-Test: yes");
    MCPManager manager;
    // The manager is told the configurations before it is asked to connect them. The same two are
    // used for both steps, and their ids are the keys for every lookup below.
    manager.setServerConfigs({overHttp, overSse});
    await(manager.reconnectAll({overHttp, overSse}));
    // Both must be connected before any tool is used. On failure the message names the server and
    // the error the manager holds for it.
    for (const MCPServerConfig& config : {overHttp, overSse}) {
        ASSERT_EQ(manager.connectionStatus(config.id), MCPConnectionStatus::connected())
            << config.name.toStdString() << ": "
            << manager.connectionStatus(config.id).value_or(MCPConnectionStatus()).errorText.toStdString();
        EXPECT_FALSE(manager.tools(config.id).isEmpty());
    }
    // Both peers run the same server program and so both offer "echo". The test takes the entry
    // the manager gives for that name and does not say which server answers.
    const llm::Tool echo = manager.activeTools(std::nullopt).value("echo");
    // A name that isn't there yields an empty Tool without a function to call, so this is also the
    // check that the tool exists.
    ASSERT_TRUE(echo.execute);
    EXPECT_EQ(await(echo.execute(QJsonObject{{"message", "via the manager"}}, llm::ToolCallContext{"c", {}})).toString(),
              "Echo: via the manager");
    await(manager.disconnectServer(overSse.id));
    await(manager.disconnectServer(overHttp.id));
}

// The reference server restarted on its port has forgotten every session
// (it answers 400 "No valid session ID provided"): the next call begins a
// new one and works, the server stays connected with its tools, and its
// status says what happened.
TEST(RemoteReferenceServer, ACallAfterTheServerRestartedBeginsANewSession)
{
    KELM_REQUIRE_REFERENCE_SERVER(script);
    NodePeer http;
    ASSERT_TRUE(http.startEverything("streamableHttp"));
    MCPServerConfig config("Everything over HTTP", MCPServerType::remote, std::nullopt, std::nullopt,
                           http.url().toString(), MCPTransportType::http);
    MCPManager manager;
    manager.setServerConfigs({config});
    await(manager.connectServer(config));
    ASSERT_EQ(manager.connectionStatus(config.id), MCPConnectionStatus::connected());
    // Taken once, before the restart, and used after it as well: a tool already handed out must go
    // on working when the session beneath it is replaced.
    const llm::Tool echo = manager.activeTools(std::nullopt).value("echo");
    ASSERT_TRUE(echo.execute);
    const auto call = [&](const QString& text) {
        return await(echo.execute(QJsonObject{{"message", text}}, llm::ToolCallContext{"c", {}})).toString();
    };
    EXPECT_EQ(call("before"), "Echo: before");

    // Read before the stop, so the new process can be started on the same port. The configuration
    // keeps its address, and only the session is lost.
    const quint16 port = quint16(http.url().port());
    http.stop();
    ASSERT_TRUE(http.startEverything("streamableHttp", port));
    EXPECT_EQ(call("after the restart"), "Echo: after the restart");
    const MCPConnectionStatus status = manager.connectionStatus(config.id).value_or(MCPConnectionStatus());
    EXPECT_TRUE(status.isConnected()) << status.errorText.toStdString();
    // The reason goes into the note while the status stays connected. It is not an error, as the
    // call that ran into the lost session was answered.
    EXPECT_EQ(status.note, "new session: The server ended the session (HTTP 400)");
    EXPECT_TRUE(manager.activeTools(std::nullopt).contains("echo"));
    // A further call shows that the new session is kept and used, not only good for the one
    // request that was repeated.
    EXPECT_EQ(call("again"), "Echo: again");
    await(manager.disconnectServer(config.id));
}

TEST(RemoteReferenceServer, TheCommandLineClientWorksByUrl)
{
    KELM_REQUIRE_REFERENCE_SERVER(script);
    NodePeer http;
    NodePeer sse;
    ASSERT_TRUE(http.startEverything("streamableHttp"));
    ASSERT_TRUE(sse.startEverything("sse"));
    // Without a flag the client speaks streamable HTTP, and --sse selects the other transport.
    // Otherwise both runs make the same call and expect the same output.
    const QList<QStringList> runs{
        {"--call", "echo", "--args", R"({"message":"by url"})", http.url().toString()},
        {"--sse", "--call", "echo", "--args", R"({"message":"by url"})", sse.url().toString()},
    };
    for (const QStringList& arguments : runs) {
        QProcess cli;
        cli.start(QStringLiteral(KELM_MCP_CLI), arguments);
        // This blocks the event loop of the test. It works with the reference servers because they
        // are separate processes; HttpFixtureServer answers from this loop and could not be used
        // here.
        ASSERT_TRUE(cli.waitForFinished(60000));
        EXPECT_EQ(cli.exitCode(), 0) << cli.readAllStandardError().toStdString();
        EXPECT_TRUE(cli.readAllStandardOutput().contains("Echo: by url")) << arguments.join(' ').toStdString();
    }
    QProcess list;
    // Without --call the client lists the tools, and the check looks for one of them in the JSON
    // it prints.
    list.start(QStringLiteral(KELM_MCP_CLI), {"--sse", sse.url().toString()});
    ASSERT_TRUE(list.waitForFinished(60000));
    EXPECT_EQ(list.exitCode(), 0) << list.readAllStandardError().toStdString();
    EXPECT_TRUE(list.readAllStandardOutput().contains(R"("name":"get-sum")"));
}

// --- against a server of our own -------------------------------------------------------------

QByteArray event(const QByteArray& id, const QJsonObject& message)
{
    // Compact JSON contains no line break, so the message fits on one data line. The blank line at
    // the end is what makes the client deliver the event. The id is what it sends back as
    // Last-Event-ID to continue from here.
    return "id: " + id + "\ndata: " + QJsonDocument(message).toJson(QJsonDocument::Compact) + "\n\n";
}

QJsonObject toolAnswer(const QJsonValue& id, const QString& text)
{
    // The id is returned just as it came, because the client finds the waiting call by it.
    return {{"jsonrpc", "2.0"},
            {"id", id},
            {"result", QJsonObject{{"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", text}}}}}}};
}

QJsonObject logNotification(const QString& text)
{
    // Has no id, so it is a notification: it can appear in any stream without being taken for the
    // answer to a call.
    return {{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", QJsonObject{{"level", "info"}, {"data", text}}}};
}

// A minimal streamable-HTTP MCP server: initialize answers with a session id,
// notifications get 202, tools/list answers as an event stream (with a
// priming event and a notification before the answer), tools/call "echo" as
// JSON, tools/call "cut" with a stream that ends without its answer,
// tools/call "poll" with a stream the server closes after an event id and a
// retry time, whose answer comes when the client picks it up again (twice).
struct FixtureMcp {
    // A member of the fixture, like everything the handler touches. The handler captures `this`,
    // so a fixture must stay where it was made and not be copied.
    HttpFixtureServer server;
    // The session the server knows; initialize begins "session-1", then
    // "session-2"… Requests with any other id are refused as the server
    // answers a session it does not know: 404, or 400 as the SDK's examples.
    QString session;
    // Counts the sessions begun so far and gives each its number. Tests compare the names, so the
    // count never goes back, even when `session` is cleared.
    int sessions = 0;
    int unknownSessionStatus = 404;
    // Every new session is forgotten as soon as it began.
    bool forgetsSessions = false;
    // initialize fails with 500 once a session has been begun.
    bool refusesNewSessions = false;
    // The answer to a GET for the server's own stream. 405 says there is none; 200 opens one and
    // keeps it in getStream.
    int getStatus = 405;
    // The answer to a GET that continues a broken stream. Anything but 200 refuses, without
    // affecting getStatus.
    int resumeStatus = 200;
    // How notifications are answered (default 202 without a body).
    int notificationStatus = 202;
    HttpFixtureServer::Headers notificationHeaders;
    QByteArray notificationBody;
    // The most recent stream the client opened for the server's own messages. Tests write to it
    // and end it. It stays null while getStatus is not 200.
    std::shared_ptr<HttpFixtureServer::Exchange> getStream;
    // The id of the "poll" call. Its answer is sent on a later GET, which has no body to take the
    // id from, so it is kept here.
    QJsonValue pollId;

    FixtureMcp()
    {
        server.handler = [this](const HttpFixtureServer::Request& request,
                                const std::shared_ptr<HttpFixtureServer::Exchange>& exchange) {
            if (request.method == "DELETE") {
                // Ends nothing here: `session` stays as it was. Tests only look at whether and how
                // the DELETE was sent.
                exchange->respond(200);
                return;
            }
            // Has to come before the plain GET below, otherwise a client that continues a stream
            // would be given a fresh one and never get its answer.
            if (request.method == "GET" && request.hasHeader("Last-Event-ID")) {
                resume(request.header("Last-Event-ID"), *exchange);
                return;
            }
            if (request.method == "GET") {
                if (getStatus != 200) {
                    exchange->respond(getStatus);
                    return;
                }
                exchange->startStream(200, {{"Content-Type", "text/event-stream"}});
                getStream = exchange;
                return;
            }
            const QString method = request.json.value("method").toString();
            const QJsonValue id = request.json.value("id");
            // Applies to notifications as well as calls; only initialize may come without a
            // session. Clearing `session` is thus enough to act out a restart: a client that still
            // sends "session-1" no longer matches and is refused.
            if (method != "initialize" && request.header("Mcp-Session-Id") != session.toLatin1()) {
                if (unknownSessionStatus == 400)
                    HttpFixtureServer::respondJson(
                        *exchange, 400,
                        {{"jsonrpc", "2.0"},
                         {"id", id},
                         {"error", QJsonObject{{"code", -32000}, {"message", "Bad Request: No valid session ID provided"}}}});
                else
                    HttpFixtureServer::respondJson(*exchange, 404, {{"error", QJsonObject{{"message", "Session not found"}}}});
                return;
            }
            if (method == "initialize") {
                // The first session is let through, so that a test can connect normally and meet
                // the refusal only when it needs a second one.
                if (refusesNewSessions && sessions > 0) {
                    HttpFixtureServer::respondJson(*exchange, 500, {{"error", QJsonObject{{"message", "out of sessions"}}}});
                    return;
                }
                // Counted up before use, so the first session is "session-1".
                session = QStringLiteral("session-%1").arg(++sessions);
                const QByteArray sessionHeader = session.toLatin1();
                HttpFixtureServer::respondJson(
                    *exchange, 200,
                    {{"jsonrpc", "2.0"},
                     {"id", id},
                     {"result", QJsonObject{{"protocolVersion", "2025-06-18"},
                                            {"capabilities", QJsonObject()},
                                            {"serverInfo", QJsonObject{{"name", "fixture"}, {"version", "1"}}}}}},
                    {{"Mcp-Session-Id", sessionHeader}});
                return;
            }
            if (!request.json.contains("id")) {
                // The notification itself has passed the session check above; only what follows it
                // is refused. That makes the new session look properly begun and then lost. The
                // first session is spared, since `sessions` is 1 at that time.
                if (forgetsSessions && sessions > 1 && method == "notifications/initialized")
                    session.clear();
                exchange->respond(notificationStatus, notificationHeaders, notificationBody);
                return;
            }
            if (method == "tools/list") {
                const QJsonObject answer{
                    {"jsonrpc", "2.0"},
                    {"id", id},
                    {"result", QJsonObject{{"tools", QJsonArray{QJsonObject{{"name", "echo"}}, QJsonObject{{"name", "cut"}}}}}}};
                exchange->startStream(200, {{"Content-Type", "text/event-stream"}});
                // An event with an id and empty data. It only gives the client a place to continue
                // from and must not be read as a message.
                exchange->write("id: prime-1\ndata: \n\n");
                exchange->write("event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\","
                                "\"params\":{\"level\":\"info\",\"data\":\"listing\"}}\n\n");
                // The answer split over two writes.
                const QByteArray json = QJsonDocument(answer).toJson(QJsonDocument::Compact);
                // Cut after 10 characters of JSON, in the middle of the data line. The client has
                // to hold the beginning until the rest and the blank line arrive.
                exchange->write("event: message\ndata: " + json.left(10));
                exchange->write(json.mid(10) + "\n\n");
                exchange->end();
                return;
            }
            const QString tool = request.json.value("params").toObject().value("name").toString();
            if (tool == "cut") {
                exchange->startStream(200, {{"Content-Type", "text/event-stream"}});
                // A line that starts with a colon is a comment in an event stream. No event and no
                // id is sent, so the client has no place to continue from and the call has to
                // fail.
                exchange->write(": working\n\n");
                exchange->end();
                return;
            }
            if (tool == "poll") {
                // Primed, told when to come back, and closed before the answer.
                pollId = id;
                exchange->startStream(200, {{"Content-Type", "text/event-stream"}});
                // The retry value is in milliseconds. Together with the id it tells the client to
                // come back after 300 ms and ask for what follows "poll-1".
                exchange->write("id: poll-1\nretry: 300\ndata: \n\n");
                exchange->end();
                return;
            }
            if (tool == "fail") {
                HttpFixtureServer::respondJson(*exchange, 500,
                                               {{"jsonrpc", "2.0"}, {"id", id}, {"error", QJsonObject{{"code", -32603}, {"message", "boom"}}}});
                return;
            }
            // Any other tool name ends up here, so a test can use "echo" after a failure to see
            // whether the connection still works.
            HttpFixtureServer::respondJson(*exchange, 200, toolAnswer(id, "echoed"));
        };
    }

    // The poll stream, picked up after `lastEventId`: a progress message and
    // another close the first time, the answer the second.
    void resume(const QByteArray& lastEventId, HttpFixtureServer::Exchange& exchange)
    {
        if (resumeStatus != 200) {
            exchange.respond(resumeStatus);
            return;
        }
        exchange.startStream(200, {{"Content-Type", "text/event-stream"}});
        if (lastEventId == "poll-1")
            exchange.write(event("poll-2", logNotification("halfway")));
        else if (lastEventId == "poll-2")
            exchange.write(event("poll-3", toolAnswer(pollId, "polled")));
        // An id that is neither of the two, such as "own-8" from the server's own stream, gets an
        // empty stream that closes at once.
        exchange.end();
    }
};

TEST(StreamableHttpTransport, SendsSessionVersionAndConfiguredHeadersAndEndsTheSession)
{
    FixtureMcp fixture;
    ASSERT_TRUE(fixture.server.listen());
    llm::mcp::HttpTransportOptions transportOptions;
    // Two headers with different risks: one the client knows nothing about, and Authorization,
    // which it might want to set itself.
    transportOptions.headers = {{"X-Api-Key", "key-1"}, {"Authorization", "Token abc"}};
    auto transport = std::make_shared<StreamableHttpTransport>(fixture.server.url("/mcp").toString(), transportOptions);
    std::shared_ptr<Client> client = await(Client::connect(transport, options()));
    QStringList notifications;
    // Set after connecting, so it records only what arrives from here on.
    client->onNotification = [&](const llm::mcp::JsonRpcMessage& m) { notifications << m.method; };
    const llm::ToolMap tools = await(client->tools());
    // The map's keys come out sorted, so "cut" stands before "echo" although the server lists them
    // the other way round.
    EXPECT_EQ(tools.keys(), (QStringList{"cut", "echo"}));
    EXPECT_EQ(textOf(await(client->callTool("echo", {}))), "echoed");
    // Exactly one: the notification in the tools/list stream. The priming event before it must not
    // show up as a message.
    EXPECT_EQ(notifications, QStringList{"notifications/message"});
    await(client->close());

    const QList<HttpFixtureServer::Request> posts = fixture.server.requests("POST");
    ASSERT_GE(posts.size(), 4); // initialize, initialized, tools/list, tools/call
    EXPECT_EQ(posts[0].json.value("method").toString(), "initialize");
    // Before the first answer there is neither a session nor an agreed version, so neither header
    // may be sent yet.
    EXPECT_FALSE(posts[0].hasHeader("Mcp-Session-Id"));
    EXPECT_FALSE(posts[0].hasHeader("MCP-Protocol-Version"));
    for (const HttpFixtureServer::Request& post : posts) {
        EXPECT_EQ(post.header("X-Api-Key"), "key-1");
        // Without OAuth a configured Authorization header is the server's key.
        EXPECT_EQ(post.header("Authorization"), "Token abc");
        EXPECT_TRUE(post.header("Accept").contains("application/json"));
        EXPECT_TRUE(post.header("Accept").contains("text/event-stream"));
        EXPECT_EQ(post.header("Content-Type"), "application/json");
    }
    // Starts at 1, as the initialize request was checked above. From the next request on, both
    // values from the server's answer have to be sent every time, on the notification too.
    for (qsizetype i = 1; i < posts.size(); ++i) {
        EXPECT_EQ(posts[i].header("Mcp-Session-Id"), "session-1") << i;
        EXPECT_EQ(posts[i].header("MCP-Protocol-Version"), "2025-06-18") << i;
    }
    // The server offers no stream of its own (405): asked once, not again.
    EXPECT_EQ(fixture.server.requests("GET").size(), 1);
    const QList<HttpFixtureServer::Request> deletes = fixture.server.requests("DELETE");
    // Closing the client sends one DELETE with the session's id, so that the server can drop it.
    ASSERT_EQ(deletes.size(), 1);
    EXPECT_EQ(deletes[0].header("Mcp-Session-Id"), "session-1");
}

TEST(StreamableHttpTransport, AnAnswerStreamTheServerClosesIsPickedUpAfterItsRetryTime)
{
    FixtureMcp fixture;
    ASSERT_TRUE(fixture.server.listen());
    auto transport = std::make_shared<StreamableHttpTransport>(fixture.server.url("/mcp").toString());
    std::shared_ptr<Client> client = await(Client::connect(transport, options()));
    QStringList notes;
    client->onNotification = [&](const llm::mcp::JsonRpcMessage& m) {
        notes << m.params.toObject().value("data").toString();
    };
    // Started before the call, so the time covers both waits the server asks for.
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(textOf(await(client->callTool("poll", {}))), "polled");
    // The progress message came once, before the answer.
    EXPECT_EQ(notes, QStringList{"halfway"});

    // Picked up twice with GET, each time after the last event seen, with
    // the session; never sooner than the server asked.
    QList<QByteArray> resumedAfter;
    for (const HttpFixtureServer::Request& get : fixture.server.requests("GET")) {
        // Leaves out the GET for the server's own stream, which was refused with 405 and has
        // nothing to do with the call.
        if (!get.hasHeader("Last-Event-ID"))
            continue;
        resumedAfter << get.header("Last-Event-ID");
        EXPECT_EQ(get.header("Mcp-Session-Id"), "session-1");
        EXPECT_EQ(get.header("Accept"), "text/event-stream");
    }
    EXPECT_EQ(resumedAfter, (QList<QByteArray>{"poll-1", "poll-2"}));
    // Two breaks with at least 300 ms each make 600. The second stream gives no retry time of its
    // own, so the first value has to stay in force.
    EXPECT_GE(timer.elapsed(), 2 * 300);
    await(client->close());
}

TEST(StreamableHttpTransport, AnAnswerStreamThatCanNotBePickedUpFailsItsRequestOnly)
{
    FixtureMcp fixture;
    // Refuses only the GET that continues a stream. The call itself is accepted and its stream
    // begins normally.
    fixture.resumeStatus = 405;
    ASSERT_TRUE(fixture.server.listen());
    auto transport = std::make_shared<StreamableHttpTransport>(fixture.server.url("/mcp").toString());
    std::shared_ptr<Client> client = await(Client::connect(transport, options()));
    // The code -32603 is JSON-RPC's internal error. The text carries the status of the refused
    // GET, so the reader sees why the answer never came.
    EXPECT_EQ(failureOf([&] { await(client->callTool("poll", {})); }),
              "MCP error -32603: The server's event stream closed before its answer (HTTP 405)");
    EXPECT_EQ(fixture.server.requests("GET").last().header("Last-Event-ID"), "poll-1");
    // The failure belongs to one call, so the next one has to work over the same connection.
    EXPECT_EQ(textOf(await(client->callTool("echo", {}))), "echoed");
    await(client->close());
}

TEST(StreamableHttpTransport, WhateverAnswersANotificationIsIgnored)
{
    // Each answer tempts the client to read it as something else: JSON that isn't JSON-RPC, an
    // empty batch, plain text, a result without an id, and a stream with an unrelated event.
    const struct {
        int status;
        QByteArray type;
        QByteArray body;
    } answers[] = {
        {200, "application/json", R"({"ok":true})"},
        {200, "application/json", "[]"},
        {200, "text/plain", "Accepted"},
        {202, "application/json", R"({"jsonrpc":"2.0","result":{}})"},
        {200, "text/event-stream", "data: {\"unrelated\":1}\n\n"},
    };
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.body.toStdString());
        FixtureMcp fixture;
        fixture.notificationStatus = answer.status;
        fixture.notificationHeaders = {{"Content-Type", answer.type}};
        fixture.notificationBody = answer.body;
        ASSERT_TRUE(fixture.server.listen());
        QStringList uncaught;
        llm::mcp::ClientOptions clientOptions = options();
        // Collects errors that belong to no request. An answer to a notification has no request
        // waiting, so a client that tried to parse it would report here.
        clientOptions.onUncaughtError = [&](const ClientError& e) { uncaught << e.description(); };
        auto transport = std::make_shared<StreamableHttpTransport>(fixture.server.url("/mcp").toString());
        std::shared_ptr<Client> client = await(Client::connect(transport, clientOptions));
        // Connecting has already sent one notification, so this call shows that its odd answer
        // disturbed neither the connection nor the next request.
        EXPECT_EQ(textOf(await(client->callTool("echo", {}))), "echoed");
        EXPECT_TRUE(uncaught.isEmpty()) << uncaught.join(' ').toStdString();
        await(client->close());
    }
}

TEST(StreamableHttpTransport, TheServersOwnStreamDeliversItsNotifications)
{
    FixtureMcp fixture;
    // Makes the server accept the GET that it otherwise refuses with 405, and hold the stream
    // open.
    fixture.getStatus = 200;
    ASSERT_TRUE(fixture.server.listen());
    auto transport = std::make_shared<StreamableHttpTransport>(fixture.server.url("/mcp").toString());
    std::shared_ptr<Client> client = await(Client::connect(transport, options()));
    QStringList notifications;
    client->onNotification = [&](const llm::mcp::JsonRpcMessage& m) { notifications << m.method; };
    // Being connected doesn't mean that this stream is open yet, so the test waits for it before
    // writing.
    ASSERT_TRUE(mcptest::waitUntil([&] { return fixture.getStream && fixture.getStream->isOpen(); }));
    EXPECT_EQ(fixture.server.requests("GET").last().header("Accept"), "text/event-stream");
    EXPECT_EQ(fixture.server.requests("GET").last().header("Mcp-Session-Id"), "session-1");
    fixture.getStream->write("data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\n");
    EXPECT_TRUE(mcptest::waitUntil([&] { return !notifications.isEmpty(); }));
    EXPECT_EQ(notifications, QStringList{"notifications/tools/list_changed"});

    // The server closes its stream after an event id and a retry time: the
    // client comes back for what follows that event.
    fixture.getStream->write("retry: 200\n" + event("own-8", logNotification("before the break")));
    // Kept apart from fixture.getStream, which would point elsewhere if the client opened a new
    // stream. The last check is about this one.
    const std::shared_ptr<HttpFixtureServer::Exchange> first = fixture.getStream;
    first->end();
    // The GET with Last-Event-ID goes to resume(), which knows no "own-8" and sends an empty
    // stream. Only the request itself is of interest here.
    ASSERT_TRUE(mcptest::waitUntil([&] { return fixture.server.requests("GET").last().hasHeader("Last-Event-ID"); }));
    EXPECT_EQ(fixture.server.requests("GET").last().header("Last-Event-ID"), "own-8");
    EXPECT_EQ(notifications.last(), "notifications/message");
    await(client->close());
    EXPECT_TRUE(mcptest::waitUntil([&] { return !first->isOpen(); }));
}

TEST(StreamableHttpTransport, FailuresReachTheRequestThatCausedThem)
{
    FixtureMcp fixture;
    ASSERT_TRUE(fixture.server.listen());
    auto transport = std::make_shared<StreamableHttpTransport>(fixture.server.url("/mcp").toString());
    std::shared_ptr<Client> client = await(Client::connect(transport, options()));
    // Stays empty as long as the connection lives. It is checked after both failures to show that
    // neither one closed the client.
    std::optional<ClientError> closedWith;
    client->onclose = [&](const ClientError& reason) { closedWith = reason; };

    // An answer stream that ends early fails its request, not the connection.
    EXPECT_TRUE(failureOf([&] { await(client->callTool("cut", {})); })
                    .contains("The server's event stream closed before its answer"));
    // An HTTP failure with a JSON-RPC body says what the server said.
    EXPECT_EQ(failureOf([&] { await(client->callTool("fail", {})); }), "The server answered HTTP 500: boom");
    EXPECT_EQ(textOf(await(client->callTool("echo", {}))), "echoed");
    EXPECT_FALSE(closedWith.has_value());
    await(client->close());
}

// The methods of the POSTs from the `from`th on, each with the session id it carried.
QStringList postsSince(const FixtureMcp& fixture, qsizetype from)
{
    // Gives texts such as "tools/call session-1", or the bare method where no session was sent.
    // Comparing the whole list checks the order, the number and the session of the requests at
    // once.
    QStringList sent;
    const QList<HttpFixtureServer::Request> posts = fixture.server.requests("POST");
    for (qsizetype i = from; i < posts.size(); ++i) {
        const QByteArray session = posts[i].header("Mcp-Session-Id");
        sent << posts[i].json.value("method").toString() + (session.isEmpty() ? QString() : " " + session);
    }
    return sent;
}

// A server that no longer knows the session (expired, or restarted) gets
// one new session, begun as the first was, and the refused requests once
// more in it; the client stays connected and says what happened.
TEST(StreamableHttpSession, AForgottenSessionIsBegunAnewAndTheRequestSentAgain)
{
    // Both ways of refusing an unknown session are run: 404, and 400 with a JSON-RPC error. The
    // client has to treat them alike and name the status it met.
    for (const int status : {404, 400}) {
        SCOPED_TRACE(status);
        FixtureMcp fixture;
        fixture.unknownSessionStatus = status;
        ASSERT_TRUE(fixture.server.listen());
        auto transport = std::make_shared<StreamableHttpTransport>(fixture.server.url("/mcp").toString());
        std::shared_ptr<Client> client = await(Client::connect(transport, options()));
        QStringList renewals;
        client->onSessionRenewed = [&](const ClientError& reason) { renewals << reason.description(); };
        std::optional<ClientError> closedWith;
        client->onclose = [&](const ClientError& reason) { closedWith = reason; };
        EXPECT_EQ(textOf(await(client->callTool("echo", {}))), "echoed");

        fixture.session.clear(); // the server restarted
        // Leaves out the requests of the setup, so that the list below begins with the first
        // refused call.
        const qsizetype before = fixture.server.requests("POST").size();
        // Two calls refused at once share the one new session.
        QCoro::Task<llm::mcp::CallToolResult> first = client->callTool("echo", {});
        // Started before the first is awaited, so both go out with "session-1" and both are
        // refused. That sets up the race in which each might begin a session of its own.
        QCoro::Task<llm::mcp::CallToolResult> second = client->callTool("echo", {});
        EXPECT_EQ(textOf(await(std::move(first))), "echoed");
        EXPECT_EQ(textOf(await(std::move(second))), "echoed");
        // Read in order: two refused calls, one initialize without a session, its notification in
        // session-2, then both calls again in session-2. A second initialize would mean that the
        // two calls did not share the renewal.
        EXPECT_EQ(postsSince(fixture, before),
                  (QStringList{"tools/call session-1", "tools/call session-1", "initialize",
                               "notifications/initialized session-2", "tools/call session-2", "tools/call session-2"}));
        // The two refused calls are at `before` and `before` + 1, so the third request is the
        // initialize.
        const HttpFixtureServer::Request initialize = fixture.server.requests("POST").value(before + 2);
        // The version is agreed anew with each session, so the one from the old session must not
        // be sent along.
        EXPECT_FALSE(initialize.hasHeader("MCP-Protocol-Version"));
        // One entry although two calls were refused: the renewal is reported per new session and
        // not per call.
        EXPECT_EQ(renewals, QStringList{QStringLiteral("The server ended the session (HTTP %1)").arg(status)});
        EXPECT_EQ(transport->sessionId(), "session-2");
        EXPECT_EQ(textOf(await(client->callTool("echo", {}))), "echoed");
        EXPECT_TRUE(client->isConnected());
        EXPECT_FALSE(closedWith.has_value());
        await(client->close());
    }
}

// A new session that can't be begun, or that the server forgets at once,
// ends the connection after one attempt: no loop of new sessions.
TEST(StreamableHttpSession, ANewSessionThatFailsEndsTheConnection)
{
    // In the refused case the second initialize gets 500, so the error names both the lost session
    // and the failed attempt. In the forgotten case session-2 begins well, but the call repeated
    // in it gets 404, and that is the error.
    const struct {
        const char* name;
        bool refuses;
        bool forgets;
        QString failure;
        QStringList posts;
    } cases[] = {
        {"refused", true, false,
         "The server ended the session (HTTP 404), and a new session could not be started: The server answered HTTP "
         "500: out of sessions",
         {"tools/call session-1", "initialize"}},
        {"forgotten at once", false, true, "The server ended the session (HTTP 404)",
         {"tools/call session-1", "initialize", "notifications/initialized session-2", "tools/call session-2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureMcp fixture;
        fixture.refusesNewSessions = c.refuses;
        fixture.forgetsSessions = c.forgets;
        ASSERT_TRUE(fixture.server.listen());
        auto transport = std::make_shared<StreamableHttpTransport>(fixture.server.url("/mcp").toString());
        std::shared_ptr<Client> client = await(Client::connect(transport, options()));
        std::optional<ClientError> closedWith;
        client->onclose = [&](const ClientError& reason) { closedWith = reason; };
        // Connecting has begun session-1, so from here on the fixture's switches for later
        // sessions take effect.
        fixture.session.clear();
        const qsizetype before = fixture.server.requests("POST").size();
        EXPECT_EQ(failureOf([&] { await(client->callTool("echo", {})); }), c.failure);
        // The connection's end may be reported after the call has already failed, so the test
        // waits for it.
        ASSERT_TRUE(mcptest::waitUntil([&] { return closedWith.has_value(); }));
        EXPECT_EQ(closedWith->description(), c.failure);
        EXPECT_FALSE(client->isConnected());
        // The exact list is the proof that there is no loop: one initialize, and at most one
        // repetition of the call.
        EXPECT_EQ(postsSince(fixture, before), c.posts);
    }
}

TEST(StreamableHttpTransport, AddressesAndRefusalsAreReportedPlainly)
{
    struct Case {
        const char* url;
        const char* text;
    };
    // All of these are rejected when the transport is created, before anything is sent. The
    // address is repeated only for the wrong scheme; the others get the short text, also when the
    // address is nothing but spaces.
    const Case cases[] = {
        {"ftp://127.0.0.1/mcp", "Invalid MCP server URL ftp://127.0.0.1/mcp: it must be an http or https address"},
        {"not a url", "Invalid MCP server URL"},
        {"http://", "Invalid MCP server URL"},
        {"   ", "Invalid MCP server URL"},
    };
    for (const Case& c : cases) {
        MCPServerConfig config("Remote", MCPServerType::remote, std::nullopt, std::nullopt, QString::fromUtf8(c.url),
                               MCPTransportType::http);
        EXPECT_EQ(failureOf([&] { await(MCPTransportFactory::createTransport(config)); }), c.text) << c.url;
    }

    HttpFixtureServer server;
    server.handler = [](const HttpFixtureServer::Request&, const std::shared_ptr<HttpFixtureServer::Exchange>& x) {
        // The readable words are in error_description, while "error" holds only a code. The
        // expected text below shows that the former is used.
        HttpFixtureServer::respondJson(*x, 401, {{"error", "invalid_token"}, {"error_description", "Missing token"}},
                                       {{"WWW-Authenticate", R"(Bearer error="invalid_token")"}});
    };
    ASSERT_TRUE(server.listen());
    // A query with a key in it stays out of every text.
    const QString url = server.url("/mcp").toString() + "?key=secret-value";
    const QString failure =
        failureOf([&] { await(Client::connect(std::make_shared<StreamableHttpTransport>(url), options())); });
    // Compared as a whole, so a message that had the address or its query added anywhere would
    // fail.
    EXPECT_EQ(failure, "The server answered HTTP 401: Missing token");

    // Nobody listening.
    const QString refused = failureOf([&] {
        // The port comes from a search for a free one, so nothing should be listening there and
        // the connection is refused at once, without waiting for a time limit.
        await(Client::connect(
            std::make_shared<StreamableHttpTransport>(QStringLiteral("http://127.0.0.1:%1/mcp").arg(NodePeer::freePort())),
            options()));
    });
    EXPECT_EQ(refused, "Could not connect to the server (connection refused)");
}

// --- SSE against a server of our own ---------------------------------------------------------

struct FixtureSse {
    // Acts as a server with two channels: the client opens one long GET stream, sends its messages
    // as POSTs, and gets every result back on the stream. The POST itself is only acknowledged.
    HttpFixtureServer server;
    // A path without a host, so the client has to complete it from the stream's own address. The
    // query belongs to it and has to be sent with each message.
    QByteArray endpoint = "/message?session=7";
    bool sendEndpoint = true;
    // The version the server claims in its answer to initialize. Tests set it to see how the
    // client treats an older server.
    QString version = QStringLiteral("2025-03-26");
    // Kept when the GET arrives, because every later answer is written to it. Tests end it to act
    // out a server that goes away.
    std::shared_ptr<HttpFixtureServer::Exchange> stream;

    FixtureSse()
    {
        server.handler = [this](const HttpFixtureServer::Request& request,
                                const std::shared_ptr<HttpFixtureServer::Exchange>& exchange) {
            if (request.method == "GET") {
                exchange->startStream(200, {{"Content-Type", "text/event-stream"}});
                if (sendEndpoint)
                    exchange->write("event: endpoint\ndata: " + endpoint + "\n\n");
                stream = exchange;
                return;
            }
            // The acknowledgement comes first and says nothing about the result. A client that
            // took the word "Accepted" for an answer would fail here.
            exchange->respond(202, {}, "Accepted");
            const QString method = request.json.value("method").toString();
            // Notifications have no id and get no answer. Without an open stream there is nowhere
            // to send one.
            if (!request.json.contains("id") || !stream)
                return;
            QJsonObject result;
            // The result is chosen by method: initialize and tools/call have their own, and any
            // other request is answered with the list of tools.
            if (method == "initialize")
                result = {{"protocolVersion", version}, {"capabilities", QJsonObject()}};
            else if (method == "tools/call")
                result = {{"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", "pong"}}}},
                          {"structuredContent", QJsonObject{{"pong", true}}}};
            else
                result = {{"tools", QJsonArray{QJsonObject{{"name", "echo"}}}}};
            stream->write("event: message\ndata: "
                          + QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", request.json.value("id")}, {"result", result}})
                                .toJson(QJsonDocument::Compact)
                          + "\n\n");
        };
    }
};

TEST(SseTransport, MessagesGoToTheNamedEndpointWithTheConfiguredHeaders)
{
    FixtureSse fixture;
    ASSERT_TRUE(fixture.server.listen());
    llm::mcp::HttpTransportOptions transportOptions;
    transportOptions.headers = {{"X-Api-Key", "key-2"}};
    auto transport = std::make_shared<SseTransport>(fixture.server.url("/sse").toString(), transportOptions);
    std::shared_ptr<Client> client = await(Client::connect(transport, options()));
    EXPECT_EQ(await(client->tools()).keys(), QStringList{"echo"});
    await(client->close());
    const QList<HttpFixtureServer::Request> posts = fixture.server.requests("POST");
    ASSERT_FALSE(posts.isEmpty());
    // The path and the query come from the endpoint event, not from the address the client was
    // given, which ended in /sse.
    EXPECT_EQ(posts[0].path, "/message");
    EXPECT_EQ(posts[0].query, "session=7");
    // The configured header has to be on both channels, the messages and the stream, as a server
    // may check either.
    EXPECT_EQ(posts[0].header("X-Api-Key"), "key-2");
    EXPECT_EQ(fixture.server.requests("GET").value(0).header("X-Api-Key"), "key-2");
    EXPECT_EQ(fixture.server.requests("GET").value(0).header("Accept"), "text/event-stream");
}

// Servers of the first protocol version, whose remote transport this is.
TEST(SseTransport, AServerOfProtocolVersion20241105IsUsed)
{
    FixtureSse fixture;
    fixture.version = QStringLiteral("2024-11-05");
    ASSERT_TRUE(fixture.server.listen());
    auto transport = std::make_shared<SseTransport>(fixture.server.url("/sse").toString());
    std::shared_ptr<Client> client = await(Client::connect(transport, options()));
    EXPECT_EQ(client->serverInfo().protocolVersion, QStringLiteral("2024-11-05"));
    const llm::ToolMap tools = await(client->tools());
    ASSERT_EQ(tools.keys(), QStringList{"echo"});
    const llm::mcp::CallToolResult result = await(client->callTool(QStringLiteral("echo"), {}));
    EXPECT_EQ(llm::mcp::toolOutput(result), QJsonValue(QStringLiteral("pong")));
    // The fixture sends structuredContent whatever the version, so it is the client that has to
    // leave it out for a server this old. The output then comes from the text part.
    EXPECT_TRUE(result.structuredContent.isUndefined()) << "no structured output before 2025-06-18";
    await(client->close());
    const QList<HttpFixtureServer::Request> posts = fixture.server.requests("POST");
    // The second request is read next, so the test stops if there are fewer than initialize, its
    // notification, the list and so on.
    ASSERT_GE(posts.size(), 3);
    EXPECT_EQ(posts[1].json.value("method").toString(), QStringLiteral("notifications/initialized"));
}

TEST(SseTransport, RefusesForeignEndpointsAndSilentStreams)
{
    {
        FixtureSse fixture;
        // Messages carry the configured headers, keys included, so following an endpoint on
        // another host would send them there. start() has to fail before anything is posted.
        fixture.endpoint = "http://203.0.113.9/message";
        ASSERT_TRUE(fixture.server.listen());
        auto transport = std::make_shared<SseTransport>(fixture.server.url("/sse").toString());
        EXPECT_EQ(failureOf([&] { await(transport->start()); }),
                  "The server named a message endpoint on another origin");
    }
    {
        FixtureSse fixture;
        fixture.sendEndpoint = false;
        ASSERT_TRUE(fixture.server.listen());
        llm::mcp::HttpTransportOptions transportOptions;
        // The fixture opens its stream but names no endpoint. The 300 milliseconds keep the test
        // short and appear in the message as 0.3 seconds.
        transportOptions.timeLimit = std::chrono::milliseconds(300);
        auto transport = std::make_shared<SseTransport>(fixture.server.url("/sse").toString(), transportOptions);
        EXPECT_EQ(failureOf([&] { await(transport->start()); }), "The server named no message endpoint within 0.3 seconds");
    }
    {
        // The stream ends after the endpoint: the connection is over.
        FixtureSse fixture;
        ASSERT_TRUE(fixture.server.listen());
        auto transport = std::make_shared<SseTransport>(fixture.server.url("/sse").toString());
        bool closed = false;
        std::optional<ClientError> error;
        // Both callbacks are set before start(), so an end of the stream can't slip by unnoticed.
        transport->onclose = [&] { closed = true; };
        transport->onerror = [&](const ClientError& e) { error = e; };
        // Returns once the endpoint is known, so at this point fixture.stream is set and can be
        // ended.
        await(transport->start());
        fixture.stream->end();
        ASSERT_TRUE(mcptest::waitUntil([&] { return closed; }));
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->description(), "The server closed the event stream");
        // A message could still be posted, but its answer would have no stream to come back on.
        // Sending therefore fails at once.
        EXPECT_EQ(failureOf([&] { await(transport->send(llm::mcp::JsonRpcMessage::notification("x"))); }),
                  "Transport is not connected");
    }
}

// --- a message without end -------------------------------------------------------------------

// A server sends one message of a gibibyte: the transfer stops at the
// message cap, what Kelm holds for it stays far below what was sent, and
// the failure says the answer was too large.
TEST(RemoteTransportLimits, AHugeMessageStopsAtTheCapWithBoundedMemory)
{
    constexpr qint64 mib = 1024 * 1024;
    const QString tooLarge = QStringLiteral("The server's answer is too large (over 16 MiB)");
    // The three ways an answer can arrive, each with its own reading code. They also differ in
    // where the failure shows, which is why the checks below branch on the kind.
    enum class Kind { AnswerStream, JsonAnswer, SseStream };
    const struct {
        const char* name;
        Kind kind;
        QByteArray contentType;
        // Opens a JSON string that is never closed. Everything that follows belongs to the same
        // message, so the client can't finish it early and has to notice the size. For SSE a valid
        // endpoint event comes first.
        QByteArray prefix;
    } cases[] = {
        {"streamable HTTP, answer as an event", Kind::AnswerStream, "text/event-stream",
         "id: 1\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"text\":\""},
        {"streamable HTTP, answer as JSON", Kind::JsonAnswer, "application/json",
         "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"text\":\""},
        {"SSE", Kind::SseStream, "text/event-stream",
         "event: endpoint\ndata: /message\n\nevent: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"text\":\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 1,024 pieces of 1 MiB make the gibibyte. The filler has no line break, so in the event
        // streams it is one endless data line.
        ChunkedBodyServer server("Content-Type: " + c.contentType + "\r\n", QByteArray(mib, 'x'), 1024, c.prefix);
        ASSERT_TRUE(server.listening());
        // The peak is reset before the starting value is read, so that what earlier cases used
        // doesn't count towards this one.
        resetPeakMemory();
        const qint64 before = residentMemory();
        QString failure;
        if (c.kind == Kind::SseStream) {
            // The stream ends at the cap, whether before start() is done
            // or after.
            auto transport = std::make_shared<SseTransport>(server.url("/sse"));
            std::optional<ClientError> error;
            transport->onerror = [&](const ClientError& e) { error = e; };
            // The data can pass the cap while start() is still waiting, or just after it has
            // returned. Both are right, so the failure is taken from the exception or, without
            // one, from onerror.
            failure = failureOf([&] { await(transport->start()); });
            if (failure == "<no failure>") {
                // A minute is allowed, as many megabytes have to pass before the cap is reached.
                ASSERT_TRUE(mcptest::waitUntil([&] { return error.has_value(); }, 60'000));
                failure = error->description();
            }
        } else {
            auto transport = std::make_shared<StreamableHttpTransport>(server.url("/mcp"));
            std::optional<llm::mcp::JsonRpcMessage> answer;
            transport->onmessage = [&](const llm::mcp::JsonRpcMessage& m) { answer = m; };
            await(transport->start());
            failure = failureOf([&] {
                // The request has the id 1, the same as in the prepared answers, so the message
                // that never ends belongs to it.
                await(transport->send(llm::mcp::JsonRpcMessage::request(1, "tools/call", QJsonObject{{"name", "big"}})));
            });
            if (c.kind == Kind::AnswerStream) {
                // send() is done once the stream has begun, so it can't report what goes wrong
                // later. The failure arrives as an error message in place of the answer. A plain
                // JSON answer is read within send(), which then throws.
                EXPECT_EQ(failure, "<no failure>");
                ASSERT_TRUE(mcptest::waitUntil([&] { return answer.has_value(); }, 60'000));
                EXPECT_EQ(answer->kind, llm::mcp::JsonRpcMessage::Kind::ErrorResponse);
                failure = answer->error.message;
            }
        }
        // The difference is how far memory rose at its highest during the transfer, even if it was
        // released again by now.
        const qint64 growth = peakMemory() - before;
        EXPECT_EQ(failure.toStdString(), tooLarge.toStdString());
        // 64 MiB is four times the cap, which leaves room for buffers and copies but is far below
        // the 1,024 MiB on offer.
        EXPECT_LT(growth, 64 * mib) << "peak memory grew by " << growth / mib << " MiB";
        // The transfer stopped: most of the gibibyte was never sent.
        EXPECT_LT(server.bodyBytesSent(), 256 * mib);
    }
}

} // namespace
