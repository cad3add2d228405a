/*
 * Reads the text fields of a server record into the lists and maps needed to run or reach the
 * server. The parsed... methods return an empty result for an absent or empty field and otherwise
 * pass the text to the matching static parser, which can also be called on its own. Environment
 * and header lines share forEachPair and differ in how they trim and what they reject. The record
 * keeps the raw text, and each call parses it again.
 */
#include "Core/Models/MCPServerConfig.h"

#include "Core/Logging/FeatureLogger.h"
#include "Core/Models/JsonCoding.h"
#include "Core/Models/TextParsing.h"

#include <QTextBoundaryFinder>

static const FeatureLogger mcpLog(QStringLiteral("MCP"));

MCPServerConfig::MCPServerConfig(QString n, MCPServerType type, std::optional<QString> cmd,
                                 std::optional<QString> args, std::optional<QString> u,
                                 std::optional<MCPTransportType> transport)
    : id(RecordIdentity::newId())
    , name(std::move(n))
    , serverType(type)
    , command(std::move(cmd))
    , arguments(std::move(args))
    , url(std::move(u))
    , transportType(transport)
    , createdAt(RecordIdentity::now())
{
}

QMap<QString, bool> MCPServerConfig::toolStates() const
{
    QMap<QString, bool> states;
    if (!toolStatesData)
        return states;
    const auto object = JsonCoding::parseObject(*toolStatesData);
    if (!object)
        return states;
    for (auto it = object->constBegin(); it != object->constEnd(); ++it) {
        // One value that is not a boolean discards the entries read so far too, so a caller never
        // sees part of a map.
        if (!it.value().isBool())
            return {};
        states.insert(it.key(), it.value().toBool());
    }
    return states;
}

void MCPServerConfig::setToolStates(const QMap<QString, bool>& states)
{
    QJsonObject object;
    for (auto it = states.constBegin(); it != states.constEnd(); ++it)
        object.insert(it.key(), it.value());
    // An empty map is stored as "{}", not as an absent field; toolStates reads both as empty.
    toolStatesData = JsonCoding::compact(object);
}

QStringList MCPServerConfig::parsedArguments() const
{
    if (!arguments || arguments->isEmpty())
        return {};
    return parseCommandLine(*arguments);
}

QMap<QString, QString> MCPServerConfig::parsedEnvironment() const
{
    if (!environmentVars || environmentVars->isEmpty())
        return {};
    return parseEnvironmentLines(*environmentVars);
}

QMap<QString, QString> MCPServerConfig::parsedHeaders() const
{
    if (!headers || headers->isEmpty())
        return {};
    return parseHeaderLines(*headers);
}

QStringList MCPServerConfig::parseCommandLine(const QString& text)
{
    enum class Quote { none, doubleQuote, singleQuote };
    QStringList words;
    QString word;
    bool started = false;
    Quote quote = Quote::none;
    bool escaped = false;

    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = finder.toNextBoundary();
        // The finder returns -1 when it has no further boundary; taking the rest of the text then
        // lets the loop end.
        if (end < 0)
            end = text.size();
        const QStringView c = QStringView(text).mid(start, end - start);
        start = end;

        // The whole cluster must be the quote or backslash: a quote followed by a combining mark
        // is ordinary text.
        const bool isDouble = c == u"\"";
        const bool isSingle = c == u"'";
        const bool isBackslash = c == u"\\";
        if (escaped) {
            word += c;
            escaped = false;
        } else if (quote != Quote::none) {
            if ((quote == Quote::doubleQuote && isDouble) || (quote == Quote::singleQuote && isSingle))
                quote = Quote::none;
            else if (quote == Quote::doubleQuote && isBackslash)
                escaped = true;
            else
                word += c;
        } else if (isDouble || isSingle) {
            quote = isDouble ? Quote::doubleQuote : Quote::singleQuote;
            // Set at the quote itself, not at the first character inside it, so that "" yields an
            // empty word instead of none.
            started = true;
        } else if (isBackslash) {
            escaped = true;
            started = true;
        } else if (c.front().isSpace()) {
            // A cluster is whitespace when its first code point is (all the
            // White_Space code points are in the BMP).
            if (started) {
                words << word;
                word.clear();
                started = false;
            }
        } else {
            word += c;
            started = true;
        }
    }
    // A backslash with nothing after it to escape is kept as a literal one.
    if (escaped)
        word += QLatin1Char('\\');
    if (started)
        words << word;
    return words;
}

namespace {

// The lines of a name/value text, each trimmed of spaces and tabs, skipping
// blank lines and lines without the separator; split at the first separator.
template <typename Visit>
void forEachPair(const QString& text, QChar separator, bool trimCarriageReturn, Visit visit)
{
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype number = 0; number < lines.size(); ++number) {
        QStringView line = lines[number];
        if (trimCarriageReturn) {
            // Pasted CRLF text: the carriage return goes with the spaces.
            while (!line.isEmpty() && (line.front() == u'\r' || TextParsing::isSpaceOrTab(line.front())))
                line = line.mid(1);
            while (!line.isEmpty() && (line.back() == u'\r' || TextParsing::isSpaceOrTab(line.back())))
                line.chop(1);
        }
        const QString trimmed = TextParsing::trimSpacesAndTabs(line);
        if (trimmed.isEmpty())
            continue;
        // Only the first separator splits, so a value may contain more of them: "X-Mode: a:b"
        // gives the name "X-Mode" and the value " a:b". Spaces around the separator are left to
        // the visitor.
        const qsizetype at = trimmed.indexOf(separator);
        if (at < 0)
            continue;
        // Lines count from 1 and include the skipped ones, so the number matches the text as the
        // user sees it.
        visit(number + 1, trimmed.left(at), trimmed.mid(at + 1));
    }
}

} // namespace

QMap<QString, QString> MCPServerConfig::parseEnvironmentLines(const QString& text)
{
    QMap<QString, QString> result;
    // Spaces next to the "=" stay part of the name or value. When a name occurs twice, insert()
    // replaces the earlier value, so the last line wins.
    forEachPair(text, QLatin1Char('='), false,
                [&](qsizetype, const QString& name, const QString& value) { result.insert(name, value); });
    return result;
}

QMap<QString, QString> MCPServerConfig::parseHeaderLines(const QString& text)
{
    QMap<QString, QString> result;
    forEachPair(text, QLatin1Char(':'), true, [&](qsizetype number, const QString& rawName, const QString& rawValue) {
        // Trimming comes before the checks, so a name of only spaces counts as empty. The line
        // number and reason in the log are enough to find the rejected line.
        const QString name = TextParsing::trimSpacesAndTabs(rawName);
        const QString value = TextParsing::trimSpacesAndTabs(rawValue);
        if (name.isEmpty() || TextParsing::containsControlCharacter(name)
            || TextParsing::containsControlCharacter(value)) {
            // Neither the name nor the value is logged: a header may carry a secret.
            mcpLog.warning([&] {
                return QStringLiteral("Ignoring header line=%1 reason=%2")
                    .arg(number)
                    .arg(name.isEmpty() ? QStringLiteral("empty-name") : QStringLiteral("control-character"));
            });
            return;
        }
        // A repeated name keeps its last value; names that differ only in case are separate
        // entries.
        result.insert(name, value);
    });
    return result;
}

// toolStatesData is compared as bytes, so the same switches written with other spacing count as
// different. unknownTransportText takes part because two unknown transports both leave
// transportType absent.
bool MCPServerConfig::hasSameFields(const MCPServerConfig& o) const
{
    return id == o.id && name == o.name && serverType == o.serverType && isEnabled == o.isEnabled
           && command == o.command && arguments == o.arguments && environmentVars == o.environmentVars
           && url == o.url && transportType == o.transportType && unknownTransportText == o.unknownTransportText
           && headers == o.headers
           && oauthEnabled == o.oauthEnabled && oauthClientId == o.oauthClientId && oauthScopes == o.oauthScopes
           && oauthAuthServerUrl == o.oauthAuthServerUrl && toolStatesData == o.toolStatesData
           && createdAt == o.createdAt;
}
