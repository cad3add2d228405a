#include "Features/SystemTools/HTTPToolSupport.h"

#include "Core/Chat/AnswerSegments.h"
#include "Core/Logging/FeatureLogger.h"
#include "Core/Logging/LogRedaction.h"
#include "Features/SystemTools/ToolArguments.h"
#include "Features/SystemTools/Utf8Text.h"

#include <QCoro/QCoroSignal>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QScopeGuard>
#include <QStringDecoder>
#include <QTimer>

#include <climits>
#include <cmath>
#include <memory>

namespace {

const FeatureLogger httpLog(QStringLiteral("HTTPTool"));

// At most `limit` grapheme clusters of `text`; `cut` says whether more
// followed.
QString firstCharacters(const QString& text, qint64 limit, bool* cut)
{
    const QString kept = AnswerSegments::firstCharacters(text, int(std::min<qint64>(limit, INT_MAX)));
    *cut = kept.size() < text.size();
    return kept;
}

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

void appendJsonString(QString& out, const QString& text)
{
    out += u'"';
    for (const QChar c : text) {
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

void appendPretty(QString& out, const QJsonValue& value, int depth)
{
    const QString indent(2 * (depth + 1), u' ');
    const QString closingIndent(2 * depth, u' ');
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined: out += QLatin1String("null"); break;
    case QJsonValue::Bool: out += value.toBool() ? QLatin1String("true") : QLatin1String("false"); break;
    case QJsonValue::Double: out += numberText(value.toDouble()); break;
    case QJsonValue::String: appendJsonString(out, value.toString()); break;
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        if (array.isEmpty()) {
            out += QLatin1String("[]");
            break;
        }
        out += QLatin1String("[\n");
        for (qsizetype i = 0; i < array.size(); ++i) {
            out += indent;
            appendPretty(out, array.at(i), depth + 1);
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
        for (qsizetype i = 0; i < keys.size(); ++i) {
            out += indent;
            appendJsonString(out, keys[i]);
            out += QLatin1String(" : ");
            appendPretty(out, object.value(keys[i]), depth + 1);
            out += i + 1 < keys.size() ? QLatin1String(",\n") : QLatin1String("\n");
        }
        out += closingIndent + u'}';
        break;
    }
    }
}

QString headerValue(const QList<QPair<QByteArray, QByteArray>>& headers, const QByteArray& name)
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return QString::fromUtf8(value);
    }
    return {};
}

} // namespace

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

HTTPToolError HTTPToolError::transfer(const QString& description)
{
    return {Kind::transfer, description};
}

namespace HTTPToolSupport {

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

qint64 clampedBudget(std::optional<qint64> characters)
{
    if (!characters)
        return 12000;
    return std::clamp<qint64>(*characters, 500, 50000);
}

QString normalizedMethod(const std::optional<QString>& method)
{
    const QString normalized = method.value_or(QString()).trimmed().toUpper();
    return normalized.isEmpty() ? QStringLiteral("GET") : normalized;
}

bool isSupportedMethod(const QString& method)
{
    static const QStringList supportedMethods = {
        QStringLiteral("GET"),    QStringLiteral("POST"), QStringLiteral("PUT"),     QStringLiteral("PATCH"),
        QStringLiteral("DELETE"), QStringLiteral("HEAD"), QStringLiteral("OPTIONS"),
    };
    return supportedMethods.contains(method);
}

QUrl parseRequestURL(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || url.isRelative() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        || url.host().isEmpty())
        throw HTTPToolError::invalidURL(text);
    return url;
}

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
        if (!isToken(name) || text.contains(u'\r') || text.contains(u'\n') || text.contains(QChar(0)))
            throw HTTPToolError::invalidHeaderField(name);
    }
    return result;
}

bool looksLikeJSON(const QString& contentType)
{
    const QString lower = contentType.toLower();
    return lower.contains(QLatin1String("/json")) || lower.contains(QLatin1String("+json"));
}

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
    QString out;
    appendPretty(out, value, 0);
    return out;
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

QJsonObject summarizeResponse(const Response& response, const QString& requestedURL, qint64 maxCharacters)
{
    QJsonObject summary;
    summary.insert(QStringLiteral("success"), response.statusCode >= 200 && response.statusCode <= 299);
    summary.insert(QStringLiteral("status_code"), response.statusCode);
    summary.insert(QStringLiteral("status_text"), statusText(response.statusCode));
    summary.insert(QStringLiteral("url"), response.url.isEmpty() ? requestedURL : response.url);
    summary.insert(QStringLiteral("body_size_bytes"), double(response.body.size()));
    QJsonObject headers;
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
    if (body.isEmpty()) {
        summary.insert(QStringLiteral("body_text"), QString());
        setTruncated(false);
        return summary;
    }

    if (looksLikeJSON(contentType)) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(body, &error);
        if (error.error == QJsonParseError::NoError && (document.isObject() || document.isArray())) {
            const QJsonValue value = document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
            const QString pretty = prettyJSONString(value);
            bool cut = false;
            const QString kept = firstCharacters(pretty, maxCharacters, &cut);
            if (!cut && !response.bodyCapped) {
                summary.insert(QStringLiteral("body_json"), value);
                setTruncated(false);
            } else {
                summary.insert(QStringLiteral("body_text"), cut ? kept + truncationMarker : kept);
                setTruncated(true);
            }
            return summary;
        }
    } else if (!looksLikeText(contentType) && !isValidUtf8(body)) {
        const QString base64 = QString::fromLatin1(body.toBase64());
        const qint64 limit = std::min<qint64>(maxCharacters, 4000);
        const bool cut = base64.size() > limit;
        summary.insert(QStringLiteral("body_base64"), cut ? base64.left(limit) + truncationMarker : base64);
        summary.insert(QStringLiteral("body_encoding"), QStringLiteral("base64"));
        setTruncated(cut);
        return summary;
    }

    const QString text = QString::fromUtf8(body);
    bool cut = false;
    const QString kept = firstCharacters(text, maxCharacters, &cut);
    summary.insert(QStringLiteral("body_text"), cut ? kept + truncationMarker : kept);
    setTruncated(cut);
    return summary;
}

QCoro::Task<QJsonObject> performRequest(Request request)
{
    const QString method = normalizedMethod(request.method);
    const QString redactedRequested = LogRedaction::redactedURLString(QUrl(request.url));
    httpLog.notice([&] { return QStringLiteral("Performing HTTP request method=%1 url=%2").arg(method, redactedRequested); });

    const QUrl url = parseRequestURL(request.url);
    if (!isSupportedMethod(method))
        throw HTTPToolError::unsupportedMethod(method);

    const double timeout = clampedTimeout(request.timeoutSeconds);
    const qint64 budget = clampedBudget(request.maxResponseCharacters);

    QNetworkRequest networkRequest(url);
    networkRequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    networkRequest.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    for (const auto& [name, value] : request.headers)
        networkRequest.setRawHeader(name.toUtf8(), value.toUtf8()); // replaces an earlier value
    QByteArray body;
    if (request.body && !request.body->isEmpty())
        body = request.body->toUtf8();

    // A manager of its own: its cookie jar and connections end with the call.
    // Both go with deleteLater: this frame may resume inside the reply's own
    // signal.
    auto* manager = new QNetworkAccessManager;
    // HEAD through head(): sent as a custom verb, Qt would wait for the body
    // that the Content-Length of the answer announces.
    QNetworkReply* raw = method == QLatin1String("HEAD") ? manager->head(networkRequest)
                                                         : manager->sendCustomRequest(networkRequest, method.toLatin1(), body);
    const auto cleanup = qScopeGuard([manager, raw] {
        raw->disconnect();
        manager->deleteLater();
    });

    struct Transfer {
        QByteArray received;
        bool capped = false;
        bool timedOut = false;
        bool stopped = false;
    };
    auto transfer = std::make_shared<Transfer>();
    // Aborts are queued, so the reply never finishes inside one of its own
    // signals' handlers.
    const auto stop = [raw] { QMetaObject::invokeMethod(raw, &QNetworkReply::abort, Qt::QueuedConnection); };

    // The transfer may stand idle for `timeout`; the whole request may take
    // `timeout` + 10 s.
    auto* idle = new QTimer(raw);
    idle->setSingleShot(true);
    idle->setInterval(std::chrono::milliseconds(qint64(timeout * 1000)));
    auto* whole = new QTimer(raw);
    whole->setSingleShot(true);
    whole->setInterval(std::chrono::milliseconds(qint64((timeout + 10.0) * 1000)));
    const auto stopForTime = [transfer, stop] {
        transfer->timedOut = true;
        stop();
    };
    QObject::connect(idle, &QTimer::timeout, raw, stopForTime);
    QObject::connect(whole, &QTimer::timeout, raw, stopForTime);
    QObject::connect(raw, &QNetworkReply::uploadProgress, idle, qOverload<>(&QTimer::start));
    QObject::connect(raw, &QNetworkReply::downloadProgress, idle, qOverload<>(&QTimer::start));
    QObject::connect(raw, &QNetworkReply::readyRead, raw, [raw, transfer, stop] {
        if (transfer->capped)
            return;
        if (!raw->isOpen())
            return;
        transfer->received += raw->read(bodyCap - transfer->received.size());
        if (raw->bytesAvailable() > 0) { // a byte past the cap
            transfer->capped = true;
            stop();
        }
    });
    request.cancel.onCancel(raw, [transfer, stop] {
        transfer->stopped = true;
        stop();
    });
    idle->start();
    whole->start();

    if (!raw->isFinished()) {
        auto finished = qCoro(raw, &QNetworkReply::finished);
        co_await finished;
    }
    idle->stop();
    whole->stop();
    if (!transfer->capped && raw->isOpen()) {
        transfer->received += raw->read(bodyCap - transfer->received.size());
        if (raw->bytesAvailable() > 0)
            transfer->capped = true;
    }
    const bool capped = transfer->capped;
    const bool timedOut = transfer->timedOut && !capped;
    const bool stopped = transfer->stopped && !capped;

    const QVariant statusAttribute = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = raw->error();
    // HTTP statuses Qt reports as errors (content and server classes) are
    // answers; connection, proxy and protocol errors are failures.
    // A status with a content, protocol or server error is an answer; a
    // connection or proxy error, or a redirect to a scheme Qt won't follow,
    // is a failure.
    const bool transportError = (error > QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied)
                                || error == QNetworkReply::ProtocolUnknownError || !statusAttribute.isValid();
    const bool failed = timedOut || stopped || (error != QNetworkReply::NoError && transportError && !capped);
    if (failed) {
        const QString summary = timedOut  ? QStringLiteral("URLError(timedOut)")
                                : stopped ? QStringLiteral("URLError(cancelled)")
                                          : LogRedaction::errorSummary(error);
        httpLog.error([&] {
            return QStringLiteral("HTTP request failed method=%1 url=%2 error=%3").arg(method, redactedRequested, summary);
        });
        if (timedOut)
            throw HTTPToolError::timedOut();
        if (stopped)
            throw HTTPToolError::stopped();
        throw HTTPToolError::transfer(raw->errorString());
    }
    if (!statusAttribute.isValid()) {
        httpLog.error([&] {
            return QStringLiteral("HTTP request failed method=%1 url=%2 error=%3")
                .arg(method, redactedRequested, QStringLiteral("nonHTTPResponse"));
        });
        throw HTTPToolError::nonHTTPResponse();
    }

    Response response;
    response.statusCode = statusAttribute.toInt();
    response.url = raw->url().isEmpty() ? QString() : raw->url().toString(QUrl::FullyEncoded);
    response.headers = raw->rawHeaderPairs();
    response.body = std::move(transfer->received);
    response.bodyCapped = capped;
    httpLog.info([&] {
        return QStringLiteral("HTTP request completed status=%1 url=%2")
            .arg(response.statusCode)
            .arg(raw->url().isEmpty() ? redactedRequested : LogRedaction::redactedURLString(raw->url()));
    });
    co_return summarizeResponse(response, request.url, budget);
}

QCoro::Task<QJsonValue> execute(QJsonValue input, llm::CancelToken cancel)
{
    using namespace SystemTools;
    Request request;
    request.url = extractString(input, QStringLiteral("url")).value_or(QString());
    request.method = extractString(input, QStringLiteral("method"));
    request.body = extractString(input, QStringLiteral("body"));
    request.timeoutSeconds = extractDouble(input, QStringLiteral("timeout_seconds"));
    request.maxResponseCharacters = extractInt(input, QStringLiteral("max_response_characters"));
    request.cancel = std::move(cancel);
    const QJsonObject arguments = input.toObject(); // not an object: no headers
    const QJsonValue headers = arguments.value(QStringLiteral("headers"));
    if (headers.isObject()) {
        try {
            request.headers = stringifyHeaders(headers.toObject());
        } catch (const HTTPToolError& error) {
            co_return QJsonValue(QStringLiteral("Error: ") + error.description());
        }
    }
    auto task = performRequest(std::move(request));
    const QJsonObject summary = co_await task;
    co_return QJsonValue(summary);
}

} // namespace HTTPToolSupport
