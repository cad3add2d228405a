#pragma once

#include "Core/Models/ChatMessage.h"
#include "Core/Models/Command.h"
#include "llm/Message.h"

#include <QList>
#include <QString>

#include <optional>

// How a chat's state becomes a model request: the system prompt, the
// provider-neutral messages and the tool policy. Pure functions over the
// chat's messages and settings; main thread or any.
namespace RequestAssembly {

// "The user's first message included the following conversation context. ..."
extern const QString legacyContextLead;
// "Context for this message:\n"
extern const QString messageContextHeading;

// The sections that are present and not blank, each trimmed, joined by a
// blank line; absent when none is left.
std::optional<QString> mergedPromptSections(const QList<std::optional<QString>>& sections);

// For a conversation stored before chats kept their own system prompt: the
// context blocks of the first user message that carried them apart from its
// text, under a lead sentence. Absent when there is none.
std::optional<QString> inferredLegacyContextPrompt(const QList<ChatMessage>& messages);

// The chat as the model sees it. User messages: their text, their context
// blocks when these are not part of the text, and their screenshot. Assistant
// messages: their tool calls with the results, then their text. System
// messages and the answers' segments are never sent.
//
// A stored tool call whose input is not a JSON object (an interrupted call,
// a model that sent broken arguments) is sent with an empty object as input:
// providers refuse anything else, and one such call must not make every
// later turn of the chat fail.
QList<llm::Message> buildSDKMessages(const QList<ChatMessage>& messages);

// The command's tools for a command turn; otherwise the chat's own settings,
// or no policy when the chat has none.
std::optional<ToolExecutionPolicy> resolvedToolPolicy(const std::optional<Command>& command,
                                                      const std::optional<bool>& conversationToolsEnabled,
                                                      const std::optional<QString>& conversationEnabledToolNames);

} // namespace RequestAssembly
