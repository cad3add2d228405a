#pragma once

#include "Core/Models/Command.h"
#include "Core/Models/ProviderConfig.h"
#include "Features/Settings/Commands/CommandToolsPicker.h"
#include "Features/Settings/StoreBinding.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QVariantList>

#include <functional>
#include <optional>

class AppState;
Q_MOC_INCLUDE("Core/AppState.h")
class GlobalShortcuts;
class ModelStore;

// The commands pane's editor of one stored command: name and icon, slash
// name, global shortcut, prompt, output mode, provider, sampling and tools.
// There is no Save button: every change is written to the store at once, on
// a fresh copy of the record, so an edit never writes back stale fields. A
// save that fails is logged and its reason shown (errorText). Follows the
// store, so a change made elsewhere shows here.
class CommandEditorModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(AppState* appState READ appState WRITE setAppState NOTIFY appStateChanged)
    Q_PROPERTY(QString commandId READ commandId WRITE setCommandId NOTIFY commandChanged)
    Q_PROPERTY(bool exists READ exists NOTIFY commandChanged)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY commandChanged)
    Q_PROPERTY(QString slashName READ slashName NOTIFY commandChanged)
    Q_PROPERTY(QString icon READ icon WRITE setIcon NOTIFY commandChanged)
    Q_PROPERTY(QString prompt READ prompt WRITE setPrompt NOTIFY commandChanged)
    Q_PROPERTY(int outputMode READ outputMode WRITE setOutputMode NOTIFY commandChanged)
    Q_PROPERTY(QStringList outputModes READ outputModes CONSTANT)

    Q_PROPERTY(QString hotkeyIdentifier READ hotkeyIdentifier NOTIFY commandChanged)
    Q_PROPERTY(QString shortcutLabel READ shortcutLabel NOTIFY shortcutChanged)
    Q_PROPERTY(QString shortcutMessage READ shortcutMessage NOTIFY shortcutChanged)

    Q_PROPERTY(QStringList providerNames READ providerNames NOTIFY providersChanged)
    Q_PROPERTY(int providerIndex READ providerIndex WRITE setProviderIndex NOTIFY providersChanged)

    Q_PROPERTY(double temperature READ temperature WRITE setTemperature NOTIFY commandChanged)
    Q_PROPERTY(double topP READ topP WRITE setTopP NOTIFY commandChanged)
    Q_PROPERTY(double frequencyPenalty READ frequencyPenalty WRITE setFrequencyPenalty NOTIFY commandChanged)
    Q_PROPERTY(double presencePenalty READ presencePenalty WRITE setPresencePenalty NOTIFY commandChanged)
    Q_PROPERTY(QString temperatureText READ temperatureText NOTIFY commandChanged)
    Q_PROPERTY(QString topPText READ topPText NOTIFY commandChanged)
    Q_PROPERTY(QString frequencyPenaltyText READ frequencyPenaltyText NOTIFY commandChanged)
    Q_PROPERTY(QString presencePenaltyText READ presencePenaltyText NOTIFY commandChanged)
    Q_PROPERTY(QString maxTokensText READ maxTokensText WRITE setMaxTokensText NOTIFY maxTokensTextChanged)
    Q_PROPERTY(QString maxTokensError READ maxTokensError NOTIFY maxTokensTextChanged)
    Q_PROPERTY(QString topKText READ topKText WRITE setTopKText NOTIFY commandChanged)

    Q_PROPERTY(bool toolsEnabled READ toolsEnabled WRITE setToolsEnabled NOTIFY commandChanged)
    Q_PROPERTY(bool hasTools READ hasTools NOTIFY toolsChanged)
    Q_PROPERTY(QString toolsCaption READ toolsCaption NOTIFY toolsChanged)
    Q_PROPERTY(QVariantList toolSections READ toolSections NOTIFY toolsChanged)
    // Kept apart from the sections, so opening one leaves the others' views
    // as they are and the view can animate it.
    Q_PROPERTY(QStringList expandedToolSections READ expandedToolSections NOTIFY expandedToolSectionsChanged)

    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)

public:
    explicit CommandEditorModel(QObject* parent = nullptr);
    ~CommandEditorModel() override;

    AppState* appState() const;
    void setAppState(AppState* state);
    void setStore(ModelStore* store);

    QString commandId() const;
    void setCommandId(const QString& id);
    bool exists() const { return m_command.has_value(); }
    const std::optional<Command>& command() const { return m_command; }

    QString name() const { return m_command ? m_command->name : QString(); }
    void setName(const QString& name);
    QString slashName() const;
    // The symbol name; empty for none.
    QString icon() const { return m_command ? m_command->icon.value_or(QString()) : QString(); }
    void setIcon(const QString& icon);
    QString prompt() const { return m_command ? m_command->prompt : QString(); }
    void setPrompt(const QString& prompt);
    // The index of the output mode among outputModes.
    int outputMode() const;
    void setOutputMode(int index);
    // The output modes' texts, in order.
    static QStringList outputModes();

    // The command's own shortcut. "Add Hotkey" gives the command the name
    // "command-" + its upper-case id and registers its handler; recording
    // keys stores them under that name.
    QString hotkeyIdentifier() const;
    Q_INVOKABLE void addHotkey();
    // The keys of a key press: false (keep listening) for a modifier alone
    // or a key that can't be a global shortcut.
    Q_INVOKABLE bool recordShortcut(int key, int modifiers);
    // While the recorder listens, every global shortcut lets go of its keys,
    // so that pressing a saved command's keys reaches the recorder instead
    // of running the command.
    Q_INVOKABLE void setRecording(bool recording);
    Q_INVOKABLE void clearShortcut();
    QString shortcutLabel() const;
    // Why the recorded keys don't work: held by another program, or no
    // modifier. Empty while they are fine.
    QString shortcutMessage() const { return m_shortcutMessage; }

    // "Default (active)" first, then each provider by its display name.
    QStringList providerNames() const;
    // 0 for none; -1 when the stored provider is no longer there.
    int providerIndex() const;
    void setProviderIndex(int index);

    // Sliders: the stored value, or what an unset field stands for.
    double temperature() const { return m_command ? m_command->temperature.value_or(1.0) : 1.0; }
    void setTemperature(double value);
    double topP() const { return m_command ? m_command->topP.value_or(1.0) : 1.0; }
    void setTopP(double value);
    double frequencyPenalty() const { return m_command ? m_command->frequencyPenalty.value_or(0.0) : 0.0; }
    void setFrequencyPenalty(double value);
    double presencePenalty() const { return m_command ? m_command->presencePenalty.value_or(0.0) : 0.0; }
    void setPresencePenalty(double value);
    QString temperatureText() const;
    QString topPText() const;
    QString frequencyPenaltyText() const;
    QString presencePenaltyText() const;

    // "Max Output Tokens:" keeps the text as typed. A whole number above 0
    // is stored, other text stores unset, and 0 or below is refused: the
    // stored value stays and maxTokensError says why.
    QString maxTokensText() const { return m_maxTokensText; }
    void setMaxTokensText(const QString& text);
    QString maxTokensError() const { return m_maxTokensError; }
    // Refills the field from the record (each time the group opens).
    Q_INVOKABLE void reloadMaxTokensText();
    // "Top K:" shows the record: its number, or empty when unset.
    QString topKText() const;
    void setTopKText(const QString& text);

    bool toolsEnabled() const { return m_command && m_command->toolsEnabled; }
    void setToolsEnabled(bool on);
    bool hasTools() const { return !m_allToolNames.isEmpty(); }
    QString toolsCaption() const;
    QVariantList toolSections() const;
    // One tool's switch in the picker.
    Q_INVOKABLE void setToolEnabled(const QString& name, bool on);
    Q_INVOKABLE void toggleToolSection(const QString& sectionId);
    QStringList expandedToolSections() const;
    // The selection the picker shows: the stored list, or every tool when
    // the command has none.
    QSet<QString> toolSelection() const;

    QString errorText() const { return m_errorText; }

signals:
    void appStateChanged();
    void commandChanged();
    void shortcutChanged();
    void providersChanged();
    void maxTokensTextChanged();
    void toolsChanged();
    void expandedToolSectionsChanged();
    void errorTextChanged();

private:
    void reload();
    void reloadProviders();
    void reloadTools();
    void show(const std::optional<Command>& next);
    bool change(const std::function<void(Command&)>& apply);
    void setErrorText(const QString& text);
    GlobalShortcuts& shortcuts() const;
    void registerHotkey();
    void checkShortcut();
    QString commandPurpose() const;
    ModelStore* store() const { return m_binding.store(); }

    StoreBinding m_binding;
    QList<QMetaObject::Connection> m_toolConnections;
    QUuid m_id;
    std::optional<Command> m_command;
    QList<ProviderConfig> m_providers;
    QStringList m_allToolNames;
    QList<CommandToolsPicker::Section> m_sections;
    QSet<QString> m_expandedSections;
    QString m_maxTokensText;
    QString m_maxTokensError;
    QString m_shortcutMessage;
    bool m_recording = false;
    QString m_errorText;
    int m_savesQueued = 0; // edits waiting behind the store's worker
};
