// How a chat's messages and settings become the request sent to the model.
#include "Core/Chat/RequestAssembly.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Checks how RequestAssembly turns stored messages, context blocks and tool settings into a model
// request. The user() and assistant() builders make the stored messages, buildSDKMessages()
// converts them, and describe() flattens the result into short strings, so the order of messages,
// the parts inside each one and their contents are compared in one step. Other tests cover joining
// prompt sections, rebuilding a context prompt from older messages and choosing the tool policy.
// Tables of named cases run under SCOPED_TRACE, so a failure tells which case broke.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

// "user:text(hi)|image(image/jpeg,4)", "assistant:call(c1,search,{...})", "tool:result(c1,search,out)"
QString describe(const llm::Message& message)
{
    // Indexed by the number behind message.role, so the order here has to match that enum; a
    // reordered role would be mislabelled and one past the fourth would read outside the array.
    static const char* roles[] = {"system", "user", "assistant", "tool"};
    QStringList parts;
    // Parts are joined with "|" in the order they are sent. An image shows only its media type and
    // byte count, and a kind not listed here becomes "other", so an unexpected part makes the
    // comparison fail instead of going unnoticed.
    for (const llm::ContentPart& part : message.content) {
        if (const auto* t = std::get_if<llm::TextPart>(&part))
            parts.append(QStringLiteral("text(%1)").arg(t->text));
        else if (const auto* i = std::get_if<llm::ImagePart>(&part))
            parts.append(QStringLiteral("image(%1,%2)").arg(i->mediaType).arg(i->data.size()));
        else if (const auto* c = std::get_if<llm::ToolCallPart>(&part))
            parts.append(QStringLiteral("call(%1,%2,%3)").arg(c->toolCallId, c->toolName, llm::jsonToCompactText(c->input)));
        else if (const auto* r = std::get_if<llm::ToolResultPart>(&part))
            parts.append(QStringLiteral("result(%1,%2,%3)").arg(r->toolCallId, r->toolName, r->output.toText()));
        else
            parts.append(QStringLiteral("other"));
    }
    return QString::fromLatin1(roles[int(message.role)]) + QLatin1Char(':') + parts.join(QLatin1Char('|'));
}

// Gives one string per message, so a comparison also catches messages that were wrongly joined,
// split or dropped.
QStringList describe(const QList<llm::Message>& messages)
{
    QStringList out;
    for (const llm::Message& m : messages)
        out.append(describe(m));
    return out;
}

// Block data is set only for a non-empty list; user("Hi", {}) therefore leaves the message as its
// constructor made it.
ChatMessage user(const QString& content, QList<ContextBlock> blocks = {}, std::optional<QByteArray> screenshot = {})
{
    ChatMessage m(MessageRole::user, content);
    if (!blocks.isEmpty())
        m.setContextBlocks(blocks);
    m.screenshotData = std::move(screenshot);
    return m;
}

// Tool calls are stored in encoded form, so the tests using this builder also pass through the
// decoding that buildSDKMessages() does.
ChatMessage assistant(const QString& content, QList<ToolCallRecord> calls = {})
{
    ChatMessage m(MessageRole::assistant, content);
    if (!calls.isEmpty())
        m.toolCallsData = MessageContentCoding::encode(calls);
    return m;
}

TEST(PromptSections, MergeTrimsAndSkipsBlankSections)
{
    using RequestAssembly::mergedPromptSections;
    // Trimming comes before the blank check: "  " drops out entirely and "\nA\n" becomes "A", with
    // no separator left over from the skipped sections.
    EXPECT_EQ(mergedPromptSections({std::nullopt, QStringLiteral("  "), QStringLiteral("\nA\n")}), QStringLiteral("A"));
    // With nothing left the result is nullopt, not an empty string, so a caller can tell that
    // there is no prompt at all.
    EXPECT_EQ(mergedPromptSections({std::nullopt, std::nullopt}), std::nullopt);
    EXPECT_EQ(mergedPromptSections({}), std::nullopt);
    EXPECT_EQ(mergedPromptSections({QStringLiteral("A"), QStringLiteral("B")}), QStringLiteral("A\n\nB"));
}

TEST(LegacyContextPrompt, ComesFromTheFirstUserMessageWhoseBlocksAreApart)
{
    // Neither "abc" nor "xyz" occurs in the text "Explain", which is what makes these blocks count
    // as apart. In "Explain abc" the selected text is already inside the message, so that message
    // is passed over.
    const QList<ContextBlock> twoBlocks{{"Selected Text", "{{selectedText}}", "abc"}, {"Clipboard", "{{clipboardContent}}", "xyz"}};
    // The expected prompt is the lead, then each block as its label, a colon, a line break and its
    // content, with an empty line between the pieces.
    const QString expected = RequestAssembly::legacyContextLead
                             + QStringLiteral("\n\nSelected Text:\nabc\n\nClipboard:\nxyz");

    struct Case {
        const char* name;
        QList<ChatMessage> messages;
        std::optional<QString> prompt;
    } cases[] = {
        {"blocks apart from the text", {user("Explain", twoBlocks), assistant("Sure")}, expected},
        {"blocks inside the text are skipped, a later message counts",
         {user("Explain abc", {{"Selected Text", "{{selectedText}}", "abc"}}), user("Explain", twoBlocks)}, expected},
        {"no blocks anywhere", {user("Hi"), assistant("Hello")}, std::nullopt},
        {"an empty block list", {user("Hi", {}), assistant("Hello")}, std::nullopt},
        {"undecodable blocks count as none",
         {[] {
              ChatMessage m(MessageRole::user, "Hi");
              // This is valid JSON, but the label is a number and the other fields are absent, so
              // it fails as a block and not as JSON.
              m.contextBlocksData = QByteArray("[{\"label\":1}]");
              return m;
          }()},
         std::nullopt},
        {"assistant messages are not looked at",
         {[&] {
              ChatMessage m(MessageRole::assistant, "Hi");
              // These are the same blocks that produce a prompt on a user message, so the role
              // alone explains the missing result.
              m.setContextBlocks(twoBlocks);
              return m;
          }()},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RequestAssembly::inferredLegacyContextPrompt(c.messages), c.prompt);
    }
}

TEST(SdkMessages, UserMessagesCarryTextContextAndScreenshot)
{
    // The length is given explicitly, and it is the 4 that describe() prints for the image part.
    const QByteArray jpeg("\xff\xd8\xff\xe0", 4);
    const QList<ContextBlock> apart{{"Selected Text", "{{selectedText}}", "abc"}, {"Clipboard", "{{clipboardContent}}", "xyz"}};
    // Blocks kept apart travel as a second text part after the user's own words. An empty text is
    // still sent when it is the only content, but is left out once a screenshot gives the message
    // something to carry.
    struct Case {
        const char* name;
        ChatMessage message;
        QString sent;
    } cases[] = {
        {"plain text", user("Hi"), "user:text(Hi)"},
        {"empty text stays a plain text", user(""), "user:text()"},
        {"with a screenshot", user("Look", {}, jpeg), "user:text(Look)|image(image/jpeg,4)"},
        {"empty text with a screenshot", user("", {}, jpeg), "user:image(image/jpeg,4)"},
        {"blocks apart from the text", user("Explain", apart),
         "user:text(Explain)|text(Context for this message:\nSelected Text:\nabc\n\nClipboard:\nxyz)"},
        {"blocks inside the text are not repeated", user("Explain abc", {{"Selected Text", "{{selectedText}}", "abc"}}),
         "user:text(Explain abc)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Wrapping the expected string in a list also demands that one stored message gives
        // exactly one sent message.
        EXPECT_EQ(describe(RequestAssembly::buildSDKMessages({c.message})), QStringList{c.sent});
    }
}

TEST(SdkMessages, AnswersCarryTheirToolCallsThenTheirText)
{
    // One stored answer can become three messages: the calls together, then their results
    // together, then the closing text. In the repeated id case, c1 first has input {"n":1} and
    // output "Calling...", later an empty input and output "x"; the merged call keeps {"n":1},
    // takes "x" and stays ahead of c2. An answer with neither calls nor text sends nothing.
    struct Case {
        const char* name;
        ChatMessage message;
        QStringList sent;
    } cases[] = {
        {"a tool call and a closing text", assistant("Done.", {{"c1", "search", "{\"q\":\"oslo\"}", "\"sunny\""}}),
         {"assistant:call(c1,search,{\"q\":\"oslo\"})", "tool:result(c1,search,\"sunny\")", "assistant:text(Done.)"}},
        {"tool calls without text", assistant("", {{"c1", "a", "{}", "x"}, {"c2", "b", "{}", "y"}}),
         {"assistant:call(c1,a,{})|call(c2,b,{})", "tool:result(c1,a,x)|result(c2,b,y)"}},
        {"neither", assistant(""), {}},
        {"a repeated id is sent once, where first met, merged",
         assistant("", {{"c1", "a", "{\"n\":1}", "Calling..."}, {"c2", "b", "{}", "y"}, {"c1", "a", "", "x"}}),
         {"assistant:call(c1,a,{\"n\":1})|call(c2,b,{})", "tool:result(c1,a,x)|result(c2,b,y)"}},
        // Providers only take an object as a call's input; anything else
        // (an interrupted call, broken arguments) goes back as {} so the chat
        // can go on.
        {"broken JSON input", assistant("", {{"c1", "a", "{oops", "Error: bad input"}}),
         {"assistant:call(c1,a,{})", "tool:result(c1,a,Error: bad input)"}},
        {"an interrupted call with no input", assistant("", {{"c1", "a", "", "Preparing..."}}),
         {"assistant:call(c1,a,{})", "tool:result(c1,a,Preparing...)"}},
        {"a string or array input", assistant("", {{"c1", "a", "\"text\"", "r"}, {"c2", "b", "[1]", "r"}}),
         {"assistant:call(c1,a,{})|call(c2,b,{})", "tool:result(c1,a,r)|result(c2,b,r)"}},
        {"undecodable records: only the text",
         [] {
             ChatMessage m(MessageRole::assistant, "Text");
             // The record has an id but none of its other fields, so decoding fails; the answer's
             // text must still be sent.
             m.toolCallsData = QByteArray("[{\"toolCallId\":\"c1\"}]");
             return m;
         }(),
         {"assistant:text(Text)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(RequestAssembly::buildSDKMessages({c.message})), c.sent);
    }
}

TEST(SdkMessages, SystemMessagesAndSegmentsAreNeverSent)
{
    ChatMessage answer(MessageRole::assistant, QStringLiteral("Visible"));
    // "Visible" is held both by the content and by a segment, yet may appear only once in the
    // request, and the reasoning must not appear at all.
    answer.setSegments(QList<MessageSegment>{MessageSegment::makeReasoning(QStringLiteral("secret thoughts")),
                                             MessageSegment::makeText(QStringLiteral("Visible"))});
    const QList<ChatMessage> chat{ChatMessage(MessageRole::system, QStringLiteral("sys")), user("Q"), answer};
    EXPECT_EQ(describe(RequestAssembly::buildSDKMessages(chat)),
              (QStringList{"user:text(Q)", "assistant:text(Visible)"}));
}

TEST(ToolPolicy, CommandElseChatSettingsElseNone)
{
    Command withTools(QStringLiteral("C"), QStringLiteral("p"), OutputMode::showInChat);
    withTools.toolsEnabled = true;
    withTools.enabledToolNames = QStringLiteral("a,b");

    // The chat settings passed here contradict the command on purpose. Getting true and "a,b"
    // back, with no trace of false or "x", shows that the command's settings replace the chat's as
    // a whole.
    auto policy = RequestAssembly::resolvedToolPolicy(withTools, false, QStringLiteral("x"));
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->toolsEnabled, true);
    EXPECT_EQ(policy->enabledToolNames, QStringLiteral("a,b"));

    // With no command and no chat setting there is no policy, which differs from a policy that
    // turns tools off.
    EXPECT_FALSE(RequestAssembly::resolvedToolPolicy(std::nullopt, std::nullopt, std::nullopt));

    // One chat setting is enough to give a policy, and the one not set stays nullopt instead of
    // being filled with a default.
    policy = RequestAssembly::resolvedToolPolicy(std::nullopt, false, std::nullopt);
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->toolsEnabled, false);
    EXPECT_EQ(policy->enabledToolNames, std::nullopt);

    policy = RequestAssembly::resolvedToolPolicy(std::nullopt, std::nullopt, QStringLiteral("a"));
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->toolsEnabled, std::nullopt);
    EXPECT_EQ(policy->enabledToolNames, QStringLiteral("a"));
}

} // namespace
