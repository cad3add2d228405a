/*
 * Keeps the registry of built-in tools and the switches that say which of them the model is
 * offered. The switches are read from the settings once, at construction, and then live in memory;
 * each change through a setter is written back as one JSON text. The definitions are built from
 * the catalogue at first use and joined with the executors by name. activeTools() brings both
 * together with a command's policy to give the tools for a run.
 */
#include "Features/SystemTools/SystemToolManager.h"

#include "Core/Logging/FeatureLogger.h"
#include "Core/Paths/KelmPaths.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/SystemTools/SystemToolError.h"
#include "Features/SystemTools/ToolCatalogue.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSettings>

#include <algorithm>

namespace {

const FeatureLogger stLog(QStringLiteral("SystemTools"));

// The stored switches: a JSON object of booleans. Anything else, even one
// value that is not a boolean, gives no switches at all: a damaged map is
// never half-trusted (it could keep "shell" on), the start falls back to the
// first-start defaults.
QMap<QString, bool> readToolStates(QSettings& settings)
{
    const QVariant stored = settings.value(QLatin1String(SystemToolManager::toolStatesKey));
    if (!stored.isValid())
        return {};
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(stored.toString().toUtf8(), &parseError);
    // The type is checked too, because QSettings reads an unquoted INI value with commas as a
    // string list, which is not something saveToolStates() wrote.
    if (stored.typeId() != QMetaType::QString || parseError.error != QJsonParseError::NoError || !document.isObject()) {
        stLog.warning([] { return QStringLiteral("Stored tool switches are unreadable; starting with none"); });
        return {};
    }
    QMap<QString, bool> states;
    const QJsonObject object = document.object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!it.value().isBool()) {
            stLog.warning(
                [] { return QStringLiteral("Stored tool switches hold a value that is not a boolean; starting with none"); });
            return {};
        }
        states.insert(it.key(), it.value().toBool());
    }
    return states;
}

QCoro::Task<llm::JsonValue> notAvailable(QString name)
{
    // The co_return below is never reached, but it makes this function a coroutine. The exception
    // is therefore held in the task and thrown where it is awaited, not by the call.
    throw SystemToolError::commandFailed(
        QStringLiteral("The %1 tool is not available in this version of Kelm yet.").arg(name));
    co_return llm::JsonValue();
}

} // namespace

SystemToolManager::SystemToolManager(const QString& settingsFile, QObject* parent)
    : SystemToolManager(Options{settingsFile, ToolPrograms()}, parent)
{
}

SystemToolManager::SystemToolManager(Options options, QObject* parent)
    : QObject(parent)
    , m_settings(std::make_unique<QSettings>(
          options.settingsFile.isEmpty() ? KelmPaths::settingsFilePath() : options.settingsFile, QSettings::IniFormat))
{
    // The switches have to be loaded before the defaults below are filled in, or each stored
    // choice for those two tools would look absent.
    m_toolStates = readToolStates(*m_settings);
    m_programs = std::move(options.programs);

    bool added = false;
    for (const char* name : {"create_command", "edit_command"}) {
        const QString key = QString::fromLatin1(name);
        // Only an absent key is switched on, so a stored false stays. With {"create_command":
        // false} stored, just edit_command is added, and the file is written once.
        if (!m_toolStates.contains(key)) {
            m_toolStates.insert(key, true);
            added = true;
        }
    }
    if (added)
        saveToolStates();
}

const QList<SystemToolDefinition>& SystemToolManager::definitions() const
{
    // The list is built once and then kept, so references to it stay good and later changes to the
    // switches do not touch it; whether a tool is on is looked up apart from its definition.
    if (!m_definitions) {
        // The executors act on this registry (its store and MCP servers);
        // building them changes nothing it holds.
        auto* self = const_cast<SystemToolManager*>(this);
        m_definitions = buildAllTools(allToolExecutors(ToolHost{self, m_programs}));
        stLog.info([&] { return QStringLiteral("Initialized with %1 tools").arg(m_definitions->size()); });
    }
    return *m_definitions;
}

SystemToolManager::~SystemToolManager() = default;

QList<SystemToolDefinition> SystemToolManager::buildAllTools(const ToolExecutors& executors)
{
    QList<SystemToolDefinition> definitions;
    // The catalogue decides which tools exist and in what order. An executor whose name has no
    // entry is ignored, and an entry without an executor is still listed.
    for (const ToolCatalogue::Entry& entry : ToolCatalogue::entries()) {
        const QString name = QString::fromUtf8(entry.name);
        SystemTools::ToolExecutor execute = executors.value(name);
        if (!execute)
            execute = [name](llm::JsonValue, llm::ToolCallContext) { return notAvailable(name); };
        definitions.append(SystemTools::makeTool(name, QString::fromUtf8(entry.description),
                                                 QString::fromUtf8(entry.category), ToolCatalogue::inputSchema(entry),
                                                 std::move(execute)));
    }
    return definitions;
}

QStringList SystemToolManager::allToolNames() const
{
    QStringList names;
    for (const SystemToolDefinition& definition : definitions())
        names.append(definition.name);
    // Sorted by name, unlike categories() and tools(), which keep the catalogue's order.
    std::sort(names.begin(), names.end());
    return names;
}

QStringList SystemToolManager::categories() const
{
    QStringList categories;
    for (const SystemToolDefinition& definition : definitions()) {
        if (!categories.contains(definition.category))
            categories.append(definition.category);
    }
    return categories;
}

QList<SystemToolManager::ToolSummary> SystemToolManager::tools(const QString& category) const
{
    QList<ToolSummary> out;
    for (const SystemToolDefinition& definition : definitions()) {
        if (definition.category == category)
            out.append(ToolSummary{definition.name, definition.description, isEnabled(definition.name)});
    }
    return out;
}

bool SystemToolManager::isEnabled(const QString& name) const
{
    // A tool without a stored switch counts as off, so a new catalogue entry is not offered until
    // someone turns it on.
    return m_toolStates.value(name, false);
}

void SystemToolManager::setEnabled(bool enabled, const QString& name)
{
    // The map changes before the signal, so a listener that asks isEnabled() gets the new value;
    // the file is written after the listeners have run.
    m_toolStates.insert(name, enabled);
    emit toolStatesChanged();
    saveToolStates();
}

void SystemToolManager::setAllEnabled(bool enabled, const QString& category)
{
    for (const SystemToolDefinition& definition : definitions()) {
        if (definition.category == category) {
            m_toolStates.insert(definition.name, enabled);
            // The signal goes out once for each tool of the category, so a listener may see the
            // first tools switched and the rest not yet. The file is written only once, after the
            // loop.
            emit toolStatesChanged();
        }
    }
    saveToolStates();
}

void SystemToolManager::saveToolStates()
{
    // The whole map is written, including names that no definition has, so their switches survive
    // a save.
    QJsonObject object;
    for (auto it = m_toolStates.cbegin(); it != m_toolStates.cend(); ++it)
        object.insert(it.key(), it.value());
    m_settings->setValue(QLatin1String(toolStatesKey),
                         QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
    // Writes the change to the file now instead of leaving it to QSettings' own later moment.
    m_settings->sync();
}

llm::ToolMap SystemToolManager::activeTools(const std::optional<ToolExecutionPolicy>& policy) const
{
    // The policy is settled in three steps: disabled tools give an empty map, enabled tools with a
    // list of names give that list, and everything else falls back to the switches.
    if (policy && policy->toolsEnabled == false) {
        stLog.info([] { return QStringLiteral("Command has tools disabled, returning empty"); });
        return {};
    }

    llm::ToolMap result;
    // An absent list and an empty one differ: without a list the switches decide, while an empty
    // list offers no tool at all.
    const std::optional<QSet<QString>> allowed =
        policy && policy->toolsEnabled == true ? policy->allowedToolNames() : std::nullopt;
    // Going through the definitions drops allowed names that match no tool. With "wait" as the
    // only allowed name, wait is offered even when switched off, and shell is not even when
    // switched on.
    for (const SystemToolDefinition& definition : definitions()) {
        // A command that names its tools gets them whatever their switches.
        const bool offered = allowed ? allowed->contains(definition.name) : isEnabled(definition.name);
        if (offered)
            result.insert(definition.name, definition.tool);
    }

    // The category names itself in the log line; the names follow only
    // when there are any.
    stLog.info([&] {
        const QString count = QStringLiteral("activeTools returning %1 tools").arg(result.size());
        return result.isEmpty() ? count : count + QStringLiteral(": ") + QStringList(result.keys()).join(QStringLiteral(", "));
    });
    return result;
}

void SystemToolManager::setModelContainer(ModelStore* store)
{
    // Setting the same store again sends no signal. A new one does not rebuild the definitions,
    // whose executors were given this registry and not the store.
    if (m_modelContainer.data() == store)
        return;
    m_modelContainer = store;
    emit modelContainerChanged();
}

void SystemToolManager::setMCPManager(MCPManager* manager)
{
    // The same rule as for the store: only a real change is announced.
    if (m_mcpManager.data() == manager)
        return;
    m_mcpManager = manager;
    emit mcpManagerChanged();
}
