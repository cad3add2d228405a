#pragma once

#include "Core/Chat/ChatPartStream.h"
#include "Core/Models/Conversation.h"
#include "Core/Persistence/ModelStore.h" // QPointer<ModelStore> below needs the whole type

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class CommandBarController;
class HotkeyManager;
class MCPManager;
class ModelStore;
class QWindow;
class SpeechToTextManager;
class SystemToolManager;
class ToolSource;
class UpdaterController;
class VoicePasteController;

// How one of Kelm's windows counts for the rules that switch Kelm between
// living in the tray alone and being an ordinary application.
struct WindowListEntry {
    bool visible = false; // on screen: shown and not minimised
    bool titled = false;  // has a title bar
    bool panel = false;   // a panel, dialog, popup or tool window (the command bar, the alert, menus)
};

namespace WindowListRules {

// A primary window is visible, titled and not a panel: the settings,
// chat-history and transcripts windows while they are on screen.
bool isPrimaryWindow(const WindowListEntry& window);
// True when no window of the list is a primary window (Kelm then goes back
// to the tray alone).
bool shouldRestoreAccessoryMode(const QList<WindowListEntry>& windows);
// The index of the last primary window in the list, or -1 when there is none.
qsizetype windowToFocus(const QList<WindowListEntry>& windows);
// How a real window counts.
WindowListEntry describe(const QWindow& window);

} // namespace WindowListRules

// The application's single observable state, created once at launch and kept
// for the life of the process. Every setter stores the new value and
// notifies only when it differs from the current one (texts by equality,
// conversations by record identity, the store by pointer).
//
// This holds the members the chat engine uses; the application shell adds
// its own alongside them.
class AppState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString modelStoreFailureMessage READ modelStoreFailureMessageText NOTIFY modelStoreFailureMessageChanged)
    Q_PROPERTY(bool hasModelContainer READ hasModelContainer NOTIFY modelContainerChanged)
    Q_PROPERTY(SettingsTab selectedSettingsTab READ selectedSettingsTab WRITE setSelectedSettingsTab NOTIFY
                   selectedSettingsTabChanged)
    Q_PROPERTY(bool isCommandBarVisible READ isCommandBarVisible WRITE setCommandBarVisible NOTIFY
                   isCommandBarVisibleChanged)
    Q_PROPERTY(ActivationPolicy activationPolicy READ activationPolicy NOTIFY activationPolicyChanged)

public:
    // The settings window's tabs, in the order it shows them.
    enum class SettingsTab { general, models, mcp, commands, tools, about };
    Q_ENUM(SettingsTab)

    // Whether Kelm lives in the tray alone (accessory) or is an ordinary
    // application with windows (regular). On Linux every window has its own
    // taskbar entry either way, so the policy changes nothing on screen; it
    // is kept so that the window rules stay the same on every desktop.
    enum class ActivationPolicy { regular, accessory };
    Q_ENUM(ActivationPolicy)

    // The services the state holds for its whole life. Whoever makes the
    // state makes them: start-up and most tests through AppServices::make()
    // (Features/AppServices.h), which gives Kelm's real ones. The chat engine
    // reaches them only through the interfaces here (the two tool sources and
    // the chat backend); features use the typed pointers.
    struct Services {
        MCPManager* mcpManager = nullptr;
        SystemToolManager* systemToolManager = nullptr;
        SpeechToTextManager* sttManager = nullptr;
        ToolSource* mcpTools = nullptr;    // the MCP servers' tools
        ToolSource* systemTools = nullptr; // the built-in tools
        ChatBackend chatBackend;           // runs turns and titles
        // Handed over with the services: the state becomes their QObject
        // parent, so they live exactly as long as it does.
        QList<QObject*> owned;
    };

    // A state without services (no tools, no speech, no chat backend), for
    // tests of the state alone.
    explicit AppState(QObject* parent = nullptr);
    explicit AppState(Services services, QObject* parent = nullptr);
    ~AppState() override;

    // The local store; null when it could not be opened at launch. Not owned:
    // whoever opened it keeps it for the life of the process.
    ModelStore* modelContainer() const { return m_modelContainer.data(); }
    bool hasModelContainer() const { return !m_modelContainer.isNull(); }
    void setModelContainer(ModelStore* store);

    // Why the store is unavailable or could not save; absent while it works.
    const std::optional<QString>& modelStoreFailureMessage() const { return m_modelStoreFailureMessage; }
    QString modelStoreFailureMessageText() const { return m_modelStoreFailureMessage.value_or(QString()); }
    void setModelStoreFailureMessage(const std::optional<QString>& message);

    // Given with the state and never replaced.
    MCPManager* mcpManager() const { return m_services.mcpManager; }
    SystemToolManager* systemToolManager() const { return m_services.systemToolManager; }
    ToolSource* mcpTools() const { return m_services.mcpTools; }
    ToolSource* systemTools() const { return m_services.systemTools; }
    const ChatBackend& chatBackend() const { return m_services.chatBackend; }

    // The conversation the command bar's next chat continues.
    const std::optional<Conversation>& activeConversation() const { return m_activeConversation; }
    void setActiveConversation(const std::optional<Conversation>& conversation);

    // Given with the state and never replaced.
    SpeechToTextManager* sttManager() const { return m_services.sttManager; }

    // Handed over once by start-up, and only when the store opened; the
    // giver keeps them alive as long as this state. A write always notifies.
    CommandBarController* commandBarController() const { return m_commandBarController; }
    void setCommandBarController(CommandBarController* controller);
    VoicePasteController* voicePasteController() const { return m_voicePasteController; }
    void setVoicePasteController(VoicePasteController* controller);
    HotkeyManager* hotkeyManager() const { return m_hotkeyManager; }
    void setHotkeyManager(HotkeyManager* manager);

    // The self-updater, handed over at launch whether or not the store
    // opened; null when this build has none. Kept alive by the giver.
    UpdaterController* updaterController() const { return m_updaterController; }
    void setUpdaterController(UpdaterController* controller);

    // The settings window shows this tab; kept for the run only.
    SettingsTab selectedSettingsTab() const { return m_selectedSettingsTab; }
    void setSelectedSettingsTab(SettingsTab tab);

    bool isCommandBarVisible() const { return m_isCommandBarVisible; }
    void setCommandBarVisible(bool visible);

    // The context captured from the application in front for the current
    // command-bar request.
    const std::optional<QString>& selectedText() const { return m_selectedText; }
    void setSelectedText(const std::optional<QString>& text);
    const std::optional<QString>& sourceAppName() const { return m_sourceAppName; }
    void setSourceAppName(const std::optional<QString>& name);
    const std::optional<QString>& appContextText() const { return m_appContextText; }
    void setAppContextText(const std::optional<QString>& text);
    const std::optional<QString>& ocrText() const { return m_ocrText; }
    void setOcrText(const std::optional<QString>& text);
    const std::optional<QString>& windowContentText() const { return m_windowContentText; }
    void setWindowContentText(const std::optional<QString>& text);
    const std::optional<QString>& transcriptText() const { return m_transcriptText; }
    void setTranscriptText(const std::optional<QString>& text);
    const std::optional<qint32>& sourceAppPID() const { return m_sourceAppPID; }
    void setSourceAppPID(const std::optional<qint32>& pid);
    // JPEG bytes; equal contents count as the same value.
    const std::optional<QByteArray>& screenshotData() const { return m_screenshotData; }
    void setScreenshotData(const std::optional<QByteArray>& data);
    bool useSourceContextForCurrentChat() const { return m_useSourceContextForCurrentChat; }
    void setUseSourceContextForCurrentChat(bool use);

    ActivationPolicy activationPolicy() const { return m_activationPolicy; }
    void setActivationPolicy(ActivationPolicy policy);

    // Back to the tray alone when no primary window is left on screen. Runs
    // on a later turn of the event loop, so a window that is closing has
    // left the list by then. Never switches to regular itself.
    void restoreAccessoryModeIfPossible();
    // Brings the last primary window of the application's window list to the
    // front and gives it the keyboard focus; nothing when there is none.
    // Also runs on a later turn of the event loop.
    void focusVisiblePrimaryWindow();

signals:
    void modelContainerChanged();
    void modelStoreFailureMessageChanged();
    void activeConversationChanged();
    void commandBarControllerChanged();
    void voicePasteControllerChanged();
    void hotkeyManagerChanged();
    void updaterControllerChanged();
    void selectedSettingsTabChanged();
    void isCommandBarVisibleChanged();
    void selectedTextChanged();
    void sourceAppNameChanged();
    void appContextTextChanged();
    void ocrTextChanged();
    void windowContentTextChanged();
    void transcriptTextChanged();
    void sourceAppPIDChanged();
    void screenshotDataChanged();
    void useSourceContextForCurrentChatChanged();
    void activationPolicyChanged();

private:
    QPointer<ModelStore> m_modelContainer;
    std::optional<QString> m_modelStoreFailureMessage;
    Services m_services;
    std::optional<Conversation> m_activeConversation;
    // Owned by whoever hands them over (start-up), which keeps them for the
    // life of the process.
    CommandBarController* m_commandBarController = nullptr;
    VoicePasteController* m_voicePasteController = nullptr;
    HotkeyManager* m_hotkeyManager = nullptr;
    UpdaterController* m_updaterController = nullptr;
    SettingsTab m_selectedSettingsTab = SettingsTab::general;
    bool m_isCommandBarVisible = false;
    std::optional<QString> m_selectedText;
    std::optional<QString> m_sourceAppName;
    std::optional<QString> m_appContextText;
    std::optional<QString> m_ocrText;
    std::optional<QString> m_windowContentText;
    std::optional<QString> m_transcriptText;
    std::optional<qint32> m_sourceAppPID;
    std::optional<QByteArray> m_screenshotData;
    bool m_useSourceContextForCurrentChat = false;
    ActivationPolicy m_activationPolicy = ActivationPolicy::accessory;
};
