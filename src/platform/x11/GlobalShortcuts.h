#pragma once

#include "platform/x11/X11Connection.h"

#include <QAbstractNativeEventFilter>
#include <QHash>
#include <QKeySequence>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

class QSettings;
class QTimer;

// Kelm's global keyboard shortcuts on X11.
//
// A shortcut has a name ("showCommandBar", "voicePaste", "command-<UUID>")
// and, optionally, default keys. The keys the user chose are kept per name in
// Kelm's settings file (~/.config/kelm/kelm.conf, group "GlobalShortcuts"), so
// they survive restarts; a name without stored keys uses its default.
//
// A name is live while it has at least one key-up handler, is enabled and has
// keys: its combination is grabbed on the root window (XGrabKey), together
// with the NumLock / CapsLock / ScrollLock variants so that lock keys don't
// break it. Handlers run on the main thread when the key is released, once
// per press however long auto-repeat runs. A combination that another program
// holds already is reported in the log and through heldByAnotherProgram(),
// and none of its variants stays grabbed. Such a name is tried again while
// it is held (every retryInterval(), and at retryHeld()); once it has its
// keys, grabbedAfterHeld() says so.
//
// One instance per process (grabs belong to the X connection); the
// application uses shared(). Main thread only.
class GlobalShortcuts : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    using Handler = std::function<void()>;

    // The process-wide instance, kept in Kelm's own settings file.
    static GlobalShortcuts& shared();

    // An instance that keeps its choices in `settingsFile` (an INI file);
    // an empty path means Kelm's settings file.
    explicit GlobalShortcuts(const QString& settingsFile = {}, QObject* parent = nullptr);
    ~GlobalShortcuts() override;

    // Declares a name with default keys (empty: no default). Declaring a name
    // again replaces its default; stored keys stay.
    void declare(const QString& name, const QKeySequence& defaultKeys = {});

    // The keys in force: the stored choice, else the default; empty for none.
    QKeySequence shortcut(const QString& name) const;
    enum class Change {
        changed,              // stored, and grabbed when the name is live
        heldByAnotherProgram, // refused: another program holds the keys
        keyNotOnKeyboard,     // refused: no key of this keyboard makes it
        heldByKelm,           // refused: another of Kelm's names has the keys
    };
    // Stores the user's keys for a name (empty keys: explicitly none). For a
    // live name the new keys are grabbed before the old ones are let go, so
    // a change that can't be grabbed is refused whole: the old keys stay
    // stored and keep working, and heldByAnotherProgram() names the keys
    // that were asked for.
    Change setShortcut(const QString& name, const QKeySequence& keys);
    // Keys another name has are refused (heldByKelm): one press runs one
    // action, and holderOf() says which name stands in the way.
    // Forgets the stored choice; the default applies again.
    void reset(const QString& name);

    // Adds a handler called when the name's keys are released.
    void onKeyUp(const QString& name, Handler handler);

    // Stops (or resumes) a name firing: its keys are released to other
    // programs. Not stored; every launch starts with all names enabled.
    void disable(const QString& name);
    void enable(const QString& name);
    bool isEnabled(const QString& name) const;

    // While a shortcut recorder listens, every name lets go of its keys, so
    // that what the user presses reaches the recorder instead of running
    // what those keys run. Not stored.
    void setPaused(bool paused);
    bool isPaused() const { return m_paused; }

    // Whether the name's keys are grabbed now / were refused because another
    // program holds them.
    bool isGrabbed(const QString& name) const;
    bool isHeldByAnotherProgram(const QString& name) const;

    // Tries again the names whose keys another program held: that program
    // may have let them go. A name still held is not reported again.
    void retryHeld();
    // How often retryHeld() runs on its own while a name is held.
    static constexpr std::chrono::milliseconds defaultRetryInterval{60'000};
    std::chrono::milliseconds retryInterval() const;
    void setRetryInterval(std::chrono::milliseconds interval);

    // The X server time of the last key release that fired a shortcut (0
    // before the first); windows opened by a shortcut activate with it.
    X11::Timestamp lastTriggerTime() const { return m_lastTriggerTime; }

    // The enabled name other than `except` whose keys are `keys` (the same
    // key and modifiers on this keyboard), empty when none: whoever has them
    // runs on that press. A disabled name (a deleted command) holds nothing.
    QString holderOf(const QKeySequence& keys, const QString& except = {}) const;
    // The name that takes a press of this name's keys instead of it: keys
    // stored twice before clashes were refused fire only the name declared
    // first. Empty when the name's keys are its own.
    QString shadowedBy(const QString& name) const;

    // "Alt+Space" style label of a name's keys (empty for none).
    QString label(const QString& name) const;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

signals:
    // After the handlers of a release ran.
    void keyUp(const QString& name);
    void heldByAnotherProgram(const QString& name, const QString& label);
    // A name reported held by another program has its keys now.
    void grabbedAfterHeld(const QString& name, const QString& label);

private:
    struct Grab {
        quint8 keycode;
        quint16 modifiers; // X modifier mask without the lock bits
        bool operator==(const Grab&) const = default;
    };
    struct Entry {
        QKeySequence defaultKeys;
        QList<Handler> handlers;
        bool enabled = true;
        bool conflict = false;
        // Reported through heldByAnotherProgram() and not grabbed since.
        bool reportedHeld = false;
        QList<Grab> grabs;
        // Declaration order: the first of two names on the same keys wins.
        quint64 order = 0;
    };
    struct KeyboardMap;

    // The entry of a name, made (and given its place in the order) on first use.
    Entry& entry(const QString& name);
    bool sameKeys(const QKeySequence& a, const QKeySequence& b) const;

    enum class GrabOutcome { grabbed, refused, noKey };
    // Grabs every lock variant of `keys` for `name`; `grabs` receives what
    // the name then holds. A refusal gives back what this call took.
    GrabOutcome grabKeys(const QString& name, const QKeySequence& keys, QList<Grab>& grabs);
    void refreshGrab(const QString& name);
    void reportHeld(Entry& entry, const QString& name, const QString& label);
    void reportGrabbed(Entry& entry, const QString& name, const QString& label);
    // Runs the retry timer while some name is held, stops it otherwise.
    void updateRetryTimer();
    void releaseGrab(Entry& entry);
    // Lets go of grabs that no entry holds any more.
    void releaseUnused(const QList<Grab>& grabs);
    bool isLive(const Entry& entry, const QKeySequence& keys) const;
    void refreshKeyboardMap();
    void regrabAll();
    void fire(quint8 keycode);
    QStringList namesFor(quint8 keycode, quint16 modifiers) const;

    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<KeyboardMap> m_keyboard;
    QHash<QString, Entry> m_entries;
    quint64 m_nextOrder = 0;
    // Active press: the keycode whose press matched, and its press time.
    int m_pressedKeycode = -1;
    quint16 m_pressedModifiers = 0;
    // Time of the last press of that key; a press long after it is a new
    // press even when its release never reached us.
    X11::Timestamp m_lastPressTime = 0;
    // Release seen, waiting one turn of the event loop for an auto-repeat
    // press with the same time stamp that would cancel it.
    bool m_releasePending = false;
    bool m_paused = false;
    X11::Timestamp m_pendingReleaseTime = 0;
    X11::Timestamp m_lastTriggerTime = 0;
    bool m_filterInstalled = false;
    QTimer* m_retryTimer = nullptr;
};
