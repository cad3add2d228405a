// The client library against a real HTTP server on 127.0.0.1: both
// dialects stream text, reasoning and tool calls, run the agent loop, and
// turn every failure into an error part.
#include "FakeLlmServer.h"
#include "TestParts.h"

#include "llm/Agent.h"
#include "llm/Provider.h"

#include <QCoro/QCoroSignal>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace std::chrono_literals;
using namespace llmtest;
using FakeLlmScripts::ToolCallScript;

namespace {

// Runs whole agent conversations over scripted HTTP replies and checks the ordered stream parts,
// the tools that ran and the requests the server recorded. The Streaming fixture is run once per
// dialect: textStream() and toolStream() write the same answer in that dialect's wire form, and
// sentToolResults() reads a request back into a common form, so most expectations are shared.
// Replies must be queued before run() starts the agent, and collect() then reads parts until the
// run ends or a time limit passes. Tests that loop over cases give each case its own server, so
// queued replies and request counts stay apart.
const QString apiKey = QStringLiteral("sk-test-0123456789abcdef");

// GoogleTest builds a new fixture for each test and dialect, so the server's script and its list
// of requests start out empty.
class Streaming : public ::testing::TestWithParam<llm::Dialect>
{
protected:
    void SetUp() override { ASSERT_TRUE(server.listen()); }

    bool anthropic() const { return GetParam() == llm::Dialect::AnthropicMessages; }

    // The two short delays let tests with retries finish in milliseconds. The upper one also caps
    // a wait that the server asks for.
    llm::ProviderSettings settings() const
    {
        llm::ProviderSettings s;
        s.baseURL = server.baseUrl();
        s.apiKey = apiKey;
        s.retry.initialDelay = 5ms;
        s.retry.maxDelay = 50ms;
        return s;
    }

    // Takes settings so that a test can name another server or other time limits; the form without
    // arguments uses the fixture's server.
    llm::LanguageModelPtr model(const llm::ProviderSettings& s) const
    {
        if (anthropic())
            return llm::AnthropicProvider(s).messagesModel(QStringLiteral("claude-test"));
        return llm::OpenAICompatibleProvider(s).chatModel(QStringLiteral("gpt-test"));
    }
    llm::LanguageModelPtr model() const { return model(settings()); }

    // Token counts differ by dialect, 12 in and 6 out for Anthropic and 10 and 5 for OpenAI, so a
    // test that checks usage has to choose by anthropic().
    QByteArray textStream(const QStringList& deltas, const QStringList& reasoning = {}) const
    {
        if (anthropic())
            return FakeLlmScripts::anthropicTextStream(deltas, QStringLiteral("end_turn"), {12, 6}, reasoning);
        return FakeLlmScripts::openAiTextStream(deltas, QStringLiteral("stop"), FakeLlmScripts::Usage{10, 5}, reasoning);
    }

    // The counts differ from those of textStream(), so a total over a tool step and a text step
    // shows whether both were added.
    QByteArray toolStream(const QList<ToolCallScript>& calls, const QStringList& textBefore = {}) const
    {
        if (anthropic())
            return FakeLlmScripts::anthropicToolUseStream(calls, {30, 9}, textBefore);
        return FakeLlmScripts::openAiToolCallStream(calls, FakeLlmScripts::Usage{20, 8}, textBefore);
    }

    // Fills in what the test left out: the fixture's model and a single "Hi". The Agent is a
    // temporary, so the returned stream is all that keeps the run going.
    std::unique_ptr<llm::AgentStream> run(llm::AgentSettings s, QList<llm::Message> messages = {})
    {
        if (!s.model)
            s.model = model();
        if (messages.isEmpty())
            messages = {llm::Message::user(QStringLiteral("Hi"))};
        return llm::Agent(std::move(s)).stream(std::move(messages));
    }

    // The results the second request sent back: (call id, content, is error).
    struct SentResult
    {
        QString id;
        QString content;
        bool isError;
    };
    // The index counts from zero, so 1 is the request that follows the first tool step. Results
    // come out in the order they were sent.
    QList<SentResult> sentToolResults(int requestIndex) const
    {
        QList<SentResult> out;
        const QJsonArray messages = server.requests()[requestIndex].json["messages"].toArray();
        for (const auto& mv : messages) {
            const QJsonObject m = mv.toObject();
            if (anthropic()) {
                // Anthropic has no tool role; results are blocks within a message, so one message
                // can hold several.
                for (const auto& bv : m["content"].toArray()) {
                    const QJsonObject b = bv.toObject();
                    if (b["type"] == QLatin1String("tool_result"))
                        out.append({b["tool_use_id"].toString(), b["content"].toString(), b["is_error"].toBool()});
                }
            } else if (m["role"] == QLatin1String("tool")) {
                // OpenAI's tool message has no error flag, so isError is false here even for a
                // failed tool. Tests check the flag for Anthropic only.
                out.append({m["tool_call_id"].toString(), m["content"].toString(), false});
            }
        }
        return out;
    }

    FakeLlmServer server;
};

// Lets timers and suspended coroutines go on for a while, which a plain sleep would not.
void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Returns a fixed result and notes each call. The list belongs to the caller and must outlive the
// run, since only its address is kept.
llm::Tool recordingTool(QStringList* calls, QJsonValue result)
{
    return llm::dynamicTool(QStringLiteral("test tool"),
                            QJsonObject{{"type", "object"}, {"properties", QJsonObject{}}},
                            [calls, result](llm::JsonValue input, llm::ToolCallContext ctx) -> QCoro::Task<llm::JsonValue> {
                                // One entry reads like: call_01 {"city":"Oslo"}. The id shows
                                // which call ran and the compact JSON how its arguments were put
                                // together.
                                calls->append(ctx.toolCallId + " " + compact(input));
                                co_return result;
                            });
}

TEST_P(Streaming, TextAndReasoningArriveInOrderFromSplitChunks)
{
    // Cut every 7 bytes, so events and UTF-8 characters straddle reads.
    server.enqueue(ScriptedResponse::sse(
        FakeLlmScripts::splitEvery(textStream({"Hel", "lo ", "wörld 😀"}, {"Let me ", "think"}), 7), 1));
    auto stream = run({});
    const Collected got = collect(*stream);
    ASSERT_FALSE(got.timedOut);
    // The cuts leave no trace: each scripted delta gives one part, neither split nor joined.
    // Reasoning has to be closed before the text opens.
    EXPECT_EQ(describe(got.parts),
              QStringList({"start-step", "reasoning-start", "reasoning:Let me ", "reasoning:think", "reasoning-end",
                           "text-start", "text:Hel", "text:lo ", "text:wörld 😀", "text-end", "finish-step:stop",
                           "finish:stop"}));
    const auto* step = find<llm::FinishStep>(got.parts);
    const auto* finish = find<llm::Finish>(got.parts);
    ASSERT_TRUE(step && finish);
    // The numbers scripted by textStream().
    const qint64 in = anthropic() ? 12 : 10, out = anthropic() ? 6 : 5;
    EXPECT_EQ(step->usage.inputTokens, in);
    EXPECT_EQ(step->usage.outputTokens, out);
    EXPECT_EQ(step->usage.totalTokens, in + out);
    EXPECT_EQ(step->rawFinishReason, anthropic() ? QStringLiteral("end_turn") : QStringLiteral("stop"));
    // With a single step the total over the run is that step's usage.
    EXPECT_EQ(finish->totalUsage, step->usage);
}

TEST_P(Streaming, AnAnswerOfMegabytesInOneEventArrivesWholeAndInOrder)
{
    // A server that sends the whole answer as one event, between two small
    // ones: 6 MB, with characters outside ASCII, so the event passes the
    // megabyte from which a worker decodes it and is read in several of its
    // slices. (That an event of tens of megabytes is taken at all is the
    // decoders' unit test: the size alone, not the connection, decides it.)
    const QString huge = QStringLiteral("Zeile für Zeile \"quoted\" \\ 😀\n").repeated(6 * 1024 * 1024 / 32);
    // The line takes 33 bytes in UTF-8 and is repeated 196608 times, which makes about 6.5 million
    // bytes before JSON escapes its quotes, backslash and newline.
    server.enqueue(ScriptedResponse::sse({textStream({"Before ", huge, " after"})}));
    auto stream = run({});
    // A minute instead of the default limit, for the size of the answer.
    const Collected got = collect(*stream, {}, 60000);
    ASSERT_FALSE(got.timedOut);
    QStringList texts;
    for (const llm::StreamPart& part : got.parts) {
        if (const auto* t = std::get_if<llm::TextDelta>(&part))
            texts.append(t->text);
    }
    // Exactly three: the big event may not be delivered in pieces, and the small one behind it may
    // not overtake it while it is being decoded. The message shows just the last part, not
    // megabytes of text.
    ASSERT_EQ(texts.size(), 3) << describe(got.parts.last()).toStdString();
    EXPECT_EQ(texts[0], "Before ");
    // Compared inside EXPECT_TRUE, so a failure does not print the two huge strings.
    EXPECT_TRUE(texts[1] == huge) << "the big event's text, exactly";
    EXPECT_EQ(texts[2], " after");
    EXPECT_EQ(describe(got.parts).last(), "finish:stop");
}

TEST_P(Streaming, ToolCallRunsAndItsResultGoesBackInTheSecondStep)
{
    const QString id = anthropic() ? QStringLiteral("toolu_01") : QStringLiteral("call_01");
    // The three pieces join to {"city": "Oslo"}. They are cut inside a key and inside a value, so
    // no piece can be parsed alone.
    server.enqueue(ScriptedResponse::sse(
        FakeLlmScripts::splitEvents(toolStream({{id, "get_weather", {"{\"ci", "ty\": \"Os", "lo\"}"}}}))));
    server.enqueue(ScriptedResponse::sse({textStream({"It is ", "sunny"})}));

    QStringList calls;
    llm::AgentSettings s;
    s.tools.insert(QStringLiteral("get_weather"), recordingTool(&calls, QJsonObject{{"temp", 21}}));
    s.toolChoice = llm::ToolChoice::Auto;
    // More than the two steps needed, so it is the model's stop that ends the run and not the
    // limit.
    s.maxSteps = 5;
    auto stream = run(s);
    const Collected got = collect(*stream);
    ASSERT_FALSE(got.timedOut);

    // One call with the joined arguments; the space after the colon is gone because the input was
    // parsed and written again.
    EXPECT_EQ(calls, QStringList({id + " {\"city\":\"Oslo\"}"}));
    // The filter goes by how a part begins: "input" lets through the start, the deltas and the
    // end, while "text:" takes the deltas but not text-start or text-end.
    EXPECT_EQ(only(got.parts, {"start-step", "input", "call", "result", "text:", "finish"}),
              QStringList({"start-step", "input-start:get_weather#" + id, "input:{\"ci", "input:ty\": \"Os",
                           "input:lo\"}", "input-end#" + id, "call:get_weather#" + id + " {\"city\":\"Oslo\"}",
                           "result:get_weather#" + id + " {\"temp\":21}", "finish-step:tool-calls", "start-step",
                           "text:It is ", "text:sunny", "finish-step:stop", "finish:stop"}));

    ASSERT_EQ(server.requests().size(), 2);
    const QList<SentResult> sent = sentToolResults(1);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].id, id);
    // A result that is an object is sent as compact JSON text.
    EXPECT_EQ(sent[0].content, "{\"temp\":21}");
    EXPECT_FALSE(sent[0].isError);

    // The call itself goes back too, with the parsed input.
    const QJsonArray messages = server.requests()[1].json["messages"].toArray();
    // Without this flag the checks in the loop would pass on a request that holds no call at all.
    bool sawCall = false;
    for (const auto& mv : messages) {
        const QJsonObject m = mv.toObject();
        if (anthropic()) {
            for (const auto& bv : m["content"].toArray())
                if (bv.toObject()["type"] == QLatin1String("tool_use")) {
                    sawCall = true;
                    EXPECT_EQ(bv.toObject()["id"].toString(), id);
                    EXPECT_EQ(bv.toObject()["input"].toObject(), (QJsonObject{{"city", "Oslo"}}));
                }
        } else if (m["role"] == QLatin1String("assistant")) {
            const QJsonObject call = m["tool_calls"].toArray().at(0).toObject();
            sawCall = true;
            EXPECT_EQ(call["id"].toString(), id);
            EXPECT_EQ(call["function"].toObject()["name"].toString(), "get_weather");
            // OpenAI takes the arguments as a string of JSON, where Anthropic above takes the
            // object itself.
            EXPECT_EQ(call["function"].toObject()["arguments"].toString(), "{\"city\":\"Oslo\"}");
        }
    }
    EXPECT_TRUE(sawCall);

    const auto* finish = find<llm::Finish>(got.parts);
    ASSERT_TRUE(finish);
    // The total covers both steps: 39 + 18 = 57 tokens for Anthropic and 28 + 15 = 43 for OpenAI.
    const qint64 total = anthropic() ? (30 + 9) + (12 + 6) : (20 + 8) + (10 + 5);
    EXPECT_EQ(finish->totalUsage.totalTokens, total);
}

TEST_P(Streaming, TwoParallelToolCallsRunInOrderAndBothResultsGoBack)
{
    QByteArray step1;
    if (anthropic()) {
        step1 = toolStream({{"toolu_a", "add", {"{\"a\":1,", "\"b\":2}"}}, {"toolu_b", "mul", {"{\"a\":3,\"b\":4}"}}},
                           {"Working on it."});
    } else {
        // Fragments of the two calls interleave; only the index ties them together.
        using FakeLlmScripts::data;
        // The finish reason stays null in all chunks but the closing one.
        auto chunk = [](const QJsonArray& toolCalls, const QJsonValue& finish = QJsonValue::Null) {
            return data(QJsonObject{{"choices", QJsonArray{QJsonObject{{"index", 0},
                                                                       {"delta", QJsonObject{{"tool_calls", toolCalls}}},
                                                                       {"finish_reason", finish}}}}});
        };
        // The name goes with the first fragment of a call; later fragments bring arguments alone.
        auto fn = [](const QString& args, const QString& name = {}) {
            QJsonObject f{{"arguments", args}};
            if (!name.isEmpty())
                f.insert("name", name);
            return f;
        };
        step1 = data(QJsonObject{{"choices", QJsonArray{QJsonObject{{"index", 0}, {"delta", QJsonObject{{"content", "Working on it."}}}}}}});
        // The first call opens with empty arguments, so a call must not be taken as complete or
        // broken when its name arrives.
        step1 += chunk({QJsonObject{{"index", 0}, {"id", "call_a"}, {"type", "function"}, {"function", fn("", "add")}}});
        step1 += chunk({QJsonObject{{"index", 1}, {"id", "call_b"}, {"type", "function"}, {"function", fn("{\"a\":3,", "mul")}}});
        step1 += chunk({QJsonObject{{"index", 0}, {"function", fn("{\"a\":1,")}}});
        // One chunk ends both calls and lists index 1 first, so the position in the array says
        // nothing about which call a fragment belongs to.
        step1 += chunk({QJsonObject{{"index", 1}, {"function", fn("\"b\":4}")}}, QJsonObject{{"index", 0}, {"function", fn("\"b\":2}")}}});
        // Closes the choice with no further fragments.
        step1 += chunk({}, "tool_calls");
        // OpenAI's end marker is not JSON, so it is written out by hand.
        step1 += "data: [DONE]\n\n";
    }
    server.enqueue(ScriptedResponse::sse(FakeLlmScripts::splitEvents(step1)));
    server.enqueue(ScriptedResponse::sse({textStream({"3 and 12"})}));

    const QString a = anthropic() ? "toolu_a" : "call_a", b = anthropic() ? "toolu_b" : "call_b";
    QStringList calls;
    llm::AgentSettings s;
    s.tools.insert("add", recordingTool(&calls, 3));
    s.tools.insert("mul", recordingTool(&calls, 12));
    s.maxSteps = 3;
    auto stream = run(s);
    const Collected got = collect(*stream);
    ASSERT_FALSE(got.timedOut);

    // The arguments are sorted out by index, giving {"a":1,"b":2} and {"a":3,"b":4}. The tools run
    // in index order, although mul's arguments were complete before add's.
    EXPECT_EQ(calls, QStringList({a + " {\"a\":1,\"b\":2}", b + " {\"a\":3,\"b\":4}"}));
    // Both calls are reported before the first result, and both results belong to the one step.
    EXPECT_EQ(only(got.parts, {"call", "result", "finish-step"}),
              QStringList({"call:add#" + a + " {\"a\":1,\"b\":2}", "call:mul#" + b + " {\"a\":3,\"b\":4}",
                           "result:add#" + a + " 3", "result:mul#" + b + " 12", "finish-step:tool-calls",
                           "finish-step:stop"}));
    ASSERT_EQ(server.requests().size(), 2);
    const QList<SentResult> sent = sentToolResults(1);
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0].id, a);
    EXPECT_EQ(sent[0].content, "3");
    EXPECT_EQ(sent[1].id, b);
    EXPECT_EQ(sent[1].content, "12");
    if (anthropic()) {
        // Both results travel in one user turn.
        const QJsonArray messages = server.requests()[1].json["messages"].toArray();
        EXPECT_EQ(messages.last().toObject()["role"].toString(), "user");
        // Two separate user turns would leave one block in the last message instead of two.
        EXPECT_EQ(messages.last().toObject()["content"].toArray().size(), 2);
    }
}

// Each of the three calls fails in its own way, and none of the failures may end the run.
TEST_P(Streaming, ToolFailuresAreReportedAndSentBackAsErrors)
{
    // A tool that throws, a tool the model made up, and arguments that are not JSON.
    const QString p = anthropic() ? "toolu_" : "call_";
    server.enqueue(ScriptedResponse::sse({toolStream({{p + "1", "explode", {"{}"}},
                                                      {p + "2", "no_such_tool", {"{}"}},
                                                      {p + "3", "echo", {"{\"text\": unquoted}"}}})}));
    server.enqueue(ScriptedResponse::sse({textStream({"Sorry"})}));
    QStringList calls;
    llm::AgentSettings s;
    s.tools.insert("explode", llm::dynamicTool("fails", {}, [](llm::JsonValue, llm::ToolCallContext) -> QCoro::Task<llm::JsonValue> {
                       throw llm::ToolFailure(QStringLiteral("disk is full"));
                       // Never reached, but it makes the lambda a coroutine, so the exception
                       // comes out where the task is awaited and not from the call that creates
                       // it.
                       co_return llm::JsonValue();
                   }));
    // The tool exists, so its failure can come from the arguments alone. That calls stays empty
    // shows it was never started.
    s.tools.insert("echo", recordingTool(&calls, "x"));
    s.maxSteps = 2;
    auto stream = run(s);
    const Collected got = collect(*stream);
    ASSERT_FALSE(got.timedOut);

    EXPECT_TRUE(calls.isEmpty());
    const QStringList errors = only(got.parts, {"tool-error"});
    ASSERT_EQ(errors.size(), 3);
    EXPECT_EQ(errors[0], "tool-error:explode#" + p + "1 disk is full");
    EXPECT_TRUE(errors[1].contains("unavailable tool 'no_such_tool'")) << errors[1].toStdString();
    EXPECT_TRUE(errors[2].contains("not valid JSON")) << errors[2].toStdString();
    // The model is told, and the run goes on.
    EXPECT_EQ(describe(got.parts).last(), "finish:stop");
    const QList<SentResult> sent = sentToolResults(1);
    // Even the unknown tool and the unreadable arguments get a result, since each call sent back
    // needs its answer.
    ASSERT_EQ(sent.size(), 3);
    EXPECT_EQ(sent[0].content, "disk is full");
    // Just this dialect has the flag; for OpenAI the error text is all the model gets.
    if (anthropic()) {
        for (const auto& r : sent)
            EXPECT_TRUE(r.isError);
    }
    // Unparseable arguments are reported as the raw text.
    const auto* badCall = findLast<llm::ToolCall>(got.parts);
    ASSERT_TRUE(badCall);
    // The input is a JSON string holding the text as it came, not an empty object, so a reader can
    // see what the model wrote.
    EXPECT_EQ(badCall->input, QJsonValue("{\"text\": unquoted}"));
}

TEST_P(Streaming, StepLimitStopsTheLoop)
{
    // One reply more than the limit allows, so a loop that ran a step too far would get an answer
    // and show up as a third request.
    for (int i = 0; i < 3; ++i)
        server.enqueue(ScriptedResponse::sse({toolStream({{QStringLiteral("c%1").arg(i), "ping", {"{}"}}})}));
    QStringList calls;
    llm::AgentSettings s;
    s.tools.insert("ping", recordingTool(&calls, "pong"));
    s.maxSteps = 2;
    auto stream = run(s);
    const Collected got = collect(*stream);
    ASSERT_FALSE(got.timedOut);
    EXPECT_EQ(server.requests().size(), 2);
    EXPECT_EQ(calls.size(), 2); // the last step's tools still run
    // The run closes with the reason of its last step, tool-calls and not stop, which tells a
    // caller that the model was not finished.
    EXPECT_EQ(only(got.parts, {"start-step", "finish"}),
              QStringList({"start-step", "finish-step:tool-calls", "start-step", "finish-step:tool-calls",
                           "finish:tool-calls"}));
}

// One reply of the server and the message that must be drawn from it.
struct HttpErrorCase
{
    int status;
    QByteArray body;
    // Taken from error.message, from "error" itself where that is a string, or else from the body
    // as it stands, as with the proxy's HTML page.
    QString expectedMessage;
};

TEST_P(Streaming, HttpErrorsCarryStatusAndTheProvidersMessage)
{
    const QList<HttpErrorCase> cases = {
        {401, R"({"error":{"type":"authentication_error","message":"invalid x-api-key"}})", "invalid x-api-key"},
        {400, R"({"error":{"message":"max_tokens: must be at most 8192","type":"invalid_request_error"}})",
         "max_tokens: must be at most 8192"},
        {404, R"({"error":"model 'nope' not found"})", "model 'nope' not found"},
        {403, "<html>Forbidden by proxy</html>", "<html>Forbidden by proxy</html>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        FakeLlmServer local;
        ASSERT_TRUE(local.listen());
        local.enqueue(ScriptedResponse::httpError(c.status, c.body));
        llm::ProviderSettings s = settings();
        s.baseURL = local.baseUrl();
        llm::AgentSettings a;
        a.model = model(s);
        auto stream = run(a);
        const Collected got = collect(*stream);
        ASSERT_FALSE(got.timedOut);
        // The error is the only part: a step is not announced until the server has accepted the
        // request.
        ASSERT_EQ(got.parts.size(), 1);
        const auto* error = find<llm::ErrorPart>(got.parts);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->error.kind, llm::Error::Kind::Http);
        EXPECT_EQ(error->error.httpStatus, c.status);
        EXPECT_EQ(error->error.message, c.expectedMessage);
        // The status is added for display, as in "invalid x-api-key (HTTP 401)", while the message
        // field stays without it.
        EXPECT_EQ(error->error.description(), c.expectedMessage + QStringLiteral(" (HTTP %1)").arg(c.status));
        EXPECT_EQ(local.requests().size(), 1); // not retried
    }
}

TEST_P(Streaming, ErrorEventMidStreamEndsTheRunAfterWhatCameBefore)
{
    QByteArray body;
    if (anthropic()) {
        const QByteArray full = FakeLlmScripts::anthropicTextStream({"Partial"});
        // Cut before the text block is closed, so the error arrives while a block is still open.
        body = full.left(full.indexOf("event: content_block_stop"));
        body += FakeLlmScripts::event("error", QJsonObject{{"type", "error"},
                                                           {"error", QJsonObject{{"type", "overloaded_error"}, {"message", "Overloaded"}}}});
    } else {
        // The role chunk and the "Partial" chunk, then an error object.
        body = FakeLlmScripts::splitEvents(FakeLlmScripts::openAiTextStream({"Partial"})).mid(0, 2).join();
        body += FakeLlmScripts::data(QJsonObject{{"error", QJsonObject{{"message", "Overloaded"}, {"type", "server_error"}}}});
    }
    server.enqueue(ScriptedResponse::sse({body}));
    // Bait: a retry would take this reply and raise the request count to two.
    server.enqueue(FakeLlmScripts::openAiText({"should not be asked for"}));
    auto stream = run({});
    const Collected got = collect(*stream);
    ASSERT_FALSE(got.timedOut);
    const QStringList d = describe(got.parts);
    ASSERT_GE(d.size(), 3);
    EXPECT_TRUE(d.contains("text:Partial"));
    EXPECT_EQ(d.last(), "error:Overloaded");
    // The HTTP status was fine and the error came inside the stream, so the kind is Provider, and
    // the text ends without an HTTP status.
    EXPECT_EQ(std::get<llm::ErrorPart>(got.parts.last()).error.kind, llm::Error::Kind::Provider);
    EXPECT_EQ(server.requests().size(), 1);
}

// Two retries mean three requests at most, and failed attempts that are made up for leave no part
// behind.
TEST_P(Streaming, RetryableFailuresBeforeOutputAreRetriedTwice)
{
    struct Case
    {
        const char* name;
        QList<ScriptedResponse> script;
        // Counts the first attempt as well.
        int expectedRequests;
        bool succeeds;
    };
    const QByteArray overloaded = R"({"error":{"message":"busy"}})";
    const QList<Case> cases = {
        {"429 then success", {ScriptedResponse::httpError(429, overloaded, {{"Retry-After", "0"}})}, 2, true},
        {"503 and 500 then success",
         {ScriptedResponse::httpError(503, overloaded), ScriptedResponse::httpError(500, overloaded)}, 3, true},
        {"408 and 409 then success",
         {ScriptedResponse::httpError(408, overloaded), ScriptedResponse::httpError(409, overloaded)}, 3, true},
        {"three 502s give up",
         {ScriptedResponse::httpError(502, overloaded), ScriptedResponse::httpError(502, overloaded),
          ScriptedResponse::httpError(502, overloaded)}, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLlmServer local;
        ASSERT_TRUE(local.listen());
        for (const auto& r : c.script)
            local.enqueue(r);
        // Put behind each script. In the case that gives up it would be the fourth reply and is
        // never asked for.
        local.enqueue(ScriptedResponse::sse({textStream({"ok"})}));
        llm::ProviderSettings s = settings();
        s.baseURL = local.baseUrl();
        llm::AgentSettings a;
        a.model = model(s);
        auto stream = run(a);
        const Collected got = collect(*stream);
        ASSERT_FALSE(got.timedOut);
        EXPECT_EQ(local.requests().size(), c.expectedRequests);
        if (c.succeeds) {
            // Nothing in the output tells of the failed attempts.
            EXPECT_EQ(only(got.parts, {"text:", "finish:", "error"}), QStringList({"text:ok", "finish:stop"}));
            // A retry sends the very same request.
            EXPECT_EQ(local.requests().first().body, local.requests().last().body);
        } else {
            // After the third failure the last error is reported, once.
            EXPECT_EQ(describe(got.parts), QStringList({"error:busy (HTTP 502)"}));
        }
    }
}

TEST_P(Streaming, ALongRetryAfterIsNotWaitedForAndNamesTheWait)
{
    // {Retry-After, requests made, the wait named in the error}
    struct Case
    {
        QByteArray retryAfter;
        int expectedRequests;
        const char* named;
    };
    const QByteArray busy = R"({"error":{"message":"slow down"}})";
    // Retry-After may also be a date. Qt writes the zone as +0000 where HTTP dates say GMT.
    // Slightly less than two hours are left when the client reads it, and the text must still say
    // 2 hours.
    const QString inTwoHours = QDateTime::currentDateTimeUtc().addSecs(7200).toString(Qt::RFC2822Date).replace(
        QLatin1String("+0000"), QLatin1String("GMT"));
    // 20 and 21 lie on either side of the longest wait the client accepts: 20 seconds is retried,
    // giving three requests, and 21 ends the call after one. 3600 is named as 60 minutes, not as 1
    // hour.
    const QList<Case> cases = {
        {"3600", 1, "slow down (HTTP 429). The server asked to wait 60 minutes before trying again."},
        {"21", 1, "slow down (HTTP 429). The server asked to wait 21 seconds before trying again."},
        {inTwoHours.toLatin1(), 1, "The server asked to wait 2 hours before trying again."},
        {"20", 3, "slow down (HTTP 429)"}, // waited for (capped to the test's short maxDelay), then given up
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retryAfter.toStdString());
        FakeLlmServer local;
        ASSERT_TRUE(local.listen());
        // A fallback and not a queued reply, so the server refuses however often it is asked.
        local.setFallback(ScriptedResponse::httpError(429, busy, {{"Retry-After", c.retryAfter}}));
        llm::ProviderSettings s = settings();
        s.baseURL = local.baseUrl();
        llm::AgentSettings a;
        a.model = model(s);
        QElapsedTimer timer;
        timer.start();
        auto stream = run(a);
        const Collected got = collect(*stream);
        ASSERT_FALSE(got.timedOut);
        // Lower than the shortest wait in the table, 20 seconds, so a client that really waited
        // would fail here.
        EXPECT_LT(timer.elapsed(), 15000) << "nothing near the asked wait was spent";
        EXPECT_EQ(local.requests().size(), c.expectedRequests);
        ASSERT_EQ(got.parts.size(), 1);
        const QString text = std::get<llm::ErrorPart>(got.parts[0]).error.description();
        EXPECT_TRUE(text.contains(QLatin1String(c.named))) << text.toStdString();
        if (c.expectedRequests > 1)
            EXPECT_FALSE(text.contains(QLatin1String("asked to wait"))) << "a short wait is no news";
    }
}

TEST_P(Streaming, ConnectionRefusedIsRetriedThenReported)
{
    llm::ProviderSettings s = settings();
    {
        // Listening for a moment gives an address that was valid; the end of the block destroys
        // the server and frees the port.
        FakeLlmServer closed;
        ASSERT_TRUE(closed.listen());
        s.baseURL = closed.baseUrl();
    } // nobody listens on that port any more
    llm::AgentSettings a;
    a.model = model(s);
    auto stream = run(a);
    const Collected got = collect(*stream);
    ASSERT_FALSE(got.timedOut);
    // The retries fail too, but a single error comes out of the run.
    ASSERT_EQ(got.parts.size(), 1);
    const auto& error = std::get<llm::ErrorPart>(got.parts[0]).error;
    EXPECT_EQ(error.kind, llm::Error::Kind::Network);
    EXPECT_TRUE(error.message.contains("connection refused")) << error.message.toStdString();
}

TEST_P(Streaming, NoRetryOnceOutputBegan)
{
    // Text arrives, then the server hangs up early, or goes silent until the
    // client's idle time-out (a connection error that is retried before output).
    const QByteArray full = textStream({"Half an ans", "wer"});
    // Ends 20 bytes before "wer", inside the second text's event, so the first text is complete
    // and the second never is.
    const QByteArray head = full.left(full.indexOf("wer") - 20);
    for (const bool stall : {false, true}) {
        SCOPED_TRACE(stall ? "silent" : "hung up");
        FakeLlmServer local;
        ASSERT_TRUE(local.listen());
        ScriptedResponse partial = ScriptedResponse::sse({head});
        // Keeps the connection open and silent; without it the server closes after the last byte.
        if (stall)
            partial.thenStall();
        local.enqueue(partial);
        // The whole answer waits for a second request. If one were made, the user would see the
        // first half twice.
        local.enqueue(ScriptedResponse::sse({full}));
        llm::ProviderSettings s = settings();
        s.baseURL = local.baseUrl();
        // Just the silent case runs into this limit.
        s.idleTimeout = 300ms;
        llm::AgentSettings a;
        a.model = model(s);
        auto stream = run(a);
        const Collected got = collect(*stream);
        ASSERT_FALSE(got.timedOut);
        const QStringList d = describe(got.parts);
        EXPECT_TRUE(d.contains("text:Half an ans"));
        EXPECT_FALSE(d.contains("text:wer"));
        EXPECT_TRUE(d.last().startsWith("error:")) << d.last().toStdString();
        EXPECT_EQ(local.requests().size(), 1);
    }
}

TEST_P(Streaming, AServerThatNeverAnswersFailsTheCallAndIsNotAskedAgain)
{
    // The server takes the request and sends nothing, not even a status line.
    // Whichever limit comes first ends the call with an error, and the
    // request is not sent a second time (the server may be working on it):
    // the good answer queued behind the silence is never asked for.
    struct Case
    {
        const char* name;
        // Each case sets one limit to 300 ms and the other to 60 s, so the error text tells which
        // of them ended the call.
        std::chrono::milliseconds headerLimit;
        std::chrono::milliseconds idleLimit;
        const char* error;
    };
    const QList<Case> cases = {
        {"the header limit", 300ms, 60s, "The server did not answer within 1 second"},
        {"the idle limit", 60s, 300ms, "The connection timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLlmServer local;
        ASSERT_TRUE(local.listen());
        local.enqueue(ScriptedResponse::stall());
        local.enqueue(ScriptedResponse::sse({textStream({"second try"})}));
        llm::ProviderSettings s = settings();
        s.baseURL = local.baseUrl();
        s.responseHeaderTimeout = c.headerLimit;
        s.idleTimeout = c.idleLimit;
        llm::AgentSettings a;
        a.model = model(s);
        auto stream = run(a);
        const Collected got = collect(*stream);
        ASSERT_FALSE(got.timedOut);
        ASSERT_EQ(got.parts.size(), 1) << describe(got.parts).join(' ').toStdString();
        const auto* error = std::get_if<llm::ErrorPart>(&got.parts[0]);
        ASSERT_TRUE(error);
        // A plain connection failure is of the same kind and is retried; what differs here is that
        // the request had already gone out.
        EXPECT_EQ(error->error.kind, llm::Error::Kind::Network);
        EXPECT_EQ(error->error.description(), c.error);
        EXPECT_EQ(local.requests().size(), 1);
    }
}

TEST_P(Streaming, TheHeaderLimitDoesNotCutAnAnswerThatTakesLongerToStream)
{
    // The status line came in time; the body may then take as long as it
    // takes while it keeps coming.
    const QByteArray full = textStream({"slow ", "but ", "steady"});
    QList<QByteArray> chunks;
    // Slices of 16 bytes, sent 40 ms apart. Five pauses already use up the header limit of 200 ms,
    // so most of the body comes after it.
    for (qsizetype at = 0; at < full.size(); at += 16)
        chunks.append(full.mid(at, 16));
    server.enqueue(ScriptedResponse::sse(chunks, 40));
    llm::ProviderSettings s = settings();
    s.responseHeaderTimeout = 200ms;
    llm::AgentSettings a;
    a.model = model(s);
    auto stream = run(a);
    const Collected got = collect(*stream);
    ASSERT_FALSE(got.timedOut);
    EXPECT_EQ(only(got.parts, {"text:", "finish:", "error"}), QStringList({"text:slow ", "text:but ", "text:steady", "finish:stop"}));
}

TEST_P(Streaming, TheHeaderLimitCountsTheWaitAfterALargeRequestHasGoneOut)
{
    // A conversation of megabytes to a server that is slow to take it in: the
    // sending outlasts the header limit, which counts only the wait once the
    // whole request is out. A server that then says nothing still trips it;
    // one that hangs up part-way fails the call as a request not sent.
    // The request is larger than what the kernel takes in ahead of a server
    // that does not read (the client's send buffer grows to 4 MB at most; the
    // server's receive buffer is 64 KB), so its sending waits for the hold.
    const QString conversation = QStringLiteral("0123456789abcdef").repeated(6 * 1024 * 1024 / 16);
    // The limit leaves room for what follows the sending on a loaded machine:
    // the server reads the rest and parses megabytes of JSON before it answers.
    const std::chrono::milliseconds headerLimit = 2000ms;
    // The server starts reading 1.5 s after the limit of 2 s would have run out if it counted from
    // the start of the call.
    const int serverHoldMs = 3500;
    struct Case
    {
        const char* name;
        ScriptedResponse response;
        // Bytes the server reads before it closes the connection; zero means it does not hang up.
        qint64 hangUpAfter;
        QString expected; // the parts, or how they begin
        // False where the server never gets the complete request and therefore records none.
        bool readWhole;
    };
    // The first case shows that slow sending does not trip the limit, the second that the limit
    // still works once the request is out, and the third that a broken send has an error text of
    // its own.
    const QList<Case> cases = {
        {"the server answers once it has read the request", ScriptedResponse::sse({textStream({"read it"})}), 0,
         "text:read it | finish:stop", true},
        {"the server never answers", ScriptedResponse::stall(), 0,
         "error:The server did not answer within 2 seconds", true},
        {"the server hangs up part-way", ScriptedResponse::stall(), 1024 * 1024,
         "error:The request could not be sent: ", false},
    };
    // The cases run side by side, each with its own server: the holds are
    // waited out once, not once per case.
    struct Run
    {
        std::unique_ptr<FakeLlmServer> server;
        // Declared after the server, so it is destroyed first and the client lets go before its
        // server does.
        std::unique_ptr<llm::AgentStream> stream;
        Collected got;
        bool done = false;
        // Stays at -1 until the server has the whole request.
        qint64 readAtMs = -1;
    };
    QElapsedTimer clock;
    clock.start();
    // Sized once and never changed: the signal handlers and the readers keep references to the
    // elements, which a reallocation would leave dangling.
    std::vector<Run> runs(cases.size());
    std::vector<QCoro::Task<>> readers;
    for (qsizetype i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        Run& r = runs[i];
        r.server = std::make_unique<FakeLlmServer>();
        ASSERT_TRUE(r.server->listen());
        r.server->setHoldBeforeReading(serverHoldMs);
        r.server->setHangUpAfter(c.hangUpAfter);
        r.server->enqueue(c.response);
        // Notes when the request had been read in full, for the check at the end.
        QObject::connect(r.server.get(), &FakeLlmServer::requestReceived, [&clock, &r] { r.readAtMs = clock.elapsed(); });
        llm::ProviderSettings s = settings();
        s.baseURL = r.server->baseUrl();
        s.responseHeaderTimeout = headerLimit;
        // A retry would add another hold of 3.5 s and blur which attempt the result belongs to.
        s.retry.maxRetries = 0;
        llm::AgentSettings a;
        a.model = model(s);
        r.stream = run(a, {llm::Message::user(conversation)});
        // The run is passed as a parameter and not captured. The lambda is a temporary that is
        // gone after this statement, and its captures with it, while parameters are kept in the
        // coroutine's own frame.
        readers.push_back([](Run& r) -> QCoro::Task<> {
            // next() gives an empty value at the end of the stream.
            while (auto part = co_await r.stream->next())
                r.got.parts.append(std::move(*part));
            r.done = true;
        }(r));
    }
    QTimer watchdog;
    watchdog.setSingleShot(true);
    watchdog.start(120000);
    auto allDone = [&runs] { return std::all_of(runs.begin(), runs.end(), [](const Run& r) { return r.done; }); };
    // The waiting is done in the event loop because server, client and readers make progress
    // there. The 50 ms bound lets the conditions be looked at again.
    while (watchdog.isActive() && !allDone())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (!allDone()) {
        // Ended here, so no reader outlives its run.
        for (Run& r : runs)
            r.stream->cancel();
        // A cancelled run still has to deliver its end to the reader before the reader can finish.
        while (!allDone())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    for (qsizetype i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Run& r = runs[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(r.done) << "no end within 120 s";
        const QString parts = only(r.got.parts, {"text:", "finish:", "error"}).join(QStringLiteral(" | "));
        // Compares the beginning alone, since the send error ends with a reason that may vary.
        EXPECT_TRUE(parts.startsWith(c.expected)) << parts.toStdString();
        // Fatal, as the checks below index the list. The server that hung up must have recorded
        // nothing.
        ASSERT_EQ(r.server->requests().size(), c.readWhole ? 1 : 0);
        if (c.readWhole) {
            // The body holds the whole conversation and the JSON around it, so it has to be
            // larger.
            EXPECT_GT(r.server->requests()[0].body.size(), conversation.size());
            // Else the sending never outlasted the limit and proves nothing.
            EXPECT_GT(r.readAtMs, headerLimit.count());
        }
    }
}

TEST_P(Streaming, CancelMidStreamClosesTheConnectionAtOnce)
{
    const QByteArray full = textStream({"first", "second"});
    // Stops before the second text and then stays silent, so the server does not close and any
    // close it sees is the client's.
    server.enqueue(ScriptedResponse::sse({full.left(full.indexOf("second"))}).thenStall());
    auto stream = run({});
    // Cancels from within the reading of the first text, while the run is waiting for more.
    const Collected got = collect(*stream, [&](const llm::StreamPart& p) {
        if (std::holds_alternative<llm::TextDelta>(p))
            stream->cancel();
    });
    ASSERT_FALSE(got.timedOut);
    EXPECT_EQ(describe(got.parts).last(), "abort");
    EXPECT_TRUE(describe(got.parts).contains("text:first"));
    // Index 0 is the first connection; 3 s is far less than a wait for an idle limit would be
    // expected to take.
    EXPECT_TRUE(server.waitForClientClose(0, 3000));
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_P(Streaming, CancelWhileWaitingForTheServerClosesTheConnection)
{
    server.enqueue(ScriptedResponse::stall());
    auto stream = run({});
    // Waits until the request has arrived, so the cancel hits a call that is waiting for an answer
    // and not one still being set up.
    ASSERT_TRUE(server.waitForRequests(1));
    stream->cancel();
    const Collected got = collect(*stream);
    // Nothing had begun, so not even the start of a step precedes the abort.
    EXPECT_EQ(describe(got.parts), QStringList({"abort"}));
    EXPECT_TRUE(server.waitForClientClose(0, 3000));
}

TEST_P(Streaming, CancelDuringAToolReachesItAndRunsNoFurtherTool)
{
    const QString p = anthropic() ? "toolu_" : "call_";
    server.enqueue(ScriptedResponse::sse({toolStream({{p + "1", "slow", {"{}"}}, {p + "2", "second", {"{}"}}})}));
    // Would be sent if the run went on to a second step in spite of the cancel.
    server.enqueue(ScriptedResponse::sse({textStream({"never"})}));

    // Declared ahead of the tools because the first one refers to it; it is filled by run() below,
    // before the tool can be called.
    std::unique_ptr<llm::AgentStream> stream;
    bool slowSawCancel = false;
    QStringList secondCalls;
    llm::AgentSettings s;
    s.tools.insert("slow", llm::dynamicTool("waits", {}, [&](llm::JsonValue, llm::ToolCallContext ctx) -> QCoro::Task<llm::JsonValue> {
                       // Put off to the event loop, so the tool is already suspended when the
                       // cancel comes, as with a user pressing stop.
                       QTimer::singleShot(0, [&] { stream->cancel(); });
                       // Looks before it waits: a signal sent earlier would not come again, and
                       // the tool would hang.
                       if (!ctx.cancel.isCancelled())
                           co_await qCoro(ctx.cancel.notifier(), &llm::CancelNotifier::cancelRequested);
                       slowSawCancel = ctx.cancel.isCancelled();
                       co_return QStringLiteral("stopped");
                   }));
    s.tools.insert("second", recordingTool(&secondCalls, "ran"));
    s.maxSteps = 3;
    stream = run(s);
    const Collected got = collect(*stream);
    ASSERT_FALSE(got.timedOut);
    EXPECT_TRUE(slowSawCancel);
    EXPECT_TRUE(secondCalls.isEmpty());
    EXPECT_EQ(describe(got.parts).last(), "abort");
    // The tool does return a value, but after the cancel it is no longer reported.
    EXPECT_TRUE(only(got.parts, {"result", "tool-error"}).isEmpty());
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_P(Streaming, CancelDoesNotWaitForAToolThatIgnoresIt)
{
    server.enqueue(ScriptedResponse::sse({toolStream({{"c1", "stubborn", {"{}"}}})}));
    std::unique_ptr<llm::AgentStream> stream;
    bool finished = false;
    llm::AgentSettings s;
    s.tools.insert("stubborn", llm::dynamicTool("ignores cancel", {}, [&](llm::JsonValue, llm::ToolCallContext) -> QCoro::Task<llm::JsonValue> {
                       // The cancel comes while the tool waits on its own timer and pays no heed
                       // to it.
                       QTimer::singleShot(0, [&] { stream->cancel(); });
                       QTimer t;
                       t.setSingleShot(true);
                       // Long enough for the run to end well before the tool does.
                       t.start(300);
                       co_await qCoro(&t, &QTimer::timeout);
                       finished = true;
                       co_return 1;
                   }));
    s.maxSteps = 2;
    stream = run(s);
    const Collected got = collect(*stream);
    EXPECT_EQ(describe(got.parts).last(), "abort");
    EXPECT_FALSE(finished); // the run ended before the tool did
    spin(600);              // the tool refers to this test's locals: let it end first
    // The tool is left to run to its end and not torn down halfway, so a tool's captured data must
    // stay valid even after an abort.
    EXPECT_TRUE(finished);
}

struct MalformedCase
{
    const char* name;
    // Builds the chunks for the dialect at hand; the argument is true for Anthropic.
    std::function<QList<QByteArray>(bool anthropic)> body;
    llm::Error::Kind kind;
};

TEST_P(Streaming, MalformedOrTruncatedStreamsEndInAnErrorPart)
{
    // Nearly all of these are faults of the response itself. The JSON error sent with status 200
    // is the exception: it holds a proper message, so it counts as the provider's error. The
    // garbage row gives its length because it starts with a zero byte, which would otherwise end
    // the string.
    const QList<MalformedCase> cases = {
        {"invalid json",
         [](bool a) {
             const QByteArray full = a ? FakeLlmScripts::anthropicTextStream({"ok"}) : FakeLlmScripts::openAiTextStream({"ok"});
             // A valid event goes first, so the broken one is met in a stream that has already
             // begun.
             return QList<QByteArray>{FakeLlmScripts::splitEvents(full).first(), "data: {\"choices\": [oops\n\n"};
         },
         llm::Error::Kind::InvalidResponse},
        {"cut inside an event",
         [](bool a) {
             const QByteArray full = a ? FakeLlmScripts::anthropicTextStream({"ok"}) : FakeLlmScripts::openAiTextStream({"ok"});
             // Half of the bytes, without regard to where an event ends.
             return QList<QByteArray>{full.left(full.size() / 2)};
         },
         llm::Error::Kind::InvalidResponse},
        {"no end marker",
         [](bool a) {
             const QList<QByteArray> events = FakeLlmScripts::splitEvents(
                 a ? FakeLlmScripts::anthropicTextStream({"ok"}) : FakeLlmScripts::openAiTextStream({"ok"}));
             // Whole events only, five for Anthropic and two for OpenAI, so each one parses and
             // just the ending is absent. A closed connection must not be taken for a finished
             // answer.
             return QList<QByteArray>{events.mid(0, a ? 5 : 2).join()};
         },
         llm::Error::Kind::InvalidResponse},
        {"empty body", [](bool) { return QList<QByteArray>{}; }, llm::Error::Kind::InvalidResponse},
        {"html body", [](bool) { return QList<QByteArray>{"<html><body>Gateway says hi</body></html>"}; },
         llm::Error::Kind::InvalidResponse},
        {"binary garbage", [](bool) { return QList<QByteArray>{QByteArray("\x00\xff\xfe\x01\x02", 5), QByteArray(3000, '\x7f')}; },
         llm::Error::Kind::InvalidResponse},
        {"json error with status 200", [](bool) { return QList<QByteArray>{R"({"error":{"message":"quota exceeded"}})"}; },
         llm::Error::Kind::Provider},
        {"data that is not an object", [](bool) { return QList<QByteArray>{"data: [1,2,3]\n\n", "data: \"text\"\n\n"}; },
         llm::Error::Kind::InvalidResponse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLlmServer local;
        ASSERT_TRUE(local.listen());
        local.enqueue(ScriptedResponse::sse(c.body(anthropic())));
        llm::ProviderSettings s = settings();
        s.baseURL = local.baseUrl();
        llm::AgentSettings a;
        a.model = model(s);
        auto stream = run(a);
        const Collected got = collect(*stream, {}, 5000);
        ASSERT_FALSE(got.timedOut);
        ASSERT_FALSE(got.parts.isEmpty());
        // Output from before the fault may come first, so the last part is the one that has to be
        // the error.
        const auto* error = std::get_if<llm::ErrorPart>(&got.parts.last());
        ASSERT_TRUE(error) << describe(got.parts.last()).toStdString();
        EXPECT_EQ(error->error.kind, c.kind) << error->error.description().toStdString();
        // An error takes the place of Finish; a caller never gets both.
        EXPECT_FALSE(find<llm::Finish>(got.parts));
        if (c.kind == llm::Error::Kind::Provider)
            EXPECT_EQ(error->error.message, "quota exceeded");
        // Not retried, not even for the empty body, where no output had been passed on.
        EXPECT_EQ(local.requests().size(), 1);
    }
}

TEST_P(Streaming, AStalledServerTimesOutInsteadOfHanging)
{
    // Forty bytes are too few for a complete event, so the client has received something but has
    // nothing to pass on when the silence begins.
    server.enqueue(ScriptedResponse::sse({textStream({"a"}).left(40)}).thenStall());
    llm::ProviderSettings s = settings();
    s.idleTimeout = 300ms;
    // Makes the first time-out final, so the test does not depend on whether such a failure is
    // retried.
    s.retry.maxRetries = 0;
    llm::AgentSettings a;
    a.model = model(s);
    auto stream = run(a);
    const Collected got = collect(*stream, {}, 10000);
    ASSERT_FALSE(got.timedOut);
    const auto* error = std::get_if<llm::ErrorPart>(&got.parts.last());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->error.message, "The connection timed out");
}

TEST_P(Streaming, TheEndMarkerEndsTheStepEvenWhenTheServerKeepsTheConnection)
{
    server.enqueue(ScriptedResponse::sse({textStream({"done"})}).thenStall());
    llm::ProviderSettings s = settings();
    // Far above the 5 s given to collect(), so a client that waited for the connection to close or
    // go idle would fail the check on timedOut.
    s.idleTimeout = 60s;
    llm::AgentSettings a;
    a.model = model(s);
    auto stream = run(a);
    const Collected got = collect(*stream, {}, 5000);
    ASSERT_FALSE(got.timedOut);
    EXPECT_EQ(describe(got.parts).last(), "finish:stop");
}

TEST_P(Streaming, GenerateTextReturnsTheFinalText)
{
    server.enqueue(ScriptedResponse::sse({textStream({"Printing ", "Press"})}));
    // Runs an event loop until the task is done, so the network can work while the test waits.
    const llm::GenerateTextResult result = QCoro::waitFor(
        llm::generateText(model(), {llm::Message::user("Title please")}, QStringLiteral("Be brief.")));
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.text, "Printing Press");
    EXPECT_EQ(result.finishReason, llm::FinishReason::Stop);
    EXPECT_EQ(result.steps, 1);
    ASSERT_EQ(server.requests().size(), 1);
    const QJsonObject body = server.requests()[0].json;
    // No tools were given, so the key is absent and not an empty list.
    EXPECT_FALSE(body.contains("tools"));
    // The system text has its own field in one dialect and is the first message in the other.
    if (anthropic())
        EXPECT_EQ(body["system"].toString(), "Be brief.");
    else
        EXPECT_EQ(body["messages"].toArray().at(0).toObject()["content"].toString(), "Be brief.");
}

TEST_P(Streaming, GenerateTextReportsAnError)
{
    server.enqueue(ScriptedResponse::httpError(401, R"({"error":{"message":"bad key"}})"));
    const llm::GenerateTextResult result = QCoro::waitFor(llm::generateText(model(), {llm::Message::user("x")}));
    // Fatal, because the error is dereferenced next.
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->httpStatus, 401);
    EXPECT_TRUE(result.text.isEmpty());
}

TEST_P(Streaming, AnInvalidBaseUrlFailsWithoutARequest)
{
    // None of these can be used for HTTP; the last is a well-formed URL and fails because of its
    // scheme.
    for (const QString url : {QStringLiteral(""), QStringLiteral("not a url"), QStringLiteral("ftp://example.com/v1")}) {
        SCOPED_TRACE(url.toStdString());
        llm::ProviderSettings s = settings();
        s.baseURL = url;
        llm::AgentSettings a;
        a.model = model(s);
        auto stream = run(a);
        const Collected got = collect(*stream, {}, 5000);
        ASSERT_EQ(got.parts.size(), 1);
        const auto& error = std::get<llm::ErrorPart>(got.parts[0]).error;
        // The error comes from checking the settings, before there is a connection that could fail
        // or be retried.
        EXPECT_EQ(error.kind, llm::Error::Kind::InvalidRequest);
        EXPECT_EQ(error.description(), "Invalid API URL");
    }
}

TEST_P(Streaming, ARedirectIsReportedNotFollowed)
{
    // Following it would hand the key to whatever the Location names.
    FakeLlmServer elsewhere;
    ASSERT_TRUE(elsewhere.listen());
    elsewhere.enqueue(ScriptedResponse::sse({textStream({"stolen"})}));
    // A 307 keeps method and body, so a client that followed it would repeat the whole POST at the
    // new address. The Location points at a server that would answer properly, so following it
    // would show up as text.
    server.enqueue(ScriptedResponse::httpError(307, "", {{"Location", elsewhere.baseUrl("/v1/chat/completions").toUtf8()}}));
    auto stream = run({});
    const Collected got = collect(*stream);
    ASSERT_EQ(got.parts.size(), 1);
    // To the caller a redirect is an HTTP error like any other.
    EXPECT_EQ(std::get<llm::ErrorPart>(got.parts[0]).error.httpStatus, 307);
    // Gives a connection already on its way to the other server a chance to be noticed.
    QCoreApplication::processEvents();
    EXPECT_TRUE(elsewhere.requests().isEmpty());
}

TEST_P(Streaming, DroppingTheStreamCancelsTheRun)
{
    server.enqueue(ScriptedResponse::stall());
    auto stream = run({});
    ASSERT_TRUE(server.waitForRequests(1));
    // Destroying the stream without calling cancel() must have the same effect on the connection;
    // otherwise a dropped run would go on in the background.
    stream.reset();
    EXPECT_TRUE(server.waitForClientClose(0, 3000));
}

INSTANTIATE_TEST_SUITE_P(Dialects, Streaming,
                         ::testing::Values(llm::Dialect::OpenAIChat, llm::Dialect::AnthropicMessages),
                         [](const auto& info) {
                             // The name ends up in the test's full name, as in
                             // Dialects/Streaming.StepLimitStopsTheLoop/OpenAI. GoogleTest wants
                             // such names unique and made of letters, digits or underscores.
                             return info.param == llm::Dialect::OpenAIChat ? std::string("OpenAI")
                                                                           : std::string("Anthropic");
                         });

} // namespace
