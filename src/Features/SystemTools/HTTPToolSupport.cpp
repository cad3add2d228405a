/*
 * Carries an HTTP tool call from its JSON arguments to a JSON summary of the response. execute()
 * reads the arguments and performRequest() checks and clamps them, packs them into a job and
 * awaits runTransfer(). The rules for redirects and for summarizing a response are free functions
 * that work only from what they are given. Refusals are thrown as HTTPToolError; execute() turns
 * only those about headers into an answer text, and the others leave it as exceptions. Long bodies
 * are decoded or printed only as far as the answer's character limit needs.
 */
#include "Features/SystemTools/HTTPToolSupport.h"

#include "Core/Chat/AnswerSegments.h"
#include "Core/Logging/FeatureLogger.h"
#include "Core/Logging/LogRedaction.h"
#include "Features/SystemTools/HTTPTransfer.h"
#include "Features/SystemTools/ToolArguments.h"
#include "Features/SystemTools/Utf8Text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringDecoder>

#include <climits>
#include <cmath>
#include <limits>
#include <memory>

namespace {

const FeatureLogger httpLog(QStringLiteral("HTTPTool"));

// At most `limit` grapheme clusters of `text`; `cut` says whether more
// followed.
QString firstCharacters(const QString& text, qint64 limit, bool* cut)
{
    // The limit is narrowed to int only after being held to INT_MAX, so a huge one can't wrap to a
    // negative number. Comparing sizes is enough to detect a cut because the kept text is a
    // beginning of the whole.
    const QString kept = AnswerSegments::firstCharacters(text, int(std::min<qint64>(limit, INT_MAX)));
    *cut = kept.size() < text.size();
    return kept;
}

// The first `limit` characters of a text that `head(n, &complete)` gives a
// beginning of: one that grows with n, in whole code points, and says when it
// is the whole text. A body of megabytes costs only as much of it as the
// answer shows.
template <typename Head>
QString firstCharactersOf(qint64 limit, bool* cut, Head head)
{
    // A character may take many code units, so the first guess can be too short and is then made
    // four times larger: a limit of 12000 tries 48064 units, then 192256. The loop ends only
    // because `head` reports the whole text once enough units are asked for.
    for (qint64 units = 4 * limit + 64;; units *= 4) {
        bool complete = false;
        const QString text = head(units, &complete);
        bool more = false;
        const QString kept = firstCharacters(text, limit, &more);
        // A character begins after the kept ones, so what follows the
        // beginning can't join them.
        if (more || complete) {
            *cut = more;
            return kept;
        }
    }
}

// UTF-8 as text, invalid sequences as U+FFFD, decoded only as far as needed.
QString firstCharactersOfUtf8(const QByteArray& bytes, qint64 limit, bool* cut)
{
    return firstCharactersOf(limit, cut, [&](qint64 units, bool* complete) {
        // Up to one code unit per byte; a sequence cut at the end is held
        // back by the decoder.
        *complete = units >= bytes.size();
        if (*complete)
            return QString::fromUtf8(bytes);
        QStringDecoder decoder(QStringDecoder::Utf8); // skips a BOM, as fromUtf8 does
        return QString(decoder.decode(QByteArrayView(bytes).first(units)));
    });
}

// Checks for ASCII by explicit ranges, so accented letters are refused along with spaces, colons
// and the empty name.
bool isToken(const QString& name)
{
    if (name.isEmpty())
        return false;
    static const QString separators = QStringLiteral("!#$%&'*+-.^_`|~");
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')
                        || separators.contains(c);
        if (!ok)
            return false;
    }
    return true;
}

QString numberText(double value)
{
    if (std::isfinite(value) && value == std::trunc(value) && value >= -9223372036854775808.0
        && value < 9223372036854775808.0)
        return QString::number(qint64(value));
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

// Writes pretty JSON into `out`, stopping soon after it holds `stopAt` code
// units.
struct PrettyWriter {
    QString out;
    // The default never stops the writer, which is what prettyJSONString() needs for the whole
    // text.
    qsizetype stopAt = std::numeric_limits<qsizetype>::max();

    // Asked between characters and between elements, not after every append, so `out` can run
    // somewhat past stopAt. A caller that sets a limit has to cut the text itself.
    bool full() const { return out.size() >= stopAt; }

    void string(const QString& text)
    {
        out += u'"';
        for (const QChar c : text) {
            // Leaves the string without its closing quote. That does no harm, because whatever is
            // missing lies beyond stopAt and the caller cuts there.
            if (full())
                return;
            switch (c.unicode()) {
            case '"': out += QLatin1String("\\\""); break;
            case '\\': out += QLatin1String("\\\\"); break;
            case '\n': out += QLatin1String("\\n"); break;
            case '\r': out += QLatin1String("\\r"); break;
            case '\t': out += QLatin1String("\\t"); break;
            case '\b': out += QLatin1String("\\b"); break;
            case '\f': out += QLatin1String("\\f"); break;
            default:
                if (c.unicode() < 0x20)
                    out += QStringLiteral("\\u%1").arg(int(c.unicode()), 4, 16, QLatin1Char('0'));
                else
                    out += c;
            }
        }
        out += u'"';
    }

    // Writes no indent before the value itself: the caller has already placed the indent or the
    // key. `depth` is the level of the value, and its children sit one level deeper. For {"a":[1]}
    // the key is indented by two spaces, the 1 by four, and the array's closing bracket by two
    // again.
    void value(const QJsonValue& value, int depth)
    {
        const QString indent(2 * (depth + 1), u' ');
        const QString closingIndent(2 * depth, u' ');
        switch (value.type()) {
        case QJsonValue::Null:
        case QJsonValue::Undefined: out += QLatin1String("null"); break;
        case QJsonValue::Bool: out += value.toBool() ? QLatin1String("true") : QLatin1String("false"); break;
        case QJsonValue::Double: out += numberText(value.toDouble()); break;
        case QJsonValue::String: string(value.toString()); break;
        case QJsonValue::Array: {
            const QJsonArray array = value.toArray();
            if (array.isEmpty()) {
                out += QLatin1String("[]");
                break;
            }
            out += QLatin1String("[\n");
            // Once the writer is full the remaining elements are skipped, and each enclosing level
            // ends the same way, so a huge document costs little more than the part wanted. The
            // closing brackets still written then fall past the cut.
            for (qsizetype i = 0; i < array.size() && !full(); ++i) {
                out += indent;
                this->value(array.at(i), depth + 1);
                out += i + 1 < array.size() ? QLatin1String(",\n") : QLatin1String("\n");
            }
            out += closingIndent + u']';
            break;
        }
        case QJsonValue::Object: {
            const QJsonObject object = value.toObject();
            if (object.isEmpty()) {
                out += QLatin1String("{}");
                break;
            }
            out += QLatin1String("{\n");
            const QStringList keys = object.keys(); // sorted
            for (qsizetype i = 0; i < keys.size() && !full(); ++i) {
                out += indent;
                string(keys[i]);
                out += QLatin1String(" : ");
                this->value(object.value(keys[i]), depth + 1);
                out += i + 1 < keys.size() ? QLatin1String(",\n") : QLatin1String("\n");
            }
            out += closingIndent + u'}';
            break;
        }
        }
    }
};

// The first `limit` characters of the pretty text of `value`, written only as
// far as needed.
QString firstCharactersOfPrettyJSON(const QJsonValue& value, qint64 limit, bool* cut)
{
    return firstCharactersOf(limit, cut, [&](qint64 units, bool* complete) {
        PrettyWriter writer;
        writer.stopAt = units;
        // A text that ends exactly at stopAt also counts as full and so as incomplete. That costs
        // one more round with a larger limit but never reports a cut that didn't happen.
        writer.value(value, 0);
        *complete = !writer.full();
        QString text = writer.out.left(units);
        // Whole code points only.
        if (!*complete && !text.isEmpty() && text.back().isHighSurrogate())
            text.chop(1);
        return text;
    });
}

// Tells which headers describe a body, so that redirectedHop() can drop them together with the
// body. The case of the name doesn't matter.
bool isBodyHeader(const QString& name)
{
    static const char* const names[] = {"Content-Type", "Content-Length", "Content-Encoding", "Content-Language",
                                        "Content-Location"};
    for (const char* bodyName : names) {
        if (name.compare(QLatin1String(bodyName), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Anything but https gets 80, so it is meant for URLs already known to be http or https.
int defaultPort(const QUrl& url)
{
    return url.scheme() == QLatin1String("https") ? 443 : 80;
}

// A missing port is filled in from the scheme, so an https host with and without ":443" is the
// same origin. QUrl keeps scheme and host in lower case, which makes plain comparison enough.
// Another subdomain is another origin.
bool sameOrigin(const QUrl& a, const QUrl& b)
{
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port(defaultPort(a)) == b.port(defaultPort(b));
}

// The first match wins, whatever the case of the name. An absent header and one with an empty
// value both give an empty string.
QString headerValue(const QList<QPair<QByteArray, QByteArray>>& headers, const QByteArray& name)
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return QString::fromUtf8(value);
    }
    return {};
}

} // namespace

// The base class holds the text as UTF-8 for what(), while the kind lets a handler tell errors
// apart without reading the text.
HTTPToolError::HTTPToolError(Kind kind, const QString& description)
    : std::runtime_error(description.toStdString())
    , m_kind(kind)
{
}

HTTPToolError HTTPToolError::invalidURL(const QString& urlText)
{
    return {Kind::invalidURL, QStringLiteral("Invalid URL: ") + urlText};
}

HTTPToolError HTTPToolError::unsupportedMethod(const QString& method)
{
    return {Kind::unsupportedMethod,
            QStringLiteral("Unsupported HTTP method '%1'. Use GET, POST, PUT, PATCH, DELETE, HEAD, or OPTIONS.").arg(method)};
}

HTTPToolError HTTPToolError::invalidHeaders()
{
    return {Kind::invalidHeaders, QStringLiteral("Headers must be a simple object of string, number, or boolean values.")};
}

// The message names the header but leaves out its value, which may be a credential.
HTTPToolError HTTPToolError::invalidHeaderField(const QString& name)
{
    return {Kind::invalidHeaderField,
            QStringLiteral("Header '%1' can't be sent: a name must be a plain HTTP token and a value may not hold "
                           "line breaks or NUL characters.")
                .arg(name)};
}

HTTPToolError HTTPToolError::nonHTTPResponse()
{
    return {Kind::nonHTTPResponse, QStringLiteral("The response was not an HTTP response.")};
}

HTTPToolError HTTPToolError::timedOut()
{
    return {Kind::timedOut, QStringLiteral("The request timed out.")};
}

HTTPToolError HTTPToolError::stopped()
{
    return {Kind::stopped, QStringLiteral("The request was stopped.")};
}

HTTPToolError HTTPToolError::undecodableBody(const QString& encoding, const QString& reason)
{
    return {Kind::undecodableBody,
            QStringLiteral("The response body could not be decoded (Content-Encoding: %1): %2.").arg(encoding, reason)};
}

// The target is shown fully encoded, so spaces and letters outside ASCII appear as percent
// escapes.
HTTPToolError HTTPToolError::redirectToOtherScheme(const QUrl& target)
{
    return {Kind::redirectRefused,
            QStringLiteral("The server redirected to %1, which is not an HTTP or HTTPS address; the redirect was not "
                           "followed.")
                .arg(target.toString(QUrl::FullyEncoded))};
}

HTTPToolError HTTPToolError::redirectToPlainHTTP(const QUrl& target)
{
    return {Kind::redirectRefused,
            QStringLiteral("The server redirected from HTTPS to plain HTTP (%1); the redirect was not followed.")
                .arg(target.toString(QUrl::FullyEncoded))};
}

// Shares its kind with the two refusals above; only the text tells the three apart.
HTTPToolError HTTPToolError::tooManyRedirects()
{
    return {Kind::redirectRefused,
            QStringLiteral("The server redirected more than %1 times; the request was given up.").arg(HTTPToolSupport::maxRedirects)};
}

HTTPToolError HTTPToolError::transfer(const QString& description)
{
    return {Kind::transfer, description};
}

namespace HTTPToolSupport {

// NaN needs its own test: every comparison with it is false, so it would pass both bounds and be
// returned. Otherwise the result lies between 1 and 120 seconds: 0.2, zero and negative values
// give 1, and infinity gives 120.
double clampedTimeout(std::optional<double> seconds)
{
    if (!seconds || std::isnan(*seconds))
        return 30.0;
    if (*seconds <= 1.0)
        return 1.0;
    if (*seconds > 120.0)
        return 120.0;
    return *seconds;
}

// The default applies only when the argument is absent. Zero and negative values are raised to
// 500, so a budget is never empty, and 80000 comes down to 50000.
qint64 clampedBudget(std::optional<qint64> characters)
{
    if (!characters)
        return 12000;
    return std::clamp<qint64>(*characters, 500, 50000);
}

// A blank method counts as a missing one and gives GET; " post " gives "POST".
QString normalizedMethod(const std::optional<QString>& method)
{
    const QString normalized = method.value_or(QString()).trimmed().toUpper();
    return normalized.isEmpty() ? QStringLiteral("GET") : normalized;
}

// Compares exact upper-case names, so the method must have been through normalizedMethod() first.
bool isSupportedMethod(const QString& method)
{
    static const QStringList supportedMethods = {
        QStringLiteral("GET"),    QStringLiteral("POST"), QStringLiteral("PUT"),     QStringLiteral("PATCH"),
        QStringLiteral("DELETE"), QStringLiteral("HEAD"), QStringLiteral("OPTIONS"),
    };
    return supportedMethods.contains(method);
}

// Strict mode refuses a malformed text instead of mending it. The other tests are needed because a
// URL can be valid and still be relative, have another scheme or lack a host. QUrl lowers the
// scheme, so "HTTPS" passes too.
QUrl parseRequestURL(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || url.isRelative() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        || url.host().isEmpty())
        throw HTTPToolError::invalidURL(text);
    return url;
}

// Numbers and booleans become text, so 3 gives "3" and true gives "true"; null, arrays and objects
// are refused. One bad entry fails the whole set, and no partial list is returned.
QList<QPair<QString, QString>> stringifyHeaders(const QJsonObject& headers)
{
    QList<QPair<QString, QString>> result;
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        const QJsonValue value = it.value();
        QString text;
        switch (value.type()) {
        case QJsonValue::String: text = value.toString(); break;
        case QJsonValue::Bool: text = value.toBool() ? QStringLiteral("true") : QStringLiteral("false"); break;
        case QJsonValue::Double: text = numberText(value.toDouble()); break;
        default: throw HTTPToolError::invalidHeaders();
        }
        result.append({it.key(), text});
    }
    // Checked after the kinds, so a null anywhere gives the kinds' message.
    for (const auto& [name, text] : result) {
        // A line break inside a value would end its header line and start another in the request,
        // so such a value is refused rather than altered.
        if (!isToken(name) || text.contains(u'\r') || text.contains(u'\n') || text.contains(QChar(0)))
            throw HTTPToolError::invalidHeaderField(name);
    }
    return result;
}

// Searches within the type instead of comparing it, so "application/json; charset=utf-8" and
// "application/problem+json" both match.
bool looksLikeJSON(const QString& contentType)
{
    const QString lower = contentType.toLower();
    return lower.contains(QLatin1String("/json")) || lower.contains(QLatin1String("+json"));
}

// False is not the last word on a body: summarizeResponse() still returns one of another type as
// text when its bytes are valid UTF-8. "image/svg+xml" counts as text because of its "xml".
bool looksLikeText(const QString& contentType)
{
    if (looksLikeJSON(contentType))
        return true;
    const QString lower = contentType.toLower();
    return lower.startsWith(QLatin1String("text/")) || lower.contains(QLatin1String("xml"))
           || lower.contains(QLatin1String("javascript")) || lower.contains(QLatin1String("x-www-form-urlencoded"))
           || lower.contains(QLatin1String("html"));
}

QString prettyJSONString(const QJsonValue& value)
{
    PrettyWriter writer;
    writer.value(value, 0);
    return writer.out;
}

QString statusText(int code)
{
    switch (code) {
    case 100: return QStringLiteral("Continue");
    case 101: return QStringLiteral("Switching Protocols");
    case 102: return QStringLiteral("Processing");
    case 103: return QStringLiteral("Early Hints");
    case 200: return QStringLiteral("OK");
    case 201: return QStringLiteral("Created");
    case 202: return QStringLiteral("Accepted");
    case 203: return QStringLiteral("Non-Authoritative Information");
    case 204: return QStringLiteral("No Content");
    case 205: return QStringLiteral("Reset Content");
    case 206: return QStringLiteral("Partial Content");
    case 207: return QStringLiteral("Multi-Status");
    case 208: return QStringLiteral("Already Reported");
    case 226: return QStringLiteral("IM Used");
    case 300: return QStringLiteral("Multiple Choices");
    case 301: return QStringLiteral("Moved Permanently");
    case 302: return QStringLiteral("Found");
    case 303: return QStringLiteral("See Other");
    case 304: return QStringLiteral("Not Modified");
    case 305: return QStringLiteral("Use Proxy");
    case 307: return QStringLiteral("Temporary Redirect");
    case 308: return QStringLiteral("Permanent Redirect");
    case 400: return QStringLiteral("Bad Request");
    case 401: return QStringLiteral("Unauthorized");
    case 402: return QStringLiteral("Payment Required");
    case 403: return QStringLiteral("Forbidden");
    case 404: return QStringLiteral("Not Found");
    case 405: return QStringLiteral("Method Not Allowed");
    case 406: return QStringLiteral("Not Acceptable");
    case 407: return QStringLiteral("Proxy Authentication Required");
    case 408: return QStringLiteral("Request Timeout");
    case 409: return QStringLiteral("Conflict");
    case 410: return QStringLiteral("Gone");
    case 411: return QStringLiteral("Length Required");
    case 412: return QStringLiteral("Precondition Failed");
    case 413: return QStringLiteral("Content Too Large");
    case 414: return QStringLiteral("URI Too Long");
    case 415: return QStringLiteral("Unsupported Media Type");
    case 416: return QStringLiteral("Range Not Satisfiable");
    case 417: return QStringLiteral("Expectation Failed");
    case 418: return QStringLiteral("I'm a teapot");
    case 421: return QStringLiteral("Misdirected Request");
    case 422: return QStringLiteral("Unprocessable Content");
    case 423: return QStringLiteral("Locked");
    case 424: return QStringLiteral("Failed Dependency");
    case 425: return QStringLiteral("Too Early");
    case 426: return QStringLiteral("Upgrade Required");
    case 428: return QStringLiteral("Precondition Required");
    case 429: return QStringLiteral("Too Many Requests");
    case 431: return QStringLiteral("Request Header Fields Too Large");
    case 451: return QStringLiteral("Unavailable For Legal Reasons");
    case 500: return QStringLiteral("Internal Server Error");
    case 501: return QStringLiteral("Not Implemented");
    case 502: return QStringLiteral("Bad Gateway");
    case 503: return QStringLiteral("Service Unavailable");
    case 504: return QStringLiteral("Gateway Timeout");
    case 505: return QStringLiteral("HTTP Version Not Supported");
    case 506: return QStringLiteral("Variant Also Negotiates");
    case 507: return QStringLiteral("Insufficient Storage");
    case 508: return QStringLiteral("Loop Detected");
    case 510: return QStringLiteral("Not Extended");
    case 511: return QStringLiteral("Network Authentication Required");
    default: break;
    }
    // A code without a name of its own falls back to its class: 299 gives "Success" and 499
    // "Client Error". Codes below 100 or from 600 up have no class.
    if (code >= 100 && code < 200)
        return QStringLiteral("Informational");
    if (code >= 200 && code < 300)
        return QStringLiteral("Success");
    if (code >= 300 && code < 400)
        return QStringLiteral("Redirection");
    if (code >= 400 && code < 500)
        return QStringLiteral("Client Error");
    if (code >= 500 && code < 600)
        return QStringLiteral("Server Error");
    return QStringLiteral("Unknown Status");
}

// The body goes out under exactly one of body_text, body_json and body_base64, and each way out
// sets "truncated" as well. `maxCharacters` limits only the body, not the headers, and a
// truncation marker comes on top of it.
QJsonObject summarizeResponse(const Response& response, const QString& requestedURL, qint64 maxCharacters)
{
    QJsonObject summary;
    summary.insert(QStringLiteral("success"), response.statusCode >= 200 && response.statusCode <= 299);
    summary.insert(QStringLiteral("status_code"), response.statusCode);
    summary.insert(QStringLiteral("status_text"), statusText(response.statusCode));
    summary.insert(QStringLiteral("url"), response.url.isEmpty() ? requestedURL : response.url);
    // Counts the bytes held in response.body, not the characters shown; for a body stopped at the
    // cap that is the kept part alone.
    summary.insert(QStringLiteral("body_size_bytes"), double(response.body.size()));
    QJsonObject headers;
    // An object holds one value per key, so of a name repeated in the same case the last value is
    // shown.
    for (const auto& [name, value] : response.headers)
        headers.insert(QString::fromUtf8(name), QString::fromUtf8(value));
    summary.insert(QStringLiteral("headers"), headers);

    const QString contentType = headerValue(response.headers, "Content-Type");
    if (!contentType.isEmpty())
        summary.insert(QStringLiteral("content_type"), contentType);

    // A body stopped at the cap is cut whatever is returned of it.
    const auto setTruncated = [&](bool cut) {
        summary.insert(QStringLiteral("truncated"), cut || response.bodyCapped);
    };

    const QByteArray& body = response.body;
    // Handled before the JSON branch, because empty input is no JSON document.
    if (body.isEmpty()) {
        summary.insert(QStringLiteral("body_text"), QString());
        setTruncated(false);
        return summary;
    }

    // A body cut at the cap is no whole JSON document: it goes as text.
    if (looksLikeJSON(contentType) && !response.bodyCapped) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(body, &error);
        // A body that fails to parse leaves this branch for the text path at the end. It skips the
        // base64 branch, so invalid bytes in it show up as U+FFFD.
        if (error.error == QJsonParseError::NoError && (document.isObject() || document.isArray())) {
            const QJsonValue value = document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
            bool cut = false;
            // The limit is measured on the pretty text even when the value itself is returned. A
            // value can't be shortened and stay whole, so one that is too long goes out as the
            // beginning of that text.
            const QString kept = firstCharactersOfPrettyJSON(value, maxCharacters, &cut);
            if (!cut) {
                summary.insert(QStringLiteral("body_json"), value);
                setTruncated(false);
            } else {
                summary.insert(QStringLiteral("body_text"), kept + truncationMarker);
                setTruncated(true);
            }
            return summary;
        }
    } else if (!looksLikeText(contentType) && !isValidUtf8(body)) {
        // Base64 of only the bytes shown: four characters per three bytes.
        const qint64 limit = std::min<qint64>(maxCharacters, 4000);
        // Padding rounds up to whole groups of four, so 4 bytes make 8 characters.
        const qint64 fullLength = 4 * ((body.size() + 2) / 3);
        const bool cut = fullLength > limit;
        // One group more than limit / 4 covers a limit that is no multiple of four: 501 needs 126
        // groups, since 125 give only 500 characters. When nothing is cut, the body fits into
        // these groups and is encoded whole.
        const QString base64 = QString::fromLatin1(body.first(std::min<qint64>(body.size(), 3 * (limit / 4 + 1))).toBase64());
        summary.insert(QStringLiteral("body_base64"), cut ? base64.left(limit) + truncationMarker : base64);
        summary.insert(QStringLiteral("body_encoding"), QStringLiteral("base64"));
        setTruncated(cut);
        return summary;
    }

    bool cut = false;
    // Reached by declared text, by valid UTF-8 of any other type, and by JSON that was capped or
    // didn't parse.
    const QString kept = firstCharactersOfUtf8(body, maxCharacters, &cut);
    summary.insert(QStringLiteral("body_text"), cut ? kept + truncationMarker : kept);
    setTruncated(cut);
    return summary;
}

// Other 3xx codes, such as 300 and 304, are not redirects here.
bool isRedirectStatus(int statusCode)
{
    return statusCode == 301 || statusCode == 302 || statusCode == 303 || statusCode == 307 || statusCode == 308;
}

// Builds the next request from the one just answered, leaving `from` as it was. The target must
// already be absolute: a relative one has no scheme and is refused. Headers dropped here are
// absent from the result, so a hop built from it in turn doesn't bring them back.
Hop redirectedHop(const Hop& from, int statusCode, const QUrl& target)
{
    const QString scheme = target.scheme();
    if (!target.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        || target.host().isEmpty())
        throw HTTPToolError::redirectToOtherScheme(target);
    if (from.url.scheme() == QLatin1String("https") && scheme == QLatin1String("http"))
        throw HTTPToolError::redirectToPlainHTTP(target);

    Hop next = from;
    next.url = target;
    const bool getOrHead = from.method == QLatin1String("GET") || from.method == QLatin1String("HEAD");
    // A 303 turns PUT into GET but leaves HEAD alone. A 301 or 302 changes only POST, so a PUT is
    // repeated with its body. 307 and 308 keep method and body whatever they are.
    const bool toGet = (statusCode == 303 && !getOrHead)
                       || ((statusCode == 301 || statusCode == 302) && from.method == QLatin1String("POST"));
    if (toGet) {
        next.method = QStringLiteral("GET");
        next.body.clear();
        // Left in place, these headers would describe a body that is no longer sent.
        next.headers.removeIf([](const QPair<QString, QString>& header) { return isBodyHeader(header.first); });
    }
    // Credentials the call meant for one server never reach another.
    if (!sameOrigin(from.url, target)) {
        // The scheme and port count too, so a redirect from HTTP to HTTPS on the same host also
        // loses these headers.
        next.headers.removeIf([](const QPair<QString, QString>& header) {
            return LogRedaction::looksSecret(header.first, header.second);
        });
    }
    return next;
}

// The request is taken by value because a coroutine keeps its own copy of such a parameter, while
// a reference could dangle once it is suspended. Whatever is thrown here reaches the caller when
// it awaits the task.
QCoro::Task<QJsonObject> performRequest(Request request)
{
    const QString method = normalizedMethod(request.method);
    // Redacted before anything is logged, as a URL can carry credentials. It is made from the raw
    // text ahead of the checks, so a refused call shows up in the log as well.
    const QString redactedRequested = LogRedaction::redactedURLString(QUrl(request.url));
    httpLog.notice([&] { return QStringLiteral("Performing HTTP request method=%1 url=%2").arg(method, redactedRequested); });

    const QUrl url = parseRequestURL(request.url);
    if (!isSupportedMethod(method))
        throw HTTPToolError::unsupportedMethod(method);

    TransferJob job;
    job.first.url = url;
    job.first.method = method;
    job.first.headers = request.headers;
    // An empty body is treated like a missing one.
    if (request.body && !request.body->isEmpty())
        job.first.body = request.body->toUtf8();
    // Only clamped values enter the job, so the limits hold whatever the call asked for.
    job.timeoutSeconds = clampedTimeout(request.timeoutSeconds);
    job.requestedURL = request.url;
    job.budget = clampedBudget(request.maxResponseCharacters);

    // The job is moved from here on; the code below relies on the outcome and the locals made
    // earlier.
    auto transfer = runTransfer(std::move(job), request.cancel);
    const TransferOutcome outcome = co_await transfer;
    if (outcome.error) {
        httpLog.error([&] {
            // Logs the outcome's own summary and not the error's description, which may quote a
            // full URL.
            return QStringLiteral("HTTP request failed method=%1 url=%2 error=%3")
                .arg(method, redactedRequested, outcome.errorSummary);
        });
        throw *outcome.error;
    }
    httpLog.info([&] {
        return QStringLiteral("HTTP request completed status=%1 url=%2")
            .arg(outcome.statusCode)
            .arg(outcome.finalURL.isEmpty() ? redactedRequested : LogRedaction::redactedURLString(outcome.finalURL));
    });
    // An outcome with neither error nor summary gives an empty object.
    const QJsonObject summary = outcome.summary.value_or(QJsonObject());
    co_return summary;
}

QCoro::Task<QJsonValue> execute(QJsonValue input, llm::CancelToken cancel)
{
    using namespace SystemTools;
    Request request;
    // A missing url becomes an empty string, which parseRequestURL() refuses, so it ends as the
    // invalid URL error.
    request.url = extractString(input, QStringLiteral("url")).value_or(QString());
    request.method = extractString(input, QStringLiteral("method"));
    request.body = extractString(input, QStringLiteral("body"));
    request.timeoutSeconds = extractDouble(input, QStringLiteral("timeout_seconds"));
    request.maxResponseCharacters = extractInt(input, QStringLiteral("max_response_characters"));
    request.cancel = std::move(cancel);
    const QJsonObject arguments = input.toObject(); // not an object: no headers
    const QJsonValue headers = arguments.value(QStringLiteral("headers"));
    // Headers of another kind, such as a string or null, are ignored without an error; only an
    // object's contents are checked.
    if (headers.isObject()) {
        try {
            request.headers = stringifyHeaders(headers.toObject());
        } catch (const HTTPToolError& error) {
            // The caller gets this as an ordinary result and no request is made. Returning from
            // inside the handler is allowed, whereas co_await is not.
            co_return QJsonValue(QStringLiteral("Error: ") + error.description());
        }
    }
    // The request moves into the task together with its cancel token, so neither may be used here
    // afterwards.
    auto task = performRequest(std::move(request));
    const QJsonObject summary = co_await task;
    co_return QJsonValue(summary);
}

} // namespace HTTPToolSupport
