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
// Updates...", "Settings..." and "Quit Kelm". Every item is enabled; "New
// Chat" without a command bar (no store) does nothing, and "Check for
// Updates..." is shown only when the build has an updater (an update feed).
// The menu opens with either mouse button.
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
    // Takes down the message balloon the icon shows, if any. A desktop
    // notification (a tray on the D-Bus) can't be taken back; it expires.
    void hideMessage();

private:
    QAction* add(Item item, const QString& text, const QKeySequence& keys);
    void openWindow(const QString& identifier);

    AppState& m_appState;
    Actions m_actionsToRun;
    QMenu* m_menu;
    QSystemTrayIcon* m_tray;
    QHash<Item, QAction*> m_actions;
};
