/*
 * Declares shortcuts by name and gives each a key-release handler that queues the real work on the
 * event loop. The two default handlers capture a copy of their action, while a command's handler
 * captures the command's id and reads the command again when it fires. Start-up commands and later
 * ones both go through registerCommandHotkey(), whose set of identifiers keeps each to one
 * handler.
 */
#include "Features/HotkeyManager/HotkeyManager.h"

#include "Core/AppState.h"
#include "Core/Logging/FeatureLogger.h"
#include "Core/Persistence/ModelStore.h"
#include "platform/x11/GlobalShortcuts.h"
#include "platform/x11/KeySymbols.h"

#include <QPointer>

namespace {

const FeatureLogger xLog(QStringLiteral("Hotkeys"));

// Runs `work` on a later turn of the main event loop: a shortcut's handler
// returns to the key handling at once and does its work afterwards.
// A fetch failed when it left a description.
bool failed(const StoreError& error)
{
    return !error.description().isEmpty();
}

// The work is queued on `context` and is dropped if that object is destroyed before its turn
// comes.
template <typename Work>
void later(QObject* context, Work&& work)
{
    QMetaObject::invokeMethod(context, std::forward<Work>(work), Qt::QueuedConnection);
}

} // namespace

// The component is held by reference, so one passed in must outlive this manager.
HotkeyManager::HotkeyManager(AppState& appState, HotkeyActions actions, GlobalShortcuts* shortcuts, QObject* parent)
    : QObject(parent)
    , m_appState(appState)
    , m_actions(std::move(actions))
    , m_shortcuts(shortcuts ? *shortcuts : GlobalShortcuts::shared())
{
}

void HotkeyManager::registerDefaultHotkeys()
{
    // Each handler keeps the action as it is now.
    const auto showCommandBar = m_actions.showCommandBar;
    xLog.notice([] { return QStringLiteral("Registering default hotkeys"); });

    m_shortcuts.declare(showCommandBarName, KeySymbols::parse(QStringLiteral("Alt+Space")));
    m_shortcuts.onKeyUp(showCommandBarName, [this, showCommandBar] {
        later(this, [showCommandBar] {
            xLog.info([] { return QStringLiteral("Default hotkey triggered: showCommandBar"); });
            // Calling an empty std::function throws, so an absent action is tested for after the
            // log entry.
            if (showCommandBar)
                showCommandBar();
        });
    });

    const auto toggleVoicePaste = m_actions.toggleVoicePaste;
    m_shortcuts.declare(voicePasteName, KeySymbols::parse(QStringLiteral("Alt+Shift+Space")));
    m_shortcuts.onKeyUp(voicePasteName, [this, toggleVoicePaste] {
        later(this, [toggleVoicePaste] {
            xLog.info([] { return QStringLiteral("Default hotkey triggered: voicePaste"); });
            if (toggleVoicePaste)
                toggleVoicePaste();
        });
    });
}

void HotkeyManager::registerAllCommandHotkeys()
{
    // With no store, or after a failed fetch, no command shortcut is registered; the default ones
    // are not affected.
    ModelStore* store = m_appState.modelContainer();
    if (!store)
        return;
    StoreError error;
    const QList<Command> commands = store->fetchCommands(&error);
    if (failed(error))
        return;
    // Counted in a pass of its own so that the total is logged before the entries for each
    // command.
    qsizetype withHotkey = 0;
    for (const Command& command : commands)
        if (command.hotkeyIdentifier)
            ++withHotkey;
    xLog.notice([&] { return QStringLiteral("Registering all command hotkeys count=%1").arg(withHotkey); });
    for (const Command& command : commands)
        if (command.hotkeyIdentifier)
            registerCommandHotkey(command);
}

void HotkeyManager::registerCommandHotkey(const Command& command)
{
    if (!command.hotkeyIdentifier)
        return;
    const QString identifier = *command.hotkeyIdentifier;
    // The identifier alone decides. If two commands carried the same one, the first to arrive
    // would keep it and the second would be skipped.
    if (m_registeredCommandHotkeys.contains(identifier)) {
        xLog.info([&] {
            return QStringLiteral("Skipping duplicate command hotkey registration identifier=%1").arg(identifier);
        });
        return;
    }
    xLog.notice([&] {
        return QStringLiteral("Registering command hotkey identifier=%1 command=%2").arg(identifier, command.name);
    });

    m_shortcuts.declare(identifier);
    // Kept now: the store, the identifier, the command's id (not the command:
    // edits made later are read at each press) and the action.
    const QPointer<ModelStore> store(m_appState.modelContainer());
    // The id is copied because `command` is only a reference and may be gone by the time a key is
    // pressed.
    const QUuid id = command.id;
    const auto run = m_actions.showCommandBarForCommand;
    // The outer handler only passes its captures on. The inner one doesn't use `this`, which
    // serves as the context of the queued call.
    m_shortcuts.onKeyUp(identifier, [this, store, identifier, id, run] {
        later(this, [store, identifier, id, run] {
            // The guarded pointer reads as null once the store is destroyed. It is also null if
            // there was none at registration, and then each press ends here with a warning.
            if (!store) {
                xLog.warning([&] {
                    return QStringLiteral("Command hotkey triggered with no model container; identifier=%1")
                        .arg(identifier);
                });
                return;
            }
            StoreError error;
            const std::optional<Command> current = store->fetchCommand(id, &error);
            // A failed fetch and a missing command end the same way, so `run` is only given a
            // command that was just read.
            if (failed(error) || !current) {
                xLog.warning([&] {
                    return QStringLiteral("Command hotkey triggered but command no longer exists; identifier=%1")
                        .arg(identifier);
                });
                return;
            }
            xLog.info([&] { return QStringLiteral("Command hotkey triggered: %1").arg(current->name); });
            if (run)
                run(*current);
        });
    });
    m_registeredCommandHotkeys.insert(identifier);
}
