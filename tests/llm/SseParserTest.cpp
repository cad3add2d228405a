// The SSE parser must give the same events whatever way the body is cut
// into chunks; every case is fed whole, cut at every position, and byte by
// byte.
#include "llm/SseParser.h"

#include <QList>

#include <string_view>

#include <gtest/gtest.h>

namespace {

// Owns its bytes: toByteArray in the handler copies the event's fields, so results can be compared
// after the parser and the chunks are gone. hasData is kept apart from data because an event with
// no data line and one with an empty data line both have empty data.
struct Ev
{
    QByteArray type;
    QByteArray data;
    bool hasData;
    bool operator==(const Ev&) const = default;
};

// Lets gtest print readable values when a comparison fails; hasData is printed too, as two events
// may differ in nothing else.
std::ostream& operator<<(std::ostream& os, const Ev& e)
{
    return os << "{" << e.type.toStdString() << "|" << e.data.toStdString() << "|" << e.hasData << "}";
}

// Each call uses a fresh parser, so no state leaks between cuts of the same input. finish() is
// part of the run because some cases end without a blank line and their last event comes out only
// then.
QList<Ev> parse(const QList<QByteArray>& chunks)
{
    QList<Ev> out;
    llm::SseParser parser([&](const llm::SseEvent& ev) {
        out.append(Ev{ev.type.toByteArray(), ev.data.toByteArray(), ev.hasData});
    });
    for (const auto& c : chunks)
        EXPECT_TRUE(parser.feed(c));
    EXPECT_TRUE(parser.finish());
    return out;
}

struct Case
{
    const char* name;
    QByteArray input;
    QList<Ev> expected;
};

// Expected data holds the values of an event's data lines joined by "\n": "one", "two", "" and
// "four" become "one\ntwo\n\nfour". In "mixed endings", "\r\n\n" is a line end and then a blank
// line, and so is "\r\r\n", so CRLF must count as one ending, not two.
const QList<Case> cases = {
    {"lf", "data: a\n\ndata: b\n\n", {{"", "a", true}, {"", "b", true}}},
    {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {{"", "a", true}, {"", "b", true}}},
    {"cr only", "data: a\r\rdata: b\r\r", {{"", "a", true}, {"", "b", true}}},
    {"mixed endings", "data: a\r\n\ndata: b\r\r\n", {{"", "a", true}, {"", "b", true}}},
    {"comments", ": keep-alive\n\n:\ndata: x\n: inside\n\n", {{"", "x", true}}},
    {"multi-line data", "data: one\ndata: two\ndata:\ndata: four\n\n", {{"", "one\ntwo\n\nfour", true}}},
    {"event name", "event: ping\ndata: {}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
     {{"ping", "{}", true}, {"message_stop", "{\"type\":\"message_stop\"}", true}}},
    {"event without data", "event: message_stop\n\ndata: after\n\n",
     {{"message_stop", "", false}, {"", "after", true}}},
    {"empty data line counts as data", "data\n\n", {{"", "", true}}},
    {"no space after colon", "data:tight\n\n", {{"", "tight", true}}},
    {"only one space is removed", "data:  two spaces\n\n", {{"", " two spaces", true}}},
    {"id and retry ignored", "id: 7\nretry: 100\ndata: x\n\n", {{"", "x", true}}},
    {"unknown field ignored", "foo: bar\ndata: x\n\n", {{"", "x", true}}},
    {"blank lines alone are nothing", "\n\n\r\n\n", {}},
    {"last event without blank line", "data: a\n\ndata: last", {{"", "a", true}, {"", "last", true}}},
    {"last event with one newline", "data: last\n", {{"", "last", true}}},
    {"byte order mark", "\xEF\xBB\xBF" "data: bom\n\n", {{"", "bom", true}}},
    {"event name resets per event", "event: a\ndata: 1\n\ndata: 2\n\n", {{"a", "1", true}, {"", "2", true}}},
    {"utf-8 kept whole", "data: h\xC3\xA9llo \xF0\x9F\x98\x80\n\n", {{"", "h\xC3\xA9llo \xF0\x9F\x98\x80", true}}},
    {"done marker", "data: {\"a\":1}\n\ndata: [DONE]\n\n", {{"", "{\"a\":1}", true}, {"", "[DONE]", true}}},
};

class SseParserCases : public ::testing::TestWithParam<Case>
{
};

TEST_P(SseParserCases, WholeInput)
{
    EXPECT_EQ(parse({GetParam().input}), GetParam().expected);
}

TEST_P(SseParserCases, CutAtEveryPosition)
{
    const QByteArray& in = GetParam().input;
    // Both ends are included, so an empty chunk before or after the input must change nothing.
    // Other cuts fall between "\r" and "\n", inside the byte order mark and inside UTF-8
    // characters.
    for (qsizetype i = 0; i <= in.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(parse({in.left(i), in.mid(i)}), GetParam().expected);
    }
}

TEST_P(SseParserCases, ByteByByte)
{
    QList<QByteArray> bytes;
    for (char c : GetParam().input)
        bytes.append(QByteArray(1, c));
    EXPECT_EQ(parse(bytes), GetParam().expected);
}

// gtest accepts only letters, digits and underscores in these names and needs them unique: "utf-8
// kept whole" becomes "utf_8_kept_whole". Two case names that differ only in punctuation would
// clash.
INSTANTIATE_TEST_SUITE_P(Sse, SseParserCases, ::testing::ValuesIn(cases), [](const auto& info) {
    QByteArray n = info.param.name;
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n.toStdString();
});

// With a limit of 64, the first event fits and the second, a line of 106 bytes, does not. The
// overflow is lasting: a later small event is refused too and never reaches the handler, so the
// count stays at 1.
TEST(SseParser, OversizedEventStopsTheParser)
{
    int events = 0;
    llm::SseParser parser([&](const llm::SseEvent&) { ++events; }, 64);
    EXPECT_TRUE(parser.feed("data: small\n\n"));
    EXPECT_FALSE(parser.feed("data: " + QByteArray(100, 'x') + "\n\n"));
    EXPECT_TRUE(parser.overflowed());
    EXPECT_FALSE(parser.feed("data: later\n\n"));
    EXPECT_EQ(events, 1);
}

// Two feeds of 40 bytes make 80, over the limit of 64. No line ever ends here, so the unfinished
// line must count across feeds.
TEST(SseParser, OversizedLineWithoutBreakStopsTheParser)
{
    llm::SseParser parser([](const llm::SseEvent&) {}, 64);
    EXPECT_TRUE(parser.feed(QByteArray(40, 'x')));
    EXPECT_FALSE(parser.feed(QByteArray(40, 'x')));
}

// Each line is short, but no blank line ends the event: 20 values of 5 bytes already make 100,
// over 64. The limit must hold for the gathered data, not just for one line.
TEST(SseParser, ManyDataLinesAddUpToTheLimit)
{
    llm::SseParser parser([](const llm::SseEvent&) {}, 64);
    QByteArray in;
    for (int i = 0; i < 20; ++i)
        in += "data: 12345\n";
    EXPECT_FALSE(parser.feed(in));
}

} // namespace

TEST(SseParser, KeepsTheLastEventIdAndTheReconnectionTime)
{
    using namespace std::string_view_literals;
    struct Case {
        // A view with the sv suffix keeps the length, so the case with "\0" inside an id is fed
        // whole; that id is ignored and "4" stays.
        std::string_view input;
        bool finished; // finish() called at the end
        const char* lastEventId;
        qint64 retry; // -1: none
    };
    // Unlike an id, a retry value counts as soon as its line ends, without a blank line. Values
    // that are not plain digits leave the earlier one in place, and one too large for the type is
    // capped at 24 hours, 86400000 ms.
    const Case cases[] = {
        {"id: 7\ndata: x\n\n"sv, true, "7", -1},
        // A priming event: an id and empty data, nothing for the handler.
        {"id: prime-1\ndata: \n\n"sv, false, "prime-1", -1},
        {"id: only\n\n"sv, false, "only", -1},
        // An id counts once its event has ended.
        {"id: 1\ndata: a\n\nid: 2\ndata: b"sv, false, "1", -1},
        {"id: 1\ndata: a\n\nid: 2\ndata: b"sv, true, "2", -1},
        // It stays for the events that name none, and an empty one clears it.
        {"id: 3\ndata: a\n\ndata: b\n\n"sv, true, "3", -1},
        {"id: 3\ndata: a\n\nid\ndata: b\n\n"sv, true, "", -1},
        {"id: 4\n\nid: a\0b\n\n"sv, true, "4", -1},
        {"retry: 1500\n"sv, false, "", 1500},
        {"retry: 1500\nretry: 20x\nretry:\nretry: -5\n"sv, false, "", 1500},
        {"retry: 99999999999999999999\n"sv, false, "", 24 * 3600 * 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        llm::SseParser parser([](const llm::SseEvent&) {});
        // Byte by byte: the state must not depend on the chunks.
        for (char ch : c.input)
            ASSERT_TRUE(parser.feed(QByteArrayView(&ch, 1)));
        if (c.finished)
            parser.finish();
        EXPECT_EQ(parser.lastEventId(), QByteArray(c.lastEventId));
        EXPECT_EQ(parser.reconnectionTime().value_or(-1), c.retry);
    }
    // A later connection of the same stream goes on from a given id.
    llm::SseParser resumed([](const llm::SseEvent&) {});
    // Set before the first feed; the event names no id, so the given one must survive it.
    resumed.setLastEventId("9");
    resumed.feed("data: x\n\n");
    EXPECT_EQ(resumed.lastEventId(), "9");
}
