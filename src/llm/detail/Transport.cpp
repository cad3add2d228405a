#include "llm/detail/Transport.h"
#include "llm/detail/Log.h"
#include "llm/detail/Wakeup.h"

#include <QCoro/QCoroFuture>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace llm::detail {

namespace {

constexpr qsizetype maxErrorBodyBytes = 64 * 1024;
// The most of a response decoded in one turn of the event loop.
constexpr qint64 readSliceBytes = 64 * 1024;
// An event that has grown this large is read in slices this large and
// decoded by a worker thread: checking and decoding megabytes of JSON takes
// longer than a frame.
constexpr qsizetype workerEventBytes = 1024 * 1024;
constexpr qint64 workerSliceBytes = 4 * 1024 * 1024;

struct ReplyDeleter
{
    void operator()(QNetworkReply* r) const
    {
        if (!r)
            return;
        r->disconnect();
        if (!r->isFinished())
            r->abort();
        r->deleteLater();
    }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

QString networkErrorText(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("Could not connect to the server (connection refused)");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("The server closed the connection");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("The server's host name could not be found");
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError: // Qt's transfer time-out ends this way
        return QStringLiteral("The connection timed out");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("A secure connection to the server could not be established");
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return QStringLiteral("The network is not available");
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
        return QStringLiteral("The proxy server failed");
    default:
        return QStringLiteral("A network error occurred (code %1)").arg(int(error));
    }
}

// Qt's idle limit ends a reply as cancelled. The server may be working on
// a request that timed out, so it is not sent again.
bool isTimeout(QNetworkReply::NetworkError error)
{
    return error == QNetworkReply::TimeoutError || error == QNetworkReply::OperationCanceledError;
}

// Waits for delay or the cancel, whichever comes first.
QCoro::Task<> sleepUnlessCancelled(std::chrono::milliseconds delay, CancelToken cancel)
{
    Wakeup wake;
    QTimer timer;
    timer.setSingleShot(true);
    wake.watch(&timer, &QTimer::timeout);
    cancel.onCancel(&wake, [&wake] { wake.wake(); });
    timer.start(delay);
    while (timer.isActive() && !cancel.isCancelled())
        co_await wake.wait();
}

} // namespace

bool isRetryableStatus(int status)
{
    return status == 408 || status == 409 || status == 429 || (status >= 500 && status <= 599);
}

std::optional<std::chrono::milliseconds> serverRetryAfter(const QByteArray& retryAfter, const QDateTime& nowUtc)
{
    using std::chrono::milliseconds;
    const QByteArray header = retryAfter.trimmed();
    if (header.isEmpty())
        return std::nullopt;
    bool isNumber = false;
    const double seconds = header.toDouble(&isNumber);
    if (isNumber && std::isfinite(seconds) && seconds >= 0)
        return milliseconds(qint64(std::min(seconds * 1000.0, 1e15)));
    // An HTTP date ends in "GMT", which Qt's RFC 2822 reader refuses.
    QString date = QString::fromLatin1(header);
    if (date.endsWith(QLatin1String(" GMT")) || date.endsWith(QLatin1String(" UTC")))
        date = date.chopped(3) + QLatin1String("+0000");
    const QDateTime when = QDateTime::fromString(date, Qt::RFC2822Date);
    if (when.isValid())
        return milliseconds(std::max<qint64>(0, nowUtc.msecsTo(when)));
    return std::nullopt;
}

std::chrono::milliseconds retryDelay(int retryNumber, const QByteArray& retryAfter, const RetryPolicy& policy,
                                     const QDateTime& nowUtc)
{
    using std::chrono::milliseconds;
    const qint64 cap = std::max<qint64>(0, policy.maxDelay.count());
    if (const auto asked = serverRetryAfter(retryAfter, nowUtc))
        return milliseconds(std::min<qint64>(cap, asked->count()));
    const double backoff =
        double(policy.initialDelay.count()) * std::pow(policy.factor, std::max(0, retryNumber - 1));
    return milliseconds(std::clamp<qint64>(qint64(std::min(backoff, 1e15)), 0, cap));
}

QCoro::Task<StepOutcome> performStep(QNetworkAccessManager* nam, LanguageModelPtr model, HttpRequest request,
                                     CancelToken cancel, PartSink sink)
{
    const ProviderSettings& settings = model->settings();
    const QString where = safeUrlText(request.url);
    for (int attempt = 0;; ++attempt) {
        if (cancel.isCancelled())
            co_return StepOutcome{StepOutcome::Status::Cancelled, {}, {}};

        QNetworkRequest req(request.url);
        for (const auto& [name, value] : request.headers)
            req.setRawHeader(name, value);
        req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        // A redirect would carry the key to wherever it points; report it instead.
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        req.setTransferTimeout(int(std::min<qint64>(settings.idleTimeout.count(), INT_MAX)));

        qCDebug(lcLlm).noquote() << "request model=" << model->modelId() << "url=" << where << "attempt=" << attempt + 1;
        ReplyPtr reply(nam->post(req, request.body));
        Wakeup wake;
        wake.watch(reply.get(), &QNetworkReply::readyRead);
        wake.watch(reply.get(), &QNetworkReply::finished);
        wake.watch(reply.get(), &QNetworkReply::metaDataChanged);
        QNetworkReply* raw = reply.get();
        const QMetaObject::Connection cancelConnection = cancel.onCancel(&wake, [raw, &wake] {
            raw->abort(); // closes the connection at once
            wake.wake();
        });

        // A server that takes the request and never answers: Qt would wait
        // out the idle limit, which counts only silence, not the whole wait.
        // The limit counts from the moment the whole request has gone out:
        // sending a conversation of megabytes is not the server's delay.
        QTimer headerTimer;
        headerTimer.setSingleShot(true);
        bool headersLate = false;
        QObject::connect(&headerTimer, &QTimer::timeout, &wake, [raw, &headersLate, &wake] {
            if (raw->isFinished() || raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
                return;
            headersLate = true;
            raw->abort();
            wake.wake();
        });
        bool requestSent = request.body.isEmpty();
        qint64 bytesSent = 0;
        QElapsedTimer sending;
        sending.start();
        QObject::connect(raw, &QNetworkReply::uploadProgress, &headerTimer,
                         [&headerTimer, &requestSent, &bytesSent, &sending, &settings, &model](qint64 sent, qint64 total) {
                             bytesSent = std::max(bytesSent, sent);
                             // Qt reports (0, 0) once a reply that failed lets go of its upload.
                             if (requestSent || total <= 0 || sent < total)
                                 return;
                             requestSent = true;
                             qCDebug(lcLlm).noquote() << "request sent model=" << model->modelId() << "bytes=" << total
                                                      << "in_ms=" << sending.elapsed();
                             headerTimer.start(settings.responseHeaderTimeout);
                         });
        if (requestSent)
            headerTimer.start(settings.responseHeaderTimeout);

        // While a worker decodes, the parts it makes wait here; they reach
        // the sink on this thread.
        bool parking = false;
        std::vector<StreamPart> parked;
        std::unique_ptr<ResponseDecoder> decoder =
            makeDecoder(model->dialect(), [&parking, &parked, &sink](StreamPart&& part) {
                if (parking)
                    parked.push_back(std::move(part));
                else
                    sink(std::move(part));
            });
        int status = 0;
        QByteArray errorBody;
        while (!cancel.isCancelled()) {
            if (status == 0) {
                status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                if (status != 0)
                    headerTimer.stop();
            }
            if (status >= 200 && status < 300 && reply->bytesAvailable() > 0
                && decoder->pendingEventBytes() >= workerEventBytes) {
                const QByteArray bytes = reply->read(workerSliceBytes);
                parking = true;
                auto feeding = QtConcurrent::run([d = decoder.get(), bytes] { return d->feed(bytes); });
                const bool fed = co_await feeding;
                parking = false;
                if (cancel.isCancelled())
                    break;
                for (StreamPart& part : parked)
                    sink(std::move(part));
                parked.clear();
                if (!fed) {
                    reply->abort();
                    break;
                }
                if (decoder->complete())
                    break;
                continue;
            }
            if (status != 0 && reply->bytesAvailable() > 0) {
                const QByteArray bytes = reply->read(readSliceBytes);
                if (status >= 200 && status < 300) {
                    if (!decoder->feed(bytes)) {
                        reply->abort();
                        break;
                    }
                    // Some servers keep the connection open after the end marker.
                    if (decoder->complete())
                        break;
                } else if (errorBody.size() < maxErrorBodyBytes) {
                    errorBody.append(bytes.first(std::min(bytes.size(), maxErrorBodyBytes - errorBody.size())));
                }
                // A backlog (a fast server, a busy moment) is taken one slice
                // per turn of the event loop, so the rest of the thread's
                // work keeps its turn.
                if (reply->bytesAvailable() > 0)
                    co_await wake.yield();
                continue;
            }
            if (reply->isFinished())
                break;
            co_await wake.wait();
        }
        headerTimer.stop();

        if (cancel.isCancelled())
            co_return StepOutcome{StepOutcome::Status::Cancelled, {}, {}};

        std::optional<Error> error;
        bool retryable = false;
        QByteArray retryAfter;
        if (headersLate) {
            const qint64 seconds = (settings.responseHeaderTimeout.count() + 999) / 1000;
            error = Error::network(QStringLiteral("The server did not answer within %1").arg(Error::waitText(seconds)));
        } else if (decoder->failed()) {
            error = decoder->error();
        } else if (status >= 200 && status < 300) {
            if (reply->error() != QNetworkReply::NoError && !decoder->complete()) {
                error = Error::network(networkErrorText(reply->error()));
                retryable = !decoder->deliveredAny() && !isTimeout(reply->error());
            } else {
                decoder->finish();
                if (decoder->failed())
                    error = decoder->error();
            }
        } else if (status != 0) {
            error = Error::http(status, scrubSecret(providerMessageFromBody(errorBody), settings.apiKey));
            retryable = isRetryableStatus(status);
            retryAfter = reply->rawHeader("Retry-After");
        } else if (!requestSent && bytesSent > 0) {
            // The connection was made but broke while the request went out.
            QString why = networkErrorText(reply->error());
            why[0] = why[0].toLower();
            error = Error::network(QStringLiteral("The request could not be sent: %1").arg(why));
            retryable = !isTimeout(reply->error());
        } else {
            error = Error::network(networkErrorText(reply->error()));
            retryable = !isTimeout(reply->error());
        }

        if (!error)
            co_return StepOutcome{StepOutcome::Status::Ok, {}, std::move(decoder->result())};

        // A server that asks for a long pause gets no retry: the user learns
        // at once how long it wants, instead of watching a spinner.
        if (retryable && error->kind == Error::Kind::Http) {
            const auto asked = serverRetryAfter(retryAfter, QDateTime::currentDateTimeUtc());
            if (asked && *asked > settings.retry.longestServerWait) {
                error->retryAfterSeconds = (asked->count() + 999) / 1000;
                retryable = false;
            }
        }
        if (retryable && attempt < settings.retry.maxRetries && !decoder->deliveredAny()) {
            const auto delay = retryDelay(attempt + 1, retryAfter, settings.retry, QDateTime::currentDateTimeUtc());
            qCDebug(lcLlm).noquote() << "retrying model=" << model->modelId() << "status=" << status
                                     << "in_ms=" << delay.count();
            QObject::disconnect(cancelConnection);
            reply.reset();
            co_await sleepUnlessCancelled(delay, cancel);
            continue;
        }
        qCWarning(lcLlm).noquote() << "request failed model=" << model->modelId() << "status=" << status
                                   << "error=" << error->description();
        co_return StepOutcome{StepOutcome::Status::Failed, error, {}};
    }
}

} // namespace llm::detail
