/*
 * Turns a screen grab into JPEG bytes. capture() settles which process is meant, has targetScreen
 * pick a screen index, and hands that screen's image to encode() on a thread-pool thread, resuming
 * once the job is done. The size computed there travels back beside the bytes only for the log
 * line. Screenshot errors thrown on the way pass through one catch, which logs them and throws
 * them on.
 */
#include "Features/TextCapture/ScreenshotCapture.h"

#include "Core/Logging/FeatureLogger.h"
#include "Features/TextCapture/ScreenshotRules.h"

#include <QBuffer>
#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

static const FeatureLogger screenshotLog(QStringLiteral("Screenshot"));

namespace {

struct Encoded {
    QByteArray bytes;
    QSize size;
};

std::optional<std::size_t> targetScreen(const ScreenGrab& grab, std::optional<qint32> target)
{
    if (grab.screens.empty())
        return std::nullopt;
    if (const ClientWindow* w = target ? grab.windowOf(*target) : nullptr) {
        std::vector<QRectF> displays;
        for (const ScreenImage& s : grab.screens)
            displays.push_back(QRectF(s.geometry));
        // `displays` is filled in the order of grab.screens, so the index returned here is valid
        // for both lists.
        if (auto i = ScreenshotRules::displayContainingWindow(QRectF(w->frame), displays))
            return std::size_t(*i);
    }
    for (std::size_t i = 0; i < grab.screens.size(); ++i)
        if (grab.screens[i].primary)
            return i;
    return 0;
}

} // namespace

ScreenshotCapture::ScreenshotCapture(ApplicationDirectory directory)
    : m_directory(std::move(directory))
{
}

QByteArray ScreenshotCapture::encode(const QImage& image, QSize* scaledSize)
{
    const QSize size = ScreenshotRules::scaledSize(image.size());
    // The aspect ratio is ignored because both sides were already rounded to the step; keeping it
    // would undo that rounding.
    const QImage scaled =
        size == image.size() ? image : image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (scaledSize)
        *scaledSize = scaled.size();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // A failed save gives up whatever was written to the buffer; capture() returns the empty array
    // without throwing.
    if (!scaled.save(&buffer, "JPG", ScreenshotRules::kJpegQuality))
        return {};
    return bytes;
}

QCoro::Task<QByteArray> ScreenshotCapture::capture(std::optional<qint32> pid,
                                                   std::shared_ptr<const ScreenGrab> grab) const
{
    const QString pidText = pid ? QString::number(*pid) : QStringLiteral("frontmost");
    screenshotLog.info([&] { return QStringLiteral("Starting screenshot capture pid=%1").arg(pidText); });
    try {
        if (!grab)
            grab = ScreenGrab::take();
        // frontmostPid is a callable that may be unset; with no target, targetScreen goes straight
        // to the primary screen.
        const std::optional<qint32> target =
            pid ? pid : (m_directory.frontmostPid ? m_directory.frontmostPid() : std::nullopt);
        const auto index = targetScreen(*grab, target);
        if (!index) {
            screenshotLog.warning([&] { return QStringLiteral("Screenshot capture found no display for pid=%1").arg(pidText); });
            throw ScreenshotError(ScreenshotError::Kind::noWindow);
        }
        const QImage image = grab->screens[*index].image;
        // Stopped before encoding, since a null image would come out as the same empty bytes as a
        // failed JPEG save.
        if (image.isNull())
            throw ScreenshotError(ScreenshotError::Kind::captureFailed);

        // The image is captured by value, so the worker shares its pixels and needs neither the
        // grab nor this object.
        QFuture<Encoded> job = QtConcurrent::run([image] {
            Encoded e;
            e.bytes = encode(image, &e.size);
            return e;
        });
        const Encoded encoded = co_await job;
        screenshotLog.info([&] {
            return QStringLiteral("Screenshot capture completed bytes=%1 width=%2 height=%3")
                .arg(encoded.bytes.size())
                .arg(encoded.size.width())
                .arg(encoded.size.height());
        });
        co_return encoded.bytes;
    } catch (const ScreenshotError& error) {
        screenshotLog.error([&] { return QStringLiteral("Screenshot capture failed: %1").arg(error.description()); });
        throw;
    }
}
