#include "Core/AppState.h"

#include "Core/Persistence/ModelStore.h"
#include "platform/x11/DesktopApplications.h"

#include <QGuiApplication>
#include <QWindow>

#include <algorithm>

AppState::AppState(QObject* parent)
    : AppState(Services(), parent)
{
}

AppState::AppState(Services services, QObject* parent)
    : QObject(parent)
    , m_services(std::move(services))
{
    for (QObject* object : std::as_const(m_services.owned))
        object->setParent(this);
    m_services.owned.clear();
}

AppState::~AppState() = default;

void AppState::setModelContainer(ModelStore* store)
{
    if (m_modelContainer.data() == store)
        return;
    m_modelContainer = store;
    emit modelContainerChanged();
}

void AppState::setModelStoreFailureMessage(const std::optional<QString>& message)
{
    if (m_modelStoreFailureMessage == message)
        return;
    m_modelStoreFailureMessage = message;
    emit modelStoreFailureMessageChanged();
}

void AppState::setActiveConversation(const std::optional<Conversation>& conversation)
{
    // Records compare by identity: the same conversation with other field
    // values is stored without a notification.
    const bool same = m_activeConversation.has_value() == conversation.has_value()
                      && (!conversation || *m_activeConversation == *conversation);
    m_activeConversation = conversation;
    if (!same)
        emit activeConversationChanged();
}

namespace {

// Stores `value` and notifies only when it differs.
template <typename T, typename Signal>
void assign(AppState* state, T& field, const T& value, Signal signal)
{
    if (field == value)
        return;
    field = value;
    emit(state->*signal)();
}

} // namespace

void AppState::setCommandBarController(CommandBarController* controller)
{
    // Written once at start-up; always announced.
    m_commandBarController = controller;
    emit commandBarControllerChanged();
}

void AppState::setVoicePasteController(VoicePasteController* controller)
{
    m_voicePasteController = controller;
    emit voicePasteControllerChanged();
}

void AppState::setHotkeyManager(HotkeyManager* manager)
{
    m_hotkeyManager = manager;
    emit hotkeyManagerChanged();
}

void AppState::setUpdaterController(UpdaterController* controller)
{
    if (m_updaterController == controller)
        return;
    m_updaterController = controller;
    emit updaterControllerChanged();
}

void AppState::setSelectedSettingsTab(SettingsTab tab)
{
    assign(this, m_selectedSettingsTab, tab, &AppState::selectedSettingsTabChanged);
}

void AppState::setCommandBarVisible(bool visible)
{
    assign(this, m_isCommandBarVisible, visible, &AppState::isCommandBarVisibleChanged);
}

void AppState::setSelectedText(const std::optional<QString>& text)
{
    assign(this, m_selectedText, text, &AppState::selectedTextChanged);
}

void AppState::setSourceAppName(const std::optional<QString>& name)
{
    assign(this, m_sourceAppName, name, &AppState::sourceAppNameChanged);
}

void AppState::setAppContextText(const std::optional<QString>& text)
{
    assign(this, m_appContextText, text, &AppState::appContextTextChanged);
}

void AppState::setOcrText(const std::optional<QString>& text)
{
    assign(this, m_ocrText, text, &AppState::ocrTextChanged);
}

void AppState::setWindowContentText(const std::optional<QString>& text)
{
    assign(this, m_windowContentText, text, &AppState::windowContentTextChanged);
}

void AppState::setTranscriptText(const std::optional<QString>& text)
{
    assign(this, m_transcriptText, text, &AppState::transcriptTextChanged);
}

void AppState::setSourceAppPID(const std::optional<qint32>& pid)
{
    assign(this, m_sourceAppPID, pid, &AppState::sourceAppPIDChanged);
}

void AppState::setScreenshotData(const std::optional<QByteArray>& data)
{
    // QByteArray compares by content, so an equal copy is no change.
    assign(this, m_screenshotData, data, &AppState::screenshotDataChanged);
}

void AppState::setUseSourceContextForCurrentChat(bool use)
{
    assign(this, m_useSourceContextForCurrentChat, use, &AppState::useSourceContextForCurrentChatChanged);
}

void AppState::setActivationPolicy(ActivationPolicy policy)
{
    assign(this, m_activationPolicy, policy, &AppState::activationPolicyChanged);
}

namespace WindowListRules {

bool isPrimaryWindow(const WindowListEntry& window)
{
    return window.visible && window.titled && !window.panel;
}

bool shouldRestoreAccessoryMode(const QList<WindowListEntry>& windows)
{
    return std::none_of(windows.begin(), windows.end(), isPrimaryWindow);
}

qsizetype windowToFocus(const QList<WindowListEntry>& windows)
{
    for (qsizetype i = windows.size() - 1; i >= 0; --i)
        if (isPrimaryWindow(windows.at(i)))
            return i;
    return -1;
}

WindowListEntry describe(const QWindow& window)
{
    WindowListEntry entry;
    const QWindow::Visibility visibility = window.visibility();
    entry.visible = window.isVisible() && visibility != QWindow::Hidden && visibility != QWindow::Minimized
                    && !(window.windowStates() & Qt::WindowMinimized);
    const Qt::WindowFlags flags = window.flags();
    entry.titled = !(flags & (Qt::FramelessWindowHint | Qt::BypassWindowManagerHint));
    // Only plain top-level windows are primary: dialogs (the alert), tool
    // windows (the command bar and overlays), popups (menus), tooltips and
    // splash screens are panels, and so is a window without a title bar
    // (the tray icon).
    entry.panel = window.type() != Qt::Window;
    return entry;
}

} // namespace WindowListRules

namespace {

// The application's top-level windows in the order they were created.
QList<QWindow*> applicationWindows()
{
    return QGuiApplication::topLevelWindows();
}

QList<WindowListEntry> describeAll(const QList<QWindow*>& windows)
{
    QList<WindowListEntry> entries;
    entries.reserve(windows.size());
    for (const QWindow* window : windows)
        entries << WindowListRules::describe(*window);
    return entries;
}

} // namespace

void AppState::restoreAccessoryModeIfPossible()
{
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (WindowListRules::shouldRestoreAccessoryMode(describeAll(applicationWindows())))
                setActivationPolicy(ActivationPolicy::accessory);
        },
        Qt::QueuedConnection);
}

void AppState::focusVisiblePrimaryWindow()
{
    QMetaObject::invokeMethod(
        this,
        [] {
            const QList<QWindow*> windows = applicationWindows();
            const qsizetype index = WindowListRules::windowToFocus(describeAll(windows));
            if (index < 0)
                return;
            QWindow* window = windows.at(index);
            window->raise();
            window->requestActivate();
            // The user asked for this window (a tray menu item, a window
            // opening), so ask the window manager as a pager would: it then
            // doesn't refuse the focus to an application that is not in front.
            if (X11::isAvailable())
                DesktopApplications::activateWindow(X11::Window(window->winId()));
        },
        Qt::QueuedConnection);
}
