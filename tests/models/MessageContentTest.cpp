// The JSON byte fields of chat messages and the texts derived from them.
#include "Core/Models/ChatMessage.h"
#include "Core/Models/Conversation.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Lets the tests compare JSON by content, so the order of members and the line breaks in the
// expected text don't count. Bytes that fail to parse, or that hold something other than an array,
// come back as an empty array, so the result is only telling against a non-empty expectation.
QJsonValue parsed(const QByteArray& bytes)
{
    return QJsonDocument::fromJson(bytes).array();
}

} // namespace

// Each segment is an object with a single member named after its kind, and the payload sits one
// level down under "_0". These shapes are what decodeSegments reads back, so a change on one side
// needs the same change on the other.
TEST(MessageContentCoding, WritesTheExactJsonShapes)
{
    // The input is JSON kept as plain text. It has to be written as a string with escaped quotes,
    // not as a nested object.
    const ToolCallRecord call{QStringLiteral("call_1"), QStringLiteral("calc"), QStringLiteral("{\"x\":1}"),
                              QStringLiteral("2")};
    const QByteArray segments = MessageContentCoding::encode(QList<MessageSegment>{
        MessageSegment::makeText(QStringLiteral("Hi")), MessageSegment::makeReasoning(QStringLiteral("think")),
        MessageSegment::makeToolCalls({call})});
    // Works only because none of the texts above holds a space; a segment text with one would fail
    // this check even in compact form.
    EXPECT_FALSE(segments.contains(' ')) << "compact JSON";
    EXPECT_EQ(parsed(segments), QJsonDocument::fromJson(R"([{"text":{"_0":"Hi"}},{"reasoning":{"_0":"think"}},
        {"toolCalls":{"_0":[{"toolCallId":"call_1","name":"calc","input":"{\"x\":1}","result":"2"}]}}])").array());

    const QByteArray blocks = MessageContentCoding::encode(QList<ContextBlock>{
        {QStringLiteral("Selected Text"), QStringLiteral("{{selectedText}}"), QStringLiteral("hello")}});
    EXPECT_EQ(parsed(blocks),
              QJsonDocument::fromJson(R"([{"label":"Selected Text","placeholder":"{{selectedText}}","content":"hello"}])")
                  .array());
    // An empty list still gives two bytes, which keeps it apart from a field that has no data.
    EXPECT_EQ(MessageContentCoding::encode(QList<ContextBlock>{}), QByteArray("[]"));
}

// Comparing bytes rather than parsed values catches differences that a parser would hide, such as
// an escaped slash or another spelling of a control character.
TEST(MessageContentCoding, SegmentTextsAreWrittenAsQtWritesThemAndReadBackExactly)
{
    // Texts written straight out (long answers) read back the same, and come
    // out byte for byte as Qt's own JSON writer has them.
    const QString tricky[] = {
        QString(),
        QStringLiteral("plain text"),
        QStringLiteral("quotes \" and backslashes \\ and a slash /"),
        QStringLiteral("controls \b\f\n\r\t and \x01\x1f and DEL \x7f"),
        QStringLiteral("accents é ü, CJK 漢字, emoji 😀 𝔘"),
        QString(100000, QLatin1Char(' ')) + QStringLiteral("- deep\n"),
    };
    for (const QString& text : tricky) {
        const QList<MessageSegment> segments{MessageSegment::makeText(text), MessageSegment::makeReasoning(text)};
        const QByteArray written = MessageContentCoding::encode(segments);
        // Each object has one member, so the sorting of keys in QJsonObject can't influence the
        // expected bytes.
        const QJsonArray expected{QJsonObject{{QStringLiteral("text"), QJsonObject{{QStringLiteral("_0"), text}}}},
                                  QJsonObject{{QStringLiteral("reasoning"), QJsonObject{{QStringLiteral("_0"), text}}}}};
        // The message shows only the first 40 characters, as one of the texts is over 100,000
        // long.
        EXPECT_EQ(written, QJsonDocument(expected).toJson(QJsonDocument::Compact)) << text.left(40).toStdString();
        const auto back = MessageContentCoding::decodeSegments(written);
        // ASSERT stops the test here, because the next lines dereference the result and index into
        // it.
        ASSERT_TRUE(back.has_value());
        ASSERT_EQ(back->size(), 2);
        EXPECT_EQ(back->at(0).text(), text);
    }
    // A lone surrogate (a text cut inside a character) becomes U+FFFD.
    const QString lone = QStringLiteral("a") + QChar(0xd83d) + QStringLiteral("b");
    // U+D83D is the first half of a surrogate pair and has no UTF-8 form alone. One replacement
    // character takes its place and the neighbours "a" and "b" stay, so the bytes remain valid
    // JSON.
    const auto back = MessageContentCoding::decodeSegments(MessageContentCoding::encode({MessageSegment::makeText(lone)}));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->at(0).text(), QStringLiteral("a\ufffdb"));
}

// The bytes are a public field that can be written without going through setSegments, so a list
// kept from an earlier decode may be used only while it still matches them. The reads between the
// changes are part of the test: each gives the message a decoded list that the next change makes
// stale.
TEST(MessageContentCoding, SegmentsFollowTheBytesWhateverWroteThem)
{
    // A message keeps the segments it was given or last decoded; each way of
    // changing the bytes afterwards must show in what it reads back.
    auto texts = [](const ChatMessage& m) {
        QStringList out;
        // An absent result is turned into an empty list here, so cases where decoding fails are
        // checked with has_value() below instead. value_or returns a list by value, which the loop
        // keeps alive until it ends.
        for (const MessageSegment& s : m.segments().value_or(QList<MessageSegment>{}))
            out << s.text();
        return out;
    };
    ChatMessage message(MessageRole::assistant, QStringLiteral("a"));
    message.setSegments(QList<MessageSegment>{MessageSegment::makeText(QStringLiteral("first"))});
    // Taken before the bytes change, so the check near the end can show that later edits to the
    // message don't reach it.
    const ChatMessage copy = message;
    EXPECT_EQ(texts(message), QStringList{QStringLiteral("first")});

    message.segmentsData = MessageContentCoding::encode(QList<MessageSegment>{MessageSegment::makeText(QStringLiteral("other"))});
    EXPECT_EQ(texts(message), QStringList{QStringLiteral("other")}) << "bytes assigned";

    // Both words have five letters, so comparing only the length of the bytes would still answer
    // "other".
    message.segmentsData->replace("other", "again");   // same size, changed in place
    EXPECT_EQ(texts(message), QStringList{QStringLiteral("again")}) << "bytes changed in place";

    // The list decoded a moment ago must not be handed out for bytes that can't be read.
    message.segmentsData = QByteArray("not json");
    EXPECT_FALSE(message.segments().has_value()) << "bytes that no longer decode";
    message.segmentsData.reset();
    EXPECT_FALSE(message.segments().has_value());

    EXPECT_EQ(texts(copy), QStringList{QStringLiteral("first")}) << "a copy keeps its own";
    message.setSegments(std::nullopt);
    EXPECT_FALSE(message.segmentsData.has_value());
}

// An element must hold exactly one of the members text, reasoning and toolCalls, and unknown names
// don't count towards it. So {"text":...,"other":true} is accepted with one, while {"other":...}
// has none and {"text":...,"reasoning":...} has two. One bad element makes the whole list fail,
// and the good ones before it are not returned.
TEST(MessageContentCoding, DecodesAllOrNothing)
{
    struct Case {
        const char* name;
        QByteArray json;
        bool decodes;
        // Compared only for rows that decode; the 0 in the failing rows has no effect.
        int count;
    } cases[] = {
        {"empty array", "[]", true, 0},
        {"members in any order, extra members ignored",
         R"([{"reasoning":{"_0":"r","extra":1}},{"text":{"_0":"t"},"other":true}])", true, 2},
        {"tool calls with extra member", R"([{"toolCalls":{"_0":[{"result":"r","input":"i","name":"n","toolCallId":"c","x":0}]}}])",
         true, 1},
        {"two case members", R"([{"text":{"_0":"a"},"reasoning":{"_0":"b"}}])", false, 0},
        {"no case member", R"([{"other":{"_0":"a"}}])", false, 0},
        {"payload of wrong type", R"([{"text":{"_0":1}}])", false, 0},
        {"payload null", R"([{"text":{"_0":null}}])", false, 0},
        {"payload missing", R"([{"text":{}}])", false, 0},
        {"tool call without result", R"([{"toolCalls":{"_0":[{"toolCallId":"c","name":"n","input":"i"}]}}])", false, 0},
        {"one bad element spoils the list", R"([{"text":{"_0":"ok"}},{"text":{"_0":"a"},"reasoning":{"_0":"b"}}])",
         false, 0},
        {"top level object", R"({"text":{"_0":"a"}})", false, 0},
        {"not JSON", "not json", false, 0},
        {"zero bytes", "", false, 0},
    };
    for (const auto& c : cases) {
        // Made anew for each row, so a description left by an earlier failure can't satisfy the
        // check for this one.
        DecodingError error;
        const auto result = MessageContentCoding::decodeSegments(c.json, &error);
        EXPECT_EQ(result.has_value(), c.decodes) << c.name;
        if (result)
            EXPECT_EQ(result->size(), c.count) << c.name;
        else
            EXPECT_FALSE(error.description.isEmpty()) << c.name;
    }
    // The loop asks only for some description; here the kind and the exact wording are fixed for
    // an element that names two cases.
    DecodingError error;
    EXPECT_FALSE(MessageContentCoding::decodeSegments(R"([{"text":{"_0":"a"},"toolCalls":{"_0":[]}}])", &error));
    EXPECT_EQ(error.kind, DecodingError::typeMismatch);
    EXPECT_EQ(error.description, QStringLiteral("Invalid number of keys found, expected one."));
}

// Unknown members are ignored, but every known one must be present with the right type. A null is
// not taken as an empty string, an array can't stand in for the object, and a numeric id is not
// converted to text. The calls also show that the error argument may be left out.
TEST(MessageContentCoding, ContextBlocksAndToolCallsNeedEveryMember)
{
    EXPECT_TRUE(MessageContentCoding::decodeContextBlocks(R"([{"label":"a","placeholder":"b","content":"c","x":1}])"));
    EXPECT_FALSE(MessageContentCoding::decodeContextBlocks(R"([{"label":"a","placeholder":"b"}])"));
    EXPECT_FALSE(MessageContentCoding::decodeContextBlocks(R"([{"label":"a","placeholder":"b","content":null}])"));
    EXPECT_FALSE(MessageContentCoding::decodeContextBlocks(R"([["a","b","c"]])"));
    EXPECT_FALSE(MessageContentCoding::decodeToolCalls(R"([{"toolCallId":1,"name":"n","input":"i","result":"r"}])"));
}

TEST(ChatMessageCodedFields, AbsentEmptyAndUndecodableRead)
{
    ChatMessage m(MessageRole::assistant, QStringLiteral("x"));
    EXPECT_FALSE(m.segments());
    // An empty list and no list are different states: this one stores "[]" and reads back as a
    // present, empty list, while setting std::nullopt below removes the bytes.
    m.setSegments(QList<MessageSegment>{});
    ASSERT_TRUE(m.segmentsData);
    EXPECT_EQ(*m.segmentsData, QByteArray("[]"));
    ASSERT_TRUE(m.segments());
    EXPECT_TRUE(m.segments()->isEmpty());
    m.setSegments(std::nullopt);
    EXPECT_FALSE(m.segmentsData);

    // Undecodable bytes read as absent but stay in the field, so looking at a message doesn't
    // destroy data that this code can't interpret.
    m.segmentsData = QByteArray("{broken");
    EXPECT_FALSE(m.segments());
    EXPECT_EQ(*m.segmentsData, QByteArray("{broken")) << "reading never rewrites the bytes";
    // Tool calls have their own bytes; they decode although the segment bytes of the same message
    // are still broken.
    m.toolCallsData = QByteArray(R"([{"toolCallId":"c","name":"n","input":"i","result":"r"}])");
    ASSERT_TRUE(m.toolCalls());
    EXPECT_EQ(m.toolCalls()->first().name, QStringLiteral("n"));
}

TEST(ValueTypes, EqualityIsFieldwiseWithCanonicalEquivalence)
{
    // The same word in two spellings: four UTF-16 units with a ready-made é, or five with an e
    // followed by a combining accent. QString's own == compares units and would call them
    // different, so the value types can't simply rely on it.
    const QString composed = QStringLiteral("caf\u00e9");
    const QString decomposed = QStringLiteral("cafe\u0301");
    EXPECT_EQ((ContextBlock{QStringLiteral("L"), QStringLiteral("P"), composed}),
              (ContextBlock{QStringLiteral("L"), QStringLiteral("P"), decomposed}));
    EXPECT_NE((ContextBlock{QStringLiteral("L"), QStringLiteral("P"), composed}),
              (ContextBlock{QStringLiteral("l"), QStringLiteral("P"), composed}));
    EXPECT_EQ(MessageSegment::makeText(composed), MessageSegment::makeText(decomposed));
    // The kind is part of the value, even when the text is the same.
    EXPECT_NE(MessageSegment::makeText(QStringLiteral("a")), MessageSegment::makeReasoning(QStringLiteral("a")));
    const ToolCallRecord a{QStringLiteral("1"), QStringLiteral("n"), QStringLiteral("i"), QStringLiteral("r")};
    ToolCallRecord b = a;
    b.result = QStringLiteral("other");
    EXPECT_EQ(MessageSegment::makeToolCalls({a}), MessageSegment::makeToolCalls({a}));
    EXPECT_NE(MessageSegment::makeToolCalls({a}), MessageSegment::makeToolCalls({b}));
    // Lists of calls compare in order; the same two records swapped are not equal.
    EXPECT_NE(MessageSegment::makeToolCalls({a, b}), MessageSegment::makeToolCalls({b, a}));
}

// With at least one block, displayContent removes every occurrence of each block's content, block
// by block, and trims what is left; without blocks the text stays untouched.
// supplementalContextText gives the blocks as "label:", a line break and the content, but only
// when the display text equals the message text. So "Summarise" gets a supplement, while
// "Summarise\n" gets none because trimming alone already made a difference.
TEST(ChatMessageDerivedTexts, DisplayContentAndSupplementalContext)
{
    const ContextBlock sel{QStringLiteral("Selected Text"), QStringLiteral("{{selectedText}}"), QStringLiteral("hello world")};
    const ContextBlock app{QStringLiteral("App Context"), QStringLiteral("{{appContext}}"), QStringLiteral("App: Editor")};
    struct Case {
        const char* name;
        QString content;
        // Absent and empty lists are separate rows because both must skip the trimming.
        std::optional<QList<ContextBlock>> blocks;
        QString display;
        std::optional<QString> supplemental;
    } cases[] = {
        {"no blocks: untrimmed", QStringLiteral("  hi \n"), std::nullopt, QStringLiteral("  hi \n"), std::nullopt},
        {"empty blocks: untrimmed", QStringLiteral(" hi "), QList<ContextBlock>{}, QStringLiteral(" hi "), std::nullopt},
        {"values in text are removed and the rest trimmed",
         QStringLiteral("Fix this: hello world\n\nApp: Editor\n"), QList{sel, app}, QStringLiteral("Fix this:"),
         std::nullopt},
        {"every occurrence goes", QStringLiteral("hello world and hello world"), QList{sel}, QStringLiteral("and"),
         std::nullopt},
        {"values not in text: supplemental, one block without separator", QStringLiteral("Summarise"), QList{sel},
         QStringLiteral("Summarise"), QStringLiteral("Selected Text:\nhello world")},
        {"two blocks joined by a blank line", QStringLiteral("Go"), QList{sel, app}, QStringLiteral("Go"),
         QStringLiteral("Selected Text:\nhello world\n\nApp Context:\nApp: Editor")},
        {"trailing newline makes display differ: no supplemental", QStringLiteral("Summarise\n"), QList{sel},
         QStringLiteral("Summarise"), std::nullopt},
        {"empty block content removes nothing", QStringLiteral("Keep"),
         QList{ContextBlock{QStringLiteral("Clipboard"), QStringLiteral("{{clipboardContent}}"), QString()}},
         QStringLiteral("Keep"), QStringLiteral("Clipboard:\n")},
        {"removal is case-sensitive", QStringLiteral("HELLO WORLD"), QList{sel}, QStringLiteral("HELLO WORLD"),
         QStringLiteral("Selected Text:\nhello world")},
        {"later block matches text joined by an earlier removal", QStringLiteral("abXYcd"),
         QList{ContextBlock{QStringLiteral("A"), QStringLiteral("{{a}}"), QStringLiteral("XY")},
               ContextBlock{QStringLiteral("B"), QStringLiteral("{{b}}"), QStringLiteral("bc")}},
         QStringLiteral("ad"), std::nullopt},
        {"canonically equivalent value is removed", QStringLiteral("Note: cafe\u0301!"),
         QList{ContextBlock{QStringLiteral("S"), QStringLiteral("{{selectedText}}"), QStringLiteral("caf\u00e9")}},
         QStringLiteral("Note: !"), std::nullopt},
        {"a literal copy and an equivalent one both go", QStringLiteral("caf\u00e9 and cafe\u0301 end"),
         QList{ContextBlock{QStringLiteral("S"), QStringLiteral("{{selectedText}}"), QStringLiteral("caf\u00e9")}},
         QStringLiteral("and  end"), std::nullopt},
        {"the rest of the text keeps its own spelling", QStringLiteral("Re\u0301sume\u0301 of caf\u00e9"),
         QList{ContextBlock{QStringLiteral("S"), QStringLiteral("{{selectedText}}"), QStringLiteral("cafe\u0301")}},
         QStringLiteral("Re\u0301sume\u0301 of"), std::nullopt},
        {"a value never splits a character", QStringLiteral("cafe\u0301 e"),
         QList{ContextBlock{QStringLiteral("S"), QStringLiteral("{{selectedText}}"), QStringLiteral("e")}},
         QStringLiteral("cafe\u0301"), std::nullopt},
    };
    for (const auto& c : cases) {
        ChatMessage m(MessageRole::user, c.content);
        m.setContextBlocks(c.blocks);
        // QString compares exact units here, so the rows with accents also prove that the
        // remaining text is not normalised: a decomposed "Résumé" has to come back decomposed.
        EXPECT_EQ(m.displayContent(), c.display) << c.name;
        EXPECT_EQ(m.supplementalContextText(), c.supplemental) << c.name;
    }
    ChatMessage broken(MessageRole::user, QStringLiteral(" raw "));
    // The label is a number, so the list fails to decode. The outer spaces of the text then
    // survive, as they do for a message without blocks.
    broken.contextBlocksData = QByteArray("[{\"label\":1}]");
    EXPECT_EQ(broken.displayContent(), QStringLiteral(" raw ")) << "undecodable blocks count as none";
    EXPECT_FALSE(broken.supplementalContextText());
}

TEST(ConversationMessages, SortedByTimeStableForEqualTimes)
{
    // Fixed times put the messages at 999, 1000, 1000 and 1005 ms, so the result doesn't depend on
    // how fast the test creates them.
    const QDateTime t0 = QDateTime::fromMSecsSinceEpoch(1000, Qt::UTC);
    ChatMessage late(MessageRole::user, QStringLiteral("late"));
    late.createdAt = t0.addMSecs(5);
    ChatMessage tieA(MessageRole::user, QStringLiteral("tieA"));
    tieA.createdAt = t0;
    ChatMessage tieB(MessageRole::assistant, QStringLiteral("tieB"));
    tieB.createdAt = t0;
    ChatMessage early(MessageRole::user, QStringLiteral("early"));
    early.createdAt = t0.addMSecs(-1);
    QStringList order;
    for (const ChatMessage& m : sortedMessages({late, tieA, tieB, early}))
        order << m.content;
    EXPECT_EQ(order, (QStringList{"early", "tieA", "tieB", "late"}));
    // The same tie in the opposite order must come out in that order, which rules out a hidden
    // tie-break by role or content. The names are appended to the same list, so mid(4) skips the
    // four from the first call.
    for (const ChatMessage& m : sortedMessages({tieB, tieA}))
        order << m.content;
    EXPECT_EQ(order.mid(4), (QStringList{"tieB", "tieA"}));
}

TEST(RecordIdentity, EqualityMeansTheSameRecord)
{
    ChatMessage a(MessageRole::user, QStringLiteral("same"));
    ChatMessage b(MessageRole::user, QStringLiteral("same"));
    // Removes a possible difference in creation time, so nothing but the identity of the record is
    // left to tell the two apart.
    b.createdAt = a.createdAt;
    EXPECT_NE(a, b) << "identical fields, different records";
    // A copy stands for the same record and stays equal after its content is edited; hasSameFields
    // is the comparison that notices the edit.
    ChatMessage copy = a;
    copy.content = QStringLiteral("edited");
    EXPECT_EQ(a, copy);
    // Equal values must have equal hashes, or a QSet or QHash could miss the edited copy of a
    // record it holds.
    EXPECT_EQ(qHash(a), qHash(copy));
    EXPECT_FALSE(a.hasSameFields(copy));
    Conversation c(QStringLiteral("T"));
    EXPECT_LE(c.createdAt, c.updatedAt);
    // An optional tests as true once it holds anything, so a new conversation with an empty prompt
    // in place of an absent one would fail.
    EXPECT_FALSE(c.systemPrompt || c.toolsEnabled || c.enabledToolNames);
}
