#pragma once

#include "Core/AppState.h"
#include "Core/Persistence/ModelStore.h"

#include <QIcon>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

class CommandBarController;
class HotkeyManager;
class MenuBarMenu;
class SceneWindows;
class UpdaterController;
class VoicePasteController;

// Kelm's start-up and the owner of everything that lives for the whole run.
//
// Qt Quick and everything drawn with it live in the views module, which is
// loaded when the first window or the first command bar is asked for.
//
// Three stages, in order: the constructor (the state with its services, the
// updater); launch() (log folder, store, settings seeded and migrated,
// speech configuration, icon, updater hand-over, the tray icon and its menu);
// then, on the next turn of the event loop, the interactive start-up
// (command bar, voice paste, global shortcuts, MCP servers). When the store
// cannot be opened the interactive stage only says so, once, in an alert:
// no command bar, no shortcut, no MCP connection; the windows show a notice
// instead of their content. Nothing retries during the run.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    // Runs the launch steps; call once, from the event loop.
    void launch();

    AppState& appState() { return *m_appState; }

    // The store, opened by its first reader (the launch or a window) and
    // never again: a failure holds for the whole run. Null when unavailable.
    ModelStore* sharedModelContainer();
    // Kept for callers of the first start-up code.
    ModelStore* modelStore() { return sharedModelContainer(); }
    // Why the store is unavailable (path and reason), absent while it works.
    const std::optional<QString>& modelStoreFailureMessage() const { return m_appState->modelStoreFailureMessage(); }

    MenuBarMenu* menuBarMenu() const { return m_menu; }
    // Kelm's windows; the first call loads the views module.
    SceneWindows* scenes();
    // The command bar, made (with the views module) on first use once the
    // interactive stage has run with the store open; null before or without.
    CommandBarController* commandBarController();
    bool hasCommandBarController() const { return m_commandBarController != nullptr; }
    // The command-bar shortcut and the tray's "New Chat".
    void showCommandBar();
    HotkeyManager* hotkeyManager() const { return m_hotkeyManager; }
    VoicePasteController* voicePasteController() const { return m_voicePasteController; }
    bool hasShownModelStoreAlert() const { return m_hasShownModelStoreAlert; }
    // The store alert while it is on screen.
    QMessageBox* modelStoreAlert() const { return m_alert.data(); }
    bool isInteractiveStartupDone() const { return m_interactiveStartupDone; }

    // Another start of Kelm handed over its arguments: come forward.
    void handOver(const QStringList& arguments);

    // The text of the store-unavailable alert.
    static QString storeAlertText(const std::optional<QString>& failureMessage);

signals:
    // The interactive stage has run (with or without the store).
    void interactiveStartupFinished();
    // Arguments another start handed over, for whoever handles them (the
    // sign-in callback).
    void argumentsHandedOver(const QStringList& arguments);

protected:
    // A window of Kelm's that hides gives its memory back.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void initializeSettingsIfNeeded();
    // Names what the last quit could not wait for in a notification.
    void tellUnsavedFromLastQuit();
    void loadSTTModelIfNeeded();
    void initializeApp();
    void setupCommandBar();
    void setupHotkeys();
    void connectMCPServers();
    void showModelStoreAlertIfNeeded();
    void reportShortcutHeld(const QString& name, const QString& keys);
    void reportShortcutFreed(const QString& name);
    void showHeldShortcuts();
    void reportSpeechRefused(const QString& reason);
    // Every tray message goes through here, so the record of which held
    // shortcuts the tray reports (`heldShortcuts`, empty for any other
    // message) follows what it shows.
    void showTrayMessage(const QString& title, const QString& text, bool warning = false,
                         const QStringList& heldShortcuts = {});

    std::unique_ptr<AppState> m_appState;
    std::unique_ptr<UpdaterController> m_updaterController;
    std::unique_ptr<ModelStore> m_store;
    bool m_storeOpened = false;
    bool m_commandBarEnabled = false;
    bool m_launched = false;
    bool m_interactiveStartupDone = false;
    bool m_hasShownModelStoreAlert = false;
    QIcon m_icon;
    SceneWindows* m_scenes = nullptr;
    MenuBarMenu* m_menu = nullptr;
    // The shortcuts held by other programs now, in the order reported, with
    // their keys; and those the tray's last message names, if it is that
    // report. Reports that come together (at start, every shortcut is
    // registered at once) make one message, shown when they have all come.
    QList<std::pair<QString, QString>> m_heldShortcuts;
    QStringList m_heldShortcutsShown;
    QSet<QString> m_heldReportedNow;
    bool m_heldReportPending = false;
    CommandBarController* m_commandBarController = nullptr;
    VoicePasteController* m_voicePasteController = nullptr;
    HotkeyManager* m_hotkeyManager = nullptr;
    QPointer<QMessageBox> m_alert;
};
