/*
 * Carries commands and the MCP servers they use from one installation to another as a JSON bundle.
 * On export makeBundle gathers them, exportWarnings and leaveOutServers work on the result, and
 * encodeBundle and writeBundleFile turn it into a file. On import the data passes readBundleFile,
 * decodeBundle, makeImportReview and applyImport, which writes servers and commands in one store
 * transaction. A server is known throughout by its fingerprint, a text made from its type and its
 * URL or command line: it ties commands to servers inside a bundle, and bundled servers to
 * installed ones.
 */
#include "Features/Commands/CommandSharing.h"

#include "Core/Logging/FeatureLogger.h"
#include "Core/Models/RawValueEnum.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/Commands/StrictJson.h"
#include "Features/MCP/MCPManager.h"
#include "Features/SystemTools/SystemToolManager.h"

#include <QCollator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrl>

#include <algorithm>
#include <cmath>

static const FeatureLogger commandSharingLog(QStringLiteral("CommandSharing"));

size_t qHash(const SharedMCPServer& s, size_t seed)
{
    // An absent text and an empty one hash alike, which costs no more than a collision. The tool
    // names are joined with a NUL so that "ab", "c" and "a", "bc" give different texts.
    return qHashMulti(seed, s.id, s.name, int(s.serverType), s.command.value_or(QString()),
                      s.arguments.value_or(QString()), s.url.value_or(QString()),
                      s.transportType ? int(*s.transportType) : -1, s.oauthEnabled, s.oauthClientId.value_or(QString()),
                      s.oauthScopes.value_or(QString()), s.oauthAuthServerUrl.value_or(QString()),
                      s.requiredToolNames.join(QChar(0)));
}

namespace {

// Code-point order of the canonically composed texts (UTF-16 order differs
// for characters beyond the basic plane).
QStringList sortedByCodePoints(const QSet<QString>& names)
{
    // The key is made once per name and serves the ordering alone; the name comes out in its own
    // spelling. U+FF5E sorts before U+1F600 here, while in UTF-16 the latter would come first
    // because its leading unit is D83D. Sorting also gives a set, whose iteration order is not
    // fixed, the same output each time.
    struct Keyed {
        QList<uint> key;
        QString text;
    };
    QList<Keyed> keyed;
    keyed.reserve(names.size());
    for (const QString& name : names)
        keyed.append({name.normalized(QString::NormalizationForm_C).toUcs4(), name});
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        return std::lexicographical_compare(a.key.cbegin(), a.key.cend(), b.key.cbegin(), b.key.cend());
    });
    QStringList out;
    out.reserve(keyed.size());
    for (const Keyed& k : keyed)
        out.append(k.text);
    return out;
}

// Blank pieces and repeats vanish: "a, ,b,a" gives a and b, and an empty text gives the empty set.
// A name that itself holds a comma cannot be expressed in this form.
QSet<QString> splitToolList(const QString& list)
{
    QSet<QString> names;
    for (const QString& piece : list.split(QLatin1Char(','))) {
        const QString name = piece.trimmed();
        if (!name.isEmpty())
            names.insert(name);
    }
    return names;
}

// Tools switched off give no names. A missing list means all tools the two managers know at this
// moment, a null manager adding none. A stored list is taken as it stands, without a check that
// its tools still exist.
QSet<QString> resolvedToolNames(const Command& command, const MCPManager* mcp, const SystemToolManager* tools)
{
    if (!command.toolsEnabled)
        return {};
    if (!command.enabledToolNames) {
        QSet<QString> all;
        if (tools) {
            for (const QString& name : tools->allToolNames())
                all.insert(name);
        }
        if (mcp) {
            for (const QString& name : mcp->allToolNames())
                all.insert(name);
        }
        return all;
    }
    return splitToolList(*command.enabledToolNames);
}

// Copies field by field, so whatever is not named here stays out of the bundle, such as the
// configuration's own id, its on/off switch and its tool switches. A field added to
// MCPServerConfig is not shared until it is added here.
SharedMCPServer sanitizeServerExport(const MCPServerConfig& config, const QString& fingerprint,
                                     const QSet<QString>& requiredToolNames)
{
    SharedMCPServer s;
    s.id = fingerprint;
    s.name = config.name;
    s.serverType = config.serverType;
    s.command = config.command;
    s.arguments = config.arguments;
    s.url = config.url;
    s.transportType = config.transportType;
    s.oauthEnabled = config.oauthEnabled;
    s.oauthClientId = config.oauthClientId;
    s.oauthScopes = config.oauthScopes;
    s.oauthAuthServerUrl = config.oauthAuthServerUrl;
    s.requiredToolNames = sortedByCodePoints(requiredToolNames);
    return s;
}

// Turns the listed tools' switches on (a tool without a switch counts as
// on already) and, when `switchOn`, the server itself.
void enableRequiredTools(MCPServerConfig& config, const QStringList& requiredToolNames, bool switchOn)
{
    // False leaves the switch as it is; nothing here turns a server off.
    if (switchOn)
        config.isEnabled = true;
    if (requiredToolNames.isEmpty())
        return;
    // The whole map is read, changed and written back, so tools that are not listed keep the state
    // they had.
    QMap<QString, bool> states = config.toolStates();
    for (const QString& name : requiredToolNames)
        states.insert(name, true);
    config.setToolStates(states);
}

// --- secrets in a server definition --------------------------------------

bool hasSecretWord(const QString& text)
{
    // The words are found anywhere in the text and in any case. That is meant for a warning and
    // brings false alarms: "--author" counts because it holds "auth".
    static const QRegularExpression word(
        QStringLiteral("(api[-_]?key|apikey|token|secret|passw(or)?d|passwd|pwd|bearer|credential|auth(orization)?|"
                       "access[-_]?key|private[-_]?key|session)"),
        QRegularExpression::CaseInsensitiveOption);
    return word.match(text).hasMatch();
}

// A word of a command line that looks like it is, or carries, a key.
bool looksLikeKey(const QString& word)
{
    static const QRegularExpression knownPrefix(
        QStringLiteral("^(sk-|sk_|rk_|pk_live_|ghp_|gho_|ghu_|ghs_|ghr_|github_pat_|glpat-|xox[abprs]-|AKIA|ASIA|AIza|"
                       "hf_|eyJ|Bearer\\s)"));
    // Slashes and dots are not in the set, so a long path or a dotted host name does not count as
    // one opaque word.
    static const QRegularExpression opaque(QStringLiteral("^[A-Za-z0-9_\\-+=]{32,}$"));
    if (knownPrefix.match(word).hasMatch())
        return true;
    if (opaque.match(word).hasMatch()) {
        int digits = 0;
        int letters = 0;
        for (QChar c : word) {
            if (c.isDigit())
                ++digits;
            else if (c.isLetter())
                ++letters;
        }
        // Length alone is not enough. Asking for four digits and four letters leaves out long
        // hyphenated names without digits and long plain numbers.
        if (digits >= 4 && letters >= 4)
            return true;
    }
    return false;
}

// Three forms count: a flag that names a secret followed by its value ("--token abc"), a name and
// value in one word ("API_KEY=abc"), and a word that looks like a key by itself. Command and
// arguments are read as one row of words, so a flag that ends the command is matched with the
// first argument.
bool commandLineLooksLikeItHoldsAKey(const std::optional<QString>& command, const std::optional<QString>& arguments)
{
    QStringList words;
    if (command)
        words.append(MCPServerConfig::parseCommandLine(*command));
    if (arguments)
        words.append(MCPServerConfig::parseCommandLine(*arguments));
    bool previousNamesASecret = false;
    for (const QString& word : words) {
        const bool isFlag = word.startsWith(QLatin1Char('-'));
        // Another flag right after it means the first took no value: "--token --verbose" is no
        // hit.
        if (previousNamesASecret && !isFlag)
            return true;
        const qsizetype equals = word.indexOf(QLatin1Char('='));
        // The name must be non-empty and something must follow the sign, so a bare "--token=" is
        // not counted.
        if (equals > 0 && hasSecretWord(word.left(equals)) && equals + 1 < word.size())
            return true;
        if (looksLikeKey(word) || (equals > 0 && looksLikeKey(word.mid(equals + 1))))
            return true;
        // Remembers just the word directly before. A flag with "=" was judged above along with its
        // value, and a word without a dash does not announce one.
        previousNamesASecret = isFlag && equals < 0 && hasSecretWord(word);
    }
    return false;
}

// --- JSON ------------------------------------------------------------------

QString isoDate(const QDateTime& date)
{
    // Converted to UTC first, so that the literal Z tells the truth; fractions of a second are cut
    // off.
    return date.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QLatin1Char('Z');
}

// The internet date-time form without fractional seconds: Z or a numeric
// offset.
std::optional<QDateTime> parseIsoDate(const QString& text)
{
    static const QRegularExpression form(QStringLiteral(
        "^(\\d{4})-(\\d{2})-(\\d{2})[Tt](\\d{2}):(\\d{2}):(\\d{2})(?:([Zz])|([+-])(\\d{2}):(\\d{2}))$"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
    // The pattern counts digits but knows no calendar; 2026-02-30 and an hour of 24 are refused
    // here.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    int offset = 0;
    if (m.captured(7).isEmpty()) {
        const int hours = m.captured(9).toInt();
        const int minutes = m.captured(10).toInt();
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        // In seconds east of UTC: +05:30 gives (5 * 60 + 30) * 60 = 19800. With a Z the offset
        // stays 0.
        offset = (hours * 60 + minutes) * 60 * (m.captured(8) == QLatin1String("-") ? -1 : 1);
    }
    // The rest of the code deals in UTC: 09:30:00+05:30 becomes 04:00:00Z.
    return QDateTime(date, time, Qt::OffsetFromUTC, offset).toUTC();
}

// Reads one value of the bundle; the first failure names where it is.
class Reader {
public:
    // Failure is sticky. After one, the methods go on returning defaults such as an empty text or
    // false, so a caller may read on and test failed() later, but must do so before it relies on a
    // value. `error` may be null; the flag is kept all the same.
    explicit Reader(CommandBundleError* error)
        : m_error(error)
    {
    }

    bool failed() const { return m_failed; }

    void fail(const QString& path, const QString& what)
    {
        // What follows the first failure may be a mere consequence of it, so the first message is
        // the one that stays.
        if (m_failed)
            return;
        m_failed = true;
        if (m_error) {
            *m_error = CommandBundleError(CommandBundleError::Kind::invalidBundle,
                                          QStringLiteral("The file isn't a command bundle: %1 %2.").arg(path, what));
        }
    }

    // Present and not null, else a failure.
    std::optional<QJsonValue> required(const QJsonObject& o, const QString& key, const QString& path)
    {
        const QJsonValue v = o.value(key);
        if (v.isUndefined()) {
            fail(path, QStringLiteral("is missing"));
            return std::nullopt;
        }
        if (v.isNull()) {
            fail(path, QStringLiteral("is null"));
            return std::nullopt;
        }
        return v;
    }

    // For an optional field a missing key and an explicit null mean the same; required() refuses
    // both, with different messages.
    static bool absent(const QJsonValue& v) { return v.isUndefined() || v.isNull(); }

    QString string(const QJsonObject& o, const QString& key, const QString& path)
    {
        const auto v = required(o, key, path);
        if (!v)
            return {};
        if (!v->isString())
            fail(path, QStringLiteral("is not a text"));
        // After a failure this is the empty text, which is also a valid value: failed() tells them
        // apart.
        return v->toString();
    }

    std::optional<QString> optionalString(const QJsonObject& o, const QString& key, const QString& path)
    {
        const QJsonValue v = o.value(key);
        if (absent(v))
            return std::nullopt;
        if (!v.isString()) {
            fail(path, QStringLiteral("is not a text"));
            return std::nullopt;
        }
        return v.toString();
    }

    bool boolean(const QJsonObject& o, const QString& key, const QString& path)
    {
        const auto v = required(o, key, path);
        if (!v)
            return false;
        if (!v->isBool())
            fail(path, QStringLiteral("is not true or false"));
        return v->toBool();
    }

    std::optional<qint64> integerValue(const QJsonValue& v, const QString& path)
    {
        if (!v.isDouble()) {
            fail(path, QStringLiteral("is not a number"));
            return std::nullopt;
        }
        // Qt keeps integers it can as integers; anything else is a real.
        const QVariant variant = v.toVariant();
        // This path keeps all 64 bits; going through a double would lose digits above 2^53.
        if (variant.typeId() == QMetaType::LongLong)
            return variant.toLongLong();
        const double d = v.toDouble();
        // A real must be whole and lie from -2^63 up to but not including 2^63. The upper end is
        // left out because a double can hold 2^63 and a qint64 cannot, which would make the cast
        // below undefined.
        if (std::trunc(d) != d || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
            fail(path, QStringLiteral("is not a whole number"));
            return std::nullopt;
        }
        return qint64(d);
    }

    std::optional<qint64> optionalInteger(const QJsonObject& o, const QString& key, const QString& path)
    {
        const QJsonValue v = o.value(key);
        if (absent(v))
            return std::nullopt;
        return integerValue(v, path);
    }

    std::optional<double> optionalReal(const QJsonObject& o, const QString& key, const QString& path)
    {
        const QJsonValue v = o.value(key);
        if (absent(v))
            return std::nullopt;
        if (!v.isDouble()) {
            fail(path, QStringLiteral("is not a number"));
            return std::nullopt;
        }
        return v.toDouble();
    }

    QStringList stringList(const QJsonValue& v, const QString& path)
    {
        if (!v.isArray()) {
            fail(path, QStringLiteral("is not a list"));
            return {};
        }
        QStringList out;
        const QJsonArray array = v.toArray();
        for (qsizetype i = 0; i < array.size(); ++i) {
            // One wrong element fails the whole list, and the message carries its index, as in
            // "commands[0].enabledToolNames[2]".
            if (!array.at(i).isString()) {
                fail(QStringLiteral("%1[%2]").arg(path).arg(i), QStringLiteral("is not a text"));
                return {};
            }
            out.append(array.at(i).toString());
        }
        return out;
    }

    QUuid uuid(const QJsonObject& o, const QString& key, const QString& path)
    {
        // Checked before the conversion because QUuid::fromString also accepts the form in braces,
        // and gives a null id for text it cannot read.
        static const QRegularExpression form(
            QStringLiteral("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
        const QString text = string(o, key, path);
        // The flag covers earlier failures as well, so after one of those even a well-formed id
        // comes back null.
        if (m_failed)
            return {};
        if (!form.match(text).hasMatch()) {
            fail(path, QStringLiteral("is not a UUID"));
            return {};
        }
        return QUuid::fromString(text);
    }

    template <RawValueEnum E>
    std::optional<E> enumeration(const QJsonValue& v, const QString& path)
    {
        if (!v.isString()) {
            fail(path, QStringLiteral("is not a text"));
            return std::nullopt;
        }
        const auto value = fromRawValue<E>(v.toString());
        if (!value) {
            // The accepted values come from the enum itself, so a new case shows up in the message
            // without a change here.
            QStringList names;
            for (E e : allCases<E>())
                names.append(QStringLiteral("\u201C%1\u201D").arg(rawValue(e)));
            fail(path, QStringLiteral("is not one of %1").arg(names.join(QStringLiteral(", "))));
        }
        return value;
    }

private:
    CommandBundleError* m_error;
    bool m_failed = false;
};

QJsonArray toArray(const QStringList& list)
{
    QJsonArray array;
    for (const QString& s : list)
        array.append(s);
    return array;
}

// Reads on after a bad field: the Reader keeps the first message, and decodeBundle throws the
// whole bundle away once anything failed, so a half-read command does not get out.
SharedCommand readCommand(Reader& r, const QJsonValue& value, const QString& path)
{
    SharedCommand c;
    if (!value.isObject()) {
        r.fail(path, QStringLiteral("is not an object"));
        return c;
    }
    const QJsonObject o = value.toObject();
    // Builds the place named in a message, for example "commands[3].prompt".
    auto at = [&](const char* key) { return path + QLatin1Char('.') + QLatin1String(key); };
    c.id = r.uuid(o, QStringLiteral("id"), at("id"));
    c.name = r.string(o, QStringLiteral("name"), at("name"));
    c.prompt = r.string(o, QStringLiteral("prompt"), at("prompt"));
    // Two failures are possible, a missing key and an unknown value; in both the mode keeps its
    // default.
    if (auto v = r.required(o, QStringLiteral("outputMode"), at("outputMode"))) {
        if (auto mode = r.enumeration<OutputMode>(*v, at("outputMode")))
            c.outputMode = *mode;
    }
    c.icon = r.optionalString(o, QStringLiteral("icon"), at("icon"));
    c.temperature = r.optionalReal(o, QStringLiteral("temperature"), at("temperature"));
    c.maxOutputTokens = r.optionalInteger(o, QStringLiteral("maxOutputTokens"), at("maxOutputTokens"));
    c.topP = r.optionalReal(o, QStringLiteral("topP"), at("topP"));
    c.topK = r.optionalInteger(o, QStringLiteral("topK"), at("topK"));
    c.frequencyPenalty = r.optionalReal(o, QStringLiteral("frequencyPenalty"), at("frequencyPenalty"));
    c.presencePenalty = r.optionalReal(o, QStringLiteral("presencePenalty"), at("presencePenalty"));
    c.toolsEnabled = r.boolean(o, QStringLiteral("toolsEnabled"), at("toolsEnabled"));
    // Absent stays absent, which differs from an empty list: without a list a command that has
    // tools switched on gets all of them, with [] it gets none.
    const QJsonValue tools = o.value(QStringLiteral("enabledToolNames"));
    if (!Reader::absent(tools))
        c.enabledToolNames = r.stringList(tools, at("enabledToolNames"));
    if (auto v = r.required(o, QStringLiteral("mcpServerFingerprints"), at("mcpServerFingerprints")))
        c.mcpServerFingerprints = r.stringList(*v, at("mcpServerFingerprints"));
    return c;
}

// Works like readCommand. The id is taken as plain text and not compared with the other fields;
// makeImportReview does that.
SharedMCPServer readServer(Reader& r, const QJsonValue& value, const QString& path)
{
    SharedMCPServer s;
    if (!value.isObject()) {
        r.fail(path, QStringLiteral("is not an object"));
        return s;
    }
    const QJsonObject o = value.toObject();
    auto at = [&](const char* key) { return path + QLatin1Char('.') + QLatin1String(key); };
    s.id = r.string(o, QStringLiteral("id"), at("id"));
    s.name = r.string(o, QStringLiteral("name"), at("name"));
    if (auto v = r.required(o, QStringLiteral("serverType"), at("serverType"))) {
        if (auto type = r.enumeration<MCPServerType>(*v, at("serverType")))
            s.serverType = *type;
    }
    s.command = r.optionalString(o, QStringLiteral("command"), at("command"));
    s.arguments = r.optionalString(o, QStringLiteral("arguments"), at("arguments"));
    s.url = r.optionalString(o, QStringLiteral("url"), at("url"));
    // A missing transport is kept as missing; the fingerprint counts it as http.
    const QJsonValue transport = o.value(QStringLiteral("transportType"));
    if (!Reader::absent(transport))
        s.transportType = r.enumeration<MCPTransportType>(transport, at("transportType"));
    s.oauthEnabled = r.boolean(o, QStringLiteral("oauthEnabled"), at("oauthEnabled"));
    s.oauthClientId = r.optionalString(o, QStringLiteral("oauthClientId"), at("oauthClientId"));
    s.oauthScopes = r.optionalString(o, QStringLiteral("oauthScopes"), at("oauthScopes"));
    s.oauthAuthServerUrl = r.optionalString(o, QStringLiteral("oauthAuthServerUrl"), at("oauthAuthServerUrl"));
    if (auto v = r.required(o, QStringLiteral("requiredToolNames"), at("requiredToolNames")))
        s.requiredToolNames = r.stringList(*v, at("requiredToolNames"));
    return s;
}

bool putReal(QJsonObject& o, const char* key, const std::optional<double>& value, const QString& owner,
             CommandBundleError* error)
{
    if (!value)
        return true;
    // JSON has no NaN or infinity. Qt would write null, which reads back as an absent setting, so
    // the export is refused and the message names the command.
    if (!std::isfinite(*value)) {
        if (error) {
            *error = CommandBundleError(
                CommandBundleError::Kind::notEncodable,
                QStringLiteral("The %1 of the command \u201C%2\u201D is not a finite number.").arg(QLatin1String(key), owner));
        }
        return false;
    }
    o.insert(QLatin1String(key), *value);
    return true;
}

void putString(QJsonObject& o, const char* key, const std::optional<QString>& value)
{
    // An absent value leaves its key out instead of writing a null.
    if (value)
        o.insert(QLatin1String(key), *value);
}

} // namespace

// --- fingerprints ------------------------------------------------------------

QString CommandSharing::normalizedURLString(const std::optional<QString>& url)
{
    if (!url)
        return {};
    QUrl parsed(*url, QUrl::StrictMode);
    // Text that does not parse is compared as typed, apart from surrounding blanks.
    if (url->isEmpty() || !parsed.isValid())
        return url->trimmed();
    if (!parsed.scheme().isEmpty())
        parsed.setScheme(parsed.scheme().toLower());
    // Scheme and host do not depend on case, so they are lowered. The path's case, the query and
    // any user info stay, because they can lead to a different resource.
    const QString host = parsed.host(QUrl::FullyEncoded);
    if (!host.isEmpty())
        parsed.setHost(host.toLower(), QUrl::StrictMode);
    // A fragment is not sent to a server, so it makes no difference to which server is meant.
    parsed.setFragment(QString());
    QString path = parsed.path(QUrl::FullyEncoded);
    // One trailing slash goes, so "/mcp/" and "/mcp" count as the same path. The root "/" is kept
    // by the size test, and "/a//" loses just one of its two.
    if (path.size() >= 2 && path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
        parsed.setPath(path, QUrl::StrictMode);
    }
    // Should the edits have produced something invalid, the text as given is used.
    if (!parsed.isValid())
        return *url;
    const QString result = parsed.toString(QUrl::FullyEncoded);
    return result.isEmpty() ? *url : result;
}

// This text is stored in bundles as a server's id and compared on import, so a change to its form
// makes the servers of existing bundles count as unknown. The name and the sign-in settings are
// not part of it: a renamed server is still the same server.
static QString fingerprintOf(MCPServerType type, const std::optional<QString>& command,
                             const std::optional<QString>& arguments, const std::optional<QString>& url,
                             const std::optional<MCPTransportType> transport)
{
    if (type == MCPServerType::remote) {
        // A remote server without a transport counts as http, the same as one that names it.
        const QString kind = transport == MCPTransportType::sse ? QStringLiteral("sse") : QStringLiteral("http");
        return QStringLiteral("remote|") + kind + QLatin1Char('|') + CommandSharing::normalizedURLString(url);
    }
    // Command and arguments are trimmed and otherwise compared exactly; "npx" with " -y tool "
    // gives "local|npx|-y tool".
    return QStringLiteral("local|") + command.value_or(QString()).trimmed() + QLatin1Char('|')
           + arguments.value_or(QString()).trimmed();
}

// Both overloads go through fingerprintOf, so an installed configuration and a bundle entry with
// the same fields get the same text.
QString CommandSharing::fingerprint(const MCPServerConfig& c)
{
    return fingerprintOf(c.serverType, c.command, c.arguments, c.url, c.transportType);
}

QString CommandSharing::fingerprint(const SharedMCPServer& s)
{
    return fingerprintOf(s.serverType, s.command, s.arguments, s.url, s.transportType);
}

// --- export ------------------------------------------------------------------

SharedCommandBundle CommandSharing::makeBundle(const QList<Command>& commands, const QList<MCPServerConfig>& servers,
                                               const MCPManager* mcpManager, const SystemToolManager* systemToolManager,
                                               const QDateTime& exportedAt)
{
    commandSharingLog.notice([&] {
        return QStringLiteral("Creating shared command bundle commands=%1 mcpServers=%2")
            .arg(commands.size())
            .arg(servers.size());
    });

    // Runs parallel to `servers`, so index i means the same server in both lists below.
    QStringList fingerprints;
    fingerprints.reserve(servers.size());
    for (const MCPServerConfig& config : servers)
        fingerprints.append(fingerprint(config));

    // The tools each installed server has reported, by fingerprint; a later
    // configuration of a fingerprint replaces an earlier one.
    QHash<QString, QSet<QString>> toolMap;
    if (mcpManager) {
        for (qsizetype i = 0; i < servers.size(); ++i) {
            QSet<QString> names;
            for (const MCPManager::ServerTool& tool : mcpManager->tools(servers[i].id))
                names.insert(tool.name);
            // A server that has reported no tools gets no entry and is therefore not exported,
            // even if a command lists a tool of it by name. Without a manager that holds for all
            // servers.
            if (!names.isEmpty())
                toolMap.insert(fingerprints[i], names);
        }
    }

    QHash<QString, SharedMCPServer> exported;
    QHash<QString, QSet<QString>> exportedTools;
    QStringList exportOrder; // first appearance, so that equal names keep a stable order
    SharedCommandBundle bundle;
    bundle.format = formatTag;
    bundle.version = currentVersion;
    bundle.exportedAt = exportedAt.toUTC();
    // The file's date has no fraction of a second, so the milliseconds go here; a bundle that is
    // written and read again then keeps the same time.
    bundle.exportedAt.setTime(QTime(bundle.exportedAt.time().hour(), bundle.exportedAt.time().minute(),
                                    bundle.exportedAt.time().second()));
    bundle.commands.reserve(commands.size());

    for (const Command& command : commands) {
        const QSet<QString> tools = resolvedToolNames(command, mcpManager, systemToolManager);
        QSet<QString> used;
        if (!tools.isEmpty()) {
            for (qsizetype i = 0; i < servers.size(); ++i) {
                const QString& fp = fingerprints[i];
                const auto serverTools = toolMap.constFind(fp);
                if (serverTools == toolMap.cend())
                    continue;
                // intersect() changes the set it is called on, hence the copy: the map entry must
                // stay whole for the next command.
                const QSet<QString> required = QSet<QString>(*serverTools).intersect(tools);
                if (required.isEmpty())
                    continue;
                // Grows over all commands: if one needs tool a and another tool b of the same
                // server, the server ends up listing both.
                QSet<QString>& all = exportedTools[fp];
                all.unite(required);
                if (!exported.contains(fp))
                    exportOrder.append(fp);
                // Written again at each use so that the entry holds the tools gathered so far.
                // Where two configurations share a fingerprint, the fields of the later one stand.
                exported.insert(fp, sanitizeServerExport(servers[i], fp, all));
                used.insert(fp);
            }
        }
        SharedCommand shared;
        shared.id = command.id;
        shared.name = command.name;
        shared.prompt = command.prompt;
        shared.outputMode = command.outputMode;
        shared.icon = command.icon;
        shared.temperature = command.temperature;
        shared.maxOutputTokens = command.maxOutputTokens;
        shared.topP = command.topP;
        shared.topK = command.topK;
        shared.frequencyPenalty = command.frequencyPenalty;
        shared.presencePenalty = command.presencePenalty;
        shared.toolsEnabled = command.toolsEnabled;
        // A command that uses all tools is written with the explicit list of those known here, so
        // the receiver gets these tools and not whatever is installed there. With tools off the
        // list stays absent.
        if (command.toolsEnabled)
            shared.enabledToolNames = sortedByCodePoints(tools);
        shared.mcpServerFingerprints = sortedByCodePoints(used);
        bundle.commands.append(std::move(shared));
    }

    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    for (const QString& fp : exportOrder)
        bundle.mcpServers.append(exported.value(fp));
    // The hash has no order of its own, so the entries come in order of first use, and the stable
    // sort keeps that order among names that differ at most in case.
    std::stable_sort(bundle.mcpServers.begin(), bundle.mcpServers.end(),
                     [&](const SharedMCPServer& a, const SharedMCPServer& b) { return collator.compare(a.name, b.name) < 0; });

    commandSharingLog.info([&] {
        return QStringLiteral("Created shared command bundle commands=%1 exportedServers=%2")
            .arg(bundle.commands.size())
            .arg(bundle.mcpServers.size());
    });
    return bundle;
}

// Advice only; the bundle is not changed. The id in a warning is the fingerprint that
// leaveOutServers takes.
QList<ServerExportWarning> CommandSharing::exportWarnings(const SharedCommandBundle& bundle)
{
    QList<ServerExportWarning> warnings;
    for (const SharedMCPServer& server : bundle.mcpServers) {
        QStringList reasons;
        for (const std::optional<QString>& field : {server.url, server.oauthAuthServerUrl}) {
            if (!field || field->trimmed().isEmpty())
                continue;
            const QUrl url(field->trimmed());
            // Both URLs can give the same reason; the second test keeps it from being listed twice
            // for one server.
            if (!url.userInfo().isEmpty() && !reasons.contains(QStringLiteral("its URL holds a user name or password")))
                reasons.append(QStringLiteral("its URL holds a user name or password"));
            // Any query counts, since its parameters are not looked into.
            if (url.hasQuery() && !reasons.contains(QStringLiteral("its URL has a query, which may carry a key")))
                reasons.append(QStringLiteral("its URL has a query, which may carry a key"));
        }
        if (commandLineLooksLikeItHoldsAKey(server.command, server.arguments))
            reasons.append(QStringLiteral("its command line looks like it holds a key or token"));
        if (!reasons.isEmpty())
            warnings.append({server.id, server.name, reasons});
    }
    return warnings;
}

void CommandSharing::leaveOutServers(SharedCommandBundle& bundle, const QSet<QString>& fingerprints)
{
    if (fingerprints.isEmpty())
        return;
    // The entries and the commands' references to them go together, so that no command points at a
    // server removed here. The commands' tool names stay, including those of the removed server.
    bundle.mcpServers.removeIf([&](const SharedMCPServer& s) { return fingerprints.contains(s.id); });
    for (SharedCommand& command : bundle.commands)
        command.mcpServerFingerprints.removeIf([&](const QString& fp) { return fingerprints.contains(fp); });
}

std::optional<QByteArray> CommandSharing::encodeBundle(const SharedCommandBundle& bundle, CommandBundleError* error)
{
    commandSharingLog.info([&] {
        return QStringLiteral("Encoding shared command bundle commands=%1 servers=%2")
            .arg(bundle.commands.size())
            .arg(bundle.mcpServers.size());
    });
    QJsonArray commands;
    for (const SharedCommand& c : bundle.commands) {
        QJsonObject o;
        // Without braces, as the pattern in Reader::uuid requires.
        o.insert(QStringLiteral("id"), c.id.toString(QUuid::WithoutBraces).toUpper());
        o.insert(QStringLiteral("name"), c.name);
        o.insert(QStringLiteral("prompt"), c.prompt);
        o.insert(QStringLiteral("outputMode"), rawValue(c.outputMode));
        putString(o, "icon", c.icon);
        // The chain stops at the first number that cannot be written, and one such number means no
        // output at all, not a bundle without that command.
        if (!putReal(o, "temperature", c.temperature, c.name, error) || !putReal(o, "topP", c.topP, c.name, error)
            || !putReal(o, "frequencyPenalty", c.frequencyPenalty, c.name, error)
            || !putReal(o, "presencePenalty", c.presencePenalty, c.name, error)) {
            return std::nullopt;
        }
        // Passed as a 64-bit integer, which Qt keeps exact and which comes back through the
        // integer path of integerValue.
        if (c.maxOutputTokens)
            o.insert(QStringLiteral("maxOutputTokens"), *c.maxOutputTokens);
        if (c.topK)
            o.insert(QStringLiteral("topK"), *c.topK);
        o.insert(QStringLiteral("toolsEnabled"), c.toolsEnabled);
        // An empty list is written as [], so the reader can tell it from an absent one.
        if (c.enabledToolNames)
            o.insert(QStringLiteral("enabledToolNames"), toArray(*c.enabledToolNames));
        o.insert(QStringLiteral("mcpServerFingerprints"), toArray(c.mcpServerFingerprints));
        commands.append(o);
    }
    QJsonArray servers;
    for (const SharedMCPServer& s : bundle.mcpServers) {
        QJsonObject o;
        o.insert(QStringLiteral("id"), s.id);
        o.insert(QStringLiteral("name"), s.name);
        o.insert(QStringLiteral("serverType"), rawValue(s.serverType));
        putString(o, "command", s.command);
        putString(o, "arguments", s.arguments);
        putString(o, "url", s.url);
        if (s.transportType)
            o.insert(QStringLiteral("transportType"), rawValue(*s.transportType));
        o.insert(QStringLiteral("oauthEnabled"), s.oauthEnabled);
        putString(o, "oauthClientId", s.oauthClientId);
        putString(o, "oauthScopes", s.oauthScopes);
        putString(o, "oauthAuthServerUrl", s.oauthAuthServerUrl);
        o.insert(QStringLiteral("requiredToolNames"), toArray(s.requiredToolNames));
        servers.append(o);
    }
    // QJsonObject keeps its keys sorted, so every object is written in key
    // order.
    QJsonObject root;
    root.insert(QStringLiteral("format"), bundle.format);
    root.insert(QStringLiteral("version"), bundle.version);
    root.insert(QStringLiteral("exportedAt"), isoDate(bundle.exportedAt));
    root.insert(QStringLiteral("commands"), commands);
    root.insert(QStringLiteral("mcpServers"), servers);
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// --- import ------------------------------------------------------------------

std::optional<SharedCommandBundle> CommandSharing::decodeBundle(const QByteArray& bytes, CommandBundleError* error)
{
    // A reason that is already set is kept, so the Reader's message is not replaced by a second
    // one. It follows that the caller has to pass an error that is still unset.
    auto failed = [&](CommandBundleError::Kind kind, const QString& description) -> std::optional<SharedCommandBundle> {
        commandSharingLog.error([] { return QStringLiteral("Failed to decode shared command bundle"); });
        if (error && !error->isSet())
            *error = CommandBundleError(kind, description);
        return std::nullopt;
    };
    // Tested again although readBundleFile has the same limit, since the bytes may reach this
    // point without it; it comes before any parsing.
    if (bytes.size() > maxFileBytes) {
        return failed(CommandBundleError::Kind::tooLarge,
                      QStringLiteral("The file is larger than %1 MB, too large for a command bundle.")
                          .arg(maxFileBytes / (1024 * 1024)));
    }
    QString why;
    if (!StrictJson::check(bytes, &why))
        return failed(CommandBundleError::Kind::notJSON,
                      QStringLiteral("The file isn't a command bundle: it is not valid JSON (%1).").arg(why));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        return failed(CommandBundleError::Kind::notJSON,
                      QStringLiteral("The file isn't a command bundle: it is not valid JSON (%1 at byte %2).")
                          .arg(parseError.errorString())
                          .arg(parseError.offset));
    }
    if (!document.isObject())
        return failed(CommandBundleError::Kind::invalidBundle,
                      QStringLiteral("The file isn't a command bundle: it does not hold a JSON object."));

    // The Reader needs somewhere to put its message even if the caller wants none, because kind
    // and description are read back from it at the end.
    CommandBundleError local;
    CommandBundleError* err = error ? error : &local;
    Reader r(err);
    const QJsonObject root = document.object();
    SharedCommandBundle bundle;
    bundle.format = r.string(root, QStringLiteral("format"), QStringLiteral("format"));
    if (auto v = r.required(root, QStringLiteral("version"), QStringLiteral("version"))) {
        if (auto version = r.integerValue(*v, QStringLiteral("version")))
            bundle.version = *version;
    }
    // A newer version may be laid out differently: say so before reading on.
    if (!r.failed() && bundle.version > currentVersion) {
        return failed(CommandBundleError::Kind::newerVersion,
                      QStringLiteral("The file is a command bundle of version %1, made by a newer Kelm; this "
                                     "version of Kelm reads version %2.")
                          .arg(bundle.version)
                          .arg(currentVersion));
    }
    const QString exportedAt = r.string(root, QStringLiteral("exportedAt"), QStringLiteral("exportedAt"));
    if (!r.failed()) {
        if (auto date = parseIsoDate(exportedAt))
            bundle.exportedAt = *date;
        else
            r.fail(QStringLiteral("exportedAt"), QStringLiteral("is not a date and time such as 2026-03-01T09:30:00Z"));
    }
    if (auto v = r.required(root, QStringLiteral("commands"), QStringLiteral("commands"))) {
        if (!v->isArray()) {
            r.fail(QStringLiteral("commands"), QStringLiteral("is not a list"));
        } else {
            const QJsonArray array = v->toArray();
            bundle.commands.reserve(array.size());
            // Stops at the first bad entry, so a long list with an early mistake is not read to
            // its end.
            for (qsizetype i = 0; i < array.size() && !r.failed(); ++i)
                bundle.commands.append(readCommand(r, array.at(i), QStringLiteral("commands[%1]").arg(i)));
        }
    }
    if (auto v = r.required(root, QStringLiteral("mcpServers"), QStringLiteral("mcpServers"))) {
        if (!v->isArray()) {
            r.fail(QStringLiteral("mcpServers"), QStringLiteral("is not a list"));
        } else {
            const QJsonArray array = v->toArray();
            // Each server is reviewed on a card of its own before anything runs.
            if (array.size() > maxServers) {
                return failed(CommandBundleError::Kind::invalidBundle,
                              QStringLiteral("The bundle lists %1 MCP servers; Kelm imports at most %2 from one "
                                             "file, so that each can be reviewed.")
                                  .arg(array.size())
                                  .arg(maxServers));
            }
            for (qsizetype i = 0; i < array.size() && !r.failed(); ++i)
                bundle.mcpServers.append(readServer(r, array.at(i), QStringLiteral("mcpServers[%1]").arg(i)));
        }
    }
    // The one place where reading failures turn into an empty result; whatever was read so far is
    // dropped.
    if (r.failed())
        return failed(err->kind(), err->description());

    commandSharingLog.info([&] {
        return QStringLiteral("Decoded command bundle format=%1 commands=%2 servers=%3")
            .arg(bundle.format)
            .arg(bundle.commands.size())
            .arg(bundle.mcpServers.size());
    });
    return bundle;
}

CommandImportReview CommandSharing::makeImportReview(const SharedCommandBundle& bundle,
                                                     const QList<MCPServerConfig>& existingServers)
{
    commandSharingLog.notice([&] {
        return QStringLiteral("Preparing import review commands=%1 servers=%2")
            .arg(bundle.commands.size())
            .arg(bundle.mcpServers.size());
    });
    // The pointers lead into `existingServers` and are used during this call alone; the review
    // gets copies of the id and the switch.
    QHash<QString, const MCPServerConfig*> installed;
    for (const MCPServerConfig& config : existingServers) {
        const QString fp = fingerprint(config);
        // Of two configurations with one fingerprint the first wins, as in applyImport, so the
        // review shows the one the import will touch.
        if (!installed.contains(fp))
            installed.insert(fp, &config);
    }
    CommandImportReview review;
    review.id = QUuid::createUuid();
    review.bundle = bundle;
    for (const SharedMCPServer& server : bundle.mcpServers) {
        CommandImportReview::ServerDecision d;
        d.id = server.id;
        d.server = server;
        // The id in the file is a mere statement. It is worked out again from the fields, and an
        // entry that disagrees does not count as installed; otherwise it would appear under the
        // name of a known server while holding a different command.
        d.fingerprintMatches = fingerprint(server) == server.id;
        if (d.fingerprintMatches) {
            // value() gives a null pointer for a fingerprint that is not installed.
            if (const MCPServerConfig* match = installed.value(server.id)) {
                d.existingServerID = match->id;
                d.existingServerEnabled = match->isEnabled;
            }
        }
        // Nothing starts unseen: every new server waits for a tick.
        d.shouldInstall = false;
        // An installed server is not created again, so the question of refusing it does not come
        // up.
        if (!d.existingServerID)
            d.refusal = installRefusal(server);
        review.serverDecisions.append(d);
    }
    return review;
}

// An empty text means there is no objection. Local servers have no address to check, so for them
// it is always empty.
QString CommandSharing::installRefusal(const SharedMCPServer& server)
{
    if (server.serverType != MCPServerType::remote)
        return {};
    // Pointers to the fields, not copies: the loop recognises the one required field by its
    // address.
    const std::pair<const std::optional<QString>*, QString> fields[] = {
        {&server.url, QStringLiteral("its URL")},
        {&server.oauthAuthServerUrl, QStringLiteral("its sign-in server's URL")},
    };
    for (const auto& [field, what] : fields) {
        const QString text = field->value_or(QString()).trimmed();
        // Only the server's own URL is required.
        if (text.isEmpty() && field != &server.url)
            continue;
        const QUrl url(text, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        // An empty URL of the server itself ends up here too, having no scheme. A scheme with no
        // host after it is refused as well.
        if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
            || url.host().isEmpty()) {
            return QStringLiteral("Kelm won't install this server: %1 is not an http or https address.").arg(what);
        }
        if (!url.userName().isEmpty() || !url.password().isEmpty())
            return QStringLiteral("Kelm won't install this server: %1 holds a user name or password.").arg(what);
    }
    return {};
}

QString CommandSharing::urlWithoutUserInfo(const QString& url)
{
    // Worked out on the text, not a parsed URL: a URL the parser rejects may
    // hold a password all the same. The authority follows "scheme:" and its
    // slashes (or starts the text, when there are none) and ends at the first
    // "/", a backslash, "?" or "#"; up to its last "@" it is user info.
    static const QRegularExpression schemeAndSlashes(QStringLiteral("^\\s*[A-Za-z][A-Za-z0-9+.-]*:[/\\\\]+"));
    const QRegularExpressionMatch scheme = schemeAndSlashes.match(url);
    const qsizetype start = scheme.hasMatch() ? scheme.capturedEnd() : 0;
    // Without a scheme and slashes the authority starts at 0, so "a:b@host/x" is handled like a
    // full URL and gives "host/x".
    qsizetype end = start;
    while (end < url.size() && !QStringView(u"/\\?#").contains(url.at(end)))
        ++end;
    // Besides leaving an empty authority alone, this keeps `end - 1` below from being -1, which
    // lastIndexOf takes as the last character of the text.
    if (end == start)
        return url;
    // The last "@" counts because a password may hold one: "a:b@c@host/x" gives "host/x".
    // Searching backwards from the authority's end leaves an "@" in the path alone.
    const qsizetype at = url.lastIndexOf(QLatin1Char('@'), end - 1);
    // Covers the case of no "@" at all too, since -1 is below any start.
    if (at < start)
        return url;
    return url.left(start) + url.mid(at + 1);
}

namespace {

// uniqueCommandName with, per composed base name, the first number not yet
// tried: numbers below it were taken when last looked at, and the set only
// grows, so a bundle of thousands of commands of one name is named in linear
// time instead of trying " 2" to " n" again for each of them.
QString uniqueCommandName(const QString& proposed, QSet<QString>& usedNames, QHash<QString, int>* nextNumbers)
{
    QString base = proposed.trimmed();
    if (base.isEmpty())
        base = QStringLiteral("Imported Command");
    // A space composes with nothing, so the composed form of "base n" is
    // that of the base followed by " n".
    const QString composedBase = base.normalized(QString::NormalizationForm_C);
    // The set holds composed forms while the returned name keeps its own spelling, so an accented
    // letter clashes with the same letter followed by a combining accent. Case does matter: "Fix"
    // and "fix" can stand side by side.
    if (!usedNames.contains(composedBase)) {
        usedNames.insert(composedBase);
        return base;
    }
    // Numbering starts at 2, the unnumbered name being the first.
    int n = nextNumbers ? nextNumbers->value(composedBase, 2) : 2;
    const QString numbered = composedBase + QLatin1Char(' ');
    // Still needed with a remembered number, as an existing command may already be called "Fix 5".
    while (usedNames.contains(numbered + QString::number(n)))
        ++n;
    usedNames.insert(numbered + QString::number(n));
    // Stored for the next command of this base, which then starts past all numbers tried here.
    if (nextNumbers)
        nextNumbers->insert(composedBase, n + 1);
    return base + QLatin1Char(' ') + QString::number(n);
}

} // namespace

// Gives one name per command, in the same order, and counts the names given earlier in the list as
// taken. With "Fix" and "Fix 2" existing, two imported commands called "Fix" become "Fix 3" and
// "Fix 4".
QStringList CommandSharing::importedCommandNames(const QList<SharedCommand>& commands,
                                                const QStringList& existingNames)
{
    QSet<QString> usedNames;
    usedNames.reserve(existingNames.size() + commands.size());
    for (const QString& name : existingNames)
        usedNames.insert(name.normalized(QString::NormalizationForm_C));
    QHash<QString, int> nextNumbers;
    QStringList names;
    names.reserve(commands.size());
    for (const SharedCommand& command : commands)
        names.append(::uniqueCommandName(command.name, usedNames, &nextNumbers));
    return names;
}

QString CommandSharing::uniqueCommandName(const QString& proposed, QSet<QString>& usedNames)
{
    // The leading :: picks the function of the unnamed namespace, which the member of the same
    // name hides. With no remembered numbers it tries from 2 on each call. The caller's set must
    // hold composed names, and the chosen one is added to it.
    return ::uniqueCommandName(proposed, usedNames, nullptr);
}

// Saves the servers first and then the commands, all inside one transaction whose function returns
// false at the first step that fails. Gives the commands created, or nothing when the transaction
// did not succeed.
std::optional<QList<Command>> CommandSharing::applyImport(const CommandImportReview& review, ModelStore& store,
                                                          const QList<Command>& existingCommands,
                                                          const QList<MCPServerConfig>& existingServers,
                                                          StoreError* error)
{
    const SharedCommandBundle& bundle = review.bundle;
    commandSharingLog.notice([&] {
        const auto installable = std::count_if(review.serverDecisions.cbegin(), review.serverDecisions.cend(),
                                               [](const auto& d) { return d.shouldInstall; });
        return QStringLiteral("Applying command import commands=%1 installableServers=%2")
            .arg(bundle.commands.size())
            .arg(installable);
    });

    QHash<QString, QUuid> installed; // fingerprint -> configuration id; the first wins
    for (const MCPServerConfig& config : existingServers) {
        const QString fp = fingerprint(config);
        if (!installed.contains(fp))
            installed.insert(fp, config.id);
    }

    QList<Command> created;
    const bool ok = store.transaction(
        [&] {
            // Installed configurations the import touches, and new ones, by
            // fingerprint; each is saved once, in the order first touched.
            QHash<QString, MCPServerConfig> matched;
            QHash<QString, MCPServerConfig> added;
            // The hashes have no fixed order; this list gives the saving one.
            QList<std::pair<bool, QString>> saveOrder; // (installed, fingerprint)
            for (const CommandImportReview::ServerDecision& d : review.serverDecisions) {
                // The entry is what its own fields say; one whose file id
                // names another server is a new server.
                const QString fp = fingerprint(d.server);
                // An entry is treated as installed when its own fields agree with its file id and
                // a configuration has that fingerprint. Everything else takes the path of a new
                // server further down.
                if (fp == d.id && installed.contains(fp)) {
                    // Several entries may share a fingerprint. The configuration is fetched for
                    // the first and changed in memory, so the later ones add their tools to the
                    // same copy.
                    auto it = matched.find(fp);
                    if (it == matched.end()) {
                        // Read afresh: the list handed in may be older than the store.
                        StoreError fetchError;
                        std::optional<MCPServerConfig> config =
                            store.fetchMCPServerConfig(installed.value(fp), &fetchError);
                        if (!fetchError.description().isEmpty()) {
                            if (error)
                                *error = fetchError;
                            return false;
                        }
                        // Such an entry is passed over and not installed anew, whatever its
                        // shouldInstall says.
                        if (!config)
                            continue; // deleted meanwhile
                        it = matched.insert(fp, *config);
                        // Reached on the first touch alone, which is what makes for a single save.
                        saveOrder.append({true, fp});
                    }
                    // A switched-off server stays off unless the user asked.
                    enableRequiredTools(*it, d.server.requiredToolNames, it->isEnabled || d.enableExisting);
                    continue;
                }
                // A repeated entry adds its tools to the new configuration; name and sign-in
                // settings stay those of the entry that came first.
                if (auto it = added.find(fp); it != added.end()) {
                    enableRequiredTools(*it, d.server.requiredToolNames, true);
                    continue;
                }
                // The refusal is worked out again: the review may come from
                // elsewhere than makeImportReview.
                if (!d.shouldInstall || !installRefusal(d.server).isEmpty())
                    continue;
                // Built from the entry's own fields; the id given in the file is not used for it.
                MCPServerConfig config(d.server.name, d.server.serverType, d.server.command, d.server.arguments,
                                       d.server.url, d.server.transportType);
                config.isEnabled = true;
                config.oauthEnabled = d.server.oauthEnabled;
                config.oauthClientId = d.server.oauthClientId;
                config.oauthScopes = d.server.oauthScopes;
                config.oauthAuthServerUrl = d.server.oauthAuthServerUrl;
                enableRequiredTools(config, d.server.requiredToolNames, true);
                added.insert(fp, config);
                saveOrder.append({false, fp});
            }
            // Saving waits until all decisions are worked through, because a later entry may still
            // switch on tools of an earlier one.
            for (const auto& [wasInstalled, fp] : saveOrder) {
                if (!store.save(wasInstalled ? matched.value(fp) : added.value(fp), error))
                    return false;
            }

            QStringList existingNames;
            for (const Command& command : existingCommands)
                existingNames.append(command.name);
            // Worked out for the whole bundle at once, so that imported commands do not clash with
            // each other either; index i below belongs to both lists.
            const QStringList names = importedCommandNames(bundle.commands, existingNames);
            for (qsizetype i = 0; i < bundle.commands.size(); ++i) {
                const SharedCommand& shared = bundle.commands.at(i);
                // The id in the bundle is not taken over. An import therefore adds commands under
                // free names and does not address an existing command by its id.
                Command command(names.at(i), shared.prompt, shared.outputMode);
                command.icon = shared.icon;
                command.temperature = shared.temperature;
                command.maxOutputTokens = shared.maxOutputTokens;
                command.topP = shared.topP;
                command.topK = shared.topK;
                command.frequencyPenalty = shared.frequencyPenalty;
                command.presencePenalty = shared.presencePenalty;
                command.toolsEnabled = shared.toolsEnabled;
                // Joined with commas, the form splitToolList takes apart again. If the bundle
                // gives no list, none is set, and the command then uses all tools of this
                // installation.
                if (shared.toolsEnabled && shared.enabledToolNames)
                    command.enabledToolNames = shared.enabledToolNames->join(QLatin1Char(','));
                if (!store.save(command, error))
                    return false;
                created.append(command);
            }
            return true;
        },
        error);
    // `created` may hold the commands saved before a later one failed, so it is not handed out in
    // that case.
    if (!ok)
        return std::nullopt;

    commandSharingLog.notice(
        [&] { return QStringLiteral("Applied command import createdCommands=%1").arg(created.size()); });
    return created;
}

// --- files -------------------------------------------------------------------

std::optional<QByteArray> CommandSharing::readBundleFile(const QString& path, CommandBundleError* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = CommandBundleError(CommandBundleError::Kind::unreadable,
                                        QStringLiteral("The file could not be read (%1).").arg(file.errorString()));
        return std::nullopt;
    }
    // Asks for one byte more than is allowed: a file at the limit gives exactly maxFileBytes, and
    // a larger one shows itself by the extra byte without being read whole. It also works where
    // the size is not known beforehand.
    const QByteArray bytes = file.read(maxFileBytes + 1);
    // read() returns an empty array both for an error and for an empty file, so the error has to
    // be asked for separately.
    if (file.error() != QFileDevice::NoError) {
        if (error)
            *error = CommandBundleError(CommandBundleError::Kind::unreadable,
                                        QStringLiteral("The file could not be read (%1).").arg(file.errorString()));
        return std::nullopt;
    }
    if (bytes.size() > maxFileBytes) {
        if (error)
            *error = CommandBundleError(CommandBundleError::Kind::tooLarge,
                                        QStringLiteral("The file is larger than %1 MB, too large for a command bundle.")
                                            .arg(maxFileBytes / (1024 * 1024)));
        return std::nullopt;
    }
    return bytes;
}

bool CommandSharing::writeBundleFile(const QString& path, const QByteArray& bytes, CommandBundleError* error)
{
    // Writes to a temporary file that commit() puts in place of the target, so a failure on the
    // way leaves an existing file as it was.
    QSaveFile file(path);
    // The order matters: commit() is reached only after all bytes were accepted, and a short write
    // counts as a failure.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        if (error)
            *error = CommandBundleError(CommandBundleError::Kind::unwritable,
                                        QStringLiteral("The file could not be written (%1).").arg(file.errorString()));
        file.cancelWriting();
        return false;
    }
    return true;
}
