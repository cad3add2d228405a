#include "Features/TextCapture/ClipboardCapture.h"

#include "Core/Logging/FeatureLogger.h"
#include "Features/TextCapture/SyntheticCopy.h"
#include "platform/x11/SyntheticKeys.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

static const FeatureLogger clipboardCaptureLog(QStringLiteral("TextCapture"));

namespace {

// How long the source application has to answer the copy.
constexpr std::chrono::milliseconds kCopyWait(300);

} // namespace

ClipboardCapture::ClipboardCapture(ClipboardCopier copier, ApplicationDirectory directory)
    : m_copier(std::move(copier)), m_directory(std::move(directory))
{
}

bool ClipboardCapture::isAvailable() const
{
    return SyntheticKeys::isAvailable();
}

QCoro::Task<CapturedContext> ClipboardCapture::captureSelectedText(std::optional<qint32> pid)
{
    CapturedContext context;
    const std::optional<qint32> front = m_directory.frontmostPid ? m_directory.frontmostPid() : std::nullopt;
    const std::optional<qint32> target = pid ? pid : front;
    bool terminal = false;
    if (target && m_directory.lookup) {
        if (const auto app = m_directory.lookup(*target)) {
            if (!app->name.isEmpty())
                context.appName = app->name;
            if (!app->desktopId.isEmpty())
                context.bundleIdentifier = app->desktopId;
            terminal = app->isTerminal;
        }
    }
    if (target && terminal) {
        // Ctrl+C in a terminal interrupts the program running in it; what
        // the user highlighted there is the PRIMARY selection instead.
        clipboardCaptureLog.debug([&] {
            return QStringLiteral("Source pid=%1 is a terminal: reading its highlighted text, no Ctrl+C")
                .arg(*target);
        });
        if (m_directory.highlightedText) {
            const std::optional<QString> highlighted = m_directory.highlightedText(*target);
            if (highlighted && !highlighted->isEmpty())
                context.selectedText = highlighted;
        }
        co_return context;
    }
    if (!target || !front || *front != *target) {
        clipboardCaptureLog.debug([&] {
            return QStringLiteral("Clipboard capture skipped: source pid=%1 is not in front")
                .arg(target ? QString::number(*target) : QStringLiteral("nil"));
        });
        co_return context;
    }
    std::optional<QString> copied = co_await m_copier();
    if (copied && !copied->isEmpty())
        context.selectedText = copied;
    co_return context;
}

ClipboardCopier ClipboardCapture::systemCopier()
{
    return []() -> QCoro::Task<std::optional<QString>> {
        auto sending = SyntheticCopy::send();
        const std::shared_ptr<SyntheticCopy> copy = co_await sending;
        if (!copy)
            throw TextCaptureError(TextCaptureError::Kind::clipboardError);
        auto finishing = copy->finish(kCopyWait);
        co_return co_await finishing;
    };
}
