#pragma once

#include "llm/CancelToken.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QUrl>

#include <optional>
#include <stdexcept>

// A failure of the HTTP request tool; what() is the text the model reads.
class HTTPToolError : public std::runtime_error {
public:
    enum class Kind {
        invalidURL,
        unsupportedMethod,
        invalidHeaders,
        invalidHeaderField,
        nonHTTPResponse,
        timedOut,
        stopped,
        undecodableBody,
        redirectRefused,
        transfer
    };

    static HTTPToolError invalidURL(const QString& urlText);
    static HTTPToolError unsupportedMethod(const QString& method);
    static HTTPToolError invalidHeaders();
    static HTTPToolError invalidHeaderField(const QString& name);
    static HTTPToolError nonHTTPResponse();
    static HTTPToolError timedOut();
    static HTTPToolError stopped();
    // The body came compressed in a way that can't be undone; `reason` says why.
    static HTTPToolError undecodableBody(const QString& encoding, const QString& reason);
    // A redirect that is not followed: to a scheme other than http(s), from
    // https to http, or one too many.
    static HTTPToolError redirectToOtherScheme(const QUrl& target);
    static HTTPToolError redirectToPlainHTTP(const QUrl& target);
    static HTTPToolError tooManyRedirects();
    // Any other failure of the transfer, in the network layer's words.
    static HTTPToolError transfer(const QString& description);

    Kind kind() const { return m_kind; }
    QString description() const { return QString::fromUtf8(what()); }

private:
    HTTPToolError(Kind kind, const QString& description);
    Kind m_kind;
};

// The "http_request" tool: one HTTP(S) request and a JSON summary of its
// response. Every call has its own network manager, so no cookie, cache entry
// or credential survives from one call to the next.
namespace HTTPToolSupport {

inline const QString truncationMarker = QStringLiteral("\n…(truncated)");

// Response bodies are read up to this many bytes (decoded, when they come
// compressed); the transfer stops there and the summary says it was
// truncated.
constexpr qint64 bodyCap = 20 * 1024 * 1024;

// Redirects followed within one call, as browsers allow.
constexpr int maxRedirects = 20;

// Seconds to wait: 30 when absent, clamped to 1..120. Used both as the time
// the transfer may stand idle and, plus 10 s, as the limit for the whole
// request.
double clampedTimeout(std::optional<double> seconds);
// Characters of body returned: 12000 when absent, clamped to 500..50000.
qint64 clampedBudget(std::optional<qint64> characters);

// Method text trimmed and in upper case; "GET" when absent or empty.
QString normalizedMethod(const std::optional<QString>& method);
bool isSupportedMethod(const QString& method);

// The URL, when the text is an absolute http or https URL with a host
// (strict parse, no trimming); anything else throws invalidURL.
QUrl parseRequestURL(const QString& text);

// Header values to text: strings as they are, booleans "true"/"false",
// integral numbers as integers, other numbers in their shortest form. Null,
// arrays or objects throw invalidHeaders; a name that is no HTTP token or a
// value holding CR, LF or NUL throws invalidHeaderField.
QList<QPair<QString, QString>> stringifyHeaders(const QJsonObject& headers);

bool looksLikeJSON(const QString& contentType);
bool looksLikeText(const QString& contentType);

// Pretty JSON: keys sorted, two spaces per level, " : " between key and
// value, "/" not escaped.
QString prettyJSONString(const QJsonValue& value);

// The short phrase for a status code ("OK", "Not Found"), from one fixed
// table; codes it doesn't know get their class's name.
QString statusText(int statusCode);

// What the summary is made from.
struct Response {
    int statusCode = 0;
    QString url; // the final address; empty when unknown
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    bool bodyCapped = false; // the body stopped at bodyCap
};

// The JSON summary the model receives.
QJsonObject summarizeResponse(const Response& response, const QString& requestedURL, qint64 maxCharacters);

// One request of a call, as sent to one address.
struct Hop {
    QUrl url;
    QString method;
    QList<QPair<QString, QString>> headers;
    QByteArray body;
};

// 301, 302, 303, 307 and 308: the answers that lead to another request.
bool isRedirectStatus(int statusCode);
// The request a redirect leads to, by the browsers' rules: 303 (and 301 or
// 302 after a POST) turns into a GET without body; to another origin
// (scheme, host and port) the headers that carry credentials stay behind.
// Throws HTTPToolError for a target that is no http(s) address or that
// leaves https for http.
Hop redirectedHop(const Hop& from, int statusCode, const QUrl& target);

struct Request {
    QString url;
    std::optional<QString> method;
    QList<QPair<QString, QString>> headers;
    std::optional<QString> body;
    std::optional<double> timeoutSeconds;
    std::optional<qint64> maxResponseCharacters;
    llm::CancelToken cancel; // stops the transfer
};

// Sends the request and summarises the response; an HTTP error status is a
// normal summary. Throws HTTPToolError for a bad URL or method, a time-out, a
// body that can't be decoded, a redirect not followed or a failed transfer.
// The transfer, decoding and summary run on a thread of their own; the
// caller's thread only waits.
QCoro::Task<QJsonObject> performRequest(Request request);

// The tool's executor body: reads the arguments from the model's input with
// the tool readers' rules and returns the summary, or "Error: …" for headers
// that can't be sent. Other failures are thrown.
QCoro::Task<QJsonValue> execute(QJsonValue input, llm::CancelToken cancel = {});

} // namespace HTTPToolSupport
