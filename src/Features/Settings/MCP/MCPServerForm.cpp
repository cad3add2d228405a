/*
 * Plain functions over typed text, stored configurations and connection statuses, with no state
 * kept between calls. Masking a text and asking whether it holds secrets go through the same line
 * splitting and the same looksSecret test, so both answers agree for a given text. The add form's
 * check runs from isValid through isDuplicate, and buildRecord then turns the accepted fields into
 * a record without checking them again.
 */
#include "Features/Settings/MCP/MCPServerForm.h"

#include "Core/Logging/LogRedaction.h"

#include <QStringList>

namespace MCPServerForm {

namespace {

// Tab needs its own test because Unicode files it under control characters, not space separators.
// Line feeds and carriage returns are control characters too, so they don't match, while a
// no-break space does.
bool isSpaceOrTab(QChar c)
{
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

// Splits a line at the first separator into its name and value; no
// separator: no value.
std::pair<QString, std::optional<QString>> splitLine(const QString& line, QChar separator)
{
    // Later separators stay in the value: "KEY=a=b" gives "KEY" and "a=b". A line ending in its
    // separator, such as "KEY=", has an empty value, which is not the same as none.
    const qsizetype at = line.indexOf(separator);
    if (at < 0)
        return {line, std::nullopt};
    return {line.left(at), line.mid(at + 1)};
}

QString maskLines(const QString& text, QChar separator)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines) {
        const auto [name, value] = splitLine(line, separator);
        if (!value || !LogRedaction::looksSecret(name, *value))
            continue;
        // Keep the space the user put after a header's colon.
        const qsizetype lead = value->startsWith(QLatin1Char(' ')) ? 1 : 0;
        // The name and value are copies, so the line can be overwritten here. For a secret value "
        // abc" the lead is 1, giving the name, the colon, one space and the mask; further spaces
        // disappear under the mask.
        line = name + separator + QString(lead, QLatin1Char(' ')) + maskText.toString();
    }
    return lines.join(QLatin1Char('\n'));
}

// Must apply the same test as maskLines; otherwise a text could be reported as free of secrets
// while some of its lines are masked.
bool anySecret(const QString& text, QChar separator)
{
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        const auto [name, value] = splitLine(line, separator);
        if (value && LogRedaction::looksSecret(name, *value))
            return true;
    }
    return false;
}

} // namespace

QString trimSpacesAndTabs(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isSpaceOrTab(text.at(begin)))
        ++begin;
    // Stopping at begin covers blank text: the first loop has then moved begin up to end, and the
    // result is empty. For "  a" plus a tab, begin is 2 and end is 3, which leaves "a".
    while (end > begin && isSpaceOrTab(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

bool isDuplicate(const QString& name, const QString& url, MCPServerType type, const QList<MCPServerConfig>& existing)
{
    const QString typedName = trimSpacesAndTabs(name).toLower();
    const QString typedUrl = trimSpacesAndTabs(url).toLower();
    for (const MCPServerConfig& server : existing) {
        if (server.name.toLower() == typedName)
            return true;
        // An empty typed URL matches nothing here. The whole URL is compared without case, so two
        // that differ just in the case of their path count as the same. The stored server's own
        // type is not looked at.
        if (type == MCPServerType::remote && !typedUrl.isEmpty() && server.url && server.url->toLower() == typedUrl)
            return true;
    }
    return false;
}

bool isValid(const QString& name, const QString& command, const QString& url, MCPServerType type,
             const QList<MCPServerConfig>& existing)
{
    if (name.isEmpty() || isDuplicate(name, url, type, existing))
        return false;
    // The field of the other type is ignored, so a local server is valid with an empty URL.
    return type == MCPServerType::remote ? !url.isEmpty() : !command.isEmpty();
}

MCPServerConfig buildRecord(const QString& name, MCPServerType type, const QString& command, const QString& arguments,
                            const QString& url, MCPTransportType transport)
{
    if (type == MCPServerType::local) {
        return MCPServerConfig(name, type, command,
                               arguments.isEmpty() ? std::nullopt : std::optional<QString>(arguments));
    }
    return MCPServerConfig(name, type, std::nullopt, std::nullopt, url, transport);
}

QString typeLabel(MCPServerType type)
{
    return type == MCPServerType::local ? QStringLiteral("Local (stdio)") : QStringLiteral("Remote (HTTP)");
}

QString statusKey(const std::optional<MCPConnectionStatus>& status)
{
    if (!status)
        return QStringLiteral("disconnected");
    // There is no default branch, so a compiler can warn when a new state is not handled; the
    // return after the switch covers a value outside the enum.
    switch (status->state) {
    case MCPConnectionStatus::State::error: return QStringLiteral("error");
    case MCPConnectionStatus::State::disconnected: return QStringLiteral("disconnected");
    case MCPConnectionStatus::State::connecting: return QStringLiteral("connecting");
    case MCPConnectionStatus::State::connected: return QStringLiteral("connected");
    }
    return QStringLiteral("disconnected");
}

QString statusText(const std::optional<MCPConnectionStatus>& status)
{
    if (!status)
        return QStringLiteral("Disconnected");
    switch (status->state) {
    case MCPConnectionStatus::State::error: return QStringLiteral("Error: ") + status->errorText;
    case MCPConnectionStatus::State::disconnected: return QStringLiteral("Disconnected");
    case MCPConnectionStatus::State::connecting: return QStringLiteral("Connecting...");
    case MCPConnectionStatus::State::connected:
        // A note goes in brackets: the note "abc" gives "Connected (abc)".
        return status->note.isEmpty() ? QStringLiteral("Connected") : QStringLiteral("Connected (%1)").arg(status->note);
    }
    return QStringLiteral("Disconnected");
}

QString maskEnvironment(const QString& text)
{
    return maskLines(text, QLatin1Char('='));
}

QString maskHeaders(const QString& text)
{
    return maskLines(text, QLatin1Char(':'));
}

bool environmentHasSecrets(const QString& text)
{
    return anySecret(text, QLatin1Char('='));
}

bool headersHasSecrets(const QString& text)
{
    // Has to use the separator maskHeaders uses, or the answer would not fit the masked text.
    return anySecret(text, QLatin1Char(':'));
}

} // namespace MCPServerForm
