#pragma once

#include "Core/Models/Command.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

class AppState;
Q_MOC_INCLUDE("Core/AppState.h")
class ModelStore;

// The commands pane's detail form for one stored command: its name, prompt
// and output mode, each written to the store as it changes (there is no
// Save button). Follows the store, so a change made elsewhere shows here.
// The full editor (icon, shortcut, provider, sampling, tools) takes this
// place in the pane's detail area.
class CommandEditorModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(AppState* appState READ appState WRITE setAppState NOTIFY appStateChanged)
    Q_PROPERTY(QString commandId READ commandId WRITE setCommandId NOTIFY commandChanged)
    Q_PROPERTY(bool exists READ exists NOTIFY commandChanged)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY commandChanged)
    Q_PROPERTY(QString slashName READ slashName NOTIFY commandChanged)
    Q_PROPERTY(QString prompt READ prompt WRITE setPrompt NOTIFY commandChanged)
    Q_PROPERTY(int outputMode READ outputMode WRITE setOutputMode NOTIFY commandChanged)
    Q_PROPERTY(QStringList outputModes READ outputModes CONSTANT)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)

public:
    explicit CommandEditorModel(QObject* parent = nullptr);

    AppState* appState() const;
    void setAppState(AppState* state);
    void setStore(ModelStore* store);

    QString commandId() const;
    void setCommandId(const QString& id);
    bool exists() const { return m_command.has_value(); }

    QString name() const { return m_command ? m_command->name : QString(); }
    void setName(const QString& name);
    // "/" and the name in lower case, each space a "-"; nothing trimmed.
    QString slashName() const;
    QString prompt() const { return m_command ? m_command->prompt : QString(); }
    void setPrompt(const QString& prompt);
    // The index of the output mode among outputModes.
    int outputMode() const;
    void setOutputMode(int index);
    // The output modes' texts, in order.
    static QStringList outputModes();

    QString errorText() const { return m_errorText; }

signals:
    void appStateChanged();
    void commandChanged();
    void errorTextChanged();

private:
    void reload();
    template <typename Change>
    void change(Change&& apply);

    QPointer<AppState> m_appState;
    QPointer<ModelStore> m_store;
    QMetaObject::Connection m_storeConnection;
    QUuid m_id;
    std::optional<Command> m_command;
    QString m_errorText;
};
