#include "Features/TextInsertion/PasteInsertion.h"

#include "Core/Logging/FeatureLogger.h"
#include "platform/x11/Clipboard.h"
#include "platform/x11/SyntheticKeys.h"
#include "platform/x11/X11Connection.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QTextBoundaryFinder>

#include <QCoro/QCoroTimer>

namespace {

const FeatureLogger xLog(QStringLiteral("Paste"));

qsizetype characterCount(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

// Puts the user's clipboard back when it goes out of scope, unless that was
// done already. The clipboard is only touched while it still holds Kelm's
// text: content that someone copied in the meantime is the user's newer
// choice and stays.
class ClipboardRestorer {
public:
    ClipboardRestorer(ClipboardSnapshot saved, QMimeData* ours)
        : m_saved(std::move(saved))
        , m_ours(ours)
    {
    }
    ~ClipboardRestorer() { restore(); }
    ClipboardRestorer(const ClipboardRestorer&) = delete;
    ClipboardRestorer& operator=(const ClipboardRestorer&) = delete;

    // True when the saved content is on the clipboard again.
    bool restore()
    {
        if (m_done)
            return m_restored;
        m_done = true;
        QClipboard* clipboard = QGuiApplication::clipboard();
        const bool stillOurs = m_ours && clipboard->ownsClipboard()
            && clipboard->mimeData(QClipboard::Clipboard) == m_ours.data();
        if (stillOurs && !m_saved.isEmpty()) {
            m_saved.restore(QClipboard::Clipboard);
            m_restored = true;
        }
        return m_restored;
    }

private:
    ClipboardSnapshot m_saved;
    QPointer<QMimeData> m_ours;
    bool m_done = false;
    bool m_restored = false;
};

} // namespace

QString PasteInsertionError::description() const
{
    QString text;
    switch (kind) {
    case Kind::noDesktop: text = QStringLiteral("Could not paste: no X11 desktop is available"); break;
    case Kind::clipboardUnavailable: text = QStringLiteral("Could not paste: the clipboard could not be set"); break;
    case Kind::keystrokeFailed: text = QStringLiteral("Could not paste: the paste keystroke could not be sent"); break;
    case Kind::notTaken: text = QStringLiteral("Could not paste: the application in front did not take the text"); break;
    case Kind::cancelled: text = QStringLiteral("Paste cancelled"); break;
    }
    if (!detail.isEmpty())
        text += QStringLiteral(" (%1)").arg(detail);
    return text;
}

PasteInsertion::PasteInsertion()
    : m_cancelEpoch(std::make_shared<quint64>(0))
{
}

void PasteInsertion::cancel()
{
    ++*m_cancelEpoch;
}

QCoro::Task<PasteInsertionResult> PasteInsertion::insertText(QString text)
{
    // Only copies are used after the first suspension: the object may be
    // gone by then.
    const std::shared_ptr<quint64> epoch = m_cancelEpoch;
    const quint64 startEpoch = *epoch;
    auto cancelled = [&] { return *epoch != startEpoch; };
    auto fail = [](PasteInsertionError::Kind kind, QString detail, bool restored) {
        PasteInsertionResult result;
        result.error = PasteInsertionError{kind, std::move(detail)};
        result.clipboardRestored = restored;
        xLog.warning([&] { return QStringLiteral("Paste insertion failed: %1").arg(result.error->description()); });
        return result;
    };

    xLog.notice([&] { return QStringLiteral("Starting paste insertion characters=%1").arg(characterCount(text)); });

    if (!X11::isAvailable())
        co_return fail(PasteInsertionError::Kind::noDesktop, {}, false);

    ClipboardTurn turn = co_await ClipboardTurn::acquire();
    if (cancelled())
        co_return fail(PasteInsertionError::Kind::cancelled, {}, false);

    ClipboardMonitor& monitor = ClipboardMonitor::shared();
    QClipboard* clipboard = QGuiApplication::clipboard();
    auto* ours = new QMimeData;
    ours->setText(text);
    ClipboardRestorer restorer(ClipboardSnapshot::capture(QClipboard::Clipboard), ours);
    clipboard->setMimeData(ours, QClipboard::Clipboard);
    if (!clipboard->ownsClipboard())
        co_return fail(PasteInsertionError::Kind::clipboardUnavailable, {}, restorer.restore());

    const quint64 requestsBefore = monitor.dataRequestCount();
    const SyntheticKeys::Result keys =
        co_await SyntheticKeys::sendWhenModifiersReleased(SyntheticKeys::Chord::paste, modifierWait);
    if (cancelled())
        co_return fail(PasteInsertionError::Kind::cancelled, {}, restorer.restore());
    if (!keys.ok)
        co_return fail(PasteInsertionError::Kind::keystrokeFailed, keys.error, restorer.restore());

    // Keep Kelm's text on the clipboard until the application fetched it and
    // stopped asking, and at least `restoreDelay`.
    QElapsedTimer sinceKeys;
    sinceKeys.start();
    quint64 requestsSeen = 0;
    qint64 lastRequestAt = -1;
    bool taken = false;
    while (true) {
        if (cancelled())
            co_return fail(PasteInsertionError::Kind::cancelled, {}, restorer.restore());
        const quint64 requests = monitor.dataRequestCount() - requestsBefore;
        if (requests != requestsSeen) {
            requestsSeen = requests;
            lastRequestAt = sinceKeys.elapsed();
        }
        const qint64 elapsed = sinceKeys.elapsed();
        if (requestsSeen > 0 && elapsed >= restoreDelay.count() && elapsed - lastRequestAt >= quietAfterFetch.count()) {
            taken = true;
            break;
        }
        if (requestsSeen == 0 && elapsed >= fetchDeadline.count())
            break;
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    }

    const bool restored = restorer.restore();
    if (!taken)
        co_return fail(PasteInsertionError::Kind::notTaken, {}, restored);
    xLog.info([&] {
        return QStringLiteral("Paste insertion completed; clipboardRestored=%1")
            .arg(restored ? QStringLiteral("true") : QStringLiteral("false"));
    });
    PasteInsertionResult result;
    result.clipboardRestored = restored;
    co_return result;
}
