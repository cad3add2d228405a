/*
 * Performs one HTTP call as a coroutine and gathers its status, headers and a size-limited body
 * into an HttpResponse. httpCall sleeps on a Wakeup that the reply's signals and a timer trigger,
 * and rechecks the reply's state after each wake. Failures come back inside the response, where
 * failureText() turns them into a message. Separate helpers classify URLs by scheme and host and
 * print them without their private parts.
 */
#include "llm/detail/Http.h"

#include "llm/detail/Wakeup.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QTimer>

namespace llm::detail {

QString describeNetworkError(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("Could not connect to the server (connection refused)");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("The server closed the connection");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("The server's host name could not be found");
    case QNetworkReply::TimeoutError:
    // Qt reports an aborted transfer as canceled, which includes its own transfer timeout, so both
    // codes share one text.
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("The connection timed out");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("A secure connection to the server could not be established");
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return QStringLiteral("The network is not available");
    case QNetworkReply::ProtocolUnknownError:
        return QStringLiteral("The address does not use http or https");
    default:
        return QStringLiteral("A network error occurred (code %1)").arg(int(error));
    }
}

// Names compare without regard to case, as HTTP requires. The first match wins; a missing header
// gives an empty array.
QByteArray HttpResponse::header(QByteArrayView name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QString HttpResponse::failureText() const
{
    // Checked first, because httpCall also sets status to 0 on a timeout. Otherwise a status of 0
    // means that no HTTP answer arrived.
    if (timedOut)
        return QStringLiteral("The server did not answer in time");
    if (status == 0)
        return describeNetworkError(error);
    return QStringLiteral("HTTP %1").arg(status);
}

std::shared_ptr<QNetworkAccessManager> makeNetworkAccessManager()
{
    return std::make_shared<QNetworkAccessManager>();
}

// The arguments are taken by value, so they live in the coroutine's frame while it is suspended. A
// null manager is replaced by one for this call alone.
QCoro::Task<HttpResponse> httpCall(std::shared_ptr<QNetworkAccessManager> nam, HttpCall call)
{
    if (!nam)
        nam = makeNetworkAccessManager();
    call.request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // Cookies are not stored unless the caller has set this attribute.
    if (!call.request.attribute(QNetworkRequest::CookieSaveControlAttribute).isValid())
        call.request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // The manager outlives the reply: both are released when this frame ends.
    QNetworkReply* raw = call.body.isNull() && call.verb == "GET"
        ? nam->get(call.request)
        : nam->sendCustomRequest(call.request, call.verb, call.body);
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(raw, [](QNetworkReply* r) {
        // Disconnected first, so that the signals abort() sends reach no listener.
        r->disconnect();
        // One that failed or answered with an error status ends by itself:
        // aborting it makes Qt report a second error.
        if (!r->isFinished() && r->error() == QNetworkReply::NoError
            && r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() < 300)
            r->abort();
        r->deleteLater();
    });

    Wakeup wake;
    wake.watch(raw, &QNetworkReply::readyRead);
    wake.watch(raw, &QNetworkReply::finished);
    wake.watch(raw, &QNetworkReply::metaDataChanged);
    QTimer timer;
    timer.setSingleShot(true);
    bool timedOut = false;
    // Using wake as the context ends the connection when wake is destroyed, so the captured locals
    // are not touched afterwards.
    QObject::connect(&timer, &QTimer::timeout, &wake, [&] {
        timedOut = true;
        wake.wake();
    });
    // The limit covers the whole call; arriving data does not restart it.
    timer.start(call.timeLimit);

    HttpResponse response;
    while (!raw->isFinished() && !timedOut) {
        // The status attribute becomes valid once the headers are in. Leaving here lets the
        // reply's deleter stop a transfer that is still running.
        if (call.headOnly && raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
            break;
        if (raw->bytesAvailable() > 0) {
            // Asks for one byte more than allowed, to tell a full body from an oversized one. With
            // a limit of 10 and 8 held it reads up to 3; reaching 11 proves the excess, and the
            // body is cut back to 10 below.
            response.body += raw->read(call.maxBodyBytes + 1 - response.body.size());
            if (response.body.size() > call.maxBodyBytes) {
                response.bodyTooLarge = true;
                break;
            }
            // Tests the state again before sleeping, so buffered bytes are drained without waiting
            // for another signal.
            continue;
        }
        co_await wake.wait();
    }
    // The loop ends as soon as the reply is finished, which may leave its last bytes unread.
    if (!response.bodyTooLarge && !timedOut && !call.headOnly)
        response.body += raw->read(call.maxBodyBytes + 1 - response.body.size());
    if (response.body.size() > call.maxBodyBytes) {
        response.bodyTooLarge = true;
        response.body.truncate(call.maxBodyBytes);
    }
    response.timedOut = timedOut;
    response.status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response.error = timedOut ? QNetworkReply::TimeoutError : raw->error();
    response.headers = raw->rawHeaderPairs();
    // Headers may have arrived before the time ran out; clearing the status keeps a partial answer
    // from passing as a success.
    if (timedOut)
        response.status = 0;
    co_return response;
}

bool isLoopbackUrl(const QUrl& url)
{
    const QString host = url.host().toLower();
    if (host == QLatin1String("localhost"))
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// Plain http is accepted for loopback hosts, where the traffic stays on the machine.
bool isSecureOrLoopback(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    return scheme == QLatin1String("http") && isLoopbackUrl(url);
}

// User info is left out, while a query or fragment shows merely that it was there: "/v1?k=1" ends
// as "/v1?redacted". The path is kept as it is.
QString redactedUrl(const QUrl& url)
{
    if (!url.isValid() || url.scheme().isEmpty())
        return QStringLiteral("redacted-url");
    QString text = url.scheme() + QStringLiteral("://") + (url.host().isEmpty() ? QStringLiteral("unknown-host") : url.host());
    // port() is -1 when the URL names none, so a default port is not added.
    if (url.port() >= 0)
        text += QLatin1Char(':') + QString::number(url.port());
    text += url.path().isEmpty() ? QStringLiteral("/") : url.path();
    if (url.hasQuery())
        text += QStringLiteral("?redacted");
    if (url.hasFragment())
        text += QStringLiteral("#redacted");
    return text;
}

} // namespace llm::detail
