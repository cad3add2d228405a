/*
 * Builds commands and turns their stored tool settings into the policy for a request. fromCommand
 * copies a command's two tool fields, and allowedToolNames parses the comma-separated list anew on
 * each call. Absent and empty stay distinct on the way: an absent list sets no limit by name,
 * while an empty set names no tool.
 */
#include "Core/Models/Command.h"

#include "Core/Models/TextParsing.h"

Command::Command(QString name, QString prompt, OutputMode outputMode)
    : id(RecordIdentity::newId())
    , name(std::move(name))
    , prompt(std::move(prompt))
    , outputMode(outputMode)
    , createdAt(RecordIdentity::now())
{
}

QString Command::hotkeyIdentifierFor(const QUuid& id)
{
    return QStringLiteral("command-") + RecordIdentity::uuidText(id);
}

// Optionals compare with their presence, so an absent temperature differs from one of 0.
bool Command::hasSameFields(const Command& o) const
{
    return id == o.id && name == o.name && prompt == o.prompt && hotkeyIdentifier == o.hotkeyIdentifier
           && outputMode == o.outputMode && createdAt == o.createdAt && icon == o.icon
           && providerConfigID == o.providerConfigID && temperature == o.temperature
           && maxOutputTokens == o.maxOutputTokens && topP == o.topP && topK == o.topK
           && frequencyPenalty == o.frequencyPenalty && presencePenalty == o.presencePenalty
           && toolsEnabled == o.toolsEnabled && enabledToolNames == o.enabledToolNames;
}

ToolExecutionPolicy::ToolExecutionPolicy(std::optional<bool> enabled, std::optional<QString> names)
    : toolsEnabled(enabled)
    , enabledToolNames(std::move(names))
{
}

ToolExecutionPolicy ToolExecutionPolicy::fromCommand(const Command* command)
{
    if (!command)
        return {};
    return ToolExecutionPolicy(command->toolsEnabled, command->enabledToolNames);
}

std::optional<QSet<QString>> ToolExecutionPolicy::allowedToolNames() const
{
    if (!enabledToolNames)
        return std::nullopt;
    QSet<QString> names;
    // "a, ,b,a" splits into "a", " ", "b" and "a"; the blank piece is dropped and the set merges
    // the repeat, leaving a and b.
    for (const QString& piece : enabledToolNames->split(QLatin1Char(','))) {
        const QString name = TextParsing::trimSpacesAndTabs(piece);
        if (!name.isEmpty())
            names.insert(name);
    }
    return names;
}
