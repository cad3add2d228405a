// JSON-RPC messages, the line framing of a server's output and what a tool
// result gives the model: pure logic, no process.
#include "Features/MCP/StdioLineBuffer.h"
#include "llm/mcp/Client.h"
#include "llm/mcp/JsonRpc.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

using llm::mcp::JsonRpcMessage;
using Kind = llm::mcp::JsonRpcMessage::Kind;

namespace {

// Checks three pieces of pure logic by value: reading and writing JSON-RPC messages, cutting a
// byte stream into lines, and turning a tool result into what the model sees. A table of texts
// drives the parser, chosen pieces of input drive the line buffer, and a helper builds tool
// results from JSON. The buffer leaves a carriage return on a line, and the parser accepts it.
struct ParseCase {
    // Becomes part of the test's name in gtest, so it must be unique and made of letters, digits
    // or underscores.
    const char* name;
    const char* json;
    std::optional<Kind> kind; // nothing: refused
};

class JsonRpcParsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(JsonRpcParsing, ReadsWhatJsonRpcAllowsAndRefusesTheRest)
{
    const ParseCase& c = GetParam();
    const std::optional<JsonRpcMessage> message = JsonRpcMessage::parse(QByteArray(c.json));
    // Stops here when the two disagree, so wherever a message was read, c.kind holds a value as
    // well.
    ASSERT_EQ(message.has_value(), c.kind.has_value()) << c.json;
    if (message)
        EXPECT_EQ(message->kind, *c.kind) << c.json;
}

// A method makes a request with an id and a notification without one. An answer needs an id and
// exactly one of result and error; the key is what counts, so a null result is still a result. An
// error may carry a null id, for a request that could not be read, but needs a code. A batch is
// refused because the top level must be an object.
INSTANTIATE_TEST_SUITE_P(
    Messages, JsonRpcParsing,
    ::testing::Values(
        ParseCase{"request", R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{}})", Kind::Request},
        ParseCase{"requestWithStringId", R"({"jsonrpc":"2.0","id":"a-1","method":"ping"})", Kind::Request},
        ParseCase{"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", Kind::Notification},
        ParseCase{"response", R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})", Kind::Response},
        ParseCase{"nullResult", R"({"jsonrpc":"2.0","id":1,"result":null})", Kind::Response},
        ParseCase{"errorResponse", R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"nope","data":[1]}})",
                  Kind::ErrorResponse},
        ParseCase{"errorForUnreadableRequest", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"x"}})",
                  Kind::ErrorResponse},
        ParseCase{"crlfAndSpaces", " {\"jsonrpc\":\"2.0\",\"method\":\"x\"}\r", Kind::Notification},
        ParseCase{"banner", "Server ready on stdio", std::nullopt},
        ParseCase{"batch", R"([{"jsonrpc":"2.0","method":"x"}])", std::nullopt},
        ParseCase{"noVersion", R"({"id":1,"method":"x"})", std::nullopt},
        ParseCase{"oldVersion", R"({"jsonrpc":"1.0","id":1,"method":"x"})", std::nullopt},
        ParseCase{"methodNotText", R"({"jsonrpc":"2.0","id":1,"method":5})", std::nullopt},
        ParseCase{"idObject", R"({"jsonrpc":"2.0","id":{},"method":"x"})", std::nullopt},
        ParseCase{"paramsText", R"({"jsonrpc":"2.0","method":"x","params":"y"})", std::nullopt},
        ParseCase{"resultAndError", R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":1,"message":"m"}})",
                  std::nullopt},
        ParseCase{"neitherResultNorError", R"({"jsonrpc":"2.0","id":1})", std::nullopt},
        ParseCase{"responseWithoutId", R"({"jsonrpc":"2.0","result":{}})", std::nullopt},
        ParseCase{"errorWithoutCode", R"({"jsonrpc":"2.0","id":1,"error":{"message":"m"}})", std::nullopt}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(JsonRpcMessages, EncodeAsOneLineAndReadBackTheSame)
{
    // The line feed inside the text has to be escaped on writing, or one message would reach the
    // reader as two lines.
    const QJsonObject params{{QStringLiteral("text"), QStringLiteral("two\nlines")},
                             {QStringLiteral("list"), QJsonArray{1, 2}}};
    const QList<JsonRpcMessage> messages{
        JsonRpcMessage::request(QJsonValue(42), QStringLiteral("tools/call"), params),
        JsonRpcMessage::request(QJsonValue(QStringLiteral("id-9")), QStringLiteral("ping")),
        JsonRpcMessage::notification(QStringLiteral("notifications/cancelled"), params),
        JsonRpcMessage::response(QJsonValue(3), params),
        JsonRpcMessage::errorResponse(QJsonValue(4), -32601, QStringLiteral("Method not found: x"), QJsonValue(5)),
    };
    for (const JsonRpcMessage& sent : messages) {
        const QByteArray line = sent.toCompactJson();
        EXPECT_FALSE(line.contains('\n')) << line.constData();
        const std::optional<JsonRpcMessage> back = JsonRpcMessage::parse(line);
        ASSERT_TRUE(back) << line.constData();
        EXPECT_EQ(back->toJson(), sent.toJson()) << line.constData();
    }
    // An answer echoes the id exactly as it came, string or number.
    EXPECT_EQ(JsonRpcMessage::response(QJsonValue(QStringLiteral("7")), {}).toJson().value(QStringLiteral("id")),
              QJsonValue(QStringLiteral("7")));
    // A response must have a result to be read back, so an undefined one is written as an empty
    // object.
    EXPECT_EQ(JsonRpcMessage::response(QJsonValue(1), QJsonValue::Undefined).toJson().value(QStringLiteral("result")),
              QJsonValue(QJsonObject()));
}

TEST(StdioLineFraming, LinesComeWholeWhateverTheReadsAre)
{
    StdioLineBuffer buffer(1024);
    // append() adds to this list without clearing it, so the test empties it between steps to see
    // only the new lines.
    QList<QByteArray> lines;
    // Two lines in one read, then one line over three reads.
    ASSERT_TRUE(buffer.append("{\"a\":1}\n{\"b\":2}\n{\"c\"", &lines));
    EXPECT_EQ(lines, (QList<QByteArray>{"{\"a\":1}", "{\"b\":2}"}));
    lines.clear();
    ASSERT_TRUE(buffer.append(":3", &lines));
    EXPECT_TRUE(lines.isEmpty());
    ASSERT_TRUE(buffer.append("}\r\n\n", &lines));
    // The carriage return stays (JSON white space); an empty line is a line.
    EXPECT_EQ(lines, (QList<QByteArray>{"{\"c\":3}\r", ""}));
    lines.clear();
    // A last line without its line feed is never handed on.
    ASSERT_TRUE(buffer.append("{\"partial\":", &lines));
    EXPECT_TRUE(lines.isEmpty());
    // The bytes of {"partial": wait for more input: two for the brace and the colon, nine for the
    // quoted word.
    EXPECT_EQ(buffer.pendingBytes(), 11);
}

TEST(StdioLineFraming, ALineOverTheLimitEndsTheStream)
{
    {
        // The limit counts the line without its line feed: 8 bytes pass, while 4 pending bytes and
        // 5 more make 9 and fail, though no line has ended.
        StdioLineBuffer buffer(8);
        QList<QByteArray> lines;
        EXPECT_TRUE(buffer.append("12345678\n", &lines)) << "exactly the limit fits";
        EXPECT_TRUE(buffer.append("1234", &lines));
        EXPECT_FALSE(buffer.append("56789", &lines)) << "pending, no line feed yet";
        EXPECT_TRUE(buffer.overflowed());
        EXPECT_EQ(buffer.pendingBytes(), 0) << "the memory is given back";
        EXPECT_FALSE(buffer.append("\n{}\n", &lines)) << "nothing more is read";
        EXPECT_EQ(lines, QList<QByteArray>{"12345678"});
    }
    {
        // Over the limit in one read that also ends the line.
        StdioLineBuffer buffer(8);
        QList<QByteArray> lines;
        // The line before the long one is still handed on, so a false return can come with lines
        // to handle; what follows is dropped.
        EXPECT_FALSE(buffer.append("{}\n123456789\n{}\n", &lines));
        EXPECT_EQ(lines, QList<QByteArray>{"{}"});
    }
}

llm::mcp::CallToolResult result(const char* json)
{
    // Text that does not parse gives an empty object, and so an empty result without an error. A
    // missing structuredContent stays undefined, not null.
    const QJsonObject raw = QJsonDocument::fromJson(json).object();
    llm::mcp::CallToolResult r;
    r.raw = raw;
    r.content = raw.value(QStringLiteral("content")).toArray();
    r.structuredContent = raw.value(QStringLiteral("structuredContent"));
    r.isError = raw.value(QStringLiteral("isError")).toBool();
    return r;
}

TEST(ToolResults, TextReachesTheModelAsTextEverythingElseAsJson)
{
    EXPECT_EQ(llm::mcp::toolOutput(result(
                  R"({"content":[{"type":"text","text":"one"},{"type":"text","text":"two"}]})")),
              QJsonValue(QStringLiteral("one\ntwo")));

    // One block that is not text turns the whole output into an array, and the text block stays in
    // it beside the others.
    const QJsonValue mixed = llm::mcp::toolOutput(result(
        R"({"content":[{"type":"text","text":"A dot:"},{"type":"image","data":"iVBO","mimeType":"image/png"},
                       {"type":"resource","resource":{"uri":"file:///a.txt","text":"hello"}}]})"));
    ASSERT_TRUE(mixed.isArray());
    EXPECT_EQ(mixed.toArray().size(), 3);
    EXPECT_EQ(mixed.toArray().at(1).toObject().value(QStringLiteral("data")), QJsonValue(QStringLiteral("iVBO")));
    EXPECT_EQ(mixed.toArray().at(2).toObject().value(QStringLiteral("resource")).toObject().value(QStringLiteral("text")),
              QJsonValue(QStringLiteral("hello")));

    // With no content blocks the structured object itself is the output; with neither, it is an
    // empty string, so the model still gets a value.
    EXPECT_EQ(llm::mcp::toolOutput(result(R"({"content":[],"structuredContent":{"sum":5}})")),
              QJsonValue(QJsonObject{{QStringLiteral("sum"), 5}}));
    EXPECT_EQ(llm::mcp::toolOutput(result(R"({"content":[]})")), QJsonValue(QString()));
}

TEST(ToolResults, AnErrorResultGivesItsText)
{
    EXPECT_EQ(llm::mcp::toolErrorText(result(R"({"content":[{"type":"text","text":"Disk full"}],"isError":true})")),
              QStringLiteral("Disk full"));
    // An error without text gets a fixed sentence, so the message is not empty.
    EXPECT_EQ(llm::mcp::toolErrorText(result(R"({"content":[],"isError":true})")),
              QStringLiteral("The tool reported an error"));
}

} // namespace
