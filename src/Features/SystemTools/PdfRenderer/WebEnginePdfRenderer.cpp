#include "Core/Modules/Modules.h"
#include "Features/SystemTools/DocumentEngines.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFuture>
#include <QHash>
#include <QOpenGLContext>
#include <QPageLayout>
#include <QPageSize>
#include <QPointer>
#include <QPromise>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTimer>
#include <QUuid>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <unistd.h>

// QtGui's setter of the context every OpenGL context shares with (exported,
// declared only in a private header).
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace {

// Pages are served from a scheme of our own: Qt drops HTML over 2 MB handed
// to setHtml, and no page of ours has a file or network origin.
const QByteArray pageScheme = QByteArrayLiteral("kelm-document");

// Geometry in points; CSS pixels are 0.75 pt when printed.
constexpr double pageWidth = 612;
constexpr double minimumPageHeight = 792;
constexpr double margin = 54;
constexpr double pointsPerPixel = 0.75;
constexpr int contentWidthPixels = int((pageWidth - 2 * margin) / pointsPerPixel); // 672

const QString heightScript = QStringLiteral("Math.max(\n"
                                            "  document.body.scrollHeight,\n"
                                            "  document.documentElement.scrollHeight,\n"
                                            "  document.body.offsetHeight,\n"
                                            "  document.documentElement.offsetHeight\n"
                                            ")");

void prepareEngine()
{
    // Chromium will not start its sandbox as root (it exits instead); the
    // test desktop and CI run as root. The pages printed here are our own
    // template around the model's markup, with scripts off and every request
    // but the page itself blocked, so an unsandboxed renderer meets no
    // outside content. Ordinary users keep the sandbox.
    if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // Qt WebEngine needs a global shared OpenGL context, which Qt makes only
    // when asked before the application object exists. Kelm loads this
    // module long after that (and the tray should not pay for a context it
    // rarely needs), so it is made here, once, before the engine starts.
    if (!QOpenGLContext::globalShareContext()) {
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        auto* share = new QOpenGLContext(QCoreApplication::instance());
        share->create();
        qt_gl_set_global_share_context(share);
    }
    QWebEngineUrlScheme scheme(pageScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    QWebEngineUrlScheme::registerScheme(scheme);
}

class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    QHash<QString, QByteArray> pages; // path -> UTF-8 page

    void requestStarted(QWebEngineUrlRequestJob* job) override
    {
        const auto it = pages.constFind(job->requestUrl().path());
        if (it == pages.constEnd()) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        auto* buffer = new QBuffer(job);
        buffer->setData(*it);
        buffer->open(QIODevice::ReadOnly);
        job->reply(QByteArrayLiteral("text/html;charset=utf-8"), buffer);
    }
};

// Nothing but our own pages: no file, no network, whatever the markup names.
class PageOnlyInterceptor : public QWebEngineUrlRequestInterceptor {
public:
    void interceptRequest(QWebEngineUrlRequestInfo& info) override
    {
        if (info.requestUrl().scheme().toLatin1() != pageScheme)
            info.block(true);
    }
};

int pageCount(const QByteArray& pdf)
{
    static const QRegularExpression pages(QStringLiteral(R"(/Type\s*/Pages\b[^>]*?/Count\s+(\d+))"));
    const QRegularExpressionMatch match = pages.match(QString::fromLatin1(pdf));
    return match.hasMatch() ? match.captured(1).toInt() : 1;
}

class WebEnginePdfRenderer : public HtmlPdfRenderer {
public:
    using Interface = HtmlPdfRenderer;

    QCoro::Task<QByteArray> renderPdf(QString page) override
    {
        auto starting = ensureProfile();
        co_await starting;
        const QString path = QStringLiteral("/%1.html").arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
        m_handler->pages.insert(path, page.toUtf8());
        page.clear();

        // A widget that is never mapped gives the page a viewport as wide as
        // the printed text; 10 px tall so the document's height is its own.
        auto view = std::unique_ptr<QWebEngineView, void (*)(QWebEngineView*)>(
            new QWebEngineView(m_profile.data()), [](QWebEngineView* v) { v->deleteLater(); });
        view->setAttribute(Qt::WA_DontShowOnScreen);
        view->resize(contentWidthPixels, 10);
        QWebEngineSettings* settings = view->page()->settings();
        settings->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
        settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
        settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
        settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
        settings->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
        settings->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
        settings->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
        settings->setAttribute(QWebEngineSettings::DnsPrefetchEnabled, false);
        settings->setAttribute(QWebEngineSettings::WebRTCPublicInterfacesOnly, true);
        view->show();

        const auto forget = qScopeGuard([this, path] { m_handler->pages.remove(path); });

        QUrl url;
        url.setScheme(QString::fromLatin1(pageScheme));
        url.setPath(path);
        auto loaded = qCoro(view->page(), &QWebEnginePage::loadFinished, std::chrono::seconds(60));
        view->page()->load(url);
        const std::optional<bool> ok = co_await loaded;
        if (!ok)
            throw std::runtime_error("The page did not finish loading within 60 seconds.");
        if (!*ok)
            throw std::runtime_error("The page could not be loaded.");
        m_handler->pages.remove(path);

        // Let layout settle.
        QTimer settle;
        settle.setSingleShot(true);
        settle.start(120);
        co_await settle;

        // The page's scripts are off; ours run in a world of their own.
        auto measuring = runScript(view->page(), heightScript);
        const QVariant measured = co_await measuring;
        bool isNumber = false;
        const double contentPixels = measured.toDouble(&isNumber);
        // The text's height in points, a little spare (print layout can run a
        // line longer than the screen's), and the margins.
        double height = minimumPageHeight;
        if (isNumber && contentPixels > 0)
            height = std::max(minimumPageHeight, contentPixels * pointsPerPixel * 1.01 + 12 + 2 * margin);

        for (int attempt = 0;; ++attempt) {
            // The template asks for Letter pages; one page as tall as the
            // content replaces that, with the template's margins.
            auto styling = runScript(view->page(), QStringLiteral("(function () {"
                                                                  " var s = document.getElementById('kelm-print-page');"
                                                                  " if (!s) { s = document.createElement('style');"
                                                                  " s.id = 'kelm-print-page';"
                                                                  " document.head.appendChild(s); }"
                                                                  " s.textContent = '@page { size: %1pt %2pt; margin: %3pt; }';"
                                                                  " return 1; })()")
                                                       .arg(pageWidth)
                                                       .arg(height, 0, 'f', 2)
                                                       .arg(margin));
            (void)co_await styling;
            const QPageLayout layout(QPageSize(QSizeF(pageWidth, height), QPageSize::Point), QPageLayout::Portrait,
                                     QMarginsF(margin, margin, margin, margin), QPageLayout::Point);
            auto printing = printToPdf(view->page(), layout);
            QByteArray pdf = co_await printing;
            if (pdf.isEmpty())
                throw std::runtime_error("The page could not be printed to PDF.");
            const int pages = pageCount(pdf);
            if (pages <= 1 || attempt == 3)
                co_return pdf;
            height *= 1.0 + 0.05 * pages;
        }
    }

private:
    // Lets the event loop turn (a frame drawn, input answered) between the
    // engine's first steps: each must run on the interface thread, and
    // together they held it for a second and more.
    static QCoro::Task<void> letTheLoopTurn()
    {
        QTimer turn;
        turn.setSingleShot(true);
        turn.start(0);
        co_await turn;
    }

    QCoro::Task<void> ensureProfile()
    {
        // A second call while the first starts the engine waits for it.
        while (m_starting) {
            auto waiting = letTheLoopTurn();
            co_await waiting;
        }
        if (m_profile)
            co_return;
        m_starting = true;
        const auto started = qScopeGuard([this] { m_starting = false; });
        if (!m_prepared) {
            prepareEngine();
            m_prepared = true;
            auto turning = letTheLoopTurn();
            co_await turning;
        }
        // Off the record: nothing is stored on disk. It lives as long as the
        // application, which ends it before Qt WebEngine shuts down.
        m_profile = new QWebEngineProfile(QCoreApplication::instance());
        m_profile->setHttpCacheType(QWebEngineProfile::NoCache);
        m_profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
        m_handler = new PageSchemeHandler;
        m_handler->setParent(m_profile);
        m_profile->installUrlSchemeHandler(pageScheme, m_handler);
        auto* interceptor = new PageOnlyInterceptor;
        interceptor->setParent(m_profile);
        m_profile->setUrlRequestInterceptor(interceptor);
        auto turning = letTheLoopTurn();
        co_await turning;
    }

    static QCoro::Task<QVariant> runScript(QWebEnginePage* page, const QString& script)
    {
        auto promise = std::make_shared<QPromise<QVariant>>();
        QFuture<QVariant> future = promise->future();
        promise->start();
        page->runJavaScript(script, QWebEngineScript::ApplicationWorld, [promise](const QVariant& result) {
            promise->addResult(result);
            promise->finish();
        });
        const QVariant result = co_await future;
        co_return result;
    }

    static QCoro::Task<QByteArray> printToPdf(QWebEnginePage* page, const QPageLayout& layout)
    {
        auto promise = std::make_shared<QPromise<QByteArray>>();
        QFuture<QByteArray> future = promise->future();
        promise->start();
        page->printToPdf(
            [promise](const QByteArray& pdf) {
                promise->addResult(pdf);
                promise->finish();
            },
            layout);
        const QByteArray pdf = co_await future;
        co_return pdf;
    }

    bool m_prepared = false;
    bool m_starting = false;
    QPointer<QWebEngineProfile> m_profile;
    PageSchemeHandler* m_handler = nullptr;
};

} // namespace

KELM_MODULE(pdf, WebEnginePdfRenderer)
