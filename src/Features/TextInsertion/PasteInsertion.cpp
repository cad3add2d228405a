#include "Features/TextInsertion/PasteInsertion.h"

#include "Core/Logging/FeatureLogger.h"
#include "Features/TextInsertion/PasteVerification.h"
#include "Features/TextInsertion/TerminalText.h"
#include "platform/x11/Clipboard.h"
#include "platform/x11/DesktopApplications.h"
#include "platform/x11/SyntheticKeys.h"
#include "platform/x11/ToolkitTraits.h"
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

bool owns(QClipboard* clipboard, QClipboard::Mode mode)
{
    return mode == QClipboard::Selection ? clipboard->ownsSelection() : clipboard->ownsClipboard();
}

// Puts the user's clipboard (or PRIMARY selection) back when it goes out of
// scope, unless that was done already. It is only touched while it still
// holds Kelm's text: content that someone copied in the meantime is the
// user's newer choice and stays. An empty clipboard keeps the pasted text;
// an empty PRIMARY selection is emptied again (a middle click must not paste
// Kelm's text later).
class ClipboardRestorer {
public:
    ClipboardRestorer(ClipboardSnapshot saved, QMimeData* ours, QClipboard::Mode mode)
        : m_saved(std::move(saved))
        , m_ours(ours)
        , m_mode(mode)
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
        const bool stillOurs = m_ours && owns(clipboard, m_mode) && clipboard->mimeData(m_mode) == m_ours.data();
        if (stillOurs && (!m_saved.isEmpty() || m_mode == QClipboard::Selection)) {
            m_saved.restore(m_mode);
            m_restored = !m_saved.isEmpty();
        }
        return m_restored;
    }

private:
    ClipboardSnapshot m_saved;
    QPointer<QMimeData> m_ours;
    QClipboard::Mode m_mode;
    bool m_done = false;
    bool m_restored = false;
};

// Whether a fetch came from the application the keys went to: a window of
// the same X client as its window, or of the same process (a program may
// read the clipboard on a connection of its own). A clipboard manager's copy
// is neither.
bool fetchedByTarget(const SelectionFetch& fetch, const DesktopApplication& target)
{
    if (X11::sameClient(fetch.requestor, target.window))
        return true;
    return target.pid > 0 && DesktopApplications::pidForWindow(fetch.requestor) == target.pid;
}

} // namespace

QString PasteInsertionError::description() const
{
    QString text;
    switch (kind) {
    case Kind::noDesktop: text = QStringLiteral("Could not paste: no X11 desktop is available"); break;
    case Kind::clipboardUnavailable: text = QStringLiteral("Could not paste: the clipboard could not be set"); break;
    case Kind::keystrokeFailed: text = QStringLiteral("Could not paste: the paste keystroke could not be sent"); break;
    case Kind::notTaken: text = QStringLiteral("Could not paste: the application in front did not take the text"); break;
    case Kind::notChanged:
        text = QStringLiteral("Could not paste: nothing changed in the application in front (it may be read-only)");
        break;
    case Kind::clipboardUnreadable:
        text = QStringLiteral("Could not paste: the program holding the clipboard does not answer, so it was left as it was");
        break;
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

QCoro::Task<PasteInsertionResult> PasteInsertion::insertText(QString text, Options options)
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

    // The keys go to the window in front: only its own fetch of the text is
    // a paste. A terminal reads Ctrl+V as a control character; it pastes
    // PRIMARY on Shift+Insert (xterm, when told so, the clipboard), so the
    // text goes on both.
    const std::optional<DesktopApplication> target = DesktopApplications::frontmost();
    ClipboardMonitor& monitor = ClipboardMonitor::shared();
    QClipboard* clipboard = QGuiApplication::clipboard();
    const bool terminal = target && target->isTerminal && clipboard->supportsSelection();
    // The program in a terminal would take escape sequences in the text as
    // its own (the end of a bracketed paste, then a line run as a command).
    if (terminal)
        text = TerminalText::inert(text);

    // The focused text before the keys, where the accessibility bus shows
    // it; a terminal's fetch is its paste (its text follows its program).
    FocusedTextState before;
    if (target && !terminal && target->pid > 0 && !target->isSelf) {
        auto reading = PasteVerification::readFocusedText(qint32(target->pid), focusReadLimit);
        before = co_await reading;
        if (cancelled())
            co_return fail(PasteInsertionError::Kind::cancelled, {}, false);
    }

    // What the user had is saved before anything is replaced; an owner that
    // does not answer keeps its content, and there is no paste.
    if (terminal) {
        auto probing = probeClipboardOwner(QClipboard::Selection, clipboardAnswerLimit);
        if (co_await probing == ClipboardOwnerState::silent)
            co_return fail(PasteInsertionError::Kind::clipboardUnreadable, {}, false);
    }
    {
        auto probing = probeClipboardOwner(QClipboard::Clipboard, clipboardAnswerLimit);
        if (co_await probing == ClipboardOwnerState::silent)
            co_return fail(PasteInsertionError::Kind::clipboardUnreadable, {}, false);
    }
    if (cancelled())
        co_return fail(PasteInsertionError::Kind::cancelled, {}, false);

    // Saved and replaced in one go: a copy the user makes meanwhile is
    // never lost between the two.
    std::optional<ClipboardRestorer> primaryRestorer;
    if (terminal) {
        auto* primary = new QMimeData;
        primary->setText(text);
        primaryRestorer.emplace(ClipboardSnapshot::capture(QClipboard::Selection), primary, QClipboard::Selection);
        clipboard->setMimeData(primary, QClipboard::Selection);
    }
    auto* ours = new QMimeData;
    ours->setText(text);
    ClipboardRestorer restorer(ClipboardSnapshot::capture(QClipboard::Clipboard), ours, QClipboard::Clipboard);
    clipboard->setMimeData(ours, QClipboard::Clipboard);
    if (!clipboard->ownsClipboard())
        co_return fail(PasteInsertionError::Kind::clipboardUnavailable, {}, restorer.restore());

    if (terminal)
        xLog.info([&] { return QStringLiteral("Pasting into terminal %1 with Shift+Insert").arg(target->name); });
    // Tk pastes at the cursor and keeps the selection: it is deleted first
    // so that the text replaces it, as in other toolkits. Only when the text
    // replaced is known to be selected still: Delete would otherwise take a
    // character of the user's.
    if (options.replaceSelection && target && !terminal && ToolkitTraits::keepsSelectionOnPaste(target->window)
        && ToolkitTraits::highlights(target->window, options.replacedText)) {
        xLog.info([&] { return QStringLiteral("Deleting the selection of %1 before the paste").arg(target->name); });
        const SyntheticKeys::Result deleted =
            co_await SyntheticKeys::sendWhenModifiersReleased(SyntheticKeys::Chord::deleteForward, modifierWait);
        if (cancelled())
            co_return fail(PasteInsertionError::Kind::cancelled, {}, restorer.restore());
        if (!deleted.ok)
            co_return fail(PasteInsertionError::Kind::keystrokeFailed, deleted.error, restorer.restore());
    }
    quint64 fetchesSeen = monitor.fetchCount();
    const SyntheticKeys::Result keys = co_await SyntheticKeys::sendWhenModifiersReleased(
        terminal ? SyntheticKeys::Chord::terminalPaste : SyntheticKeys::Chord::paste, modifierWait);
    if (cancelled())
        co_return fail(PasteInsertionError::Kind::cancelled, {}, restorer.restore());
    if (!keys.ok)
        co_return fail(PasteInsertionError::Kind::keystrokeFailed, keys.error, restorer.restore());

    // Keep Kelm's text on the clipboard until the application fetched it and
    // stopped asking, and at least `restoreDelay`. Without a window in front
    // to judge by, any fetch counts.
    QElapsedTimer sinceKeys;
    sinceKeys.start();
    int targetFetches = 0;
    int otherFetches = 0;
    qint64 lastRequestAt = -1;
    bool taken = false;
    while (true) {
        if (cancelled())
            co_return fail(PasteInsertionError::Kind::cancelled, {}, restorer.restore());
        const QList<SelectionFetch> fresh = monitor.fetchesSince(fetchesSeen);
        fetchesSeen = monitor.fetchCount();
        for (const SelectionFetch& fetch : fresh) {
            if (!target || fetchedByTarget(fetch, *target)) {
                ++targetFetches;
                lastRequestAt = sinceKeys.elapsed();
            } else if (otherFetches++ == 0) {
                xLog.debug([&] {
                    return QStringLiteral("Paste text fetched by another program requestor=0x%1")
                        .arg(fetch.requestor, 0, 16);
                });
            }
        }
        const qint64 elapsed = sinceKeys.elapsed();
        if (targetFetches > 0 && elapsed >= restoreDelay.count() && elapsed - lastRequestAt >= quietAfterFetch.count()) {
            taken = true;
            break;
        }
        if (targetFetches == 0 && elapsed >= fetchDeadline.count())
            break;
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    }

    // The user's clipboard comes back whatever the verdict: a paste that
    // landed never leaves Kelm's text in its place.
    const bool restored = restorer.restore();
    if (primaryRestorer)
        primaryRestorer->restore();
    if (!taken && otherFetches > 0)
        xLog.info([&] { return QStringLiteral("Paste text was read only by other programs fetches=%1").arg(otherFetches); });
    // Where the focused text was read before, it is read again until it
    // shows the paste (perhaps a little later) or the time is up.
    FocusedTextState after;
    PasteVerdict verdict = PasteVerification::verdict(taken, before, after);
    if (taken && before.read) {
        QElapsedTimer sinceFetch;
        sinceFetch.start();
        while (true) {
            auto reading = PasteVerification::readFocusedText(qint32(target->pid), focusReadLimit);
            after = co_await reading;
            if (cancelled())
                co_return fail(PasteInsertionError::Kind::cancelled, {}, restored);
            verdict = PasteVerification::verdict(taken, before, after);
            if (verdict != PasteVerdict::notChanged || sinceFetch.elapsed() >= changeDeadline.count())
                break;
            co_await QCoro::sleepFor(std::chrono::milliseconds(50));
        }
    }
    if (taken && (before.unanswered || after.unanswered))
        xLog.info([] { return QStringLiteral("The focused text did not answer; the fetch counts as the paste"); });
    switch (verdict) {
    case PasteVerdict::notTaken: co_return fail(PasteInsertionError::Kind::notTaken, {}, restored);
    case PasteVerdict::notChanged:
        xLog.info([] { return QStringLiteral("Pasted text was fetched but the focused text did not change"); });
        co_return fail(PasteInsertionError::Kind::notChanged, {}, restored);
    case PasteVerdict::pasted: break;
    }
    xLog.info([&] {
        return QStringLiteral("Paste insertion completed; clipboardRestored=%1")
            .arg(restored ? QStringLiteral("true") : QStringLiteral("false"));
    });
    PasteInsertionResult result;
    result.clipboardRestored = restored;
    co_return result;
}
