#pragma once

#include "Core/Models/AppSettings.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include <functional>
#include <optional>

class AppState;
Q_MOC_INCLUDE("Core/AppState.h")

// The General pane: the settings record it edits, the two prompts and their
// editor, the log folder, and what showing the pane applies to the speech
// manager.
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

public:
    enum class PromptEditorTarget { system, defaultCommandBar };
    // The target a raw text names; nothing for any other text.
    static std::optional<PromptEditorTarget> promptEditorTarget(const QString& rawValue);
    static QString rawValue(PromptEditorTarget target);

    explicit GeneralSettingsViewModel(QObject* parent = nullptr);
    ~GeneralSettingsViewModel() override;

    AppState* appState() const;
    void setAppState(AppState* state);

    // The pane's settings record (see above). Defaults without a store.
    AppSettings settings();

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

    // Each time the pane is shown: the stored microphone (empty: the
    // system's default), model and variant go to the speech manager, which
    // loads the model when its files are present.
    Q_INVOKABLE void appear();

    // Creates the log folder in the background and shows it in the file
    // manager without waiting for it.
    Q_INVOKABLE void openLogsFolder();
    // How the folder is shown; tests hand in their own.
    void setFolderOpener(std::function<void(const QString&)> opener) { m_folderOpener = std::move(opener); }

signals:
    void appStateChanged();
    void promptEditorTargetChanged();
    void editedPromptChanged();

private:
    // The record to edit; nothing while the store can't be read and no
    // record is known (creating one then could make a second).
    std::optional<AppSettings> editableSettings();
    void save(const AppSettings& settings);

    QPointer<AppState> m_appState;
    std::optional<AppSettings> m_settings; // the last record read or written
    bool m_lastSaveFailed = false;         // m_settings is newer than the store's
    std::optional<PromptEditorTarget> m_target;
    std::function<void(const QString&)> m_folderOpener;
};
