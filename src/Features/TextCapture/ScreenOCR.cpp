#include "Features/TextCapture/ScreenOCR.h"

#include "Core/Logging/FeatureLogger.h"
#include "Features/TextCapture/CaptureText.h"
#include "Features/TextCapture/ScreenshotRules.h"
#include "platform/capture/TesseractOcr.h"

#include <QCoro/QCoroFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

static const FeatureLogger ocrLog(QStringLiteral("OCR"));

namespace {

// Recognition runs on one long-lived thread: Tesseract's OpenMP thread team
// and its loaded engine stay warm between captures.
QThreadPool& ocrPool()
{
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(1);
        p->setExpiryTimeout(-1);
        return p;
    }();
    return *pool;
}

// The window's pixels from the screen that holds most of it, scaled to the
// OCR size; null when it is on no screen.
QImage windowImage(const ScreenGrab& grab, const QRect& frame)
{
    std::vector<QRectF> displays;
    for (const ScreenImage& s : grab.screens)
        displays.push_back(QRectF(s.geometry));
    const auto index = ScreenshotRules::displayContainingWindow(QRectF(frame), displays);
    if (!index)
        return {};
    const ScreenImage& screen = grab.screens[std::size_t(*index)];
    const QRect visible = frame.intersected(screen.geometry);
    if (visible.isEmpty() || screen.image.isNull())
        return {};
    const qreal dpr = screen.devicePixelRatio;
    const QRect pixels(qRound((visible.x() - screen.geometry.x()) * dpr), qRound((visible.y() - screen.geometry.y()) * dpr),
                       qRound(visible.width() * dpr), qRound(visible.height() * dpr));
    const QSize size = ScreenshotRules::ocrImageSize(QSizeF(visible.size()), dpr);
    const QImage cut = screen.image.copy(pixels);
    return cut.size() == size ? cut : cut.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

} // namespace

ScreenOCR::ScreenOCR(ApplicationDirectory directory, std::chrono::milliseconds recognitionLimit)
    : m_directory(std::move(directory))
    , m_recognitionLimit(recognitionLimit)
{
}

QCoro::Task<QString> ScreenOCR::captureWindowText(std::optional<qint32> pid,
                                                  std::shared_ptr<const ScreenGrab> grab) const
{
    const QString pidText = pid ? QString::number(*pid) : QStringLiteral("frontmost");
    ocrLog.info([&] { return QStringLiteral("Starting OCR capture pid=%1").arg(pidText); });
    try {
        if (!grab)
            grab = ScreenGrab::take();
        if (grab->screens.empty())
            throw ScreenOCRError(ScreenOCRError::Kind::captureFailed);

        const std::optional<qint32> target =
            pid ? pid : (m_directory.frontmostPid ? m_directory.frontmostPid() : std::nullopt);
        const ClientWindow* window = target ? grab->windowOf(*target) : nullptr;
        QImage image = window ? windowImage(*grab, window->frame) : QImage();
        if (image.isNull()) {
            ocrLog.warning([&] { return QStringLiteral("OCR capture found no window for pid=%1").arg(pidText); });
            throw ScreenOCRError(ScreenOCRError::Kind::noWindow);
        }

        QFuture<OcrOutcome> job = QtConcurrent::run(
            &ocrPool(), [image = std::move(image), limit = m_recognitionLimit] {
                return TesseractOcr::recognize(image, limit);
            });
        const OcrOutcome outcome = co_await job;
        if (!outcome.ok)
            throw ScreenOCRError(ScreenOCRError::Kind::recognitionFailed, outcome.error);

        const QString text = outcome.lines.join(QLatin1Char('\n'));
        ocrLog.info([&] {
            return QStringLiteral("OCR capture completed lines=%1 characters=%2")
                .arg(text.split(QLatin1Char('\n')).size())
                .arg(CaptureText::graphemeCount(text));
        });
        co_return text;
    } catch (const ScreenOCRError& error) {
        ocrLog.error([&] { return QStringLiteral("OCR capture failed: %1").arg(error.description()); });
        throw;
    }
}
