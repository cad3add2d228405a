#pragma once

#include "Core/Models/AppSettings.h"
#include "Features/SpeechToText/MicrophoneCapture.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>

class AppState;
class GlobalShortcuts;
class PermissionsSection;
struct PermissionChecks;
class SpeechToTextManager;
class SpeechToTextSection;
Q_MOC_INCLUDE("Core/AppState.h")
Q_MOC_INCLUDE("Features/Settings/General/PermissionsSection.h")
Q_MOC_INCLUDE("Features/Settings/General/SpeechToTextSection.h")

// The General pane: the settings record it edits, the two global shortcuts,
// the speech section, the two prompts and their editor, the permission rows,
// the log folder, and what showing the pane applies to the speech manager.
//
// The pane's record is the store's first settings record. When the store
// holds none, the first access creates one with the defaults and saves it;
// a failed save keeps that record in memory, so no second one is ever made.
// Reading never writes: a prompt left unset shows the built-in text without
// storing it.
class GeneralSettingsViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(AppState* appState READ appState WRITE setAppState NOTIFY appStateChanged)
    // "system", "defaultCommandBar", or empty while no editor is open.
    Q_PROPERTY(QString promptEditorTarget READ promptEditorTargetText NOTIFY promptEditorTargetChanged)
    // The text the open editor edits; every write is stored and saved at once.
    Q_PROPERTY(QString editedPrompt READ editedPrompt WRITE setEditedPrompt NOTIFY editedPromptChanged)
    Q_PROPERTY(bool showsContextVariables READ showsContextVariables NOTIFY promptEditorTargetChanged)
    // [{token, label}] of the variable chips the command-bar prompt offers.
    Q_PROPERTY(QVariantList contextVariables READ contextVariables CONSTANT)
    Q_PROPERTY(QString logsPath READ logsPath CONSTANT)
    // While shown, the permission rows and the microphone list are read
    // again every two seconds.
    Q_PROPERTY(bool shown READ isShown WRITE setShown NOTIFY shownChanged)
    Q_PROPERTY(SpeechToTextSection* speech READ speech CONSTANT)
    Q_PROPERTY(PermissionsSection* permissions READ permissions CONSTANT)
    // By shortcut name ("showCommandBar", "voicePaste"): the keys in force
    // ("Alt+Space"), and what went wrong with them or with the last change.
    Q_PROPERTY(QVariantMap shortcutLabels READ shortcutLabels NOTIFY shortcutsChanged)
    Q_PROPERTY(QVariantMap shortcutMessages READ shortcutMessages NOTIFY shortcutsChanged)

public:
    enum class PromptEditorTarget { system, defaultCommandBar };
    // The target a raw text names; nothing for any other text.
    static std::optional<PromptEditorTarget> promptEditorTarget(const QString& rawValue);
    static QString rawValue(PromptEditorTarget target);

    explicit GeneralSettingsViewModel(QObject* parent = nullptr);
    ~GeneralSettingsViewModel() override;

    AppState* appState() const;
    void setAppState(AppState* state);

    static constexpr int permissionRefreshMs = 2000;

    // The pane's settings record (see above). Defaults without a store.
    AppSettings settings();
    // Changes the record and saves it; a failed save is ignored (the change
    // stays in memory). False when there is no record to change.
    bool changeSettings(const std::function<void(AppSettings&)>& change);

    SpeechToTextManager* speechManager() const;
    SpeechToTextSection* speech() const { return m_speech; }
    PermissionsSection* permissions() const { return m_permissions; }

    // The microphones as last listed (on showing, and every refresh).
    const QList<AudioInputDevice>& availableMicrophones() const { return m_microphones; }
    // How they are listed; tests hand in their own.
    void setMicrophoneLister(std::function<QList<AudioInputDevice>()> lister);
    // What the permission rows read (the microphones are counted from the
    // pane's list); tests hand in their own.
    void setPermissionChecks(PermissionChecks checks);

    bool isShown() const { return m_shown; }
    // Showing runs appear() and reads the permissions; the refresh runs
    // until the pane is hidden.
    void setShown(bool shown);

    // The two shortcuts, in the component the shell registered them with.
    static inline const QStringList shortcutNames{QStringLiteral("showCommandBar"), QStringLiteral("voicePaste")};
    QVariantMap shortcutLabels() const;
    QVariantMap shortcutMessages() const;
    // A key press in a recorder: false while it should go on listening (a
    // modifier alone). Keys another program or the other shortcut holds are
    // refused, and the old keys stay.
    Q_INVOKABLE bool recordShortcut(const QString& name, int key, int modifiers);
    // No keys at all for the name.
    Q_INVOKABLE void clearShortcut(const QString& name);
    // While a recorder listens, every global shortcut (the two, and the
    // commands') lets go of its keys, so that pressing them reaches the
    // recorder.
    Q_INVOKABLE void setRecording(bool recording);
    // Tests hand in their own component.
    void setShortcuts(GlobalShortcuts* shortcuts);

    // The prompt a target's editor shows: the command-bar prompt falls back
    // on the built-in text while unset (an empty text stays empty).
    QString promptText(PromptEditorTarget target);
    // Stores the text as typed and saves; a failed save is ignored.
    void setPromptText(PromptEditorTarget target, const QString& text);

    std::optional<PromptEditorTarget> currentPromptEditorTarget() const { return m_target; }
    QString promptEditorTargetText() const;
    QString editedPrompt();
    void setEditedPrompt(const QString& text);
    bool showsContextVariables() const { return m_target == PromptEditorTarget::defaultCommandBar; }
    QVariantList contextVariables() const;
    QString logsPath() const;

    // Opens the editor on a target's prompt; an unknown raw text opens none.
    Q_INVOKABLE void openPromptEditor(const QString& rawTarget);
    // Closing writes nothing: every change was saved as it was typed.
    Q_INVOKABLE void closePromptEditor();

    // Each time the pane is shown: the microphones are listed; the stored
    // microphone (empty: the system's default), model and variant go to the
    // speech manager, which loads the model when its files are present.
    Q_INVOKABLE void appear();
    // One refresh: the permission rows and the microphone list.
    void refresh();

    // Creates the log folder in the background and shows it in the file
    // manager without waiting for it.
    Q_INVOKABLE void openLogsFolder();
    // How the folder is shown; tests hand in their own.
    void setFolderOpener(std::function<void(const QString&)> opener) { m_folderOpener = std::move(opener); }

signals:
    void appStateChanged();
    void shownChanged();
    void shortcutsChanged();
    void promptEditorTargetChanged();
    void editedPromptChanged();

private:
    // The record to edit; nothing while the store can't be read and no
    // record is known (creating one then could make a second).
    std::optional<AppSettings> editableSettings();
    void save(const AppSettings& settings);
    GlobalShortcuts& shortcuts() const;
    void listMicrophones();

    QPointer<AppState> m_appState;
    std::optional<AppSettings> m_settings; // the last record read or written
    bool m_lastSaveFailed = false;         // m_settings is newer than the store's
    int m_savesQueued = 0;                 // saves waiting behind the store's worker
    std::optional<PromptEditorTarget> m_target;
    std::function<void(const QString&)> m_folderOpener;
    std::function<QList<AudioInputDevice>()> m_microphoneLister;
    QList<AudioInputDevice> m_microphones;
    SpeechToTextSection* m_speech = nullptr;
    PermissionsSection* m_permissions = nullptr;
    QTimer m_refreshTimer;
    bool m_shown = false;
    bool m_recording = false;
    QPointer<GlobalShortcuts> m_shortcuts;   // null: the shell's
    QHash<QString, QString> m_shortcutErrors; // from the last change, by name
    QList<QMetaObject::Connection> m_managerConnections;
    // The shortcut component's held reports, while shown.
    QList<QMetaObject::Connection> m_shortcutConnections;
};
