/*
 * Reads, saves and restores the X11 clipboard and primary selection, and tracks how they are used.
 * Before a read through Qt, a probe can ask the selection's owner for its formats on a separate
 * connection in a worker thread, so an owner that doesn't respond costs a bounded wait off the
 * calling thread. Snapshots copy content into their own byte arrays and image. The monitor keeps
 * running counts of clipboard changes and content requests, which callers compare with an earlier
 * count, and a turn lets one holder at a time work on the clipboard.
 */
#include "platform/x11/Clipboard.h"

#include "platform/x11/DesktopApplications.h"
#include "platform/x11/X11Connection.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QImageWriter>
#include <QMimeData>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QMutex>
#include <QtConcurrent/QtConcurrentRun>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

#include <poll.h>

namespace {

// Formats Qt serves again from a QImage; raw bytes in these are not kept.
const QSet<QString>& imageFormatsFromImage()
{
    // Built on the first call and shared afterwards; the two names added by hand join whatever the
    // image writers report.
    static const QSet<QString> formats = [] {
        QSet<QString> set;
        for (const QByteArray& mime : QImageWriter::supportedMimeTypes())
            set.insert(QString::fromLatin1(mime));
        set.insert(QStringLiteral("application/x-qt-image"));
        set.insert(QStringLiteral("image/x-bmp"));
        return set;
    }();
    return formats;
}

// Formats worth keeping: mime types. Bare X targets (TARGETS, MULTIPLE,
// TIMESTAMP, SAVE_TARGETS, PIXMAP …) are part of the selection protocol, not
// content.
bool isContentFormat(const QString& format)
{
    // application/x-qt-image has a slash yet fails on its prefix; fromMimeData() carries the image
    // itself separately.
    return format.contains(QLatin1Char('/')) && !format.startsWith(QLatin1String("application/x-qt-"));
}

} // namespace

namespace {

// The private connection the owners are asked on, kept for the process. A
// request an owner did not answer in time keeps its window: the owner may
// answer once it runs again, and an answer to a window that is gone is an
// error that ends many programs (those that keep Xlib's default handler,
// such as xclip). Such a window goes when its late answer comes.
struct ProbeConnection {
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t clipboard = XCB_ATOM_NONE;
    xcb_atom_t targets = XCB_ATOM_NONE;
    xcb_atom_t property = XCB_ATOM_NONE;
    QList<xcb_window_t> unanswered;

    ~ProbeConnection() { close(); }
    void close()
    {
        if (conn)
            xcb_disconnect(conn);
        conn = nullptr;
        // The server destroys a client's windows when it disconnects, so these ids mean nothing on
        // a later connection.
        unanswered.clear();
    }
    // Keeps a healthy connection, otherwise makes a new one and interns the atoms again. A failure
    // at any step leaves `conn` null, so the next call starts over.
    bool open()
    {
        if (conn && !xcb_connection_has_error(conn))
            return true;
        close();
        const std::optional<X11::PrivateConnection> opened = X11::openPrivateConnection();
        if (!opened)
            return false;
        conn = opened->conn;
        root = opened->root;
        clipboard = X11::intern(conn, "CLIPBOARD");
        targets = X11::intern(conn, "TARGETS");
        property = X11::intern(conn, "_KELM_CLIPBOARD_PROBE");
        if (clipboard == XCB_ATOM_NONE || targets == XCB_ATOM_NONE || property == XCB_ATOM_NONE) {
            close();
            return false;
        }
        return true;
    }
    // Handles the events that came; true when one answers `window`.
    bool takeEvents(xcb_window_t window)
    {
        bool answered = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) {
            // The top bit marks events that a client sent, as selection answers are, so it is
            // masked off before comparing.
            if ((event->response_type & 0x7f) == XCB_SELECTION_NOTIFY) {
                const xcb_window_t requestor = reinterpret_cast<xcb_selection_notify_event_t*>(event)->requestor;
                if (requestor == window) {
                    // A refusal counts as an answer too: what matters is that the owner responds,
                    // so the property it may have written is never read.
                    answered = true;
                } else if (unanswered.removeOne(requestor)) {
                    xcb_destroy_window(conn, requestor);
                    xcb_flush(conn);
                }
            }
            std::free(event);
        }
        return answered;
    }
};

// One request for the owner's formats (TARGETS) on the private connection;
// blocks the calling (worker) thread at most `limit`.
ClipboardOwnerState probeOwnerBlocking(QClipboard::Mode mode, std::chrono::milliseconds limit)
{
    // Probes run one at a time, as they share the connection, its events and the list of
    // unanswered windows. `limit` starts to run once the lock is held.
    static QMutex mutex;
    static ProbeConnection probe;
    const QMutexLocker lock(&mutex);
    const QDeadlineTimer deadline(limit);
    // Without a connection nothing is known about the owner, so it is taken to answer and callers
    // go on to read through Qt.
    if (!probe.open())
        return ClipboardOwnerState::answers;
    xcb_connection_t* conn = probe.conn;
    const xcb_atom_t selection = mode == QClipboard::Selection ? xcb_atom_t(XCB_ATOM_PRIMARY) : probe.clipboard;
    auto* owner = xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, selection), nullptr);
    const xcb_window_t ownerWindow = owner ? owner->owner : XCB_NONE;
    std::free(owner);
    if (ownerWindow == XCB_NONE)
        return ClipboardOwnerState::none;

    // A new window for each request lets the answer be matched by its requestor, so a late answer
    // to an earlier probe can't pass for this one. It is never mapped, and an input-only window
    // must have depth and border 0.
    const xcb_window_t window = xcb_generate_id(conn);
    xcb_create_window(conn, 0, window, probe.root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_convert_selection(conn, window, selection, probe.targets, probe.property, XCB_CURRENT_TIME);
    xcb_flush(conn);
    const int fd = xcb_get_file_descriptor(conn);
    while (true) {
        // Events are taken before the deadline is checked, so an answer that has already arrived
        // counts even when no time is left.
        if (probe.takeEvents(window)) {
            xcb_destroy_window(conn, window);
            xcb_flush(conn);
            return ClipboardOwnerState::answers;
        }
        // A broken connection says nothing about the owner either. Closing it makes the next probe
        // connect afresh.
        if (xcb_connection_has_error(conn)) {
            probe.close();
            return ClipboardOwnerState::answers;
        }
        const qint64 left = deadline.remainingTime();
        if (left <= 0) {
            // Nothing reads this connection between probes, so the window goes only when a later
            // probe's takeEvents() meets its answer.
            probe.unanswered.append(window);
            return ClipboardOwnerState::silent;
        }
        // Each sleep lasts at most 100 ms: with 250 ms left and no events, the waits are 100, 100
        // and about 50.
        pollfd waiting{fd, POLLIN, 0};
        ::poll(&waiting, 1, int(std::min<qint64>(left, 100)));
    }
}

} // namespace

// Finds out whether the selection's owner responds while the caller's event loop keeps running:
// the blocking request runs on a worker thread and the coroutine resumes with its result. When
// this process owns the selection, no request is sent at all.
QCoro::Task<ClipboardOwnerState> probeClipboardOwner(QClipboard::Mode mode, std::chrono::milliseconds limit)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard || !X11::isAvailable())
        co_return ClipboardOwnerState::answers;
    if (mode == QClipboard::Selection ? clipboard->ownsSelection() : clipboard->ownsClipboard())
        co_return ClipboardOwnerState::self;
    QFuture<ClipboardOwnerState> probing = QtConcurrent::run(probeOwnerBlocking, mode, limit);
    const ClipboardOwnerState state = co_await probing;
    co_return state;
}

// Asks Qt for the text only after the probe, and not at all if the owner is silent or absent. A
// silent owner sets `readable` to false; a missing owner or content without text leaves the result
// as constructed, so callers can tell "no text" from "could not look".
QCoro::Task<ClipboardTextRead> readClipboardText(QClipboard::Mode mode, std::chrono::milliseconds limit)
{
    auto probing = probeClipboardOwner(mode, limit);
    const ClipboardOwnerState owner = co_await probing;
    ClipboardTextRead read;
    if (owner == ClipboardOwnerState::silent) {
        read.readable = false;
        co_return read;
    }
    if (owner == ClipboardOwnerState::none)
        co_return read;
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        if (const QMimeData* data = clipboard->mimeData(mode); data && data->hasText())
            read.text = data->text();
    }
    co_return read;
}

// nullopt means the owner did not answer in time; an empty snapshot means the selection has no
// owner. Callers must keep the two apart, since only the second describes the clipboard's content.
QCoro::Task<std::optional<ClipboardSnapshot>> ClipboardSnapshot::captureAnswered(QClipboard::Mode mode,
                                                                                  std::chrono::milliseconds limit)
{
    auto probing = probeClipboardOwner(mode, limit);
    const ClipboardOwnerState owner = co_await probing;
    switch (owner) {
    case ClipboardOwnerState::silent: co_return std::nullopt;
    case ClipboardOwnerState::none: co_return ClipboardSnapshot();
    case ClipboardOwnerState::self:
    case ClipboardOwnerState::answers: break;
    }
    co_return capture(mode);
}

ClipboardSnapshot ClipboardSnapshot::capture(QClipboard::Mode mode)
{
    // The QMimeData belongs to the clipboard and may be replaced when its content changes, so it
    // is copied at once and the pointer is not kept.
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(mode);
    if (!data)
        return {};
    return fromMimeData(*data);
}

// Keeps a decoded image once and other content as raw bytes, in the order offered. With a readable
// image, a source listing TARGETS, text/html and image/png yields the image and the text/html
// bytes; image/png is skipped because Qt can write it again from the image.
ClipboardSnapshot ClipboardSnapshot::fromMimeData(const QMimeData& data)
{
    ClipboardSnapshot snapshot;
    const QStringList formats = data.formats();
    bool imageTaken = false;
    if (data.hasImage()) {
        snapshot.m_image = qvariant_cast<QImage>(data.imageData());
        // An image that can't be decoded leaves this false, so its raw image formats are kept as
        // bytes instead.
        imageTaken = !snapshot.m_image.isNull();
    }
    for (const QString& format : formats) {
        if (!isContentFormat(format))
            continue;
        if (imageTaken && imageFormatsFromImage().contains(format))
            continue;
        // A format listed twice is kept once; sameContent() relies on that.
        bool seen = false;
        for (const auto& kept : std::as_const(snapshot.m_formats))
            seen = seen || kept.first == format;
        if (seen)
            continue;
        const QByteArray bytes = data.data(format);
        // A format the owner lists but can't convert comes back null; an
        // empty text is still content.
        if (bytes.isNull() && format != QLatin1String("text/plain"))
            continue;
        snapshot.m_formats.append({format, bytes});
    }
    return snapshot;
}

// Names the raw formats only; an image held in m_image does not show up here.
QStringList ClipboardSnapshot::formats() const
{
    QStringList list;
    for (const auto& [format, bytes] : m_formats)
        list << format;
    return list;
}

// A format that was not kept gives a null array, and so may a kept text/plain, whose null bytes
// fromMimeData() lets through.
QByteArray ClipboardSnapshot::data(const QString& format) const
{
    for (const auto& [f, bytes] : m_formats)
        if (f == format)
            return bytes;
    return {};
}

// The order of formats doesn't matter. Since no format is kept twice, equal sizes plus a match for
// each format on this side mean that the other side has nothing extra.
bool ClipboardSnapshot::sameContent(const ClipboardSnapshot& other) const
{
    if (m_formats.size() != other.m_formats.size() || m_image != other.m_image)
        return false;
    for (const auto& [format, bytes] : m_formats) {
        bool found = false;
        for (const auto& [otherFormat, otherBytes] : other.m_formats) {
            if (otherFormat == format) {
                found = otherBytes == bytes;
                break;
            }
        }
        if (!found)
            return false;
    }
    return true;
}

// The caller owns the returned object; restore() passes it on to QClipboard, which takes
// ownership.
QMimeData* ClipboardSnapshot::toMimeData() const
{
    auto* mime = new QMimeData;
    for (const auto& [format, bytes] : m_formats)
        mime->setData(format, bytes);
    if (!m_image.isNull())
        mime->setImageData(m_image);
    return mime;
}

void ClipboardSnapshot::restore(QClipboard::Mode mode) const
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (isEmpty())
        clipboard->clear(mode);
    else
        clipboard->setMimeData(toMimeData(), mode);
}

// ---------------------------------------------------------------------------

ClipboardMonitor& ClipboardMonitor::shared()
{
    // The monitor is a child of the application and dies with it. The QPointer then turns null,
    // where a plain static pointer would dangle.
    static QPointer<ClipboardMonitor> instance;
    if (!instance)
        instance = new ClipboardMonitor(QCoreApplication::instance());
    return *instance;
}

ClipboardMonitor::ClipboardMonitor(QObject* parent)
    : QObject(parent)
{
    connect(QGuiApplication::clipboard(), &QClipboard::changed, this, [this](QClipboard::Mode mode) {
        // Changes of the primary selection are not counted, though nativeEventFilter() does record
        // requests for it.
        if (mode != QClipboard::Clipboard)
            return;
        // Counted before the signal, so that a coroutine woken by changed() finds the new value.
        ++m_changeCount;
        emit changed();
    });
    QCoreApplication::instance()->installNativeEventFilter(this);
}

ClipboardMonitor::~ClipboardMonitor()
{
    // When the application deletes the monitor as its child, instance() is already null.
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

// Waits until the change count exceeds `since`, a count taken earlier. Take it before the action
// that should cause the change: with `since` 4 and a count already at 5, the result is true
// without a wait, so a quick change isn't missed. False means that the time ran out or the monitor
// was deleted.
QCoro::Task<bool> ClipboardMonitor::waitForChange(quint64 since, std::chrono::milliseconds timeout)
{
    // The monitor may be deleted while the coroutine is suspended, so this guard is tested before
    // its members are read again.
    QPointer<ClipboardMonitor> self(this);
    const QDeadlineTimer deadline(timeout);
    while (self && m_changeCount <= since) {
        // The remaining time is worked out anew on each pass, so repeated wake-ups don't stretch
        // the total wait.
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            co_return false;
        co_await qCoro(this, &ClipboardMonitor::changed, std::chrono::milliseconds(left));
    }
    co_return self && m_changeCount > since;
}

// Records who asks this process for selection content. It returns false on every path, so Qt still
// sees each event and answers the request.
bool ClipboardMonitor::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST)
        return false;
    auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event);
    static const X11::Atom clipboard = X11::atom("CLIPBOARD");
    static const X11::Atom targets = X11::atom("TARGETS");
    static const X11::Atom timestamp = X11::atom("TIMESTAMP");
    // Asking which formats exist, or when the selection was taken, transfers no content and is not
    // counted.
    if (request->target == targets || request->target == timestamp)
        return false;
    SelectionFetch fetch;
    if (request->selection == clipboard)
        fetch.mode = QClipboard::Clipboard;
    else if (request->selection == XCB_ATOM_PRIMARY)
        fetch.mode = QClipboard::Selection;
    else
        return false;
    fetch.requestor = request->requestor;
    ++m_fetchCount;
    m_recentFetches.append(fetch);
    // Only the latest requests are held, while m_fetchCount keeps growing; fetchesSince() allows
    // for the difference.
    if (m_recentFetches.size() > keptFetches)
        m_recentFetches.removeFirst();
    // Qt answers the request after this filter returns; listeners hear of it
    // on a later turn of the event loop, once the answer has gone out.
    QTimer::singleShot(0, this, [this] { emit fetched(); });
    return false;
}

// Returns the newest requests after the first `count`, oldest first. With m_fetchCount at 10 and
// `count` at 7 it takes the last three entries; if fewer are still held, it returns all of those.
QList<SelectionFetch> ClipboardMonitor::fetchesSince(quint64 count) const
{
    // Also keeps the unsigned subtraction below from wrapping when `count` is larger than the
    // total.
    if (count >= m_fetchCount)
        return {};
    const quint64 wanted = std::min<quint64>(m_fetchCount - count, quint64(m_recentFetches.size()));
    return m_recentFetches.mid(m_recentFetches.size() - qsizetype(wanted));
}

// ---------------------------------------------------------------------------

namespace {

// Holds the flag and the signal behind ClipboardTurn. `busy` is a plain bool without a lock, so
// turns must be taken and handed back on one thread.
class TurnQueue : public QObject {
    Q_OBJECT
public:
    static TurnQueue& shared()
    {
        static QPointer<TurnQueue> queue;
        if (!queue)
            queue = new TurnQueue(QCoreApplication::instance());
        return *queue;
    }
    bool busy = false;
    void handBack()
    {
        busy = false;
        // Waiters resume from the event loop, never inside the releasing
        // code.
        QTimer::singleShot(0, this, [this] { emit released(); });
    }

signals:
    void released();

private:
    using QObject::QObject;
};

} // namespace

QCoro::Task<ClipboardTurn> ClipboardTurn::acquire()
{
    TurnQueue& queue = TurnQueue::shared();
    // released() wakes all waiters, so each has to test the flag again: the first to resume sets
    // it and the rest go back to waiting. Nothing suspends between the test and the assignment, so
    // two can't get through together.
    while (queue.busy)
        co_await qCoro(&queue, &TurnQueue::released);
    queue.busy = true;
    ClipboardTurn turn;
    turn.m_held = true;
    co_return turn;
}

// Hands back a turn this object holds before taking over the other's. The exchange leaves `other`
// without one, so a turn is released once, by its last holder.
ClipboardTurn& ClipboardTurn::operator=(ClipboardTurn&& other) noexcept
{
    if (this != &other) {
        release();
        m_held = std::exchange(other.m_held, false);
    }
    return *this;
}

void ClipboardTurn::release()
{
    if (!m_held)
        return;
    // Cleared first, so a second call returns early and can't free a turn that someone else has
    // taken since.
    m_held = false;
    TurnQueue::shared().handBack();
}

// True only for the moment of the call. It is also false between a release and the next waiter's
// resumption, so acquire() remains the way to get a turn.
bool ClipboardTurn::isBusy()
{
    return TurnQueue::shared().busy;
}

#include "Clipboard.moc"

// Gives the primary selection's text only when a window of process `pid` owns it. An unusable pid,
// another or no owner, a platform without this selection and empty text all give nullopt alike.
// Unlike readClipboardText(), it runs synchronously and does not probe the owner first.
std::optional<QString> primarySelectionTextOf(qint64 pid)
{
    if (pid <= 0)
        return std::nullopt;
    const X11::Window owner = X11::selectionOwner(XCB_ATOM_PRIMARY);
    // The owner may be any window of the client (xterm owns it from its
    // text widget, not its top-level window).
    if (owner == XCB_NONE || DesktopApplications::pidForWindow(owner) != pid)
        return std::nullopt;
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard || !clipboard->supportsSelection())
        return std::nullopt;
    const QString text = clipboard->text(QClipboard::Selection);
    if (text.isEmpty())
        return std::nullopt;
    return text;
}
