#pragma once

#include "Core/Models/MessageRole.h"
#include "Core/Models/RecordIdentity.h"

#include <QSet>

#include <optional>

// A saved command: a named prompt template with an output mode, an optional
// provider, optional sampling settings and a choice of tools.
struct Command {
    QUuid id;
    QString name;
    QString prompt;
    std::optional<QString> hotkeyIdentifier; // "command-" + the id's canonical text
    OutputMode outputMode = OutputMode::showInChat;
    QDateTime createdAt;
    std::optional<QString> icon;
    std::optional<QUuid> providerConfigID;
    std::optional<double> temperature;
    std::optional<qint64> maxOutputTokens;
    std::optional<double> topP;
    std::optional<qint64> topK;
    std::optional<double> frequencyPenalty;
    std::optional<double> presencePenalty;
    bool toolsEnabled = false;
    std::optional<QString> enabledToolNames; // names joined by ","; absent: no restriction by name

    Command() = default;
    // A new command: fresh id, createdAt now, no tools, every optional absent.
    Command(QString name, QString prompt, OutputMode outputMode);

    // The name of a command's own global shortcut.
    static QString hotkeyIdentifierFor(const QUuid& id);

    bool hasSameFields(const Command& other) const;

    KELM_RECORD_IDENTITY(Command)
};
KELM_RECORD_TYPEINFO(Command)

// The tool choice of one request, from a command or from a conversation's own
// tool settings. The tool registries read it through `toolsEnabled` and
// `allowedToolNames` only.
struct ToolExecutionPolicy {
    std::optional<bool> toolsEnabled;        // false: no tools; absent: the policy does not decide
    std::optional<QString> enabledToolNames; // comma-separated

    ToolExecutionPolicy() = default;
    ToolExecutionPolicy(std::optional<bool> toolsEnabled, std::optional<QString> enabledToolNames);
    // From a command (toolsEnabled always present) or from none (both absent).
    static ToolExecutionPolicy fromCommand(const Command* command);

    // Absent when no list is given; otherwise the set of the non-empty names,
    // each trimmed of spaces and tabs (line breaks are kept), compared exactly.
    std::optional<QSet<QString>> allowedToolNames() const;
};
