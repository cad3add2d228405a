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
    enum class Kind { invalidURL, unsupportedMethod, invalidHeaders, invalidHeaderField, nonHTTPResponse, timedOut, stopped, transfer };

    static HTTPToolError invalidURL(const QString& urlText);
    static HTTPToolError unsupportedMethod(const QString& method);
    static HTTPToolError invalidHeaders();
    static HTTPToolError invalidHeaderField(const QString& name);
    static HTTPToolError nonHTTPResponse();
    static HTTPToolError timedOut();
    static HTTPToolError stopped();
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

// Response bodies are read up to this many bytes; a longer one is cut there
// and the summary says it was truncated.
constexpr qint64 bodyCap = 20 * 1024 * 1024;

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
// normal summary. Throws HTTPToolError for a bad URL or method, a time-out or
// a failed transfer. Runs on the calling thread's event loop.
QCoro::Task<QJsonObject> performRequest(Request request);

// The tool's executor body: reads the arguments from the model's input with
// the tool readers' rules and returns the summary, or "Error: …" for headers
// that can't be sent. Other failures are thrown.
QCoro::Task<QJsonValue> execute(QJsonValue input, llm::CancelToken cancel = {});

} // namespace HTTPToolSupport
