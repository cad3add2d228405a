// What goes on the wire: each dialect's body, headers and settings, checked
// on the requests a real server received; and that no key or header ever
// reaches an error text or a log line.
#include "FakeLlmServer.h"
#include "TestParts.h"

#include "llm/Agent.h"
#include "llm/Provider.h"

#include <QJsonArray>
#include <QLoggingCategory>
#include <QMutex>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace llmtest;

namespace {

// Runs an agent against a scripted local server, then compares the recorded path, headers and JSON
// body with literal expectations. conversation(), tools() and allSettings() give both dialects the
// same input, so where the two expected bodies differ, the encoding differs. Replies are queued
// first, then runOnce() builds the agent and reads its stream to the end, and after that a test
// looks at server.requests(). A LogCapture has to exist before the run whose log lines are
// examined, because it collects them through a process-wide Qt message handler.
const QString apiKey = QStringLiteral("sk-test-secret-4f9a8b7c6d5e");
// Eight bytes make two full base64 groups and one group of two bytes, hence the twelve characters
// ending in a single = sign in both expected bodies. The explicit length keeps the literal's
// closing zero byte out.
const QByteArray imageBytes("\x89PNG\r\n\x1a\n", 8);

// Gives the encoders something for each rule: a system message inside the history, two user turns
// in a row, text beside an image, a tool call and its result under one id, and two assistant turns
// in a row. These nine messages plus the agent's own system prompt become ten OpenAI entries, but
// five Anthropic turns and one system string. A change here means changing both expected arrays.
QList<llm::Message> conversation()
{
    using llm::Message;
    return {
        Message::system("Extra rules."),
        Message::user("Look"),
        Message::user(QList<llm::ContentPart>{llm::TextPart{"What is this?"}, llm::ImagePart{imageBytes, "image/png"}}),
        Message::assistant(QList<llm::ContentPart>{llm::TextPart{"Let me check"},
                                                   llm::ToolCallPart{"c1", "lookup", QJsonObject{{"q", "x"}}}}),
        Message::tool({llm::ToolResultPart{"c1", "lookup", llm::ToolOutput::text("found")}}),
        Message::user("thanks"),
        Message::assistant("You're"),
        Message::assistant("welcome"),
        Message::user("bye"),
    };
}

// The schema must come out unchanged, under "parameters" for OpenAI and under "input_schema" for
// Anthropic.
llm::ToolMap tools()
{
    llm::ToolMap map;
    map.insert("lookup", llm::dynamicTool("Looks things up",
                                          QJsonObject{{"type", "object"},
                                                      {"properties", QJsonObject{{"q", QJsonObject{{"type", "string"}}}}},
                                                      {"required", QJsonArray{"q"}}},
                                          [](llm::JsonValue, llm::ToolCallContext) -> QCoro::Task<llm::JsonValue> {
                                              // Runs just in the signed-thinking test, where the
                                              // scripted model calls lookup; elsewhere the tool
                                              // only has to be declared.
                                              co_return QStringLiteral("x");
                                          }));
    return map;
}

// The six values differ from one another, so a setting written under the wrong key shows up as a
// wrong number.
llm::CallSettings allSettings()
{
    llm::CallSettings s;
    s.maxOutputTokens = 100;
    s.temperature = 0.5;
    s.topP = 0.9;
    s.topK = 40;
    s.presencePenalty = 0.1;
    s.frequencyPenalty = 0.2;
    return s;
}

// Captures every message Qt logs while it lives, with the "llm" debug lines on.
class LogCapture
{
public:
    LogCapture()
    {
        // The list is static and outlives each capture, so lines from an earlier test would
        // otherwise count for this one.
        s_lines.clear();
        // The tests look for debug lines, which the category may otherwise hold back.
        QLoggingCategory::setFilterRules(QStringLiteral("llm.debug=true"));
        m_previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture()
    {
        // The handler and the filter rules belong to the whole process, so both are put back here.
        // For the same reason captures must not overlap: a second one would empty the first one's
        // list.
        qInstallMessageHandler(m_previous);
        QLoggingCategory::setFilterRules(QString());
    }
    QStringList lines() const { return s_lines; }

private:
    // Static because Qt takes a plain function pointer, which is also why the lines go to a static
    // list. The category is put in front, as in "llm: leaving out ...", and a null category
    // becomes an empty prefix.
    static void handler(QtMsgType, const QMessageLogContext& ctx, const QString& msg)
    {
        s_lines.append(QString::fromLatin1(ctx.category ? ctx.category : "") + ": " + msg);
    }
    static inline QStringList s_lines;
    QtMessageHandler m_previous;
};

class Requests : public ::testing::Test
{
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a server
    // that is not listening.
    void SetUp() override { ASSERT_TRUE(server.listen()); }

    llm::ProviderSettings settings() const
    {
        llm::ProviderSettings s;
        // Has to be read once SetUp() has the server listening.
        s.baseURL = server.baseUrl();
        s.apiKey = apiKey;
        // These two must arrive with both dialects' requests, and the key test checks that the
        // title header stays out of the log.
        s.headers = {{"HTTP-Referer", "https://kelm.example"}, {"X-Title", "Kelm"}};
        // Keeps the pause before a retry to milliseconds.
        s.retry.initialDelay = 5ms;
        return s;
    }

    // Returns after the run is over, so the caller can read the recorded requests straight away.
    // With withTools false the choice still stays at Auto; the test for absent settings counts on
    // tool_choice being left out in that case.
    QList<llm::StreamPart> runOnce(llm::LanguageModelPtr model, llm::CallSettings call, bool withTools,
                                   std::optional<llm::ToolChoice> choice = llm::ToolChoice::Auto)
    {
        llm::AgentSettings s;
        s.model = std::move(model);
        s.system = QStringLiteral("You are Kelm.");
        if (withTools)
            s.tools = tools();
        s.toolChoice = choice;
        s.callSettings = call;
        // The Agent is a temporary that dies at the end of this statement, so the stream has to
        // carry on without it.
        auto stream = llm::Agent(s).stream(conversation());
        return collect(*stream).parts;
    }

    FakeLlmServer server;
};

// OpenAI's chat format has no field for topK, so that setting is dropped with a log line while the
// other five go out.
TEST_F(Requests, OpenAIBodyHeadersAndSettings)
{
    server.enqueue(FakeLlmScripts::openAiText({"ok"}));
    LogCapture logs;
    runOnce(llm::OpenAICompatibleProvider(settings()).chatModel("gpt-test"), allSettings(), true);
    // Fatal, since the next line indexes the list.
    ASSERT_EQ(server.requests().size(), 1);
    const RecordedRequest& r = server.requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/chat/completions");
    EXPECT_EQ(r.header("authorization"), "Bearer " + apiKey.toUtf8());
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("x-title"), "Kelm");
    EXPECT_EQ(r.header("http-referer"), "https://kelm.example");
    // The key goes out in the Authorization header here, and the header of the other dialect must
    // not appear beside it.
    EXPECT_FALSE(r.hasHeader("x-api-key"));

    const QJsonObject& b = r.json;
    EXPECT_EQ(b["model"].toString(), "gpt-test");
    EXPECT_EQ(b["stream"], QJsonValue(true));
    // Without this option an OpenAI stream carries no token counts.
    EXPECT_EQ(b["stream_options"].toObject(), (QJsonObject{{"include_usage", true}}));
    EXPECT_EQ(b["max_tokens"].toInt(), 100);
    EXPECT_DOUBLE_EQ(b["temperature"].toDouble(), 0.5);
    EXPECT_DOUBLE_EQ(b["top_p"].toDouble(), 0.9);
    EXPECT_DOUBLE_EQ(b["presence_penalty"].toDouble(), 0.1);
    EXPECT_DOUBLE_EQ(b["frequency_penalty"].toDouble(), 0.2);
    EXPECT_FALSE(b.contains("top_k"));
    EXPECT_TRUE(logs.lines().join('\n').contains("leaving out setting=topK dialect=openai"));

    // Parsed before comparing, so key order and spacing in this text do not matter. The tool
    // call's "arguments" is the exception: it is a JSON string, compared character by character,
    // and must be the compact form without a space after the colon.
    const QJsonArray expectedMessages = QJsonDocument::fromJson(R"([
        {"role":"system","content":"You are Kelm."},
        {"role":"system","content":"Extra rules."},
        {"role":"user","content":"Look"},
        {"role":"user","content":[{"type":"text","text":"What is this?"},
                                  {"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}}]},
        {"role":"assistant","content":"Let me check",
         "tool_calls":[{"id":"c1","type":"function","function":{"name":"lookup","arguments":"{\"q\":\"x\"}"}}]},
        {"role":"tool","tool_call_id":"c1","content":"found"},
        {"role":"user","content":"thanks"},
        {"role":"assistant","content":"You're"},
        {"role":"assistant","content":"welcome"},
        {"role":"user","content":"bye"}
    ])").array();
    // The body is printed on failure, so the differing message can be found.
    EXPECT_EQ(b["messages"].toArray(), expectedMessages)
        << QJsonDocument(b["messages"].toArray()).toJson().toStdString();

    const QJsonArray expectedTools = QJsonDocument::fromJson(R"([
        {"type":"function","function":{"name":"lookup","description":"Looks things up",
         "parameters":{"type":"object","properties":{"q":{"type":"string"}},"required":["q"]}}}
    ])").array();
    EXPECT_EQ(b["tools"].toArray(), expectedTools);
    EXPECT_EQ(b["tool_choice"].toString(), "auto");
}

// The mirror image of the OpenAI case: topK has a field here, and the two penalties are the
// settings that get dropped and logged.
TEST_F(Requests, AnthropicBodyHeadersAndSettings)
{
    server.enqueue(FakeLlmScripts::anthropicText({"ok"}));
    LogCapture logs;
    runOnce(llm::AnthropicProvider(settings()).messagesModel("claude-test"), allSettings(), true);
    ASSERT_EQ(server.requests().size(), 1);
    const RecordedRequest& r = server.requests()[0];
    EXPECT_EQ(r.path, "/v1/messages");
    EXPECT_EQ(r.header("x-api-key"), apiKey.toUtf8());
    // Anthropic's API expects a version header with each request.
    EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(r.header("x-title"), "Kelm");
    EXPECT_FALSE(r.hasHeader("authorization"));

    const QJsonObject& b = r.json;
    EXPECT_EQ(b["model"].toString(), "claude-test");
    EXPECT_EQ(b["stream"], QJsonValue(true));
    EXPECT_EQ(b["max_tokens"].toInt(), 100);
    EXPECT_DOUBLE_EQ(b["temperature"].toDouble(), 0.5);
    EXPECT_DOUBLE_EQ(b["top_p"].toDouble(), 0.9);
    EXPECT_EQ(b["top_k"].toInt(), 40);
    EXPECT_FALSE(b.contains("presence_penalty"));
    EXPECT_FALSE(b.contains("frequency_penalty"));
    const QString log = logs.lines().join('\n');
    EXPECT_TRUE(log.contains("leaving out setting=presencePenalty dialect=anthropic"));
    EXPECT_TRUE(log.contains("leaving out setting=frequencyPenalty dialect=anthropic"));
    // Anthropic takes system text outside the messages, so the agent's prompt and the system
    // message from the history are joined by a blank line, the agent's first.
    EXPECT_EQ(b["system"].toString(), "You are Kelm.\n\nExtra rules.");

    // Tool results ride in user turns, and turns of one role merge.
    const QJsonArray expectedMessages = QJsonDocument::fromJson(R"([
        {"role":"user","content":[
            {"type":"text","text":"Look"},
            {"type":"text","text":"What is this?"},
            {"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="}}]},
        {"role":"assistant","content":[
            {"type":"text","text":"Let me check"},
            {"type":"tool_use","id":"c1","name":"lookup","input":{"q":"x"}}]},
        {"role":"user","content":[
            {"type":"tool_result","tool_use_id":"c1","content":"found"},
            {"type":"text","text":"thanks"}]},
        {"role":"assistant","content":[{"type":"text","text":"You're"},{"type":"text","text":"welcome"}]},
        {"role":"user","content":[{"type":"text","text":"bye"}]}
    ])").array();
    // The first user turn holds three blocks, one from "Look" and two from the picture message.
    // The third turn starts with the tool result and then takes in "thanks", so user and assistant
    // turns alternate throughout.
    EXPECT_EQ(b["messages"].toArray(), expectedMessages)
        << QJsonDocument(b["messages"].toArray()).toJson().toStdString();

    const QJsonArray expectedTools = QJsonDocument::fromJson(R"([
        {"name":"lookup","description":"Looks things up",
         "input_schema":{"type":"object","properties":{"q":{"type":"string"}},"required":["q"]}}
    ])").array();
    EXPECT_EQ(b["tools"].toArray(), expectedTools);
    // The same Auto choice that OpenAI gets as a bare string is an object here.
    EXPECT_EQ(b["tool_choice"].toObject(), (QJsonObject{{"type", "auto"}}));
}

// One server serves three runs. Each run is read to its end before the next starts, so the index
// into requests() is the order of the runs, and the replies are queued in that order too.
TEST_F(Requests, AbsentSettingsAndToolsAreLeftOut)
{
    server.enqueue(FakeLlmScripts::openAiText({"ok"}));
    server.enqueue(FakeLlmScripts::anthropicText({"ok"}));
    server.enqueue(FakeLlmScripts::openAiText({"ok"}));
    runOnce(llm::OpenAICompatibleProvider(settings()).chatModel("m"), {}, false);
    runOnce(llm::AnthropicProvider(settings()).messagesModel("m"), {}, false);
    // Passes no choice at all, unlike the two runs above, which leave it at Auto but have no
    // tools.
    runOnce(llm::OpenAICompatibleProvider(settings()).chatModel("m"), {}, true, std::nullopt);
    ASSERT_EQ(server.requests().size(), 3);
    const QJsonObject openai = server.requests()[0].json;
    for (const char* key : {"max_tokens", "temperature", "top_p", "top_k", "presence_penalty", "frequency_penalty",
                            "tools", "tool_choice"})
        EXPECT_FALSE(openai.contains(key)) << key;
    const QJsonObject anthropic = server.requests()[1].json;
    // 4096 is what goes out when the caller sets no maximum; the Anthropic test above sets 100 and
    // finds 100.
    EXPECT_EQ(anthropic["max_tokens"].toInt(), 4096); // the API requires one
    for (const char* key : {"temperature", "top_p", "top_k", "tools", "tool_choice"})
        EXPECT_FALSE(anthropic.contains(key)) << key;
    // Tools without a tool choice: the provider's default applies.
    EXPECT_TRUE(server.requests()[2].json.contains("tools"));
    EXPECT_FALSE(server.requests()[2].json.contains("tool_choice"));
}

TEST_F(Requests, AConversationOfMegabytesIsSentWholeWithItsTools)
{
    // A follow-up to an answer of megabytes (the request is built by a
    // worker): every message reaches the server as it is, in order.
    const QString answer = QStringLiteral("Zeile \"%1\" 😀\n").repeated(300000);
    // size() counts UTF-16 units, two for the emoji. The line has 14, as the %1 is never filled in
    // and stays as text, so 300000 repeats give 4.2 million against a bound of about 3.1 million.
    ASSERT_GT(answer.size(), 3 * 1024 * 1024);
    server.enqueue(FakeLlmScripts::openAiText({"ok"}));
    server.enqueue(FakeLlmScripts::anthropicText({"ok"}));
    // The order has to match the two queued replies: OpenAI first, then Anthropic.
    for (const bool anthropic : {false, true}) {
        SCOPED_TRACE(anthropic ? "anthropic" : "openai");
        // No system prompt is set, so both dialects must send exactly three messages.
        llm::AgentSettings s;
        s.model = anthropic ? llm::AnthropicProvider(settings()).messagesModel("m")
                            : llm::OpenAICompatibleProvider(settings()).chatModel("m");
        s.tools = tools();
        auto stream = llm::Agent(s).stream({llm::Message::user("All of it"), llm::Message::assistant(answer),
                                            llm::Message::user("Shorter")});
        // A minute instead of the default limit, for building, sending and parsing megabytes.
        const Collected got = collect(*stream, {}, 60000);
        ASSERT_FALSE(got.timedOut);
        EXPECT_EQ(describe(got.parts).last(), "finish:stop");
    }
    ASSERT_EQ(server.requests().size(), 2);
    for (const RecordedRequest& r : server.requests()) {
        const QJsonArray messages = r.json["messages"].toArray();
        ASSERT_EQ(messages.size(), 3);
        // OpenAI sends plain text as a string and Anthropic as a list of blocks; the first block's
        // text is taken there, so the checks below fit both.
        auto textOf = [](const QJsonValue& m) {
            const QJsonValue content = m["content"];
            return content.isString() ? content.toString() : content.toArray().first()["text"].toString();
        };
        EXPECT_EQ(textOf(messages[0]), "All of it");
        // Compared inside EXPECT_TRUE, so a failure does not print both texts of megabytes.
        EXPECT_TRUE(textOf(messages[1]) == answer);
        EXPECT_EQ(textOf(messages[2]), "Shorter");
        EXPECT_TRUE(r.json.contains("tools"));
    }
}

// Covers what Anthropic's encoder must repair or preserve in a history, over a run of two
// requests.
TEST_F(Requests, AnthropicLeavesOutEmptyTextAndSendsSignedThinkingBack)
{
    // Step 1 thinks (signed) and calls a tool; step 2 must send the thinking back first.
    using FakeLlmScripts::event;
    // Takes the opening events with the thinking block and cuts off the helper's own ending,
    // because a tool call and a hand-written ending follow.
    QByteArray step1 =
        FakeLlmScripts::splitEvents(FakeLlmScripts::anthropicTextStream({}, "tool_use", {1, 1}, {"hmm"})).mid(0, 6).join();
    // Index 1, as the thinking block comes first. The input starts out empty here and arrives as
    // JSON text in the delta that follows.
    step1 += event("content_block_start",
                   QJsonObject{{"type", "content_block_start"},
                               {"index", 1},
                               {"content_block", QJsonObject{{"type", "tool_use"}, {"id", "t1"}, {"name", "lookup"}, {"input", QJsonObject{}}}}});
    step1 += event("content_block_delta",
                   QJsonObject{{"type", "content_block_delta"},
                               {"index", 1},
                               {"delta", QJsonObject{{"type", "input_json_delta"}, {"partial_json", "{\"q\":\"y\"}"}}}});
    step1 += event("content_block_stop", QJsonObject{{"type", "content_block_stop"}, {"index", 1}});
    // The stop reason tool_use is what sends the run on to a second step.
    step1 += event("message_delta", QJsonObject{{"type", "message_delta"},
                                                {"delta", QJsonObject{{"stop_reason", "tool_use"}}},
                                                {"usage", QJsonObject{{"output_tokens", 3}}}});
    step1 += event("message_stop", QJsonObject{{"type", "message_stop"}});
    server.enqueue(ScriptedResponse::sse({step1}));
    server.enqueue(FakeLlmScripts::anthropicText({"done"}));
    llm::AgentSettings s;
    s.model = llm::AnthropicProvider(settings()).messagesModel("m");
    s.tools = tools();
    // One step for the tool call and one for the answer; with a limit of one, the second request
    // would never be made.
    s.maxSteps = 2;
    // An empty user text (the API refuses empty text blocks), and an older
    // call whose stored input is not an object (the API wants one).
    const QList<llm::Message> history = {
        llm::Message::user(""),
        llm::Message::user("real question"),
        llm::Message::assistant(QList<llm::ContentPart>{llm::ToolCallPart{"old", "lookup", QJsonValue("{broken")}}),
        llm::Message::tool({llm::ToolResultPart{"old", "lookup", llm::ToolOutput::text("r")}}),
        llm::Message::user("again"),
    };
    auto stream = llm::Agent(s).stream(history);
    const Collected got = collect(*stream);
    ASSERT_EQ(describe(got.parts).last(), "finish:stop") << describe(got.parts).join(", ").toStdString();
    ASSERT_EQ(server.requests().size(), 2);
    const QJsonArray first = server.requests()[0].json["messages"].toArray();
    // The empty user message vanishes altogether, so the turn starts with "real question". The
    // stored input that is a string is sent as an empty object, and its result still refers to the
    // id "old".
    EXPECT_EQ(first, QJsonDocument::fromJson(R"([
        {"role":"user","content":[{"type":"text","text":"real question"}]},
        {"role":"assistant","content":[{"type":"tool_use","id":"old","name":"lookup","input":{}}]},
        {"role":"user","content":[{"type":"tool_result","tool_use_id":"old","content":"r"},{"type":"text","text":"again"}]}
    ])").array()) << QJsonDocument(first).toJson().toStdString();
    const QJsonArray second = server.requests()[1].json["messages"].toArray();
    // Three turns of history, the assistant turn from step 1 and the turn with its tool result.
    ASSERT_EQ(second.size(), 5);
    const QJsonArray assistant = second[3].toObject()["content"].toArray();
    ASSERT_EQ(assistant.size(), 2);
    // Text and signature go back together in one block, ahead of the tool_use block. Anthropic
    // checks the signature, so neither may change on the way.
    EXPECT_EQ(assistant[0].toObject(),
              (QJsonObject{{"type", "thinking"}, {"thinking", "hmm"}, {"signature", "c2lnbmF0dXJl"}}));
    EXPECT_EQ(assistant[1].toObject()["type"].toString(), "tool_use");
}

TEST_F(Requests, AQueryInTheBaseUrlStaysAQueryAndStaysOutOfLogs)
{
    server.enqueue(FakeLlmScripts::openAiText({"ok"}));
    llm::ProviderSettings s = settings();
    // The base ends in a slash and has a query, so the endpoint must be put in before the question
    // mark without doubling the slash: /v1/ becomes /v1/chat/completions, followed by the query.
    s.baseURL = server.baseUrl("/v1/?api-version=2024-01&sig=querysecret");
    LogCapture logs;
    runOnce(llm::OpenAICompatibleProvider(s).chatModel("m"), {}, false);
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].path, "/v1/chat/completions?api-version=2024-01&sig=querysecret");
    const QString log = logs.lines().join('\n');
    // Shows that the URL was logged at all; otherwise the check for the absent query would prove
    // nothing.
    EXPECT_TRUE(log.contains("/v1/chat/completions"));
    EXPECT_FALSE(log.contains("querysecret"));
}

TEST_F(Requests, NoKeyOrHeaderInErrorTextsOrLogLines)
{
    for (const llm::Dialect dialect : {llm::Dialect::OpenAIChat, llm::Dialect::AnthropicMessages}) {
        // A server for each dialect, so that the scripts do not mix. The model carries this
        // server's address, so runOnce() works although the fixture's own server is not involved.
        FakeLlmServer local;
        ASSERT_TRUE(local.listen());
        // A provider that echoes the key back in its message, a retried 429, then an answer.
        local.enqueue(ScriptedResponse::httpError(
            401, QStringLiteral(R"({"error":{"message":"Incorrect API key provided: %1"}})").arg(apiKey).toUtf8()));
        // Three replies serve two runs. The 401 is not retried and ends the first run; the second
        // run gets the 429, retries at once because of the zero wait, and receives the answer.
        local.enqueue(ScriptedResponse::httpError(429, R"({"error":{"message":"slow"}})", {{"Retry-After", "0"}}));
        local.enqueue(ScriptedResponse::sse({dialect == llm::Dialect::OpenAIChat ? FakeLlmScripts::openAiTextStream({"ok"})
                                                                               : FakeLlmScripts::anthropicTextStream({"ok"})}));
        llm::ProviderSettings s = settings();
        s.baseURL = local.baseUrl();
        const auto model = dialect == llm::Dialect::OpenAIChat ? llm::OpenAICompatibleProvider(s).chatModel("m")
                                                               : llm::AnthropicProvider(s).messagesModel("m");
        LogCapture logs;
        const QList<llm::StreamPart> failed = runOnce(model, allSettings(), true);
        const QList<llm::StreamPart> succeeded = runOnce(model, allSettings(), true);
        // A failure before any output yields a single part, the error.
        ASSERT_EQ(failed.size(), 1);
        const llm::Error& error = std::get<llm::ErrorPart>(failed[0]).error;
        // The rest of the provider's message survives and just the key inside it is replaced.
        EXPECT_EQ(error.description(), "Incorrect API key provided: [redacted] (HTTP 401)");
        EXPECT_EQ(describe(succeeded).last(), "finish:stop");

        const QString log = logs.lines().join('\n');
        // An empty log would pass all the checks below.
        EXPECT_FALSE(log.isEmpty());
        // Besides the key, header names and the word in front of the key are searched for, in any
        // case, so that a dumped header would be noticed even with its value cut out.
        for (const QString& secret : {apiKey, QStringLiteral("Bearer"), QStringLiteral("x-api-key"),
                                      QStringLiteral("Authorization"), QStringLiteral("X-Title")})
            EXPECT_FALSE(log.contains(secret, Qt::CaseInsensitive)) << secret.toStdString() << "\n" << log.toStdString();
    }
}

} // namespace
