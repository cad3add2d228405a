#include "Features/TextCapture/SyntheticCopy.h"

#include "Core/Logging/FeatureLogger.h"
#include "platform/x11/DesktopApplications.h"
#include "platform/x11/SyntheticKeys.h"
#include "platform/x11/X11Connection.h"

#include <QCoro/QCoroTimer>
#include <QDeadlineTimer>

static const FeatureLogger copyLog(QStringLiteral("TextCapture"));

namespace {

// How often content is compared while no new owner was announced.
constexpr std::chrono::milliseconds kContentPoll(50);

} // namespace

QCoro::Task<std::shared_ptr<SyntheticCopy>> SyntheticCopy::send()
{
    std::shared_ptr<SyntheticCopy> copy(new SyntheticCopy);
    copy->m_turn = co_await ClipboardTurn::acquire();
    // Content that can't be saved is not replaced by a copy.
    auto reading = ClipboardSnapshot::captureAnswered();
    std::optional<ClipboardSnapshot> saved = co_await reading;
    if (!saved) {
        copyLog.warning([] {
            return QStringLiteral("Synthetic copy skipped: the program holding the clipboard does not answer");
        });
        copy->m_finished = true;
        co_return std::shared_ptr<SyntheticCopy>();
    }
    copy->m_saved = std::move(*saved);
    // A source that owns the clipboard already may copy again without
    // taking it anew (Tk), and a copy of the same text changes nothing that
    // can be seen: Kelm serves the same content first, so that the copy
    // shows as the source taking the clipboard back.
    const std::optional<DesktopApplication> front = DesktopApplications::frontmost();
    if (front && !front->isSelf && !copy->m_saved.isEmpty()) {
        const X11::Window owner = X11::selectionOwner(X11::atom("CLIPBOARD"));
        if (owner && (X11::sameClient(owner, front->window)
                      || (front->pid > 0 && DesktopApplications::pidForWindow(owner) == front->pid))) {
            copyLog.debug([] { return QStringLiteral("The source owns the clipboard; Kelm serves it during the copy"); });
            copy->m_saved.restore();
            // The change is seen before the count is taken: it is not the copy.
            X11::selectionOwner(X11::atom("CLIPBOARD"));
            co_await QCoro::sleepFor(kContentPoll);
        }
    }
    copy->m_changeCountBefore = ClipboardMonitor::shared().changeCount();
    const SyntheticKeys::Result sent = co_await SyntheticKeys::sendWhenModifiersReleased(SyntheticKeys::Chord::copy);
    if (!sent.ok) {
        copyLog.warning([&] { return QStringLiteral("Synthetic copy failed: %1").arg(sent.error); });
        copy->m_finished = true;
        co_return std::shared_ptr<SyntheticCopy>();
    }
    co_return copy;
}

SyntheticCopy::~SyntheticCopy()
{
    // Dropped before its read (the request went away): the user's clipboard
    // still comes back.
    if (!m_finished && landed())
        restore();
}

bool SyntheticCopy::landed() const
{
    if (ClipboardMonitor::shared().changeCount() != m_changeCountBefore)
        return true;
    return !ClipboardSnapshot::capture().sameContent(m_saved);
}

QCoro::Task<std::optional<QString>> SyntheticCopy::finish(std::chrono::milliseconds wait)
{
    if (m_finished)
        co_return std::nullopt;
    ClipboardMonitor& monitor = ClipboardMonitor::shared();
    const QDeadlineTimer deadline(wait + lateCopyWait);
    bool copied = landed();
    while (!copied && !deadline.hasExpired()) {
        // A new owner is announced at once; a change of content by the same
        // owner only shows when the clipboard is read again.
        const auto left = std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime()));
        co_await monitor.waitForChange(m_changeCountBefore, std::min(left, kContentPoll));
        copied = landed();
    }
    m_finished = true;
    std::optional<QString> text;
    if (copied) {
        const ClipboardSnapshot now = ClipboardSnapshot::capture();
        if (now.hasText() && !now.text().isEmpty())
            text = now.text();
        restore();
    }
    m_turn.release();
    co_return text;
}

void SyntheticCopy::restore()
{
    m_finished = true;
    // Nothing of the user's to put back: the copied content stays rather
    // than an empty clipboard.
    if (!m_saved.isEmpty())
        m_saved.restore();
}
