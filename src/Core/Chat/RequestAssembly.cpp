/*
 * Turns stored chat messages and settings into the system prompt, messages and tool policy of a
 * model request. The functions keep no state and call no model; each works only from its
 * arguments. Prompt text goes through one joining step, which the context prompt for older chats
 * uses too. Message building walks the chat once in order, and one stored message can become none,
 * one or several outgoing ones.
 */
#include "Core/Chat/RequestAssembly.h"

#include "Core/Chat/AnswerSegments.h"
#include "Core/Models/JsonCoding.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace RequestAssembly {

const QString legacyContextLead = QStringLiteral(
    "The user's first message included the following conversation context. Keep using it for follow-up "
    "questions in this chat.");
const QString messageContextHeading = QStringLiteral("Context for this message:\n");

namespace {

const QString sectionSeparator = QStringLiteral("\n\n");
const QString labelSeparator = QStringLiteral(":\n");
const QString screenshotMediaType = QStringLiteral("image/jpeg");

// The input a tool-call part carries back to the model: the stored text when
// it is a JSON object, an empty object otherwise.
QJsonObject toolCallInput(const QString& input)
{
    // Text that fails to parse gives a null document, which is not an object either, so "",
    // "[1,2]" and a cut-off "{"a":" all end as {}.
    const QJsonDocument document = QJsonDocument::fromJson(input.toUtf8());
    if (document.isObject())
        return document.object();
    return QJsonObject();
}

} // namespace

// Sections " a ", absent, "  " and "b" give "a\n\nb"; order is kept and whitespace inside a
// section stays as it is.
std::optional<QString> mergedPromptSections(const QList<std::optional<QString>>& sections)
{
    QStringList kept;
    for (const std::optional<QString>& section : sections) {
        if (!section)
            continue;
        const QString trimmed = section->trimmed();
        if (!trimmed.isEmpty())
            kept.append(trimmed);
    }
    if (kept.isEmpty())
        return std::nullopt;
    return kept.join(sectionSeparator);
}

std::optional<QString> inferredLegacyContextPrompt(const QList<ChatMessage>& messages)
{
    for (const ChatMessage& message : messages) {
        if (message.role != MessageRole::user || !message.contextBlocksData)
            continue;
        const std::optional<QList<ContextBlock>> blocks = message.contextBlocks();
        if (!blocks || blocks->isEmpty())
            continue;
        // Only a message whose displayed text matches its content qualifies; otherwise the search
        // goes on to later messages.
        if (!JsonCoding::canonicallyEqual(message.displayContent(), message.content))
            continue;
        QStringList texts;
        for (const ContextBlock& block : *blocks)
            texts.append(block.label + labelSeparator + block.content);
        // A block labelled "Notes" with content "abc" becomes "Notes:\nabc", a blank line after
        // the lead. Only the first qualifying message counts.
        return mergedPromptSections({legacyContextLead, texts.join(sectionSeparator)});
    }
    return std::nullopt;
}

QList<llm::Message> buildSDKMessages(const QList<ChatMessage>& messages)
{
    QList<llm::Message> out;
    for (const ChatMessage& message : messages) {
        switch (message.role) {
        case MessageRole::user: {
            const std::optional<QString> supplement = message.supplementalContextText();
            const std::optional<QByteArray>& screenshot = message.screenshotData;
            // With neither extra present the content goes out as plain text, even when it is
            // empty.
            if (!supplement && !screenshot) {
                out.append(llm::Message::user(message.content));
                break;
            }
            QList<llm::ContentPart> parts;
            if (!message.content.isEmpty())
                parts.append(llm::TextPart{message.content});
            if (supplement && !supplement->isEmpty())
                parts.append(llm::TextPart{messageContextHeading + *supplement});
            if (screenshot)
                parts.append(llm::ImagePart{*screenshot, screenshotMediaType});
            out.append(llm::Message::user(parts));
            break;
        }
        case MessageRole::assistant: {
            std::optional<QList<ToolCallRecord>> records;
            // Records that can't be decoded leave this absent, so the message's text is still sent
            // without its calls.
            if (message.toolCallsData)
                records = MessageContentCoding::decodeToolCalls(*message.toolCallsData);
            if (records && !records->isEmpty()) {
                // Merging to one record per id first keeps calls and results paired: the loop
                // below adds exactly one of each per id, in the same order.
                const QList<ToolCallRecord> calls = AnswerSegments::normalizedToolCalls(*records);
                QList<llm::ContentPart> callParts;
                QList<llm::ToolResultPart> resultParts;
                for (const ToolCallRecord& call : calls) {
                    callParts.append(llm::ToolCallPart{call.toolCallId, call.name, toolCallInput(call.input)});
                    resultParts.append(llm::ToolResultPart{call.toolCallId, call.name, llm::ToolOutput::text(call.result)});
                }
                // The calls must precede their results. Two calls plus the text "Done" become
                // three messages: an assistant one with two calls, a tool one with two results,
                // and an assistant one with "Done".
                out.append(llm::Message::assistant(callParts));
                out.append(llm::Message::tool(resultParts));
            }
            if (!message.content.isEmpty())
                out.append(llm::Message::assistant(message.content));
            break;
        }
        case MessageRole::system:
            break;
        }
    }
    return out;
}

std::optional<ToolExecutionPolicy> resolvedToolPolicy(const std::optional<Command>& command,
                                                      const std::optional<bool>& conversationToolsEnabled,
                                                      const std::optional<QString>& conversationEnabledToolNames)
{
    // A command decides alone: the chat's settings are not consulted, even where the command's own
    // fields are absent.
    if (command)
        return ToolExecutionPolicy(command->toolsEnabled, command->enabledToolNames);
    // One chat setting is enough for a policy; the other is passed on absent.
    if (!conversationToolsEnabled && !conversationEnabledToolNames)
        return std::nullopt;
    return ToolExecutionPolicy(conversationToolsEnabled, conversationEnabledToolNames);
}

} // namespace RequestAssembly
