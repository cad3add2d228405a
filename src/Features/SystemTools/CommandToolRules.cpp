/*
 * Holds the checks and conversions for tool input that describes a custom command: required and
 * optional text, output mode, tool names, provider and a unique name. Optional readers return
 * nothing for absent input, while input that names something unknown throws CommandToolError with
 * a message listing the accepted choices. Names clash by the slash command they produce, not by
 * their spelling. The only state is the set of used names, which the caller owns and which grows
 * as unique names are handed out.
 */
#include "Features/SystemTools/CommandToolRules.h"

#include "Features/SystemTools/ToolArguments.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>

namespace CommandToolRules {

namespace {

const QString newCommandName = QStringLiteral("New Command");

// The key two names clash on: their slash names, composed and case-folded.
QString nameKey(const QString& name)
{
    // "Fix Text" and "fix-text" both give "/fix-text" and so clash. Composing makes an accented
    // letter equal to the same letter stored as a base and a mark.
    return slashCommand(name).normalized(QString::NormalizationForm_C).toCaseFolded();
}

QStringList sortedByCodePoint(QStringList names)
{
    // QString's own comparison ignores the locale, so the order is the same on every system, with
    // "Zed" before "alpha". The list was passed by value, so the caller's stays as it was.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// The key finds the value, while the label is what the error message shows. Text of spaces alone
// counts as missing.
QString requiredString(const llm::JsonValue& input, const QString& key, const QString& label)
{
    const QString text = SystemTools::extractString(input, key).value_or(QString()).trimmed();
    if (text.isEmpty())
        throw CommandToolError(QStringLiteral("Missing required field '%1'.").arg(label));
    return text;
}

// Absent, empty and blank text all become nullopt, so callers have one case to test.
std::optional<QString> normalizedOptionalString(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    const QString trimmed = text->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

OutputMode parseOutputMode(const std::optional<QString>& text)
{
    const QString trimmed = text.value_or(QString()).trimmed();
    // No mode given means the chat; a mode that is given but unknown is an error instead of
    // falling back to it.
    if (trimmed.isEmpty())
        return OutputMode::showInChat;
    const QString lower = trimmed.toLower();
    struct Accepted {
        const char* text;
        OutputMode mode;
    };
    // Entries must be lower case, since the input is lowered before the comparison.
    static const Accepted accepted[] = {
        {"replace selected text", OutputMode::replaceText},  {"replace", OutputMode::replaceText},
        {"replace_text", OutputMode::replaceText},           {"show in chat", OutputMode::showInChat},
        {"chat", OutputMode::showInChat},                    {"show_in_chat", OutputMode::showInChat},
        {"run in background", OutputMode::runInBackground},  {"background", OutputMode::runInBackground},
        {"run_in_background", OutputMode::runInBackground},
    };
    for (const Accepted& entry : accepted) {
        if (lower == QLatin1String(entry.text))
            return entry.mode;
    }
    QStringList allowed;
    // The message is built from the enumeration, so a new mode appears in it by itself, but it is
    // accepted only once it has a row in the table above.
    for (OutputMode mode : allCases<OutputMode>())
        allowed.append(rawValue(mode));
    throw CommandToolError(QStringLiteral("Invalid outputMode '%1'. Allowed values: %2.")
                               .arg(trimmed, allowed.join(QStringLiteral(", "))));
}

QStringList normalizedToolNames(const QStringList& names)
{
    QStringList out;
    QSet<QString> seen;
    for (const QString& name : names) {
        const QString trimmed = name.trimmed();
        // Duplicates are found after trimming and with regard to case: " b", "a", "b" gives "a",
        // "b".
        if (trimmed.isEmpty() || seen.contains(trimmed))
            continue;
        seen.insert(trimmed);
        out.append(trimmed);
    }
    return sortedByCodePoint(out);
}

QString slashCommand(const QString& name)
{
    // "Fix My Text" becomes "/fix-my-text". Only the space character is replaced; other white
    // space stays.
    return QLatin1Char('/') + name.toLower().replace(QLatin1Char(' '), QLatin1Char('-'));
}

bool sameTextIgnoringCase(const QString& a, const QString& b)
{
    return a.normalized(QString::NormalizationForm_C)
               .compare(b.normalized(QString::NormalizationForm_C), Qt::CaseInsensitive)
           == 0;
}

// Adds a leading slash if there is none and otherwise keeps the text, including its case and inner
// spaces, unlike slashCommand.
std::optional<QString> normalizedSlashCommand(const std::optional<QString>& text)
{
    const std::optional<QString> trimmed = normalizedOptionalString(text);
    if (!trimmed)
        return std::nullopt;
    if (trimmed->startsWith(QLatin1Char('/')))
        return trimmed;
    return QLatin1Char('/') + *trimmed;
}

UsedCommandNames::UsedCommandNames(const QStringList& names)
{
    for (const QString& name : names)
        insert(name);
}

void UsedCommandNames::insert(const QString& name)
{
    m_keys.insert(nameKey(name));
}

bool UsedCommandNames::contains(const QString& name) const
{
    return m_keys.contains(nameKey(name));
}

QString uniqueCommandName(const QString& proposed, UsedCommandNames& used)
{
    QString base = proposed.trimmed();
    if (base.isEmpty())
        base = newCommandName;
    QString candidate = base;
    // The number is added to the base, not to the last candidate: with "Summary" and "Summary 2"
    // taken, the result is "Summary 3".
    for (qint64 number = 2; used.contains(candidate); ++number)
        candidate = base + QLatin1Char(' ') + QString::number(number);
    // The name is reserved here, so a further call with the same set cannot hand it out again.
    used.insert(candidate);
    return candidate;
}

QString renameWarning(const QString& asked, const QString& saved)
{
    return QStringLiteral("Command name '%1' was already in use, so it was saved as '%2'.").arg(asked, saved);
}

std::optional<QStringList> extractStringArray(const llm::JsonValue& input, const QString& key)
{
    if (!input.isObject())
        return std::nullopt;
    const QJsonValue value = input.toObject().value(key);
    if (!value.isArray())
        return std::nullopt;
    QStringList out;
    for (const QJsonValue& element : value.toArray()) {
        // One element that is not a string rejects the whole array. An empty array gives an empty
        // list, which differs from nullopt.
        if (!element.isString())
            return std::nullopt;
        out.append(element.toString());
    }
    return out;
}

// True even when the value is null or of the wrong type, so a caller can tell a key that was given
// from one left out.
bool containsKey(const llm::JsonValue& input, const QString& key)
{
    return input.isObject() && input.toObject().contains(key);
}

// The result refers to an element of the list passed in, so that list must outlive it. If several
// names match, the first wins.
const ProviderConfig& providerNamed(const QList<ProviderConfig>& providers, const QString& name)
{
    for (const ProviderConfig& provider : providers) {
        if (sameTextIgnoringCase(provider.displayName, name))
            return provider;
    }
    QString message = QStringLiteral("Unknown provider '%1'. ").arg(name);
    if (providers.isEmpty()) {
        message += QStringLiteral("No providers are saved.");
    } else {
        QStringList names;
        for (const ProviderConfig& provider : providers)
            names.append(provider.displayName);
        message += QStringLiteral("Available providers: %1.").arg(sortedByCodePoint(names).join(QStringLiteral(", ")));
    }
    throw CommandToolError(message);
}

void checkToolNames(const QStringList& names, const QSet<QString>& known)
{
    QStringList unknown;
    for (const QString& name : names) {
        // Names must match exactly, including case. All unknown names are collected first, so one
        // error reports them together.
        if (!known.contains(name))
            unknown.append(name);
    }
    if (unknown.isEmpty())
        return;
    QString message = QStringLiteral("Unknown tool names: %1. ").arg(unknown.join(QStringLiteral(", ")));
    if (known.isEmpty())
        message += QStringLiteral("No tools are currently available.");
    else
        message += QStringLiteral("Available tools: %1.")
                       .arg(sortedByCodePoint(QStringList(known.begin(), known.end())).join(QStringLiteral(", ")));
    throw CommandToolError(message);
}

// Splits a comma-separated list, dropping blank pieces: "a, ,b" gives "a", "b". Order and
// duplicates are kept, unlike in normalizedToolNames.
QStringList storedToolNames(const std::optional<QString>& stored)
{
    QStringList out;
    if (!stored)
        return out;
    for (const QString& piece : stored->split(QLatin1Char(','))) {
        const QString name = piece.trimmed();
        if (!name.isEmpty())
            out.append(name);
    }
    return out;
}

} // namespace CommandToolRules
