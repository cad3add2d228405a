#pragma once

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QClipboard>
#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include "platform/x11/X11Connection.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>

class QMimeData;

// The text highlighted in an X11 application (the PRIMARY selection) when a
// window of process `pid` owns it; nothing when another process or nobody
// owns it, or it holds no text. Reading it sends no keys to the application.
std::optional<QString> primarySelectionTextOf(qint64 pid);

// Who holds the clipboard (or PRIMARY) and whether it answers. Qt reads
// another program's clipboard on the interface thread and waits seconds on
// an owner that doesn't answer (a suspended or hung program), once for each
// format it asks for: callers ask this first.
enum class ClipboardOwnerState {
    none,    // nobody owns it: it is empty
    self,    // Kelm owns it: read without asking anyone
    answers, // its owner answered a request for its formats
    silent,  // its owner did not answer within the limit
};

// Asks the owner of the clipboard (or PRIMARY) for its list of formats from
// a connection of its own, on a worker thread, and waits at most `limit`.
// Where that can't be asked (no X server for a second connection), the owner
// is taken as answering.
QCoro::Task<ClipboardOwnerState> probeClipboardOwner(QClipboard::Mode mode, std::chrono::milliseconds limit);

// How long an owner may take to answer before its content counts as
// unreadable.
inline constexpr std::chrono::milliseconds clipboardAnswerLimit{500};

// The clipboard's plain text (or PRIMARY's), read only when its owner
// answers. `readable` is false when the owner did not answer; `text` is
// empty when there is no text.
struct ClipboardTextRead {
    bool readable = true;
    std::optional<QString> text;
};
QCoro::Task<ClipboardTextRead> readClipboardText(QClipboard::Mode mode = QClipboard::Clipboard,
                                                 std::chrono::milliseconds limit = clipboardAnswerLimit);

// A copy of the clipboard's content in every format it offers (plain and
// rich text, images, file lists, application formats), taken so that it can
// be put back after Kelm borrowed the clipboard for a paste or a copy.
class ClipboardSnapshot {
public:
    // Reads every format now. Reading another program's clipboard waits on
    // that program (Qt gives up on an owner that does not answer).
    static ClipboardSnapshot capture(QClipboard::Mode mode = QClipboard::Clipboard);

    // Like capture(), but never waits on an owner that does not answer:
    // nothing when it gave no answer within `limit`, so that the caller
    // leaves the clipboard alone instead of replacing content it could not
    // save.
    static QCoro::Task<std::optional<ClipboardSnapshot>> captureAnswered(
        QClipboard::Mode mode = QClipboard::Clipboard, std::chrono::milliseconds limit = clipboardAnswerLimit);

    // A snapshot made from mime data (tests, and callers that built one).
    static ClipboardSnapshot fromMimeData(const QMimeData& data);

    bool isEmpty() const { return m_formats.isEmpty() && m_image.isNull(); }
    QStringList formats() const;
    QByteArray data(const QString& format) const;
    bool hasText() const { return formats().contains(QStringLiteral("text/plain")); }
    QString text() const { return QString::fromUtf8(data(QStringLiteral("text/plain"))); }
    const QImage& image() const { return m_image; }

    // New mime data holding this content (the caller owns it).
    QMimeData* toMimeData() const;

    // The same formats with the same bytes (and the same image). An owner
    // that copies again without giving up the clipboard changes only this.
    bool sameContent(const ClipboardSnapshot& other) const;

    // Puts the content back on the clipboard; an empty snapshot clears it.
    void restore(QClipboard::Mode mode = QClipboard::Clipboard) const;

private:
    QList<std::pair<QString, QByteArray>> m_formats;
    QImage m_image; // served again in every image format Qt can write
};

// One fetch of Kelm's own content on the clipboard or the PRIMARY selection
// by a program (a paste of what Kelm put there, or a clipboard manager
// keeping a copy): a request in a data format, with the window it is for.
struct SelectionFetch {
    QClipboard::Mode mode = QClipboard::Clipboard; // Clipboard or Selection (PRIMARY)
    X11::Window requestor = 0;
};

// What happens to the clipboard, counted: every change of its content or
// owner, and every time a program fetched Kelm's own clipboard or PRIMARY
// content. Main thread only.
class ClipboardMonitor : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    static ClipboardMonitor& shared();

    // Grows by one with each change of the clipboard (the "change count").
    quint64 changeCount() const { return m_changeCount; }
    // Grows by one with each fetch (requests for the list of formats don't
    // count).
    quint64 fetchCount() const { return m_fetchCount; }
    // The fetches after the first `count`, oldest first; only the latest
    // `keptFetches` are remembered.
    QList<SelectionFetch> fetchesSince(quint64 count) const;
    static constexpr int keptFetches = 256;

    // Waits until changeCount() exceeds `since`, or the time is up. True when
    // it changed.
    QCoro::Task<bool> waitForChange(quint64 since, std::chrono::milliseconds timeout);

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

signals:
    void changed();
    void fetched();

private:
    explicit ClipboardMonitor(QObject* parent);
    ~ClipboardMonitor() override;

    quint64 m_changeCount = 0;
    quint64 m_fetchCount = 0;
    QList<SelectionFetch> m_recentFetches; // the last keptFetches, oldest first
};

// One turn at borrowing the clipboard. Work that puts its own content on the
// clipboard and restores the user's afterwards (a paste, a synthetic copy)
// takes a turn first, so that a second one never saves the first one's
// content as the user's. Turns are granted in order; the turn ends when the
// object is destroyed.
class ClipboardTurn {
public:
    static QCoro::Task<ClipboardTurn> acquire();

    ClipboardTurn() = default;
    ClipboardTurn(ClipboardTurn&& other) noexcept : m_held(std::exchange(other.m_held, false)) {}
    ClipboardTurn& operator=(ClipboardTurn&& other) noexcept;
    ClipboardTurn(const ClipboardTurn&) = delete;
    ClipboardTurn& operator=(const ClipboardTurn&) = delete;
    ~ClipboardTurn() { release(); }

    bool isHeld() const { return m_held; }
    void release();

    // Whether some turn is held now.
    static bool isBusy();

private:
    bool m_held = false;
};
