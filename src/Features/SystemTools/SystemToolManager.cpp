#include "Features/SystemTools/SystemToolManager.h"

#include "Core/Logging/FeatureLogger.h"

#include <QSettings>
#include <QStandardPaths>
#include <QVariantMap>

#include <algorithm>

namespace {

const FeatureLogger stLog(QStringLiteral("SystemTools"));

QString defaultSettingsFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/kelm/kelm.conf");
}

// The stored switches: a map of booleans. Anything else (a missing key,
// another type, a single non-boolean value) reads as no switches at all.
QMap<QString, bool> readToolStates(QSettings& settings)
{
    const QVariant stored = settings.value(QLatin1String(SystemToolManager::toolStatesKey));
    if (!stored.isValid() || stored.typeId() != QMetaType::QVariantMap)
        return {};
    QMap<QString, bool> states;
    const QVariantMap map = stored.toMap();
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (it.value().typeId() != QMetaType::Bool)
            return {};
        states.insert(it.key(), it.value().toBool());
    }
    return states;
}

} // namespace

SystemToolManager::SystemToolManager(const QString& settingsFile, QObject* parent)
    : QObject(parent)
    , m_settings(std::make_unique<QSettings>(settingsFile.isEmpty() ? defaultSettingsFile() : settingsFile,
                                             QSettings::IniFormat))
{
    m_toolStates = readToolStates(*m_settings);
}

SystemToolManager::~SystemToolManager() = default;

void SystemToolManager::registerTool(const QString& name, llm::Tool tool)
{
    for (Entry& entry : m_tools) {
        if (entry.name == name) {
            entry.tool = std::move(tool);
            return;
        }
    }
    m_tools.append(Entry{name, std::move(tool)});
}

QStringList SystemToolManager::allToolNames() const
{
    QStringList names;
    for (const Entry& entry : m_tools)
        names.append(entry.name);
    std::sort(names.begin(), names.end());
    return names;
}

bool SystemToolManager::isEnabled(const QString& name) const
{
    return m_toolStates.value(name, false);
}

void SystemToolManager::setEnabled(bool enabled, const QString& name)
{
    m_toolStates.insert(name, enabled);
    QVariantMap stored;
    for (auto it = m_toolStates.cbegin(); it != m_toolStates.cend(); ++it)
        stored.insert(it.key(), it.value());
    m_settings->setValue(QLatin1String(toolStatesKey), stored);
    m_settings->sync();
    emit toolStatesChanged();
}

llm::ToolMap SystemToolManager::activeTools(const std::optional<ToolExecutionPolicy>& policy) const
{
    if (policy && policy->toolsEnabled == false) {
        stLog.info([] { return QStringLiteral("Command has tools disabled, returning empty"); });
        return {};
    }

    llm::ToolMap result;
    const std::optional<QSet<QString>> allowed =
        policy && policy->toolsEnabled == true ? policy->allowedToolNames() : std::nullopt;
    for (const Entry& entry : m_tools) {
        // A command that names its tools gets them whatever their switches.
        const bool offered = allowed ? allowed->contains(entry.name) : isEnabled(entry.name);
        if (offered)
            result.insert(entry.name, entry.tool);
    }

    // The category names itself in the log line; the names follow only
    // when there are any.
    stLog.info([&] {
        const QString count = QStringLiteral("activeTools returning %1 tools").arg(result.size());
        return result.isEmpty() ? count : count + QStringLiteral(": ") + QStringList(result.keys()).join(QStringLiteral(", "));
    });
    return result;
}
