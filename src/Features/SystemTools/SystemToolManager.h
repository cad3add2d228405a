#pragma once

#include "Core/Tools/ToolSource.h"

#include <QMap>
#include <QObject>
#include <QStringList>

#include <memory>

class QSettings;

// The registry of Kelm's built-in tools and their on/off switches. The
// switches are kept in Kelm's settings file under "systemToolStates" (tool
// name -> enabled); a tool without a switch is off.
class SystemToolManager : public QObject, public ToolSource {
    Q_OBJECT
public:
    static constexpr const char* toolStatesKey = "systemToolStates";

    // Keeps the switches in `settingsFile` (an INI file); an empty path means
    // Kelm's settings file. The switches are read once, here.
    explicit SystemToolManager(const QString& settingsFile = {}, QObject* parent = nullptr);
    ~SystemToolManager() override;

    // Adds a built-in tool under its unique name (replacing one of the same
    // name), after those already registered.
    void registerTool(const QString& name, llm::Tool tool);

    // The registered names, sorted.
    QStringList allToolNames() const;

    // A tool's switch; false when it has none.
    bool isEnabled(const QString& name) const;
    // Sets one switch and saves the whole switch map. The name is not checked
    // against the registered tools.
    void setEnabled(bool enabled, const QString& name);

    // No policy, or one that leaves the choice open: the tools whose switch is
    // on. toolsEnabled false: none. toolsEnabled true with a name list: the
    // listed tools, whatever their switches.
    llm::ToolMap activeTools(const std::optional<ToolExecutionPolicy>& policy) const override;

signals:
    void toolStatesChanged();

private:
    struct Entry {
        QString name;
        llm::Tool tool;
    };
    QList<Entry> m_tools; // registration order
    QMap<QString, bool> m_toolStates;
    std::unique_ptr<QSettings> m_settings;
};
