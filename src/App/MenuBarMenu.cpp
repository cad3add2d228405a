#include "App/MenuBarMenu.h"

#include "App/QuitSignals.h"
#include "App/SceneWindows.h"
#include "Core/AppState.h"
#include "Core/Persistence/ModelStore.h"
#include "Core/Logging/FeatureLogger.h"
#include "Features/Updates/UpdaterController.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QMenu>
#include <QSystemTrayIcon>

#include <algorithm>

static const FeatureLogger appLog(QStringLiteral("App"));

MenuBarMenu::MenuBarMenu(AppState& appState, Actions actions, const QIcon& icon, QObject* parent)
    : QObject(parent)
    , m_appState(appState)
    , m_actionsToRun(std::move(actions))
    , m_menu(new QMenu())
    , m_tray(new QSystemTrayIcon(icon, this))
{
    m_menu->setObjectName(QStringLiteral("menuBarMenu"));

    connect(add(Item::newChat, QStringLiteral("New Chat"), QKeySequence(Qt::CTRL | Qt::Key_N)), &QAction::triggered,
            this, [this] {
                if (m_actionsToRun.newChat)
                    m_actionsToRun.newChat();
            });
    connect(add(Item::chatHistory, QStringLiteral("Chat History"), QKeySequence(Qt::CTRL | Qt::Key_H)),
            &QAction::triggered, this, [this] { openWindow(SceneWindows::chatHistoryIdentifier); });
    connect(add(Item::transcripts, QStringLiteral("Transcripts"), QKeySequence(Qt::CTRL | Qt::Key_T)),
            &QAction::triggered, this, [this] { openWindow(SceneWindows::transcriptsIdentifier); });
    connect(add(Item::commands, QStringLiteral("Commands"), {}), &QAction::triggered, this, [this] {
        m_appState.setSelectedSettingsTab(AppState::SettingsTab::commands);
        openWindow(SceneWindows::settingsIdentifier);
    });
    m_menu->addSeparator();
    QAction* checkForUpdates = add(Item::checkForUpdates, QStringLiteral("Check for Updates..."), {});
    connect(checkForUpdates, &QAction::triggered, this, [this] {
        if (UpdaterController* updater = m_appState.updaterController())
            updater->checkForUpdates();
    });
    // A build without an update feed has no updater: the item would do
    // nothing, so it is not shown.
    auto showUpdaterItem = [this, checkForUpdates] { checkForUpdates->setVisible(m_appState.updaterController() != nullptr); };
    showUpdaterItem();
    connect(&m_appState, &AppState::updaterControllerChanged, this, showUpdaterItem);
    connect(add(Item::settings, QStringLiteral("Settings..."), QKeySequence(Qt::CTRL | Qt::Key_Comma)),
            &QAction::triggered, this, [this] { openWindow(SceneWindows::settingsIdentifier); });
    m_menu->addSeparator();
    connect(add(Item::quit, QStringLiteral("Quit Kelm"), QKeySequence(Qt::CTRL | Qt::Key_Q)), &QAction::triggered,
            this, [] { QuitSignals::quit(); });

    m_tray->setToolTip(QStringLiteral("Kelm"));
    m_tray->setContextMenu(m_menu);
    // A left click opens the same menu (the right click does on its own).
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason != QSystemTrayIcon::Trigger || m_menu->isVisible())
            return;
        const QRect icon = m_tray->geometry();
        m_menu->popup(icon.isValid() ? icon.bottomLeft() : QCursor::pos());
    });
}

MenuBarMenu::~MenuBarMenu()
{
    delete m_menu;
}

QAction* MenuBarMenu::add(Item item, const QString& text, const QKeySequence& keys)
{
    QAction* action = m_menu->addAction(text);
    action->setShortcut(keys);
    m_actions.insert(item, action);
    return action;
}

void MenuBarMenu::openWindow(const QString& identifier)
{
    // An ordinary application from now on; the window itself takes the focus
    // (there is no activation of a whole application on X11).
    m_appState.setActivationPolicy(AppState::ActivationPolicy::regular);
    if (m_actionsToRun.openWindow)
        m_actionsToRun.openWindow(identifier);
}

void MenuBarMenu::show()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        appLog.warning([] { return QStringLiteral("No system tray yet; the icon appears when a tray host starts"); });
    m_tray->show();
}

void MenuBarMenu::showMessage(const QString& title, const QString& text, bool warning)
{
    m_tray->showMessage(title, text, warning ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information, 15000);
}

void MenuBarMenu::hideMessage()
{
    // Qt's balloon (the icon in an XEmbed tray) goes when an empty message
    // replaces it. Through a D-Bus tray an empty message would be posted as
    // an empty notification, so only a balloon on screen is replaced.
    const QWidgetList widgets = QApplication::topLevelWidgets();
    const bool balloonShown = std::any_of(widgets.begin(), widgets.end(), [](const QWidget* widget) {
        return widget->isVisible() && widget->inherits("QBalloonTip");
    });
    if (balloonShown)
        m_tray->showMessage(QString(), QString(), QSystemTrayIcon::NoIcon, 0);
}
