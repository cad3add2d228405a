#include "Features/SystemTools/HTTPTransfer.h"

#include "Core/Logging/LogRedaction.h"
#include "Features/SystemTools/HTTPBodyDecoder.h"

#include <QCoro/QCoroFuture>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPromise>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace HTTPToolSupport {
namespace {

// Qt's network thread hands over at most this much unread body; past it, it
// stops reading the socket until the run has taken what it holds.
constexpr qint64 readBuffer = 256 * 1024;
constexpr qint64 readPiece = 64 * 1024;

// Headers that frame the message or belong to one connection: the network
// layer sets them from the request itself. Sent as the model gives them,
// they could contradict the real body's length or address another site on
// the same connection, so they are dropped.
bool isFramingHeader(const QString& name)
{
    static const QLatin1String names[] = {
        QLatin1String("Host"),    QLatin1String("Content-Length"), QLatin1String("Transfer-Encoding"),
        QLatin1String("Connection"), QLatin1String("TE"),         QLatin1String("Upgrade"),
        QLatin1String("Trailer"),
    };
    return std::any_of(std::begin(names), std::end(names),
                       [&](QLatin1String framing) { return name.compare(framing, Qt::CaseInsensitive) == 0; });
}

// What makes a response's framing untrustworthy, in words; nothing when it
// is sound. Qt reads a body by the first of several Content-Length headers
// and drops the rest of it without a word, so two lengths that disagree
// (in two headers or in one list) leave no telling where the body ends.
std::optional<QString> framingFault(const QList<QNetworkReply::RawHeaderPair>& headers)
{
    QList<QByteArray> lengths;
    for (const auto& [name, value] : headers) {
        if (name.compare("Content-Length", Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray& piece : value.split(',')) {
            const QByteArray length = piece.trimmed();
            if (!lengths.contains(length))
                lengths.append(length);
        }
    }
    if (lengths.size() > 1)
        return QStringLiteral("The response's framing is broken: it gives different Content-Length values (%1), so "
                              "where its body ends can't be told.")
            .arg(QString::fromLatin1(lengths.join(", ")));
    return std::nullopt;
}

class TransferRun;

// Lets the caller's thread stop a run that lives on the transfer's thread.
struct StopSwitch {
    std::mutex mutex;
    TransferRun* run = nullptr; // while it lives
    bool stopped = false;

    void stop();
};

class TransferRun : public QObject {
public:
    TransferRun(TransferJob job, std::shared_ptr<StopSwitch> stopSwitch)
        : m_job(std::move(job))
        , m_hop(m_job.first)
        , m_stopSwitch(std::move(stopSwitch))
        , m_manager(new QNetworkAccessManager(this))
    {
        // Waits of the whole call: the transfer may stand idle for the
        // timeout, and take the timeout plus 10 s in all.
        m_idle.setSingleShot(true);
        m_idle.setInterval(std::chrono::milliseconds(qint64(m_job.timeoutSeconds * 1000)));
        m_whole.setSingleShot(true);
        m_whole.setInterval(std::chrono::milliseconds(qint64((m_job.timeoutSeconds + 10.0) * 1000)));
        connect(&m_idle, &QTimer::timeout, this, [this] { timeOut(); });
        connect(&m_whole, &QTimer::timeout, this, [this] { timeOut(); });
    }

    ~TransferRun() override
    {
        const std::lock_guard lock(m_stopSwitch->mutex);
        m_stopSwitch->run = nullptr;
    }

    std::function<void()> onDone;
    TransferOutcome outcome;
    bool done() const { return m_done; }

    void start()
    {
        bool stopped = false;
        {
            const std::lock_guard lock(m_stopSwitch->mutex);
            m_stopSwitch->run = this;
            stopped = m_stopSwitch->stopped;
        }
        if (stopped) {
            stop();
            return;
        }
        m_whole.start();
        send();
    }

    void stop()
    {
        if (!m_done)
            fail(HTTPToolError::stopped(), QStringLiteral("URLError(cancelled)"));
    }

private:
    void send()
    {
        QNetworkRequest request(m_hop.url);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        // Redirects are ours to follow: which headers and body go on depends
        // on where they lead.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        bool acceptsEncoding = false;
        for (const auto& [name, value] : m_hop.headers) {
            if (isFramingHeader(name))
                continue;
            request.setRawHeader(name.toUtf8(), value.toUtf8()); // replaces an earlier value
            acceptsEncoding = acceptsEncoding || name.compare(QLatin1String("Accept-Encoding"), Qt::CaseInsensitive) == 0;
        }
        // Named here, Qt leaves the body as it comes: decoding it ourselves
        // lets the cap count decoded bytes and a broken body fail truthfully.
        if (!acceptsEncoding)
            request.setRawHeader("Accept-Encoding", "gzip, deflate");

        // HEAD through head(): sent as a custom verb, Qt would wait for the
        // body that the Content-Length of the answer announces.
        if (m_hop.method == QLatin1String("HEAD"))
            m_reply = m_manager->head(request);
        else if (m_hop.method == QLatin1String("GET") && m_hop.body.isEmpty())
            m_reply = m_manager->get(request);
        else
            m_reply = m_manager->sendCustomRequest(request, m_hop.method.toLatin1(), m_hop.body);
        // A request without body is in Qt's hands already and takes the size
        // now; one with a body gets there from the event queue, and would
        // lose a size set before: it is set again from the queue, after it.
        m_reply->setReadBufferSize(readBuffer);
        QMetaObject::invokeMethod(
            m_reply, [reply = m_reply] { reply->setReadBufferSize(readBuffer); }, Qt::QueuedConnection);
        m_headRead = false;
        m_redirecting = false;
        m_decoder.reset();
        QNetworkReply* reply = m_reply;
        connect(reply, &QNetworkReply::metaDataChanged, this, [this] { readHead(); });
        connect(reply, &QNetworkReply::readyRead, this, [this] { readBody(); });
        connect(reply, &QNetworkReply::finished, this, [this] { onFinished(); });
        connect(reply, &QNetworkReply::uploadProgress, &m_idle, qOverload<>(&QTimer::start));
        connect(reply, &QNetworkReply::downloadProgress, &m_idle, qOverload<>(&QTimer::start));
        m_idle.start();
    }

    // Once the status and headers are in: a redirect is followed before any
    // of its body is read, an answer gets its body decoder.
    void readHead()
    {
        if (m_headRead || m_done)
            return;
        const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid())
            return; // no HTTP answer (yet)
        m_headRead = true;
        if (const std::optional<QString> fault = framingFault(m_reply->rawHeaderPairs())) {
            fail(HTTPToolError::transfer(*fault), QStringLiteral("framingError"));
            return;
        }
        const int code = status.toInt();
        const QByteArray location = m_reply->rawHeader("Location");
        if (isRedirectStatus(code) && !location.isEmpty()) {
            m_redirecting = true;
            const QUrl target = m_hop.url.resolved(QUrl(QString::fromUtf8(location)));
            // Not from inside the reply's own signal: following aborts it.
            QMetaObject::invokeMethod(
                this, [this, reply = m_reply, code, target] {
                    if (reply == m_reply && !m_done)
                        followRedirect(code, target);
                },
                Qt::QueuedConnection);
            return;
        }
        m_decoder = std::make_unique<HTTPBodyDecoder>(m_reply->rawHeader("Content-Encoding"), bodyCap);
    }

    // Takes what Qt holds of the body. False when the run ended on it.
    bool readBody()
    {
        readHead();
        if (m_done || m_redirecting || !m_decoder)
            return !m_done;
        while (m_reply->bytesAvailable() > 0) {
            const QByteArray piece = m_reply->read(readPiece);
            if (m_decoder->add(piece))
                continue;
            if (m_decoder->capped())
                answer(); // the rest is never fetched
            else
                failUndecodable();
            return false;
        }
        return true;
    }

    void onFinished()
    {
        if (m_done || m_redirecting)
            return;
        const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const QNetworkReply::NetworkError error = m_reply->error();
        // A status with a content, protocol or server error is an answer; a
        // connection or proxy error is a failure.
        const bool transportError = (error > QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied)
                                    || error == QNetworkReply::ProtocolUnknownError || !status.isValid();
        if (error != QNetworkReply::NoError && transportError) {
            fail(HTTPToolError::transfer(m_reply->errorString()), LogRedaction::errorSummary(error));
            return;
        }
        if (!status.isValid()) {
            fail(HTTPToolError::nonHTTPResponse(), QStringLiteral("nonHTTPResponse"));
            return;
        }
        if (!readBody())
            return;
        if (m_redirecting)
            return; // followed from the queue
        if (!m_decoder || !m_decoder->finish()) {
            failUndecodable();
            return;
        }
        answer();
    }

    void followRedirect(int code, const QUrl& target)
    {
        dropReply();
        if (++m_redirects > maxRedirects) {
            fail(HTTPToolError::tooManyRedirects(), QStringLiteral("tooManyRedirects"));
            return;
        }
        try {
            m_hop = redirectedHop(m_hop, code, target);
        } catch (const HTTPToolError& refused) {
            fail(refused, QStringLiteral("redirectRefused"));
            return;
        }
        send();
    }

    void answer()
    {
        Response response;
        response.statusCode = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        response.url = m_reply->url().isEmpty() ? QString() : m_reply->url().toString(QUrl::FullyEncoded);
        response.headers = m_reply->rawHeaderPairs();
        if (m_decoder) {
            response.bodyCapped = m_decoder->capped();
            response.body = m_decoder->takeBody();
        }
        outcome.statusCode = response.statusCode;
        outcome.finalURL = m_reply->url();
        dropReply(); // a capped body's transfer stops here
        outcome.summary = summarizeResponse(response, m_job.requestedURL, m_job.budget);
        conclude();
    }

    void failUndecodable()
    {
        const QString reason = m_decoder ? m_decoder->error() : QStringLiteral("no body decoder");
        fail(HTTPToolError::undecodableBody(m_decoder ? m_decoder->encoding() : QString(), reason),
             QStringLiteral("undecodableBody"));
    }

    void timeOut()
    {
        if (!m_done)
            fail(HTTPToolError::timedOut(), QStringLiteral("URLError(timedOut)"));
    }

    void fail(const HTTPToolError& error, const QString& summary)
    {
        outcome.error = error;
        outcome.errorSummary = summary;
        dropReply();
        conclude();
    }

    void dropReply()
    {
        if (!m_reply)
            return;
        QNetworkReply* reply = std::exchange(m_reply, nullptr);
        reply->disconnect(this);
        reply->disconnect(&m_idle);
        // Queued: this may run inside one of the reply's own signals.
        QMetaObject::invokeMethod(
            reply, [reply] {
                reply->abort();
                reply->deleteLater();
            },
            Qt::QueuedConnection);
    }

    void conclude()
    {
        m_done = true;
        m_idle.stop();
        m_whole.stop();
        if (onDone)
            onDone();
    }

    TransferJob m_job;
    Hop m_hop;
    std::shared_ptr<StopSwitch> m_stopSwitch;
    QNetworkAccessManager* m_manager;
    QNetworkReply* m_reply = nullptr;
    QTimer m_idle;
    QTimer m_whole;
    std::unique_ptr<HTTPBodyDecoder> m_decoder;
    int m_redirects = 0;
    bool m_headRead = false;
    bool m_redirecting = false;
    bool m_done = false;
};

void StopSwitch::stop()
{
    const std::lock_guard lock(mutex);
    stopped = true;
    // Queued to the run's thread; dropped if the run ends first.
    if (run)
        QMetaObject::invokeMethod(run, [target = run] { target->stop(); }, Qt::QueuedConnection);
}

} // namespace

QCoro::Task<TransferOutcome> runTransfer(TransferJob job, llm::CancelToken cancel)
{
    auto stopSwitch = std::make_shared<StopSwitch>();
    QObject cancelContext;
    cancel.onCancel(&cancelContext, [stopSwitch] { stopSwitch->stop(); });
    // A call given up (its task dropped) stops its transfer too.
    const auto stopOnExit = qScopeGuard([stopSwitch] { stopSwitch->stop(); });

    auto promise = std::make_shared<QPromise<TransferOutcome>>();
    QFuture<TransferOutcome> future = promise->future();
    promise->start();
    QThread* thread = QThread::create([job = std::move(job), stopSwitch, promise] {
        TransferOutcome outcome;
        {
            QEventLoop loop;
            TransferRun run(job, stopSwitch);
            run.onDone = [&loop] { loop.quit(); };
            run.start();
            if (!run.done())
                loop.exec();
            outcome = std::move(run.outcome);
        }
        promise->addResult(std::move(outcome));
        promise->finish();
    });
    thread->setObjectName(QStringLiteral("HTTP request"));
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // Kelm quitting mid-call: the transfer stops, and its thread ends before
    // the application's objects go.
    if (QCoreApplication* application = QCoreApplication::instance()) {
        QObject::connect(application, &QCoreApplication::aboutToQuit, thread, [thread, stopSwitch] {
            stopSwitch->stop();
            thread->wait(QDeadlineTimer(5000));
        });
    }
    thread->start();

    TransferOutcome outcome = co_await future;
    co_return outcome;
}

} // namespace HTTPToolSupport
