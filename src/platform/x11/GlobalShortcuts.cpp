/*
 * Turns named key combinations into passive key grabs on the X root window and runs the name's
 * handlers when the key comes back up. Changes to a name's default, handlers, enabled state or
 * pause go through refreshGrab(), which drops the old grabs and takes new ones if the name is
 * live; setShortcut() instead takes the new keys before it lets the old ones go. Names can share a
 * grab, so releasing compares it with what the other entries still hold. Key events arrive through
 * the native event filter, which follows one active press at a time and passes a completed release
 * to fire(). Refused names are marked as conflicts and tried again from a timer.
 */
#include "platform/x11/GlobalShortcuts.h"

#include "Core/Logging/FeatureLogger.h"
#include "platform/x11/KeySymbols.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPointer>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>

#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <cstdlib>

namespace {

const FeatureLogger xLog(QStringLiteral("Hotkeys"));

const QString kGroup = QStringLiteral("GlobalShortcuts");

QString defaultSettingsFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/kelm/kelm.conf");
}

// Also the upper limit of the loops that walk the lock variants of a grab. Pointer button bits lie
// above it, so masking an event's state with it drops them.
constexpr quint16 kModifierBits = 0xff; // Shift, Lock, Control, Mod1..Mod5

} // namespace

// The parts of the keyboard mapping that grabs need: key symbols and which
// ModN bit carries Alt, Super, NumLock and ScrollLock in this server.
struct GlobalShortcuts::KeyboardMap {
    // Owned by this struct: freed in the destructor and before each reload. It stays null until
    // load() runs with a connection, and lookups then find no keycodes.
    xcb_key_symbols_t* symbols = nullptr;
    // The values here are the usual layout, used until load() finds where the server really has
    // these keys.
    quint16 alt = XCB_MOD_MASK_1;
    quint16 meta = XCB_MOD_MASK_4;
    quint16 numLock = XCB_MOD_MASK_2;
    quint16 scrollLock = 0;

    ~KeyboardMap()
    {
        if (symbols)
            xcb_key_symbols_free(symbols);
    }

    // The bits that must not decide whether a shortcut matches. With the defaults this is 0x02 |
    // 0x10 = 0x12, as ScrollLock has no bit until one is found.
    quint16 lockBits() const { return XCB_MOD_MASK_LOCK | numLock | scrollLock; }

    // Reads the modifier table and notes under which modifier bit each Alt, Super, NumLock and
    // ScrollLock key is listed. Grabs taken earlier must be released before this runs, because
    // releasing them computes their variants from the lock bits that may change here.
    void load(xcb_connection_t* conn)
    {
        if (symbols)
            xcb_key_symbols_free(symbols);
        symbols = xcb_key_symbols_alloc(conn);
        auto* reply = xcb_get_modifier_mapping_reply(conn, xcb_get_modifier_mapping(conn), nullptr);
        // Without a reply the modifier bits keep their previous values, while the key symbols are
        // already the new ones.
        if (!reply)
            return;
        quint16 foundAlt = 0, foundMeta = 0, foundNum = 0, foundScroll = 0;
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
        const int perModifier = reply->keycodes_per_modifier;
        for (int mod = 0; mod < 8; ++mod) {
            for (int i = 0; i < perModifier; ++i) {
                // The reply is a flat table of eight rows, one per modifier, each
                // keycodes_per_modifier long. With four per row, Mod1 (row 3) takes indexes 12 to
                // 15; unused places hold 0 and are skipped.
                const xcb_keycode_t code = codes[mod * perModifier + i];
                if (!code)
                    continue;
                // A key may carry the symbol only on a shifted level or in the second group, so
                // the first four columns are all looked at.
                for (int column = 0; column < 4; ++column) {
                    const xcb_keysym_t sym = xcb_key_symbols_get_keysym(symbols, code, column);
                    const quint16 bit = quint16(1u << mod);
                    if (sym == XK_Alt_L || sym == XK_Alt_R)
                        foundAlt |= bit;
                    else if (sym == XK_Super_L || sym == XK_Super_R)
                        foundMeta |= bit;
                    else if (sym == XK_Num_Lock)
                        foundNum |= bit;
                    else if (sym == XK_Scroll_Lock)
                        foundScroll |= bit;
                }
            }
        }
        std::free(reply);
        // Shift, Lock and Control are fixed; only ModN bits are looked up.
        auto modOnly = [](quint16 bits) { return quint16(bits & ~(XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_CONTROL)); };
        // A key that no ModN bit carries leaves the previous value in place, so Alt, Super and
        // NumLock do not end up as an empty mask.
        if (modOnly(foundAlt))
            alt = modOnly(foundAlt);
        if (modOnly(foundMeta))
            meta = modOnly(foundMeta);
        if (modOnly(foundNum))
            numLock = modOnly(foundNum);
        // Unlike the others this one is allowed to become 0: a keyboard without a ScrollLock
        // modifier simply needs fewer variants.
        scrollLock = modOnly(foundScroll);
        // A bit shared with NumLock can't be told apart from it.
        scrollLock &= ~numLock;
    }

    // Translates Qt modifiers into this server's mask. With the default bits Ctrl+Alt gives 0x04 |
    // 0x08 = 0x0c. Other Qt modifiers, such as the keypad one, are ignored.
    quint16 maskFor(Qt::KeyboardModifiers modifiers) const
    {
        quint16 mask = 0;
        if (modifiers & Qt::ShiftModifier)
            mask |= XCB_MOD_MASK_SHIFT;
        if (modifiers & Qt::ControlModifier)
            mask |= XCB_MOD_MASK_CONTROL;
        if (modifiers & Qt::AltModifier)
            mask |= alt;
        if (modifiers & Qt::MetaModifier)
            mask |= meta;
        return mask;
    }

    // Several physical keys can produce one symbol, and a shortcut has to work from each of them,
    // so the result is a list. It is empty when the keyboard lacks the symbol; repeated keycodes
    // are dropped so that no key is grabbed twice.
    QList<quint8> keycodesFor(quint32 keysym) const
    {
        QList<quint8> result;
        if (!symbols)
            return result;
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym);
        if (!codes)
            return result;
        // The library ends the array with XCB_NO_SYMBOL and leaves freeing it to the caller.
        for (xcb_keycode_t* code = codes; *code != XCB_NO_SYMBOL; ++code)
            if (!result.contains(*code))
                result << *code;
        std::free(codes);
        return result;
    }
};

GlobalShortcuts& GlobalShortcuts::shared()
{
    // The application object owns the instance. The guarded pointer turns null when that object is
    // destroyed, so a later call makes a new instance instead of returning a dangling one.
    static QPointer<GlobalShortcuts> instance;
    if (!instance)
        instance = new GlobalShortcuts(QString(), QCoreApplication::instance());
    return *instance;
}

GlobalShortcuts::GlobalShortcuts(const QString& settingsFile, QObject* parent)
    : QObject(parent)
    , m_settings(std::make_unique<QSettings>(settingsFile.isEmpty() ? defaultSettingsFile() : settingsFile,
                                             QSettings::IniFormat))
    , m_keyboard(std::make_unique<KeyboardMap>())
    , m_retryTimer(new QTimer(this))
{
    m_retryTimer->setInterval(defaultRetryInterval);
    connect(m_retryTimer, &QTimer::timeout, this, &GlobalShortcuts::retryHeld);
    // Without an X connection no filter is installed and nothing can be grabbed, but shortcuts can
    // still be declared, read and stored. The map is loaded first because both grabbing and event
    // matching depend on its bits.
    if (xcb_connection_t* conn = X11::connection()) {
        m_keyboard->load(conn);
        // Without detectable auto-repeat the server sends a release before
        // every repeated press; the release handling below copes with that
        // too, but the flag saves the extra events.
        if (Display* display = X11::display()) {
            Bool supported = False;
            XkbSetDetectableAutoRepeat(display, True, &supported);
        }
        QCoreApplication::instance()->installNativeEventFilter(this);
        m_filterInstalled = true;
    }
}

GlobalShortcuts::~GlobalShortcuts()
{
    // While the application shuts down the connection goes away, and the
    // server drops its grabs with it.
    if (qGuiApp && !QCoreApplication::closingDown() && X11::isAvailable()) {
        // Entries are released one by one; keys that two of them share are let go in the server
        // with the last holder.
        for (Entry& entry : m_entries)
            releaseGrab(entry);
        xcb_flush(X11::connection());
    }
    if (m_filterInstalled && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

GlobalShortcuts::Entry& GlobalShortcuts::entry(const QString& name)
{
    auto it = m_entries.find(name);
    if (it == m_entries.end()) {
        it = m_entries.insert(name, Entry());
        // The place is given on first use, whichever method names the shortcut first, and is kept
        // when the name is declared again. It settles which of two names on the same keys runs.
        it->order = m_nextOrder++;
    }
    return *it;
}

bool GlobalShortcuts::sameKeys(const QKeySequence& a, const QKeySequence& b) const
{
    if (KeySymbols::sameShortcut(a, b))
        return true;
    // Two spellings can make the same press on this keyboard (one key,
    // the same modifier bits): the server can't tell them apart either.
    const QKeyCombination first = KeySymbols::firstChord(a);
    const QKeyCombination second = KeySymbols::firstChord(b);
    if (!m_keyboard->symbols || first.key() == Qt::Key_unknown || second.key() == Qt::Key_unknown)
        return false;
    // Comparing masks rather than Qt modifiers catches two Qt modifiers that this server carries
    // on the same bit. If the masks agree, one keycode in common is enough for a clash.
    if (m_keyboard->maskFor(first.keyboardModifiers()) != m_keyboard->maskFor(second.keyboardModifiers()))
        return false;
    const QList<quint8> codes = m_keyboard->keycodesFor(KeySymbols::keysymForQtKey(second.key()));
    for (quint8 code : m_keyboard->keycodesFor(KeySymbols::keysymForQtKey(first.key())))
        if (codes.contains(code))
            return true;
    return false;
}

QString GlobalShortcuts::holderOf(const QKeySequence& keys, const QString& except) const
{
    QString holder;
    quint64 holderOrder = 0;
    for (auto it = m_entries.constBegin(); it != m_entries.constEnd(); ++it) {
        if (it.key() == except || !it->enabled || !sameKeys(keys, shortcut(it.key())))
            continue;
        // The hash has no useful order, so the lowest declaration number is searched for. This
        // makes the answer the same name that namesFor() puts first.
        if (holder.isEmpty() || it->order < holderOrder) {
            holder = it.key();
            holderOrder = it->order;
        }
    }
    return holder;
}

QString GlobalShortcuts::shadowedBy(const QString& name) const
{
    auto it = m_entries.constFind(name);
    if (it == m_entries.constEnd())
        return {};
    const QString holder = holderOf(shortcut(name), name);
    // Only an earlier holder shadows. If names with order 2 and 5 share keys, the one with 5 gets
    // the other's name back, and the one with 2 gets an empty string.
    return !holder.isEmpty() && m_entries.value(holder).order < it->order ? holder : QString();
}

void GlobalShortcuts::declare(const QString& name, const QKeySequence& defaultKeys)
{
    Entry& entry = this->entry(name);
    entry.defaultKeys = defaultKeys;
    // Nothing is grabbed yet if the name has no handler; onKeyUp() refreshes again, so the two
    // calls may come in either order.
    refreshGrab(name);
}

QKeySequence GlobalShortcuts::shortcut(const QString& name) const
{
    const QString key = kGroup + QLatin1Char('/') + name;
    // Tests for the key's presence, not for a non-empty value: a stored empty text is the user's
    // choice of no keys and must not bring the default back.
    if (m_settings->contains(key))
        return KeySymbols::parse(m_settings->value(key).toString());
    auto it = m_entries.constFind(name);
    return it == m_entries.constEnd() ? QKeySequence() : it->defaultKeys;
}

GlobalShortcuts::Change GlobalShortcuts::setShortcut(const QString& name, const QKeySequence& keys)
{
    Entry& entry = this->entry(name); // a stored choice makes the name known
    const QString keyLabel = KeySymbols::label(keys);
    // Checked before any grab, since the server would not refuse keys this same connection already
    // holds. Nothing has been stored or released at this point.
    if (const QString holder = holderOf(keys, name); !holder.isEmpty()) {
        xLog.notice([&] {
            return QStringLiteral("Shortcut change refused, another shortcut has the keys name=%1 keys=%2 holder=%3")
                .arg(name, keyLabel, holder);
        });
        return Change::heldByKelm;
    }
    xcb_connection_t* conn = X11::connection();
    if (conn && isLive(entry, keys)) {
        // Take the new keys while still holding the old: a refusal leaves
        // the shortcut the user had, working.
        QList<Grab> grabs;
        switch (grabKeys(name, keys, grabs)) {
        case GrabOutcome::refused:
            xLog.warning([&] {
                return QStringLiteral("Shortcut change refused, another program holds the keys name=%1 keys=%2")
                    .arg(name, keyLabel);
            });
            emit heldByAnotherProgram(name, keyLabel);
            return Change::heldByAnotherProgram;
        case GrabOutcome::noKey:
            return Change::keyNotOnKeyboard;
        case GrabOutcome::grabbed:
            break;
        }
        // The entry must hold the new grabs before the old ones are released: releaseUnused()
        // looks through the entries, so a grab in both lists stays in the server without a gap.
        const QList<Grab> old = std::exchange(entry.grabs, grabs);
        entry.conflict = false;
        releaseUnused(old);
        xcb_flush(conn);
    } else {
        // A name that is not live, or has just been given no keys, only lets go of what it had.
        // The choice is still stored below and is grabbed once the name becomes live.
        releaseGrab(entry);
        entry.conflict = false;
        if (conn)
            xcb_flush(conn);
    }
    // Written only after the refusals above have returned, so the file keeps the old keys when the
    // change fails.
    m_settings->setValue(kGroup + QLatin1Char('/') + name, keyLabel);
    m_settings->sync();
    xLog.notice([&] { return QStringLiteral("Shortcut changed name=%1 keys=%2").arg(name, keyLabel); });
    // A held name given other keys is no longer held, grabbed or not (no
    // keys at all).
    if (entry.reportedHeld) {
        entry.reportedHeld = false;
        emit grabbedAfterHeld(name, keyLabel);
    }
    updateRetryTimer();
    return Change::changed;
}

void GlobalShortcuts::reset(const QString& name)
{
    m_settings->remove(kGroup + QLatin1Char('/') + name);
    m_settings->sync();
    auto it = m_entries.find(name);
    if (it == m_entries.end())
        return;
    // The default keys are reported afresh when they are held too.
    it->reportedHeld = false;
    refreshGrab(name);
}

void GlobalShortcuts::onKeyUp(const QString& name, Handler handler)
{
    entry(name).handlers.append(std::move(handler));
    refreshGrab(name);
}

void GlobalShortcuts::disable(const QString& name)
{
    auto it = m_entries.find(name);
    if (it == m_entries.end() || !it->enabled)
        return;
    it->enabled = false;
    refreshGrab(name);
}

void GlobalShortcuts::enable(const QString& name)
{
    Entry& entry = this->entry(name);
    if (entry.enabled)
        return;
    entry.enabled = true;
    refreshGrab(name);
}

void GlobalShortcuts::setPaused(bool paused)
{
    if (m_paused == paused)
        return;
    m_paused = paused;
    // m_paused is already set here because isLive() reads it during each refresh. The loop runs
    // over a copy of the names, as refreshGrab() emits signals whose receivers may add entries.
    for (const QString& name : m_entries.keys())
        refreshGrab(name);
}

bool GlobalShortcuts::isEnabled(const QString& name) const
{
    auto it = m_entries.constFind(name);
    // A name that has not been seen counts as enabled, matching the state a new entry starts with.
    return it == m_entries.constEnd() || it->enabled;
}

bool GlobalShortcuts::isGrabbed(const QString& name) const
{
    auto it = m_entries.constFind(name);
    return it != m_entries.constEnd() && !it->grabs.isEmpty();
}

bool GlobalShortcuts::isHeldByAnotherProgram(const QString& name) const
{
    auto it = m_entries.constFind(name);
    return it != m_entries.constEnd() && it->conflict;
}

QString GlobalShortcuts::label(const QString& name) const
{
    return KeySymbols::label(shortcut(name));
}

// The conditions for holding a grab. The keys are passed in rather than looked up, so that
// setShortcut() can ask about keys that are not stored yet. Only the first chord of a sequence
// counts.
bool GlobalShortcuts::isLive(const Entry& entry, const QKeySequence& keys) const
{
    return entry.enabled && !m_paused && !entry.handlers.isEmpty()
           && KeySymbols::firstChord(keys).key() != Qt::Key_unknown;
}

void GlobalShortcuts::releaseGrab(Entry& entry)
{
    // The entry's list is emptied before the release; otherwise the entry itself would be found as
    // a holder and the server grab would stay.
    releaseUnused(std::exchange(entry.grabs, {}));
}

// Expects the caller to have taken these grabs out of the entry that gives them up. The requests
// are only queued here; callers flush the connection.
void GlobalShortcuts::releaseUnused(const QList<Grab>& grabs)
{
    xcb_connection_t* conn = X11::connection();
    if (!conn || grabs.isEmpty())
        return;
    const X11::Window root = X11::rootWindow();
    const quint16 locks = m_keyboard->lockBits();
    for (const Grab& grab : grabs) {
        // Another name (or the same one, after a change) may use the same
        // keys; keep the server grab for it.
        bool held = false;
        for (const Entry& other : std::as_const(m_entries))
            if (other.grabs.contains(grab))
                held = true;
        if (held)
            continue;
        // Walks all 256 masks and keeps those made only of lock bits. With lock bits 0x12 these
        // are 0, 0x02, 0x10 and 0x12, so Alt+Space on mask 0x08 is released as 0x08, 0x0a, 0x18
        // and 0x1a. The lock bits must be the ones the grab was made with.
        for (quint16 variant = 0; variant <= kModifierBits; ++variant) {
            if ((variant & ~locks) != 0)
                continue;
            xcb_ungrab_key(conn, grab.keycode, root, grab.modifiers | variant);
        }
    }
    // If no entry holds the pressed key any more, its release may not arrive. Forgetting the press
    // keeps the filter from waiting for it and swallowing the releases of other keys.
    if (m_pressedKeycode >= 0) {
        bool stillGrabbed = false;
        for (const Entry& other : std::as_const(m_entries))
            for (const Grab& g : other.grabs)
                if (g.keycode == m_pressedKeycode)
                    stillGrabbed = true;
        if (!stillGrabbed)
            m_pressedKeycode = -1;
    }
}

// Leaves the entry untouched: the caller stores the grabs on success. Until then they belong to no
// entry, which is what lets releaseUnused() give them back after a refusal.
GlobalShortcuts::GrabOutcome GlobalShortcuts::grabKeys(const QString& name, const QKeySequence& keys,
                                                        QList<Grab>& grabs)
{
    xcb_connection_t* conn = X11::connection();
    const QKeyCombination chord = KeySymbols::firstChord(keys);
    const QString keyLabel = KeySymbols::label(keys);
    const quint32 keysym = KeySymbols::keysymForQtKey(chord.key());
    const QList<quint8> keycodes = m_keyboard->keycodesFor(keysym);
    if (keycodes.isEmpty()) {
        xLog.warning([&] {
            return QStringLiteral("Shortcut key is not on this keyboard name=%1 keys=%2").arg(name, keyLabel);
        });
        return GrabOutcome::noKey;
    }
    const quint16 modifiers = m_keyboard->maskFor(chord.keyboardModifiers());
    const quint16 locks = m_keyboard->lockBits();
    const X11::Window root = X11::rootWindow();

    // Looks at the entries of all names, including this one's old grabs during setShortcut().
    // After a refusal such grabs must survive, so they stay out of the list of newly taken ones.
    auto heldAlready = [this](const Grab& grab) {
        for (const Entry& entry : std::as_const(m_entries))
            if (entry.grabs.contains(grab))
                return true;
        return false;
    };
    QList<xcb_void_cookie_t> pending;
    QList<Grab> taken;
    grabs.clear();
    for (quint8 keycode : keycodes) {
        const Grab grab{keycode, modifiers};
        grabs << grab;
        if (heldAlready(grab))
            continue; // ours already, with every variant
        taken << grab;
        for (quint16 variant = 0; variant <= kModifierBits; ++variant) {
            if ((variant & ~locks) != 0)
                continue;
            // owner_events off: the keys are reported on the root window
            // whichever window has the focus, Kelm's own included.
            pending << xcb_grab_key_checked(conn, 0, root, modifiers | variant, keycode, XCB_GRAB_MODE_ASYNC,
                                            XCB_GRAB_MODE_ASYNC);
        }
    }
    bool refused = false;
    // All requests are sent before the first answer is awaited, which saves a round trip per
    // variant. Each cookie is checked even after a failure, so that every error is collected and
    // freed here.
    for (const xcb_void_cookie_t& cookie : pending) {
        if (xcb_generic_error_t* error = xcb_request_check(conn, cookie)) {
            refused = true;
            std::free(error);
        }
    }
    if (refused) {
        // A half-grabbed shortcut would work or not depending on NumLock:
        // give back all this call took.
        releaseUnused(taken);
        xcb_flush(conn);
        grabs.clear();
        return GrabOutcome::refused;
    }
    return GrabOutcome::grabbed;
}

// Brings the server in line with the name's current state, starting from nothing: it releases,
// clears the conflict, then grabs if the name is live. Calling it again is harmless, and an
// unknown name is ignored.
void GlobalShortcuts::refreshGrab(const QString& name)
{
    auto it = m_entries.find(name);
    if (it == m_entries.end())
        return;
    Entry& entry = *it;
    // Done first, so that leaving early below ends with no grabs for this name.
    releaseGrab(entry);
    entry.conflict = false;
    const QKeySequence keys = shortcut(name);
    xcb_connection_t* conn = X11::connection();
    if (!conn || !isLive(entry, keys)) {
        if (conn)
            xcb_flush(conn);
        updateRetryTimer();
        return;
    }
    const QString keyLabel = KeySymbols::label(keys);
    QList<Grab> grabs;
    const GrabOutcome outcome = grabKeys(name, keys, grabs);
    if (outcome == GrabOutcome::refused) {
        entry.conflict = true;
        // Reported once while held: retries and regrabs say nothing more.
        if (entry.reportedHeld)
            xLog.debug([&] { return QStringLiteral("Shortcut still held by another program name=%1").arg(name); });
        else
            reportHeld(entry, name, keyLabel);
        updateRetryTimer();
        return;
    }
    // Not marked as a conflict, since waiting for another program would not help. A keyboard
    // mapping change leads to another try through regrabAll().
    if (outcome == GrabOutcome::noKey) {
        updateRetryTimer();
        return;
    }
    entry.grabs = grabs;
    xcb_flush(conn);
    xLog.info([&] { return QStringLiteral("Shortcut grabbed name=%1 keys=%2").arg(name, keyLabel); });
    reportGrabbed(entry, name, keyLabel);
    updateRetryTimer();
}

void GlobalShortcuts::reportHeld(Entry& entry, const QString& name, const QString& label)
{
    // Set before the signal, so a receiver that causes another refresh does not get the same
    // report again.
    entry.reportedHeld = true;
    xLog.warning([&] { return QStringLiteral("Shortcut is held by another program name=%1 keys=%2").arg(name, label); });
    emit heldByAnotherProgram(name, label);
}

void GlobalShortcuts::reportGrabbed(Entry& entry, const QString& name, const QString& label)
{
    // Keys grabbed without an earlier refusal are no news; the signal only answers an earlier
    // heldByAnotherProgram().
    if (!entry.reportedHeld)
        return;
    entry.reportedHeld = false;
    xLog.notice([&] { return QStringLiteral("Shortcut taken once freed by the other program name=%1 keys=%2").arg(name, label); });
    emit grabbedAfterHeld(name, label);
}

void GlobalShortcuts::retryHeld()
{
    const QStringList names = m_entries.keys();
    for (const QString& name : names) {
        // Looked up afresh for each name, because a receiver of the signals sent by an earlier
        // refresh may have changed the entries.
        auto it = m_entries.constFind(name);
        if (it != m_entries.constEnd() && it->conflict)
            refreshGrab(name);
    }
    updateRetryTimer();
}

std::chrono::milliseconds GlobalShortcuts::retryInterval() const
{
    return m_retryTimer->intervalAsDuration();
}

void GlobalShortcuts::setRetryInterval(std::chrono::milliseconds interval)
{
    m_retryTimer->setInterval(interval);
    // Starting a running timer again makes it count the new interval from now; a stopped one stays
    // stopped until a name is held.
    if (m_retryTimer->isActive())
        m_retryTimer->start();
}

void GlobalShortcuts::updateRetryTimer()
{
    const bool anyHeld = std::any_of(m_entries.cbegin(), m_entries.cend(), [](const Entry& e) { return e.conflict; });
    if (!anyHeld)
        m_retryTimer->stop();
    else if (!m_retryTimer->isActive())
        m_retryTimer->start();
}

void GlobalShortcuts::regrabAll()
{
    // Everything is released before the map is reloaded. If NumLock moved from 0x10 to 0x20,
    // releasing afterwards would miss the variants grabbed with 0x10, and they would stay in the
    // server.
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
        releaseGrab(*it);
    refreshKeyboardMap();
    const QStringList names = m_entries.keys();
    for (const QString& name : names)
        refreshGrab(name);
}

void GlobalShortcuts::refreshKeyboardMap()
{
    if (xcb_connection_t* conn = X11::connection())
        m_keyboard->load(conn);
}

// Matches what the entries hold now, not their stored keys, so disabled, paused and refused names
// drop out by having no grabs. The modifiers must come without lock bits, as they are kept in a
// grab.
QStringList GlobalShortcuts::namesFor(quint8 keycode, quint16 modifiers) const
{
    QStringList names;
    for (auto it = m_entries.constBegin(); it != m_entries.constEnd(); ++it)
        for (const Grab& grab : it->grabs)
            if (grab.keycode == keycode && grab.modifiers == modifiers)
                names << it.key();
    // Keys stored on two names before such clashes were refused: the name
    // declared first has them, so one press runs one action.
    std::sort(names.begin(), names.end(), [this](const QString& a, const QString& b) {
        return m_entries.value(a).order < m_entries.value(b).order;
    });
    return names;
}

void GlobalShortcuts::fire(quint8 keycode)
{
    // Uses the modifiers from the press. If the user lets go of Alt before Space, the release no
    // longer carries Alt and would match nothing.
    const QStringList names = namesFor(keycode, m_pressedModifiers);
    if (names.isEmpty())
        return;
    const QString name = names.first();
    // Copy: a handler may register more handlers.
    const QList<Handler> handlers = m_entries.value(name).handlers;
    xLog.debug([&] { return QStringLiteral("Shortcut released name=%1").arg(name); });
    for (const Handler& handler : handlers)
        handler();
    emit keyUp(name);
}

bool GlobalShortcuts::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The top bit only marks events sent by another client and is not part of the type.
    const uint8_t type = event->response_type & 0x7f;
    switch (type) {
    case XCB_KEY_PRESS: {
        auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
        // Grabbed keys are reported on the root window; key events for other windows go on to Qt.
        if (key->event != X11::rootWindow())
            return false;
        // With NumLock on, Alt+Space arrives as 0x18; removing the lock bits 0x12 leaves 0x08, the
        // mask stored in the grab.
        const quint16 modifiers = key->state & kModifierBits & ~m_keyboard->lockBits();
        if (m_releasePending && key->detail == m_pressedKeycode && key->time == m_pendingReleaseTime) {
            // The release was auto-repeat's, not the user's.
            m_releasePending = false;
            return true;
        }
        // Covers repeats that come without releases. After a press at 5000, one at 5030 counts as
        // a repeat and moves the time on, so a long hold stays one press; one at 7000 starts a new
        // press.
        if (m_pressedKeycode == key->detail && X11::Timestamp(key->time - m_lastPressTime) < 1000) {
            m_lastPressTime = key->time;
            return true; // auto-repeat of the held key
        }
        // Only a press that matches a grab becomes the active one; others are left to Qt.
        if (namesFor(key->detail, modifiers).isEmpty())
            return false;
        m_pressedKeycode = key->detail;
        m_pressedModifiers = modifiers;
        m_lastPressTime = key->time;
        m_releasePending = false;
        return true;
    }
    case XCB_KEY_RELEASE: {
        auto* key = reinterpret_cast<xcb_key_release_event_t*>(event);
        if (key->event != X11::rootWindow())
            return false;
        if (m_pressedKeycode != key->detail)
            return m_pressedKeycode >= 0; // other keys released during our grab
        m_releasePending = true;
        m_pendingReleaseTime = key->time;
        // Decide after the events already queued were seen: an auto-repeat
        // press with the same time stamp cancels the release.
        QTimer::singleShot(0, this, [this, keycode = quint8(key->detail), time = key->time] {
            // The state may have moved on since the release was queued: a repeat cancelled it,
            // another press replaced it, or the grab was dropped and the keycode reset to -1.
            if (!m_releasePending || m_pendingReleaseTime != time || m_pressedKeycode != keycode)
                return;
            m_releasePending = false;
            m_pressedKeycode = -1;
            // Set before fire(), so that handlers opening a window already read the time of their
            // own release.
            m_lastTriggerTime = time;
            fire(keycode);
        });
        return true;
    }
    case XCB_MAPPING_NOTIFY: {
        auto* mapping = reinterpret_cast<xcb_mapping_notify_event_t*>(event);
        if (mapping->request == XCB_MAPPING_KEYBOARD || mapping->request == XCB_MAPPING_MODIFIER) {
            // Regrab after Qt has updated its own view of the mapping.
            QTimer::singleShot(0, this, [this] { regrabAll(); });
        }
        return false;
    }
    default:
        return false;
    }
}
