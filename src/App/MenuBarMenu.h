#pragma once

#include <QHash>
#include <QIcon>
#include <QObject>

#include <functional>

class AppState;
class QAction;
class QMenu;
class QSystemTrayIcon;

// Kelm's tray icon and its menu, the only part of Kelm always on screen:
// "New Chat", "Chat History", "Transcripts", "Commands", "Check for
// Updates...", "Settings..." and "Quit Kelm". Every item is always there and
// enabled; one whose service is missing (no command bar without the store, no
// updater in a build without an update feed) does nothing. The menu opens
// with either mouse button.
class MenuBarMenu : public QObject {
    Q_OBJECT
public:
    enum class Item { newChat, chatHistory, transcripts, commands, checkForUpdates, settings, quit };
    Q_ENUM(Item)

    // What the items do that the tray can't do alone: the command bar and
    // the windows come with the views, loaded when first asked for.
    struct Actions {
        std::function<void()> newChat;
        std::function<void(const QString& identifier)> openWindow;
    };

    MenuBarMenu(AppState& appState, Actions actions, const QIcon& icon, QObject* parent = nullptr);
    ~MenuBarMenu() override;

    // Puts the icon in the tray (it appears as soon as a tray host runs).
    void show();

    QMenu* menu() const { return m_menu; }
    QSystemTrayIcon* trayIcon() const { return m_tray; }
    QAction* action(Item item) const { return m_actions.value(item); }

    // A short message from the tray icon (a notification or a balloon).
    void showMessage(const QString& title, const QString& text, bool warning = false);

private:
    QAction* add(Item item, const QString& text, const QKeySequence& keys);
    void openWindow(const QString& identifier);

    AppState& m_appState;
    Actions m_actionsToRun;
    QMenu* m_menu;
    QSystemTrayIcon* m_tray;
    QHash<Item, QAction*> m_actions;
};
