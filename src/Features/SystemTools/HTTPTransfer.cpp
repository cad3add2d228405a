#include "Features/SystemTools/HTTPTransfer.h"

#include "Core/Logging/LogRedaction.h"
#include "Features/SystemTools/HTTP1Exchange.h"
#include "Features/SystemTools/HTTPBodyDecoder.h"

#include <QCoro/QCoroFuture>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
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
        HTTP1Exchange::Request request;
        request.url = m_hop.url;
        request.method = m_hop.method.toLatin1();
        request.body = m_hop.body;
        bool acceptsEncoding = false;
        for (const auto& [name, value] : m_hop.headers) {
            if (isFramingHeader(name))
                continue;
            // A later value of a name replaces an earlier one.
            request.headers.removeIf([&](const HTTP1Exchange::Header& header) {
                return header.first.compare(name.toUtf8(), Qt::CaseInsensitive) == 0;
            });
            request.headers.append(HTTP1Exchange::Header(name.toUtf8(), value.toUtf8()));
            acceptsEncoding = acceptsEncoding || name.compare(QLatin1String("Accept-Encoding"), Qt::CaseInsensitive) == 0;
        }
        // Named here, the body comes as the server sent it: decoding it
        // ourselves lets the cap count decoded bytes and a broken body fail
        // truthfully.
        if (!acceptsEncoding)
            request.headers.append(HTTP1Exchange::Header("Accept-Encoding", "gzip, deflate"));

        m_headRead = false;
        m_redirecting = false;
        m_decoder.reset();
        m_exchange = new HTTP1Exchange(std::move(request), this);
        HTTP1Exchange* exchange = m_exchange;
        exchange->onHead = [this] { readHead(); };
        exchange->onBody = [this](const QByteArray& piece) { readBody(piece); };
        exchange->onFinished = [this] { onFinished(); };
        exchange->onProgress = [this] { m_idle.start(); };
        m_idle.start();
        exchange->start();
    }

    // Once the status and headers are in: a redirect is followed before any
    // of its body is read, an answer gets its body decoder.
    void readHead()
    {
        if (m_headRead || m_done)
            return;
        m_headRead = true;
        const int code = m_exchange->statusCode();
        const QByteArray location = m_exchange->header("Location");
        if (isRedirectStatus(code) && !location.isEmpty()) {
            m_redirecting = true;
            const QUrl target = m_hop.url.resolved(QUrl(QString::fromUtf8(location)));
            // Not from inside the exchange's own callback: following ends it.
            QMetaObject::invokeMethod(
                this, [this, exchange = m_exchange, code, target] {
                    if (exchange == m_exchange && !m_done)
                        followRedirect(code, target);
                },
                Qt::QueuedConnection);
            return;
        }
        m_decoder = std::make_unique<HTTPBodyDecoder>(m_exchange->header("Content-Encoding"), bodyCap);
    }

    // Takes a piece of the body.
    void readBody(const QByteArray& piece)
    {
        if (m_done || m_redirecting || !m_decoder)
            return;
        if (m_decoder->add(piece))
            return;
        if (m_decoder->capped())
            answer(); // the rest is never fetched
        else
            failUndecodable();
    }

    void onFinished()
    {
        if (m_done || m_redirecting)
            return;
        switch (m_exchange->failure()) {
        case HTTP1Exchange::Failure::transport:
            fail(HTTPToolError::transfer(m_exchange->errorText()), QStringLiteral("transportError"));
            return;
        case HTTP1Exchange::Failure::notHTTP:
            fail(HTTPToolError::nonHTTPResponse(), QStringLiteral("nonHTTPResponse"));
            return;
        case HTTP1Exchange::Failure::framing:
            fail(HTTPToolError::transfer(m_exchange->errorText()), QStringLiteral("framingError"));
            return;
        case HTTP1Exchange::Failure::none:
            break;
        }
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
        response.statusCode = m_exchange->statusCode();
        response.url = m_hop.url.toString(QUrl::FullyEncoded);
        response.headers = m_exchange->headers();
        if (m_decoder) {
            response.bodyCapped = m_decoder->capped();
            response.body = m_decoder->takeBody();
        }
        outcome.statusCode = response.statusCode;
        outcome.finalURL = m_hop.url;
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
        if (!m_exchange)
            return;
        HTTP1Exchange* exchange = std::exchange(m_exchange, nullptr);
        exchange->abort();
        // Later: this may run inside one of the exchange's own callbacks.
        exchange->deleteLater();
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
    HTTP1Exchange* m_exchange = nullptr;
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
