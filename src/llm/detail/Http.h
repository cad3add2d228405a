#pragma once
// Small HTTP exchanges of the MCP transports and the OAuth client: one
// request, the whole (bounded) answer, a time limit. Internal to the library.
#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>
#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>

class QNetworkAccessManager;

namespace llm::detail {

// A sentence for the user; never holds a URL.
QString describeNetworkError(QNetworkReply::NetworkError error);

struct HttpResponse
{
    int status = 0; // 0: no answer at all (see error)
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QList<QNetworkReply::RawHeaderPair> headers;
    QByteArray body;
    bool bodyTooLarge = false; // the body was cut at the limit
    bool timedOut = false;

    // Case-insensitive; empty when absent.
    QByteArray header(QByteArrayView name) const;
    bool isSuccess() const { return status >= 200 && status < 300; }
    // "HTTP 404", or the network failure, for error texts.
    QString failureText() const;
};

struct HttpCall
{
    QByteArray verb = "GET";
    QNetworkRequest request;
    QByteArray body;
    std::chrono::milliseconds timeLimit{30000};
    qsizetype maxBodyBytes = 1024 * 1024;
    // Stop once the status and headers are in; the body is not read.
    bool headOnly = false;
};

// A manager for callers that bring none.
std::shared_ptr<QNetworkAccessManager> makeNetworkAccessManager();

// Runs one exchange. Never throws: failures are in the response. Redirects
// are whatever the request's redirect policy says.
QCoro::Task<HttpResponse> httpCall(std::shared_ptr<QNetworkAccessManager> nam, HttpCall call);

// Whether a URL names this computer: "localhost", 127.0.0.0/8 or ::1.
bool isLoopbackUrl(const QUrl& url);
// https, or http to this computer.
bool isSecureOrLoopback(const QUrl& url);
// scheme://host[:port]/path with "?redacted" for a query: safe for logs and
// error texts.
QString redactedUrl(const QUrl& url);

} // namespace llm::detail
