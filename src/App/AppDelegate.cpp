#include "App/AppDelegate.h"

#include "App/AppLogo.h"
#include "App/MenuBarMenu.h"
#include "App/SceneWindows.h"
#include "App/ShellTexts.h"
#include "App/ViewsModule.h"
#include "Core/Logging/AppLogger.h"
#include "Core/Logging/FeatureLogger.h"
#include "Core/Logging/LogRedaction.h"
#include "Core/Memory/MemoryTrim.h"
#include "Core/Paths/KelmPaths.h"
#include "Core/Persistence/ModelStore.h"
#include "Core/Persistence/ModelStoreBootstrapper.h"
#include "Core/Persistence/PendingSaves.h"
#include "Core/Persistence/StartupRepair.h"
#include "Features/AppServices.h"
#include "Features/HotkeyManager/HotkeyManager.h"
#include "Features/MCP/MCPManager.h"
#include "Features/MCP/OAuthCallbackRouter.h"
#include "Features/SpeechToText/SpeechToTextManager.h"
#include "Features/SystemTools/SystemToolManager.h"
#include "Features/Updates/UpdaterController.h"
#include "Features/VoicePaste/VoicePasteController.h"
#include "platform/audio/AudioDevices.h"
#include "platform/notifications/DesktopNotifications.h"
#include "platform/x11/GlobalShortcuts.h"

#include <QApplication>
#include <QHash>
#include <QSet>
#include <QMessageBox>
#include <QTimer>

static const FeatureLogger appLog(QStringLiteral("App"));

AppDelegate::AppDelegate(QObject* parent)
    : QObject(parent)
    , m_appState(std::make_unique<AppState>(AppServices::make()))
    // The updater starts with the application; a build without an update
    // feed has none.
    , m_updaterController(UpdaterController::createForBuild())
{
    if (m_updaterController) {
        // The updater's window: every check the user asks for, and an
        // automatic one only when it finds a newer version. It comes with
        // the views: the first time it is needed the module is loaded and
        // the window's own presenter takes over from these connections.
        auto connections = std::make_shared<QList<QMetaObject::Connection>>();
        auto present = [this, connections] {
            for (const QMetaObject::Connection& connection : *connections)
                disconnect(connection);
            if (ViewsModule* views = Views::module())
                views->showUpdateWindow(*m_updaterController, this);
        };
        *connections << connect(m_updaterController.get(), &UpdaterController::checkStarted, this,
                                [present](bool userInitiated) {
                                    if (userInitiated)
                                        present();
                                });
        *connections << connect(m_updaterController.get(), &UpdaterController::checkFinished, this,
                                [present](const UpdateCheckResult& result) {
                                    if (!result.userInitiated
                                        && result.outcome == UpdateCheckResult::Outcome::updateAvailable)
                                        present();
                                });
        m_updaterController->startAutomaticCheckIfDue();
    }
    if (QCoreApplication* app = QCoreApplication::instance())
        app->installEventFilter(this);
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Hide && watched->isWindowType())
        MemoryTrim::soon();
    return QObject::eventFilter(watched, event);
}

AppDelegate::~AppDelegate()
{
    // Everything that holds the state goes before it.
    delete m_alert.data();
    // Only what was made has a module to go back to.
    if (m_scenes)
        Views::module()->destroySceneWindows(m_scenes);
    delete m_menu;
    delete m_hotkeyManager;
    delete m_voicePasteController;
    if (m_commandBarController)
        Views::module()->destroyCommandBarController(m_commandBarController);
    m_appState->setModelContainer(nullptr);
    m_appState.reset();
}

QString AppDelegate::storeAlertText(const std::optional<QString>& failureMessage)
{
    return ShellTexts::alertInformativeText(failureMessage);
}

ModelStore* AppDelegate::sharedModelContainer()
{
    if (m_storeOpened)
        return m_store.get();
    m_storeOpened = true;
    StoreError error;
    m_store = ModelStoreBootstrapper::makePersistentContainer(&error);
    if (m_store) {
        m_appState->setModelStoreFailureMessage(std::nullopt);
        appLog.notice([] { return QStringLiteral("SQLite store ready"); });
    } else {
        m_appState->setModelStoreFailureMessage(ModelStoreBootstrapper::openFailureText(error));
        appLog.error([&] {
            // The path and the reason, as the alert gives them, with the paths
            // redacted as every logged path is.
            const QString path = ModelStoreBootstrapper::currentStoreURL().toLocalFile();
            const QString reason =
                LogRedaction::redactingPaths(error.description(), {path, KelmPaths::dataDirectory()});
            return QStringLiteral("Persistent ModelContainer failed error=%1 path=%2 reason=%3")
                .arg(LogRedaction::errorSummary(error), LogRedaction::redactedPathSummary(path), reason);
        });
    }
    return m_store.get();
}

void AppDelegate::launch()
{
    if (m_launched)
        return;
    m_launched = true;

    AppLogger::prepare();
    appLog.notice([] { return QStringLiteral("Application launch started"); });

    // The tray icon and its menu come first: they are the part of Kelm the
    // user sees, present for the whole run whatever happens to the store.
    m_icon = AppLogo::icon();
    MenuBarMenu::Actions actions;
    actions.newChat = [this] { showCommandBar(); };
    actions.openWindow = [this](const QString& identifier) {
        // Keys another program held may have been let go since: the
        // settings then show them working.
        if (identifier == SceneWindows::settingsIdentifier)
            GlobalShortcuts::shared().retryHeld();
        if (SceneWindows* windows = scenes())
            Views::module()->openScene(*windows, identifier);
    };
    m_menu = new MenuBarMenu(*m_appState, std::move(actions), m_icon);
    m_menu->show();
    // A speech shortcut or microphone pressed when nothing can record says
    // why, as a held shortcut is reported.
    connect(m_appState->sttManager(), &SpeechToTextManager::recordingRefused, this,
            &AppDelegate::reportSpeechRefused);

    if (ModelStore* store = sharedModelContainer()) {
        m_appState->setModelContainer(store);
        // The command-authoring tools work on the store and the MCP servers.
        m_appState->systemToolManager()->setModelContainer(store);
        m_appState->systemToolManager()->setMCPManager(m_appState->mcpManager());
        initializeSettingsIfNeeded();
        loadSTTModelIfNeeded();
    } else {
        appLog.error([] {
            return QStringLiteral(
                "Unable to initialize SQLite container. Chat history and settings are disabled for this session.");
        });
    }

    m_appState->setUpdaterController(m_updaterController.get());

    tellUnsavedFromLastQuit();

    // The interactive stage runs after this returns.
    QTimer::singleShot(0, this, &AppDelegate::initializeApp);
}

void AppDelegate::tellUnsavedFromLastQuit()
{
    const QStringList unsaved = PendingSaves::takeUnsavedFromLastQuit();
    if (unsaved.isEmpty())
        return;
    appLog.warning([&] { return QStringLiteral("The last quit did not wait for count=%1").arg(unsaved.size()); });
    auto* notifications = new DesktopNotifications(this);
    connect(notifications, &DesktopNotifications::posted, notifications, &QObject::deleteLater);
    connect(notifications, &DesktopNotifications::failed, notifications, &QObject::deleteLater);
    notifications->notify(ShellTexts::unsavedAtQuitTitle, ShellTexts::unsavedAtQuitBody(unsaved));
}

void AppDelegate::initializeSettingsIfNeeded()
{
    ModelStore* store = sharedModelContainer();
    if (!store)
        return;
    // Never a second settings record: when the fetch fails nothing is
    // created, and the failure is logged.
    const StartupRepairResult result = StartupRepair::run(*store, AudioDevices::inputDeviceIDs);
    if (result.error) {
        appLog.error([&] {
            return QStringLiteral("Settings seeding incomplete error=%1").arg(LogRedaction::errorSummary(*result.error));
        });
    }
    appLog.notice([&] {
        return QStringLiteral("Settings ready created=%1 repaired=%2 commandsMigrated=%3 sttModel=%4 whisperVariant=%5")
            .arg(result.settingsCreated ? QStringLiteral("true") : QStringLiteral("false"),
                 result.repairedFields.isEmpty() ? QStringLiteral("none") : result.repairedFields.join(QLatin1Char(',')))
            .arg(result.commandsMigrated)
            .arg(rawValue(result.settings.selectedSTTModel()), rawValue(result.settings.selectedWhisperVariant()));
    });
}

void AppDelegate::loadSTTModelIfNeeded()
{
    ModelStore* store = sharedModelContainer();
    if (!store)
        return;
    StoreError error;
    const std::optional<AppSettings> settings = store->fetchSettings(&error);
    if (!settings)
        return;
    SpeechToTextManager* stt = m_appState->sttManager();
    stt->setSelectedInputDeviceUID(settings->selectedSTTMicrophoneID.isEmpty()
                                       ? std::nullopt
                                       : std::optional<QString>(settings->selectedSTTMicrophoneID));
    // Unknown stored names run the defaults; the record keeps them.
    stt->configure(settings->selectedSTTModel(), settings->selectedWhisperVariant(), true);
}

void AppDelegate::initializeApp()
{
    appLog.notice([] { return QStringLiteral("Initializing app components"); });
    if (sharedModelContainer()) {
        m_appState->setActivationPolicy(AppState::ActivationPolicy::accessory);
        setupCommandBar();
        VoicePasteController::Parts voiceParts;
        // The pill comes with the views module, loaded at the first recording.
        voiceParts.overlay = [](VoicePasteState state, std::function<float()> level) -> std::unique_ptr<VoicePasteOverlay> {
            ViewsModule* views = Views::module();
            return views ? views->createVoicePasteOverlay(state, std::move(level)) : nullptr;
        };
        voiceParts.shortcuts = &GlobalShortcuts::shared();
        m_voicePasteController = new VoicePasteController(m_appState.get(), std::move(voiceParts));
        m_appState->setVoicePasteController(m_voicePasteController);
        setupHotkeys();
        connectMCPServers();
    } else {
        appLog.error([] {
            return QStringLiteral("Skipping interactive setup because the persistent data store is unavailable");
        });
        showModelStoreAlertIfNeeded();
    }
    m_interactiveStartupDone = true;
    emit interactiveStartupFinished();
    // What start-up allocated only for itself (settings, migrations, the
    // tool catalogue's parsing) goes back once it has settled.
    MemoryTrim::soon();
}

void AppDelegate::setupCommandBar()
{
    // The controller and its panel come with the views module, loaded when
    // the bar is first asked for: the tray starts without Qt Quick.
    m_commandBarEnabled = true;
}

CommandBarController* AppDelegate::commandBarController()
{
    if (!m_commandBarController && m_commandBarEnabled) {
        if (ViewsModule* views = Views::module()) {
            m_commandBarController = views->createCommandBarController(*m_appState);
            m_appState->setCommandBarController(m_commandBarController);
        }
    }
    return m_commandBarController;
}

void AppDelegate::showCommandBar()
{
    if (CommandBarController* controller = commandBarController())
        Views::module()->showCommandBar(*controller);
}

SceneWindows* AppDelegate::scenes()
{
    if (!m_scenes) {
        if (ViewsModule* views = Views::module())
            m_scenes = views->createSceneWindows(*m_appState, [this] { return sharedModelContainer() != nullptr; });
    }
    return m_scenes;
}

void AppDelegate::setupHotkeys()
{
    // A combination another program holds is reported on the tray icon as
    // well as in the log.
    connect(&GlobalShortcuts::shared(), &GlobalShortcuts::heldByAnotherProgram, this,
            &AppDelegate::reportShortcutHeld, Qt::UniqueConnection);
    connect(&GlobalShortcuts::shared(), &GlobalShortcuts::grabbedAfterHeld, this,
            &AppDelegate::reportShortcutFreed, Qt::UniqueConnection);

    const QPointer<VoicePasteController> voicePaste = m_appState->voicePasteController();
    HotkeyActions actions;
    if (m_commandBarEnabled) {
        const QPointer<AppDelegate> self(this);
        actions.showCommandBar = [self] {
            if (self)
                self->showCommandBar();
        };
        actions.showCommandBarForCommand = [self](const Command& command) {
            if (CommandBarController* controller = self ? self->commandBarController() : nullptr)
                Views::module()->showCommandBarForCommand(*controller, command);
        };
    }
    if (voicePaste) {
        actions.toggleVoicePaste = [voicePaste] {
            if (voicePaste)
                voicePaste->toggle();
        };
    }
    m_hotkeyManager = new HotkeyManager(*m_appState, std::move(actions));
    m_appState->setHotkeyManager(m_hotkeyManager);
    m_hotkeyManager->registerDefaultHotkeys();
    m_hotkeyManager->registerAllCommandHotkeys();
}

void AppDelegate::connectMCPServers()
{
    ModelStore* store = sharedModelContainer();
    if (!store)
        return;
    StoreError error;
    const QList<MCPServerConfig> configs = store->fetchMCPServerConfigs(&error);
    if (!error.description().isEmpty())
        return;
    MCPManager* manager = m_appState->mcpManager();
    manager->setServerConfigs(configs);
    // On its own: start-up goes on while servers connect.
    QCoro::connect(manager->reconnectAll(configs), this, [] {});
}

void AppDelegate::showModelStoreAlertIfNeeded()
{
    if (m_hasShownModelStoreAlert)
        return;
    m_hasShownModelStoreAlert = true;
    // Modal for the application, but without a nested event loop: the tray
    // and the rest of start-up keep running underneath.
    auto* box = new QMessageBox(QMessageBox::Critical, ShellTexts::alertTitle(), ShellTexts::alertTitle(),
                                QMessageBox::Ok);
    box->setObjectName(QStringLiteral("modelStoreAlert"));
    box->setWindowIcon(m_icon);
    box->setInformativeText(ShellTexts::alertInformativeText(m_appState->modelStoreFailureMessage()));
    box->setWindowModality(Qt::ApplicationModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    m_alert = box;
    box->show();
}

void AppDelegate::reportShortcutHeld(const QString& name, const QString& keys)
{
    const auto known = std::find_if(m_heldShortcuts.begin(), m_heldShortcuts.end(),
                                     [&](const auto& held) { return held.first == name; });
    if (known != m_heldShortcuts.end())
        known->second = keys;
    else
        m_heldShortcuts.append({name, keys});
    m_heldReportedNow.insert(name);
    if (m_heldReportPending)
        return;
    m_heldReportPending = true;
    QTimer::singleShot(0, this, [this] {
        m_heldReportPending = false;
        showHeldShortcuts();
    });
}

void AppDelegate::showHeldShortcuts()
{
    // What was reported just now, and what is still held of what was
    // reported before (a shortcut let go otherwise, or disabled, is not).
    const QSet<QString> reportedNow = std::exchange(m_heldReportedNow, {});
    m_heldShortcuts.removeIf([&](const auto& held) {
        return !reportedNow.contains(held.first) && !GlobalShortcuts::shared().isHeldByAnotherProgram(held.first);
    });
    if (m_heldShortcuts.isEmpty())
        return;
    QHash<QString, QString> commandNames;
    if (ModelStore* store = m_appState->modelContainer()) {
        for (const Command& command : store->fetchCommands())
            if (command.hotkeyIdentifier)
                commandNames.insert(*command.hotkeyIdentifier, command.name);
    }
    QList<ShellTexts::HeldShortcut> held;
    QStringList names;
    for (const auto& [name, keys] : std::as_const(m_heldShortcuts)) {
        const auto command = commandNames.constFind(name);
        held.append({keys, ShellTexts::shortcutPurpose(name, command != commandNames.cend()
                                                                  ? std::optional<QString>(*command)
                                                                  : std::nullopt)});
        names.append(name);
    }
    showTrayMessage(ShellTexts::shortcutsHeldTitle(held.size()), ShellTexts::shortcutsHeldMessage(held), true, names);
    // A change of keys that was refused leaves the old keys working: it is
    // told once, not carried into later reports.
    m_heldShortcuts.removeIf(
        [](const auto& held) { return !GlobalShortcuts::shared().isHeldByAnotherProgram(held.first); });
}

void AppDelegate::reportShortcutFreed(const QString& name)
{
    m_heldShortcuts.removeIf([&](const auto& held) { return held.first == name; });
    // The report is out of date once Kelm has the keys: it goes, or names
    // only those still held.
    if (m_menu && m_heldShortcutsShown.contains(name)) {
        if (m_heldShortcuts.isEmpty()) {
            m_menu->hideMessage();
            m_heldShortcutsShown.clear();
        } else {
            showHeldShortcuts();
        }
    }
}

void AppDelegate::reportSpeechRefused(const QString& reason)
{
    showTrayMessage(ShellTexts::speechNotReadyTitle(), reason, true);
}

void AppDelegate::showTrayMessage(const QString& title, const QString& text, bool warning,
                                  const QStringList& heldShortcuts)
{
    if (!m_menu)
        return;
    m_menu->showMessage(title, text, warning);
    m_heldShortcutsShown = heldShortcuts;
    appLog.notice([&] { return QStringLiteral("Tray message shown title=%1 text=%2")
            .arg(title, QString(text).replace(QLatin1Char('\n'), QLatin1String(" / "))); });
}

void AppDelegate::handOver(const QStringList& arguments)
{
    // A sign-in's "kelm://oauth/callback?…" goes to the sign-in waiting
    // for it; the window that started the sign-in then shows the outcome.
    OAuthCallbackRouter::shared().handleArguments(arguments);
    emit argumentsHandedOver(arguments);
    // Come forward: the window last in front, else the tray icon says Kelm
    // is here.
    const QList<QWindow*> windows = QGuiApplication::topLevelWindows();
    const bool hasPrimary = std::any_of(windows.begin(), windows.end(), [](const QWindow* window) {
        return WindowListRules::isPrimaryWindow(WindowListRules::describe(*window));
    });
    if (hasPrimary)
        m_appState->focusVisiblePrimaryWindow();
    else
        showTrayMessage(ShellTexts::alreadyRunningTitle(), ShellTexts::alreadyRunningMessage());
}
