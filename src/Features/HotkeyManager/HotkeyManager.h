#pragma once

#include "Core/Models/Command.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <functional>

class AppState;
class GlobalShortcuts;

// What the global shortcuts set in motion. The command bar and voice paste
// provide these when start-up creates the hotkey manager; an empty action
// means that part of Kelm is not there, and its shortcut is logged and
// otherwise ignored.
struct HotkeyActions {
    // Opens the command bar for a free chat.
    std::function<void()> showCommandBar;
    // Starts or stops voice paste (the voice-paste controller decides which).
    std::function<void()> toggleVoicePaste;
    // Runs a saved command as its output mode says.
    std::function<void(const Command&)> showCommandBarForCommand;
};

// Binds Kelm's global shortcuts to their actions: "showCommandBar"
// (Alt+Space), "voicePaste" (Alt+Shift+Space) and one per saved command that
// has a hotkey identifier (no default keys: the user records them in the
// command editor). Handlers act on key release, on the main thread, after
// the shortcut component's event handling has returned.
//
// Created at start-up only when the store opened. Registrations are never
// removed; a command's handler finds the command again by its id at each
// press, so later edits are seen and a deleted command is reported.
class HotkeyManager : public QObject {
    Q_OBJECT
public:
    static inline const QString showCommandBarName = QStringLiteral("showCommandBar");
    static inline const QString voicePasteName = QStringLiteral("voicePaste");

    // `shortcuts` defaults to the process-wide component.
    HotkeyManager(AppState& appState, HotkeyActions actions, GlobalShortcuts* shortcuts = nullptr,
                  QObject* parent = nullptr);

    // The two default shortcuts. Called once by start-up.
    void registerDefaultHotkeys();
    // One handler per stored command with a hotkey identifier. Called once by
    // start-up, right after registerDefaultHotkeys().
    void registerAllCommandHotkeys();
    // The handler of one command; the command editor calls it after giving a
    // command its hotkey identifier. A second call for the same identifier
    // adds nothing, so one release runs the command once.
    void registerCommandHotkey(const Command& command);

    const QSet<QString>& registeredCommandHotkeys() const { return m_registeredCommandHotkeys; }
    // The shortcut component the handlers are registered with; the command
    // editor records a command's keys there.
    GlobalShortcuts& shortcuts() const { return m_shortcuts; }

private:
    AppState& m_appState;
    HotkeyActions m_actions;
    GlobalShortcuts& m_shortcuts;
    QSet<QString> m_registeredCommandHotkeys;
};
