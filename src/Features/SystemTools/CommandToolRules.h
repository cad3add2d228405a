#pragma once

#include "Core/Models/Command.h"
#include "Core/Models/ProviderConfig.h"
#include "llm/Message.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

// Why create_command or edit_command refused a call. Its message is written
// for the model and is all it reads after "Error: ".
class CommandToolError : public std::runtime_error {
public:
    explicit CommandToolError(const QString& message)
        : std::runtime_error(message.toStdString())
    {
    }

    QString message() const { return QString::fromUtf8(what()); }
    QString description() const { return message(); }
};

// How the command-authoring tools read, normalise and check what the model
// gives them. Pure functions; any thread.
namespace CommandToolRules {

// The input's string under `key`, trimmed of white space and line breaks;
// throws "Missing required field '<label>'." when it is absent, not a string
// or blank.
QString requiredString(const llm::JsonValue& input, const QString& key, const QString& label);

// Trimmed; blank becomes absent.
std::optional<QString> normalizedOptionalString(const std::optional<QString>& text);

// Absent or blank gives Show in Chat; otherwise one of the display texts or
// their short forms ("replace", "chat", "background", "replace_text",
// "show_in_chat", "run_in_background"), compared without regard to case.
// Anything else throws "Invalid outputMode '…'. Allowed values: …".
OutputMode parseOutputMode(const std::optional<QString>& text);

// Each name trimmed, blank ones dropped, duplicates (compared exactly)
// dropped, sorted by code point.
QStringList normalizedToolNames(const QStringList& names);

// "/" + the name in lower case with every space as "-": how the command bar
// and the model name a command.
QString slashCommand(const QString& name);

// Whether two texts a user would read as the same word are equal: letter
// case aside, and "é" typed as one character or as "e" and an accent alike.
bool sameTextIgnoringCase(const QString& a, const QString& b);

// A trimmed slash name with its leading "/" (added when missing); blank
// gives absent.
std::optional<QString> normalizedSlashCommand(const std::optional<QString>& text);

// The command names in use. Two names clash when their slash names are
// equal without regard to case or to how accents are encoded ("Notes",
// "notes" and "NOTES" are one), so no two saved commands answer to what
// reads as the same "/" text.
class UsedCommandNames {
public:
    UsedCommandNames() = default;
    explicit UsedCommandNames(const QStringList& names);
    void insert(const QString& name);
    bool contains(const QString& name) const;

private:
    QSet<QString> m_keys;
};

// The proposed name trimmed ("New Command" when blank) or, when that clashes
// with a name in use, the name followed by " 2", " 3", … whichever is free
// first. The name returned is added to `used`.
QString uniqueCommandName(const QString& proposed, UsedCommandNames& used);

// "Command name '<asked>' was already in use, so it was saved as '<saved>'."
QString renameWarning(const QString& asked, const QString& saved);

// The input's array of strings under `key`, untrimmed. Absent when the input
// is no object, the key is missing, the value is no array or any element is
// not a string.
std::optional<QStringList> extractStringArray(const llm::JsonValue& input, const QString& key);

// Whether the input is an object holding `key`, whatever its value (null too).
bool containsKey(const llm::JsonValue& input, const QString& key);

// The first provider (in the given order) whose display name equals `name`
// without regard to case; throws "Unknown provider '…'. …" naming the
// saved ones when none does.
const ProviderConfig& providerNamed(const QList<ProviderConfig>& providers, const QString& name);

// Throws "Unknown tool names: …. Available tools: …." when any of `names`
// is not among `known`.
void checkToolNames(const QStringList& names, const QSet<QString>& known);

// A stored tool list ("a, b,c") as its names in stored order.
QStringList storedToolNames(const std::optional<QString>& stored);

// Both commands' texts shared with the model.
inline const QString noSpecificToolsWarning =
    QStringLiteral("No specific tools were provided, so this command will use all globally enabled tools.");
inline const QString storageUnavailableText = QStringLiteral("Command storage is unavailable right now.");
inline const QString toolsRequiredText = QStringLiteral("enabledToolNames requires toolsEnabled to be true.");

} // namespace CommandToolRules
