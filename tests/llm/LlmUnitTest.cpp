// Pieces of the client that need no server: retry waits, wire variants of
// the stream decoders, the JSON scanner and the error-text helpers.
#include "TestParts.h"

#include "llm/detail/Dialect.h"
#include "llm/detail/JsonScan.h"
#include "llm/detail/Transport.h"

#include <QJsonArray>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace llmtest;
using namespace llm;

namespace {

// A usable Retry-After header replaces the computed backoff, an unusable one falls back to it, and
// maxDelay caps both. The rows pin those three rules against one policy and one fixed clock.
TEST(RetryDelay, BackoffRetryAfterAndCap)
{
    RetryPolicy p;
    // Backoff is initialDelay times factor for each retry after the first, so retries 1, 2 and 3
    // wait 2000, 4000 and 8000 ms.
    p.initialDelay = 2000ms;
    p.factor = 2.0;
    p.maxDelay = 60000ms;
    // The current time is passed in, not read from the system clock, so date headers give exact
    // waits: 07:28:05 against this 07:28:00 is 5000 ms, and a date in the past gives 0.
    const QDateTime now(QDate(2015, 10, 21), QTime(7, 28), Qt::UTC);
    struct Case
    {
        // Counts from 1; retry 1 waits the plain initialDelay with no factor applied.
        int retry;
        QByteArray header;
        qint64 expectedMs;
    };
    // An empty header means no server wait, while "0" is a real answer meaning retry at once, so
    // the two must not be merged. Plain numbers are seconds, may carry a fraction or surrounding
    // spaces, and win over backoff: " 7 " on retry 2 gives 7000, not 4000. A negative number
    // counts as unusable, so "-5" on retry 1 gives the 2000 ms backoff.
    const QList<Case> cases = {
        {1, "", 2000},
        {2, "", 4000},
        {3, "", 8000},
        {1, "3", 3000},
        {1, "0", 0},
        {1, "1.5", 1500},
        {2, " 7 ", 7000},
        {1, "3600", 60000},                          // capped
        {1, "Wed, 21 Oct 2015 07:28:05 GMT", 5000},  // an HTTP date
        {1, "Wed, 21 Oct 2015 07:27:00 GMT", 0},     // already past
        {1, "Wed, 21 Oct 2015 09:28:00 GMT", 60000}, // capped
        {2, "soon", 4000},                           // unusable: backoff
        {1, "-5", 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.toStdString() + " retry " + std::to_string(c.retry));
        EXPECT_EQ(detail::retryDelay(c.retry, c.header, p, now).count(), c.expectedMs);
    }
    // The cap holds for backoff too, even when it is below initialDelay: retry 5 would be 2000 *
    // 2^4 = 32000 ms and comes back as 100.
    p.maxDelay = 100ms;
    EXPECT_EQ(detail::retryDelay(5, "", p, now).count(), 100);
}

// Seconds are kept up to 119, then rounded up to whole minutes, and from 120 minutes shown as
// hours. Rounding up means the text doesn't promise a shorter wait than the server asked for: 121
// becomes 3 minutes. 7199 rounds up to 120 minutes first and so reads as 2 hours, while 7140 is
// exactly 119 minutes.
TEST(RetryDelay, TheServersWaitReadsAsAPersonWouldSayIt)
{
    const QList<QPair<qint64, QString>> cases = {
        {1, "1 second"}, {21, "21 seconds"}, {119, "119 seconds"}, {120, "2 minutes"},
        {121, "3 minutes"}, {3600, "60 minutes"}, {7140, "119 minutes"}, {7199, "2 hours"}, {7200, "2 hours"}, {86400, "24 hours"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(llm::Error::waitText(seconds), text) << seconds;
    // With an empty message the description is built from the status alone, followed by the wait
    // sentence. 90 is below the 120 second switch, so it stays in seconds.
    llm::Error e = llm::Error::http(429, QString());
    e.retryAfterSeconds = 90;
    EXPECT_EQ(e.description(), QStringLiteral("HTTP 429. The server asked to wait 90 seconds before trying again."));
}

// Timeouts, conflicts, rate limits and the listed server failures may pass on a later try. The
// second list holds success, a redirect and request errors, where sending the same request again
// would not help.
TEST(RetryDelay, RetryableStatuses)
{
    for (int s : {408, 409, 429, 500, 502, 503, 504, 529})
        EXPECT_TRUE(detail::isRetryableStatus(s)) << s;
    for (int s : {200, 301, 400, 401, 403, 404, 413, 422})
        EXPECT_FALSE(detail::isRetryableStatus(s)) << s;
}

// What one decoder run produced: the emitted parts as describe() text in the order they arrived,
// the error if there was one, and the final step result.
struct Decoded
{
    QStringList parts;
    std::optional<Error> error;
    detail::StepResult result;
};

// Runs a whole body through a fresh decoder in one feed. finish() tells the decoder that the input
// has ended, so it has to come before error() and result() are read; a body without an end marker
// depends on that. The callback writes into the local by reference, which works because the
// decoder does not outlive this function.
Decoded decode(Dialect dialect, const QByteArray& body)
{
    Decoded out;
    auto decoder = detail::makeDecoder(dialect, [&](StreamPart&& p) { out.parts.append(describe(p)); });
    decoder->feed(body);
    decoder->finish();
    out.error = decoder->error();
    out.result = decoder->result();
    return out;
}

// Each row is a shape of the chat stream that differs from the plain case, and none may end in an
// error. Parts are compared in order, so opening and closing of blocks is checked along with the
// content.
TEST(OpenAIDecoder, WireVariantsOfCompatibleServers)
{
    struct Case
    {
        const char* name;
        QByteArray body;
        QStringList expected;
    };
    const QList<Case> cases = {
        {"reasoning field and no [DONE] after a finish reason",
         "data: {\"choices\":[{\"index\":0,\"delta\":{\"reasoning\":\"r\"}}]}\n\n"
         "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"t\"},\"finish_reason\":\"length\"}]}\n\n",
         {"reasoning-start", "reasoning:r", "reasoning-end", "text-start", "text:t", "text-end"}},
        {"whole call in one chunk, arguments as an object, no id",
         "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"name\":\"f\",\"arguments\":{\"a\":1}}}]}}]}\n\n"
         "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\ndata: [DONE]\n\n",
         {"input-start:f#call_1", "input:{\"a\":1}", "input-end#call_1", "call:f#call_1 {\"a\":1}"}},
        {"call with no arguments at all",
         "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"x\",\"function\":{\"name\":\"now\"}}]}}]}\n\n"
         "data: [DONE]\n\n",
         {"input-start:now#x", "input-end#x", "call:now#x {}"}},
        {"other choices are ignored",
         "data: {\"choices\":[{\"index\":1,\"delta\":{\"content\":\"B\"}},{\"index\":0,\"delta\":{\"content\":\"A\"}}]}\n\n"
         "data: [DONE]\n\n",
         {"text-start", "text:A", "text-end"}},
        {"null content and keep-alive comments",
         ": ping\n\ndata: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":null}}]}\n\n"
         "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n: ping\n\ndata: [DONE]\n\n",
         {"text-start", "text:hi", "text-end"}},
        {"escaped text",
         "data: {\"choices\":[{\"delta\":{\"content\":\"a\\n\\\"b\\\" \\u00e9\\ud83d\\ude00\"}}]}\n\ndata: [DONE]\n\n",
         {"text-start", QString::fromUtf8("text:a\n\"b\" \xC3\xA9\xF0\x9F\x98\x80"), "text-end"}},
        {"nothing after [DONE] counts",
         "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: [DONE]\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n",
         {"text-start", "text:a", "text-end"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = decode(Dialect::OpenAIChat, c.body);
        // The message after << is evaluated only when the check fails, so the empty optional is
        // not dereferenced on success.
        EXPECT_FALSE(d.error) << d.error->description().toStdString();
        EXPECT_EQ(d.parts, c.expected) << d.parts.join(", ").toStdString();
    }
}

// Usage arrives in a later chunk whose choices list is empty; it must be read anyway and must not
// disturb the finish reason and text already collected.
TEST(OpenAIDecoder, UsageAndFinishReasonInTheStepResult)
{
    const Decoded d = decode(Dialect::OpenAIChat,
                             "data: {\"choices\":[{\"delta\":{\"content\":\"x\"},\"finish_reason\":\"content_filter\"}]}\n\n"
                             "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3,\"total_tokens\":10,"
                             "\"completion_tokens_details\":{\"reasoning_tokens\":2},\"prompt_tokens_details\":{\"cached_tokens\":4}}}\n\n"
                             "data: [DONE]\n\n");
    EXPECT_EQ(d.result.finishReason, FinishReason::ContentFilter);
    EXPECT_EQ(d.result.rawFinishReason, "content_filter");
    EXPECT_EQ(d.result.usage.inputTokens, 7);
    EXPECT_EQ(d.result.usage.outputTokens, 3);
    EXPECT_EQ(d.result.usage.totalTokens, 10);
    // Reasoning and cached counts come from the nested details objects. They are parts of the
    // output and input counts, not extra: the total stays 7 + 3 = 10.
    EXPECT_EQ(d.result.usage.reasoningTokens, 2);
    EXPECT_EQ(d.result.usage.cachedInputTokens, 4);
    EXPECT_EQ(d.result.text, "x");
}

// Here the type can come from the data or from the event line, and either may be absent. The rows
// also check that unfamiliar content is passed over and that only an error event makes the run
// fail.
TEST(AnthropicDecoder, WireVariants)
{
    struct Case
    {
        const char* name;
        QByteArray body;
        QStringList expected;
        bool fails;
    };
    // The first two rows send no content_block_stop, yet the text block is still closed when the
    // message ends. In the skipping row the server_tool_use block yields no parts, and a delta for
    // index 5, which was never opened, is dropped, not attached to another block. Tool input that
    // does not parse is not a stream error: {oops is passed on as a JSON string, which is why the
    // call shows it in quotes.
    const QList<Case> cases = {
        {"message_stop without data ends the stream",
         "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
         "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}\n\n"
         "event: message_stop\n\n",
         {"text-start", "text:a", "text-end"}, false},
        {"the event name stands in for a missing type",
         "event: content_block_start\ndata: {\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
         "event: content_block_delta\ndata: {\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"b\"}}\n\n"
         "event: message_stop\ndata: {}\n\n",
         {"text-start", "text:b", "text-end"}, false},
        {"error event without data", "event: ping\ndata: {\"type\":\"ping\"}\n\nevent: error\n\n", {}, true},
        {"unknown events and blocks are skipped",
         "event: future_thing\ndata: {\"type\":\"future_thing\"}\n\n"
         "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"server_tool_use\"}}\n\n"
         "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":5,\"delta\":{\"type\":\"text_delta\",\"text\":\"lost\"}}\n\n"
         "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
         {}, false},
        {"tool input that is not JSON",
         "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"tool_use\",\"id\":\"t\",\"name\":\"f\",\"input\":{}}}\n\n"
         "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{oops\"}}\n\n"
         "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
         "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
         {"input-start:f#t", "input:{oops", "input-end#t", "call:f#t \"{oops\""}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = decode(Dialect::AnthropicMessages, c.body);
        EXPECT_EQ(d.error.has_value(), c.fails);
        EXPECT_EQ(d.parts, c.expected) << d.parts.join(", ").toStdString();
    }
}

TEST(Decoders, AnEventOfTensOfMegabytesIsDecodedWhole)
{
    // A server may send a whole answer as one event: 20 MB here, past what
    // one event could hold before, fed in the slices the transport reads.
    const QByteArray text = QByteArray("0123456789abcdef").repeated(20 * 1024 * 1024 / 16);
    // The same text is wrapped once per dialect. It is plain ASCII without quotes or backslashes,
    // so it can be spliced into the JSON unescaped and compared byte for byte later.
    const QList<QPair<Dialect, QByteArray>> bodies = {
        {Dialect::OpenAIChat,
         "data: {\"choices\":[{\"delta\":{\"content\":\"" + text + "\"}}]}\n\ndata: [DONE]\n\n"},
        {Dialect::AnthropicMessages,
         "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
         "{\"type\":\"text\",\"text\":\"\"}}\n\n"
         "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
         "{\"type\":\"text_delta\",\"text\":\"" + text + "\"}}\n\n"
         "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"},
    };
    for (const auto& [dialect, body] : bodies) {
        SCOPED_TRACE(int(dialect));
        QStringList kinds;
        QString got;
        // Text is gathered separately and recorded only as "text", so the list of kinds stays
        // short while still counting how many text parts came.
        auto decoder = detail::makeDecoder(dialect, [&](StreamPart&& p) {
            if (const auto* t = std::get_if<TextDelta>(&p)) {
                kinds.append(QStringLiteral("text"));
                got += t->text;
            } else {
                kinds.append(describe(p));
            }
        });
        // The text is exactly five slices of 4 MiB and the JSON around it spills into a sixth,
        // short one, hence the qMin. The event therefore crosses slice borders several times, and
        // ASSERT stops at the first slice the decoder refuses.
        constexpr qsizetype slice = 4 * 1024 * 1024;
        for (qsizetype at = 0; at < body.size(); at += slice)
            ASSERT_TRUE(decoder->feed(QByteArrayView(body.constData() + at, qMin(slice, body.size() - at))));
        decoder->finish();
        EXPECT_FALSE(decoder->error()) << decoder->error()->description().toStdString();
        // A single "text" entry proves the event came out as one delta and was not broken up at
        // the slice borders.
        EXPECT_EQ(kinds, (QStringList{"text-start", "text", "text-end"}));
        EXPECT_EQ(got.size(), text.size());
        // A plain bool check, so a mismatch does not print two strings of 20 million characters.
        EXPECT_TRUE(got == QLatin1String(text)) << "the event's text, exactly";
    }
}

// A reason missing from the mapping becomes Other and is not an error, and the raw word is kept
// beside the mapped value so nothing is lost.
TEST(AnthropicDecoder, StopReasonsMapToFinishReasons)
{
    const QList<QPair<QString, FinishReason>> cases = {
        {"end_turn", FinishReason::Stop},        {"stop_sequence", FinishReason::Stop},
        {"max_tokens", FinishReason::Length},    {"tool_use", FinishReason::ToolCalls},
        {"refusal", FinishReason::ContentFilter}, {"something_new", FinishReason::Other},
    };
    for (const auto& [raw, reason] : cases) {
        // The stream has no message_start and no content blocks; the stop reason must be picked up
        // from message_delta alone.
        const QByteArray body =
            "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"" + raw.toUtf8() +
            "\"},\"usage\":{\"output_tokens\":4}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
        const Decoded d = decode(Dialect::AnthropicMessages, body);
        EXPECT_EQ(d.result.finishReason, reason) << raw.toStdString();
        EXPECT_EQ(d.result.rawFinishReason, raw);
    }
}

TEST(JsonScan, ChecksStructureStrictlyAndStringsLikeQt)
{
    // Structure and numbers follow the JSON grammar; inside strings raw
    // control characters and unknown escapes pass, as with Qt's reader.
    const QList<QPair<QByteArray, bool>> docs = {
        {"{}", true},
        {" { \"a\" : 1 } ", true},
        {R"({"a":[1,2,{"b":null}],"c":"x"})", true},
        {R"({"n":-0.5e+3})", true},
        {R"({"n":0})", true},
        {R"({"s":"\u00e9\n\"\/"})", true},
        {R"({"t":true,"f":false})", true},
        {R"({"deep":[[[[[]]]]]})", true},
        {"{\"a\":\"tab\there\"}", true},
        {R"({"a":"\x"})", true},
        {"", false},
        {"{", false},
        {"}", false},
        {R"({"a"})", false},
        {R"({"a":})", false},
        {R"({"a":1,})", false},
        {R"({"a":1 "b":2})", false},
        {"{a:1}", false},
        {R"({"a":01})", false},
        {R"({"a":1.})", false},
        {R"({"a":.5})", false},
        {R"({"a":tru})", false},
        {R"({"a":"\u12"})", false},
        {R"({"a":"open})", false},
        {R"({"a":"ends in backslash\)", false},
        {R"({"a":1} x)", false},
        {R"({"a":[1,2})", false},
        {R"({"a":-})", false},
        {R"({"a":1e})", false},
    };
    for (const auto& [doc, ok] : docs) {
        detail::json::Value v;
        // Both conditions count: the text must be accepted and its root must be an object. A false
        // row may therefore fail on either one.
        EXPECT_EQ(detail::json::parse(doc, &v) && v.isObject(), ok) << doc.toStdString();
        // Whatever the scanner accepts, Qt's reader reads too.
        if (ok)
            EXPECT_TRUE(QJsonDocument::fromJson(doc).isObject()) << doc.toStdString();
    }
    // The brackets balance and the text is valid JSON, so depth is the only ground for refusing
    // it. The five nested arrays in the table above still pass.
    QByteArray nested(1000, '[');
    nested += QByteArray(1000, ']');
    detail::json::Value v;
    EXPECT_FALSE(detail::json::parse(nested, &v)); // too deep: refused, not a stack overflow
}

// The document puts awkward content ahead of the members looked up later, so a lookup succeeds
// only if the scanner steps over nested values and strings correctly.
TEST(JsonScan, MembersElementsAndDecodedStrings)
{
    detail::json::Value root;
    // ASSERT, because every later check reads from root.
    ASSERT_TRUE(detail::json::parse(
        R"({"skip":{"x":"}\\\"]"},"arr":[1,"two",{"k":3}],"s":"a\u00e9\ud83d\ude00\n\"q\"\/","lone":"\udc00","i":-42,"f":1.5})",
        &root));
    EXPECT_EQ(root.member("s").toString(), QString::fromUtf8("a\xC3\xA9\xF0\x9F\x98\x80\n\"q\"/"));
    // A low surrogate with no high one before it is not a character; it decodes to U+FFFD, and the
    // rest of the document stays readable.
    EXPECT_EQ(root.member("lone").toString(), QString(QChar(0xFFFD)));
    EXPECT_EQ(root.member("i").toInt(0), -42);
    // The argument is the fallback returned when the value is not an integer; 1.5 is neither
    // rounded nor truncated.
    EXPECT_EQ(root.member("f").toInt(7), 7); // not an integer
    EXPECT_FALSE(root.member("missing").isValid());
    // The brace, bracket and escaped quote inside this string must not be taken for structure.
    // isString is given the text as spelled in the document, with its escapes still in place,
    // unlike toString, which decodes them.
    EXPECT_TRUE(root.member("skip").member("x").isString(R"(}\\\"])"));
    QStringList elements;
    // raw() is the element's source text: a string keeps its quotes and a nested object comes back
    // whole.
    root.member("arr").forEachElement(
        [&](const detail::json::Value& e) { elements.append(QString::fromUtf8(e.raw().toByteArray())); });
    EXPECT_EQ(elements, QStringList({"1", "\"two\"", "{\"k\":3}"}));
    QStringList keys;
    // Members are visited in document order, not sorted as in QJsonObject, and only those of this
    // object: x and k from the nested objects do not appear.
    root.forEachMember(
        [&](std::string_view k, const detail::json::Value&) { keys.append(QString::fromUtf8(k.data(), k.size())); });
    EXPECT_EQ(keys, QStringList({"skip", "arr", "s", "lone", "i", "f"}));
}

// QJsonDocument holds only objects and arrays at its root, so single values are covered here as
// well. Quotes are escaped, a slash is left alone, and a default QJsonValue is written as null.
TEST(JsonText, CompactTextOfAnyValue)
{
    EXPECT_EQ(jsonToCompactText(QJsonObject{{"a", 1}}), "{\"a\":1}");
    EXPECT_EQ(jsonToCompactText(QJsonArray{1, "x"}), "[1,\"x\"]");
    EXPECT_EQ(jsonToCompactText(QJsonValue("a/b \"q\"")), "\"a/b \\\"q\\\"\"");
    EXPECT_EQ(jsonToCompactText(QJsonValue(true)), "true");
    EXPECT_EQ(jsonToCompactText(QJsonValue(2.5)), "2.5");
    EXPECT_EQ(jsonToCompactText(QJsonValue()), "null");
}

// Single values are accepted at the root and outer spaces are ignored. The inputs "1, 2" and
// "[1],[2]" matter most: a parser that simply wrapped the text in brackets to satisfy Qt would
// accept both as arrays.
TEST(JsonText, ParsesAnyValueAndRefusesNonJson)
{
    JsonValue v;
    EXPECT_TRUE(parseJsonText(" {\"a\": [1]} ", &v));
    EXPECT_EQ(v, QJsonValue(QJsonObject{{"a", QJsonArray{1}}}));
    EXPECT_TRUE(parseJsonText("\"s\"", &v));
    EXPECT_EQ(v, QJsonValue("s"));
    EXPECT_TRUE(parseJsonText("42", &v));
    EXPECT_EQ(v, QJsonValue(42));
    for (const char* bad : {"", "{", "{\"a\": unquoted}", "1, 2", "[1],[2]", "nope"})
        EXPECT_FALSE(parseJsonText(bad, &v)) << bad;
}

// The message is looked for in an error object, in error given as a string, then at the top level
// in these shapes; a body that is not JSON is used itself, trimmed.
TEST(ErrorText, ProviderMessageFromBodies)
{
    using detail::providerMessageFromBody;
    EXPECT_EQ(providerMessageFromBody(R"({"error":{"message":"m1","type":"t"}})"), "m1");
    EXPECT_EQ(providerMessageFromBody(R"({"type":"error","error":{"type":"x","message":"m2"}})"), "m2");
    EXPECT_EQ(providerMessageFromBody(R"({"error":"m3"})"), "m3");
    EXPECT_EQ(providerMessageFromBody(R"({"message":"m4"})"), "m4");
    EXPECT_EQ(providerMessageFromBody("  plain text  "), "plain text");
    // The body is plain text of 1000 characters, so the result is its first 300 plus an ellipsis,
    // 301 in all.
    const QString cut = providerMessageFromBody(QByteArray(1000, 'x'));
    EXPECT_EQ(cut, QString(300, 'x') + QChar(0x2026));
    // A cut never splits a character made of several code points.
    const QString flag = QString::fromUtf8("\xF0\x9F\x87\xB3\xF0\x9F\x87\xB4");
    // One flag is two code points and four UTF-16 units, yet counts as one character against the
    // limit. The 300 flags kept are 1200 QChars, so counting QChars would stop after 75.
    EXPECT_EQ(detail::cutText(flag.repeated(400), 300), flag.repeated(300) + QChar(0x2026));
}

TEST(ErrorText, SecretsAreScrubbed)
{
    // Each occurrence is replaced, not just the first.
    EXPECT_EQ(detail::scrubSecret("key sk-abcdef123 rejected; sk-abcdef123", "sk-abcdef123"),
              "key [redacted] rejected; [redacted]");
    // Short placeholders are no secret and would mangle ordinary words.
    EXPECT_EQ(detail::scrubSecret("ollama said no", "no"), "ollama said no");
}

// Scheme, host, port and path remain, enough to tell which endpoint was called. The fragment goes
// along with the user info and the query.
TEST(ErrorText, SafeUrlTextDropsUserInfoAndQuery)
{
    EXPECT_EQ(detail::safeUrlText(QUrl("https://user:pw@api.example.com:8443/v1/chat?key=s#f")),
              "https://api.example.com:8443/v1/chat");
}

// Covers the combinations field by field: set on both sides adds (3 + 4 = 7), set on one side
// keeps that value whichever side it is, and set on neither stays unset, so a count nobody
// reported does not turn into a reported one.
TEST(UsageSum, FieldsAddAndAbsentStaysAbsent)
{
    Usage a;
    a.inputTokens = 3;
    a.totalTokens = 5;
    Usage b;
    b.inputTokens = 4;
    b.outputTokens = 1;
    a += b;
    EXPECT_EQ(a.inputTokens, 7);
    EXPECT_EQ(a.outputTokens, 1);
    EXPECT_EQ(a.totalTokens, 5);
    EXPECT_FALSE(a.reasoningTokens);
}

} // namespace
