#pragma once

#include "Core/Persistence/ModelStore.h"
#include "Core/Tools/ToolSource.h"
#include "Features/MCP/MCPManager.h"
#include "Features/SystemTools/SystemToolDefinition.h"
#include "Features/SystemTools/ToolExecutors.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <memory>
#include <optional>

class QSettings;

// The registry of Kelm's thirty-five built-in tools: their definitions in
// catalogue order, built once when first asked for (not at start: the tray
// does not need them), and the user's on/off switch for each,
// kept in Kelm's settings file under "systemToolStates" (one JSON object of
// tool name -> boolean). A tool without a switch is off; on a first start only
// "create_command" and "edit_command" are switched on. Main thread only.
class SystemToolManager : public QObject, public ToolSource {
    Q_OBJECT
public:
    static constexpr const char* toolStatesKey = "systemToolStates";

    struct Options {
        QString settingsFile; // an INI file; empty means Kelm's settings file
        ToolPrograms programs;
    };

    // One tool as the settings list it.
    struct ToolSummary {
        QString name;
        QString description;
        bool enabled = false;
        friend bool operator==(const ToolSummary&, const ToolSummary&) = default;
    };

    // Reads the switches once, here.
    explicit SystemToolManager(const QString& settingsFile = {}, QObject* parent = nullptr);
    explicit SystemToolManager(Options options, QObject* parent = nullptr);
    ~SystemToolManager() override;

    // The catalogue's definitions, each with its executor from `executors`
    // or, where it has none, one that answers that the tool is not available.
    static QList<SystemToolDefinition> buildAllTools(const ToolExecutors& executors);

    const QList<SystemToolDefinition>& definitions() const;

    // Every tool's name, sorted.
    QStringList allToolNames() const;
    // The categories in catalogue order, each once.
    QStringList categories() const;
    // The tools of one category (compared exactly) in catalogue order.
    QList<ToolSummary> tools(const QString& category) const;

    // A tool's switch; false when it has none.
    bool isEnabled(const QString& name) const;
    // Sets one switch and saves the whole map. The name is not checked
    // against the catalogue: an unknown one is kept and stored like any other.
    void setEnabled(bool enabled, const QString& name);
    // Sets the switch of every tool of the category, then saves the map once
    // (also when the category has no tool).
    void setAllEnabled(bool enabled, const QString& category);

    // No policy, or one that leaves the choice open: the tools whose switch is
    // on. toolsEnabled false: none. toolsEnabled true with a name list: the
    // listed tools, whatever their switches.
    llm::ToolMap activeTools(const std::optional<ToolExecutionPolicy>& policy) const override;

    // Handed over by start-up once the store has opened; absent otherwise.
    // Only the command-authoring tools use them.
    ModelStore* modelContainer() const { return m_modelContainer.data(); }
    void setModelContainer(ModelStore* store);
    MCPManager* mcpManager() const { return m_mcpManager.data(); }
    void setMCPManager(MCPManager* manager);

signals:
    // A switch was written (once per tool that setAllEnabled touches).
    void toolStatesChanged();
    void modelContainerChanged();
    void mcpManagerChanged();

private:
    void saveToolStates();

    ToolPrograms m_programs;
    mutable std::optional<QList<SystemToolDefinition>> m_definitions;
    QMap<QString, bool> m_toolStates;
    std::unique_ptr<QSettings> m_settings;
    QPointer<ModelStore> m_modelContainer;
    QPointer<MCPManager> m_mcpManager;
};
