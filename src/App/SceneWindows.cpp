/*
 * Builds windows on demand from a fixed set of definitions and destroys them when they are hidden.
 * An opening first looks for a live window in the map and raises it; otherwise it wraps the
 * matching definition in a SceneModel, hands that to SceneWindow.qml and records the result. The
 * store's availability, asked once per build, decides whether the model prepares content or only
 * the notice. The window owns its model, which owns the view models made for it.
 */
#include "App/SceneWindows.h"

#include "App/QmlRegistration.h"
#include "App/ShellTexts.h"
#include "Core/AppState.h"
#include "Core/Persistence/ModelStore.h"
#include "Core/Logging/FeatureLogger.h"
#include "Features/ChatHistory/ChatHistoryViewModel.h"
#include "Features/Transcripts/TranscriptsViewModel.h"
#include "Features/Updates/UpdaterController.h"
#include "platform/x11/DesktopApplications.h"
#include "platform/x11/X11Connection.h"

#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

static const FeatureLogger appLog(QStringLiteral("App"));

namespace {

const QUrl sceneWindowUrl(QStringLiteral("qrc:/App/Scenes/SceneWindow.qml"));

// A resource URL when this build carries the file.
QUrl resourceIfPresent(const QString& path)
{
    // QFile wants the ":/" form and QML the "qrc:/" form of the same path:
    // "/Resources/icons/gear.svg" is looked up as ":/Resources/icons/gear.svg" and returned as
    // "qrc:/Resources/icons/gear.svg".
    return QFile::exists(QLatin1Char(':') + path) ? QUrl(QStringLiteral("qrc:") + path) : QUrl();
}

} // namespace

void bringWindowForward(QWindow* window)
{
    if (!window)
        return;
    // A minimised window still counts as visible, so this has to be tested before isVisible().
    if (window->windowStates() & Qt::WindowMinimized)
        window->showNormal();
    else if (!window->isVisible())
        window->show();
    window->raise();
    window->requestActivate();
    if (X11::isAvailable())
        DesktopApplications::activateWindow(X11::Window(window->winId()));
}

// --- SceneModel ---------------------------------------------------------------

SceneModel::SceneModel(const SceneDefinition& definition, AppState& appState, bool storeAvailable, QObject* parent)
    : QObject(parent)
    , m_definition(definition)
    , m_appState(appState)
    , m_storeAvailable(storeAvailable)
{
    // Without a store the content's factory is never called, so no view model is made for a window
    // that shows only the notice. What the factory makes with this model as owner goes when the
    // model goes.
    if (m_storeAvailable && m_definition.contentProperties)
        m_contentProperties = m_definition.contentProperties(appState, this);
    connect(&appState, &AppState::modelStoreFailureMessageChanged, this, &SceneModel::noticeDetailsChanged);
}

int SceneModel::minimumWidth() const
{
    // A fixed size wins even over the notice, so settings stays at 780 by 580 with or without the
    // store.
    if (m_definition.fixedSize)
        return m_definition.size.width();
    // The content isn't shown now, so its own minimum doesn't apply: for chat history the minimum
    // is 560 by 360 here instead of 900 by 600.
    if (!m_storeAvailable)
        return 560;
    // An unset QSize is -1 by -1 and counts as empty; so does one with only one side set, which
    // then gets both defaults, 360 by 240.
    return m_definition.minimumSize.isEmpty() ? 360 : m_definition.minimumSize.width();
}

int SceneModel::minimumHeight() const
{
    if (m_definition.fixedSize)
        return m_definition.size.height();
    if (!m_storeAvailable)
        return 360;
    return m_definition.minimumSize.isEmpty() ? 240 : m_definition.minimumSize.height();
}

QString SceneModel::noticeTitle() const
{
    return ShellTexts::noticeTitle();
}

QString SceneModel::noticeExplanation() const
{
    return ShellTexts::noticeExplanation(m_definition.kind);
}

QString SceneModel::noticeHint() const
{
    return ShellTexts::noticeHint();
}

QString SceneModel::noticeDetails() const
{
    return m_appState.modelStoreFailureMessage().value_or(QString());
}

bool SceneModel::showsNoticeDetails() const
{
    return ShellTexts::noticeShowsDetails(m_appState.modelStoreFailureMessage());
}

// --- SceneWindows -------------------------------------------------------------

SceneWindows::SceneWindows(AppState& appState, std::function<bool()> storeAvailable, QObject* parent)
    : QObject(parent)
    , m_appState(appState)
    , m_storeAvailable(std::move(storeAvailable))
{
}

SceneWindows::~SceneWindows()
{
    // Windows go before the engine, since their QML objects still depend on it. They have no
    // parent that would delete them, and an entry whose window is already gone is null, which
    // delete ignores.
    for (const QPointer<QQuickWindow>& window : std::as_const(m_windows))
        delete window.data();
    delete m_engine;
}

QList<SceneDefinition> SceneWindows::definitions()
{
    SceneDefinition settings;
    settings.identifier = settingsIdentifier;
    settings.kind = QStringLiteral("Settings");
    settings.title = QStringLiteral("Kelm Settings");
    settings.size = QSize(780, 580);
    settings.fixedSize = true;
    settings.content = QUrl(QStringLiteral("qrc:/App/Scenes/SettingsTabsView.qml"));
    settings.contentProperties = [](AppState& state, QObject*) {
        return QVariantMap{{QStringLiteral("appState"), QVariant::fromValue<QObject*>(&state)},
                           {QStringLiteral("updater"), QVariant::fromValue<QObject*>(state.updaterController())},
                           {QStringLiteral("tabs"), settingsTabs()}};
    };

    SceneDefinition chatHistory;
    chatHistory.identifier = chatHistoryIdentifier;
    chatHistory.kind = QStringLiteral("Chat history");
    chatHistory.title = QStringLiteral("Chat");
    chatHistory.size = QSize(900, 600);
    chatHistory.minimumSize = QSize(900, 600);
    chatHistory.content = QUrl(QStringLiteral("qrc:/Features/ChatHistory/ChatHistoryView.qml"));
    // The owner is the window's SceneModel, so each newly built window gets a fresh view model
    // that is destroyed with it.
    chatHistory.contentProperties = [](AppState& state, QObject* owner) {
        return QVariantMap{
            {QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(new ChatHistoryViewModel(&state, owner))}};
    };

    SceneDefinition transcripts;
    transcripts.identifier = transcriptsIdentifier;
    transcripts.kind = QStringLiteral("Transcripts");
    transcripts.title = QStringLiteral("Transcripts");
    transcripts.size = QSize(640, 520);
    transcripts.minimumSize = QSize(480, 320);
    transcripts.content = QUrl(QStringLiteral("qrc:/Features/Transcripts/TranscriptsView.qml"));
    transcripts.contentProperties = [](AppState& state, QObject* owner) {
        return QVariantMap{
            {QStringLiteral("transcripts"), QVariant::fromValue<QObject*>(new TranscriptsViewModel(&state, owner))}};
    };

    return {settings, chatHistory, transcripts};
}

QVariantList SceneWindows::settingsTabs()
{
    struct Tab {
        const char* key;
        const char* label;
        const char* symbol;
        const char* pane;       // resource path of the pane, when it exists
        bool needsUpdater;      // the pane takes the updater instead of the state
    };
    static const Tab tabs[] = {
        {"general", "General", "gear", "/Features/Settings/General/GeneralSettingsView.qml", false},
        {"models", "Models", "cloud", "/Features/Settings/Models/ProvidersSettingsView.qml", false},
        {"mcp", "MCP", "server.rack", "/Features/Settings/MCP/MCPSettingsView.qml", false},
        {"commands", "Commands", "command", "/Features/Settings/Commands/CommandsSettingsView.qml", false},
        {"tools", "Tools", "wrench.and.screwdriver", "/Features/Settings/Tools/SystemToolsSettingsView.qml", false},
        {"about", "About", "info.circle", "/Features/Settings/About/AboutView.qml", true},
    };
    QVariantList list;
    for (const Tab& tab : tabs) {
        const QString label = QString::fromLatin1(tab.label);
        const QUrl pane = tab.pane ? resourceIfPresent(QString::fromLatin1(tab.pane)) : QUrl();
        list << QVariantMap{
            {QStringLiteral("key"), QString::fromLatin1(tab.key)},
            {QStringLiteral("label"), label},
            {QStringLiteral("icon"),
             resourceIfPresent(QStringLiteral("/Resources/icons/%1.svg").arg(QString::fromLatin1(tab.symbol)))},
            {QStringLiteral("pane"), pane},
            {QStringLiteral("needsUpdater"), tab.needsUpdater},
            {QStringLiteral("placeholder"),
             QStringLiteral("The %1 settings are not part of this version of Kelm yet.").arg(label)},
        };
    }
    return list;
}

QQmlEngine* SceneWindows::engine()
{
    if (!m_engine) {
        // Types have to be known before any QML loads, and every window's component takes its
        // engine from here.
        registerQmlTypes();
        m_engine = new QQmlEngine(this);
    }
    return m_engine;
}

QQuickWindow* SceneWindows::window(const QString& identifier) const
{
    return m_windows.value(identifier).data();
}

QQuickWindow* SceneWindows::open(const QString& identifier)
{
    if (QQuickWindow* existing = window(identifier)) {
        bringWindowForward(existing);
        return existing;
    }
    const QList<SceneDefinition> all = definitions();
    const auto it = std::find_if(all.begin(), all.end(),
                                 [&](const SceneDefinition& d) { return d.identifier == identifier; });
    if (it == all.end())
        return nullptr;
    QQuickWindow* created = create(*it);
    if (created)
        emit windowOpened(identifier, created);
    return created;
}

QQuickWindow* SceneWindows::create(const SceneDefinition& definition)
{
    const bool available = m_storeAvailable ? m_storeAvailable() : false;
    // The model must exist before the window that will own it, so it has no parent yet and the
    // failure path below deletes it by hand.
    auto* model = new SceneModel(definition, m_appState, available);
    QQmlComponent component(engine(), sceneWindowUrl);
    QObject* object =
        component.createWithInitialProperties({{QStringLiteral("scene"), QVariant::fromValue<QObject*>(model)}});
    auto* window = qobject_cast<QQuickWindow*>(object);
    // Also reached when the QML loads but its root isn't a window; then the object is not null and
    // goes before the model it was given.
    if (!window) {
        appLog.error([&] {
            return QStringLiteral("Window could not be built identifier=%1 error=%2")
                .arg(definition.identifier, component.errorString().trimmed());
        });
        delete object;
        delete model;
        return nullptr;
    }
    model->setParent(window);
    m_windows.insert(definition.identifier, window);

    // Appearing: an ordinary application with this window in front.
    auto appeared = std::make_shared<QMetaObject::Connection>();
    *appeared = connect(window, &QQuickWindow::frameSwapped, this, [this, appeared] {
        // frameSwapped comes with every frame, so the handler disconnects itself on the first. Its
        // connection is known only once connect() returns, hence the shared holder that the lambda
        // captures beforehand.
        disconnect(*appeared);
        m_appState.setActivationPolicy(AppState::ActivationPolicy::regular);
        m_appState.focusVisiblePrimaryWindow();
    });
    // Closing ends the window; back to the tray alone when no other window
    // is left.
    const QString identifier = definition.identifier;
    // Hiding counts as closing; minimising doesn't, since the window stays visible to Qt.
    connect(window, &QWindow::visibleChanged, this, [this, window, identifier](bool visible) {
        if (visible)
            return;
        // Dropped at once, not when the deletion happens, so that opening again in between builds
        // a new window instead of raising this one. The comparison keeps the entry of a newer
        // window under the same identifier.
        if (m_windows.value(identifier) == window)
            m_windows.remove(identifier);
        // The window is still emitting this signal, so it can't be deleted directly.
        window->deleteLater();
        m_appState.restoreAccessoryModeIfPossible();
    });
    // Shown last, so both handlers are connected before the first frame and the map already holds
    // the window.
    window->show();
    return window;
}
