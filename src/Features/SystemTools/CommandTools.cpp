/*
 * Turns the model's JSON input into a saved command or an edit of one, and answers with a JSON
 * summary of the result. Both paths keep one order: check the input, fetch commands, providers and
 * servers into a Records copy, link the tool names, save in one transaction, then connect the
 * servers the tools need. Refusals are thrown before the save, so a refused call leaves the store
 * as it was. A Linking value gathers what the tool list touched, and the later steps read it to
 * decide which servers to save and connect and what to report.
 */
#include "Features/SystemTools/ToolExecutors.h"

#include "Core/Logging/LogRedaction.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/MCP/MCPManager.h"
#include "Features/SystemTools/CommandToolRules.h"
#include "Features/SystemTools/SystemToolManager.h"
#include "Features/SystemTools/ToolArguments.h"

#include <QCollator>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>

#include <algorithm>

// The command-authoring tools: create_command saves a new command,
// edit_command changes one. They are the only tools that write the store.
//
// Neither ever switches a built-in tool on for other chats: a command's own
// tool list already offers its tools whatever the switches say, so a turn
// the model was talked into can't widen what every chat may run. Nor do they
// enable a server the user switched off. What the model is not granted, the
// answer says.

using namespace CommandToolRules;
using SystemTools::extractBool;
using SystemTools::extractDouble;
using SystemTools::extractInt;
using SystemTools::extractString;

namespace {

const QString createName = QStringLiteral("create_command");
const QString editName = QStringLiteral("edit_command");

// A store failure reaches the model with the store's own text.
class StoreFailure : public std::runtime_error {
public:
    explicit StoreFailure(const StoreError& error)
        : std::runtime_error(error.description().toStdString())
    {
    }
};

// The text decides: an error with an empty description counts as success. Callers can therefore
// pass the same StoreError to several fetches and test it after each.
void throwIfFailed(const StoreError& error)
{
    if (!error.description().isEmpty())
        throw StoreFailure(error);
}

// The call's own copies of what the store holds; changes stay here until
// saved.
struct Records {
    QList<Command> commands;
    QList<ProviderConfig> providers;
    QList<MCPServerConfig> servers;
};

// One StoreError serves all three fetches, so it is tested after each; testing it just once at the
// end would let a later fetch follow a failed one.
Records fetchRecords(const ModelStore& store)
{
    Records records;
    StoreError error;
    records.commands = store.fetchCommands(&error);
    throwIfFailed(error);
    records.providers = store.fetchProviderConfigs(&error);
    throwIfFailed(error);
    records.servers = store.fetchMCPServerConfigs(&error);
    throwIfFailed(error);
    return records;
}

// Saves the command (when given) and the changed server configurations in
// one transaction: all of them or, on failure, none.
void saveRecords(ModelStore& store, const Command* command, const QList<MCPServerConfig>& servers,
                 const QSet<QUuid>& changedServers)
{
    StoreError error;
    const bool saved = store.transaction(
        [&] {
            // A null command means that only server switches changed, and the command step is
            // skipped.
            if (command && !store.save(*command))
                return false;
            for (const MCPServerConfig& server : servers) {
                // The caller passes its whole server list; a server that is not in changedServers
                // is passed over, so an untouched configuration is not rewritten.
                if (changedServers.contains(server.id) && !store.save(server))
                    return false;
            }
            return true;
        },
        &error);
    // The saves inside the body are given no error object, so the text reported here is what
    // transaction itself put into `error`.
    if (!saved)
        throw StoreFailure(error);
}

// What one call's tool list linked.
struct Linking {
    QStringList systemToolNames;      // the built-in tools the list names
    QStringList switchedOffToolNames; // of those, the ones other chats don't get
    // Keyed by server id, each tool name once per server. Switched-off servers are in here too, so
    // the summary lists them as linked.
    QMap<QUuid, QStringList> linkedToolNamesByServer;
    // The part of the linked names that sits on switched-off servers. It feeds the warning and
    // leads to no switch change and no connection.
    QMap<QUuid, QStringList> disabledServerToolNames;
    // Enabled servers that were not connected when linked, each once, in the order they were met.
    QList<QUuid> serversToConnect;
    // Servers with at least one tool switch turned from off to on in the caller's copy; these are
    // the ones saveRecords writes.
    QSet<QUuid> changedServers;
    QStringList warnings;
};

// Tool name -> the servers (indexes into `servers`, in their order) whose
// last tool list holds it, switched on or not.
QMap<QString, QList<int>> resolvedMCPServerAssignments(const MCPManager* manager,
                                                        const QList<MCPServerConfig>& servers)
{
    QMap<QString, QList<int>> assignments;
    // Without a manager no server tool is known, so checkToolNames then accepts built-in names
    // alone.
    if (!manager)
        return assignments;
    // Indexes rise in list order: if servers 0 and 2 both offer "search", its entry is {0, 2}.
    // linkTools later writes through these indexes, so the list must not be reordered or resized
    // in between.
    for (int i = 0; i < servers.size(); ++i) {
        for (const MCPManager::ServerTool& tool : manager->tools(servers[i].id))
            assignments[tool.name].append(i);
    }
    return assignments;
}

// The names a call may ask for: every built-in tool the registry lists plus each key of the
// assignments. Being known says nothing about being switched on; linkTools sorts that out
// afterwards.
QSet<QString> knownToolNames(const SystemToolManager& registry, const QMap<QString, QList<int>>& assignments)
{
    const QStringList builtIn = registry.allToolNames();
    QSet<QString> known(builtIn.begin(), builtIn.end());
    for (auto it = assignments.cbegin(); it != assignments.cend(); ++it)
        known.insert(it.key());
    return known;
}

// Fills `linking` and turns tool switches on in the caller's `servers` copy; nothing is saved or
// connected here. Names that match nothing are passed over silently, so a caller that wants them
// refused must run checkToolNames first. A name that is both built in and offered by a server is
// linked as both, because the two loops are independent.
void linkTools(const QStringList& names, const SystemToolManager& registry, const MCPManager* manager,
               const QMap<QString, QList<int>>& assignments, QList<MCPServerConfig>& servers, Linking& linking)
{
    const QStringList builtIn = registry.allToolNames();
    for (const QString& name : names) {
        if (!builtIn.contains(name))
            continue;
        linking.systemToolNames.append(name);
        // The tool is noted for a warning and its switch is left alone.
        if (!registry.isEnabled(name))
            linking.switchedOffToolNames.append(name);
    }

    for (const QString& name : names) {
        // value() gives an empty list for a name no server offers, so the loop below does nothing
        // for a built-in tool.
        const QList<int> offering = assignments.value(name);
        if (offering.size() > 1)
            linking.warnings.append(
                QStringLiteral("MCP tool '%1' exists on multiple servers, so it was enabled on all of them.").arg(name));
        for (int index : offering) {
            MCPServerConfig& server = servers[index];
            QStringList& linked = linking.linkedToolNamesByServer[server.id];
            // Keeps a name single per server even when the same index comes up twice for it.
            if (!linked.contains(name))
                linked.append(name);
            // The name was already recorded as linked above, so the answer still shows this
            // server; skipping the rest keeps its tool switches as they are and leaves it out of
            // the connection queue.
            if (!server.isEnabled) {
                linking.disabledServerToolNames[server.id].append(name);
                continue;
            }
            // A tool without a switch already counts as on.
            QMap<QString, bool> states = server.toolStates();
            // Just an explicit "off" is changed. With states {a: off}, linking "a" stores {a: on}
            // and marks the server changed, while linking "b", which has no entry, leaves the
            // server unmarked and unsaved.
            if (!states.value(name, true)) {
                states.insert(name, true);
                // `states` is a copy, so the new switch reaches the server only through this call.
                server.setToolStates(states);
                linking.changedServers.insert(server.id);
            }
            // A server the manager has no status for counts as disconnected and is therefore
            // queued.
            const bool connected = manager && manager->connectionStatus(server.id).value_or(
                                                  MCPConnectionStatus::disconnected()).isConnected();
            // Several tools of one server reach this point one after another; the contains test
            // queues the server once.
            if (manager && !connected && !linking.serversToConnect.contains(server.id))
                linking.serversToConnect.append(server.id);
        }
    }

    // Walking the servers rather than the map gives one warning per switched-off server, in list
    // order, with its tool names joined into a single text.
    for (const MCPServerConfig& server : servers) {
        const auto disabled = linking.disabledServerToolNames.constFind(server.id);
        if (disabled == linking.disabledServerToolNames.cend())
            continue;
        linking.warnings.append(QStringLiteral("MCP server '%1' is disabled, so this command can't use %2 until "
                                               "the user enables the server in Kelm's settings.")
                                    .arg(server.name, disabled->join(QStringLiteral(", "))));
    }
    if (!linking.switchedOffToolNames.isEmpty()) {
        // Sorted in a copy, so the collected list keeps the order of the request.
        QStringList off = linking.switchedOffToolNames;
        std::sort(off.begin(), off.end());
        linking.warnings.append(QStringLiteral("These built-in tools are switched off in Kelm's tool settings and "
                                               "stay off for other chats; this command can still use them: %1.")
                                    .arg(off.join(QStringLiteral(", "))));
    }
}

// Hands the manager the configurations (when asked to) and connects the
// queued servers one after another. A failed connection shows only in the
// manager's status.
QCoro::Task<void> connectLinkedServers(QPointer<MCPManager> manager, QList<MCPServerConfig> servers,
                                       QList<QUuid> queue, bool handOverConfigs)
{
    // The pointer turns null when the manager is destroyed. It is tested here and again before
    // each connection, because the manager can go away while the coroutine is suspended.
    if (!manager)
        co_return;
    // Done before the first connection, so the manager already has the switches that were just
    // saved when a server comes up.
    if (handOverConfigs)
        manager->setServerConfigs(servers);
    for (const QUuid& id : queue) {
        // The iterator points into this coroutine's own copy of the list, so it stays valid across
        // the await below.
        const auto server = std::find_if(servers.cbegin(), servers.cend(),
                                         [&](const MCPServerConfig& config) { return config.id == id; });
        // Either condition ends the whole queue, not just this entry.
        if (!manager || server == servers.cend())
            co_return;
        // Each connection is awaited before the next starts, and the tool's answer waits for them
        // all.
        co_await manager->connectServer(*server);
    }
}

// An absent text becomes an explicit null, so the member stays in the answer; an empty text stays
// an empty string.
QJsonValue textOrNull(const std::optional<QString>& text)
{
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

// The sort must come first, because std::unique drops only neighbouring equals: {b, a, b} becomes
// {a, b, b} and then {a, b}. The list is taken by value, so the caller's order is untouched.
QJsonArray sortedArray(QStringList texts, bool distinct = false)
{
    std::sort(texts.begin(), texts.end());
    if (distinct)
        texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    return QJsonArray::fromStringList(texts);
}

QJsonArray linkedServersJson(const QList<MCPServerConfig>& servers, const Linking& linking)
{
    // Pointers into `servers`, so sorting moves no configurations; they hold as long as that list
    // is not changed.
    QList<const MCPServerConfig*> linked;
    for (const MCPServerConfig& server : servers) {
        if (linking.linkedToolNamesByServer.contains(server.id))
            linked.append(&server);
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Ordered by name as the locale sorts it, letter case aside. Names that compare equal keep
    // their order from the server list, thanks to the stable sort.
    std::stable_sort(linked.begin(), linked.end(), [&](const MCPServerConfig* a, const MCPServerConfig* b) {
        return collator.compare(a->name, b->name) < 0;
    });

    QJsonArray out;
    for (const MCPServerConfig* server : linked) {
        // A URL's user name, password and query can hold a key; the model
        // needs none of them.
        const std::optional<QString> url =
            server->url ? std::optional<QString>(LogRedaction::redactedURLString(*server->url)) : std::nullopt;
        out.append(QJsonObject{
            {QStringLiteral("id"), RecordIdentity::uuidText(server->id)},
            {QStringLiteral("name"), server->name},
            {QStringLiteral("serverType"), rawValue(server->serverType)},
            {QStringLiteral("transportType"),
             server->transportType ? QJsonValue(rawValue(*server->transportType)) : QJsonValue(QJsonValue::Null)},
            {QStringLiteral("url"), textOrNull(url)},
            {QStringLiteral("command"), textOrNull(server->command)},
            {QStringLiteral("enabledToolNames"), sortedArray(linking.linkedToolNamesByServer.value(server->id))},
        });
    }
    return out;
}

// The members both tools answer with, from the command as saved.
QJsonObject commandSummary(const Command& command, const Records& records, const Linking& linking)
{
    // Stays null both when the command has no provider and when its stored id matches none of the
    // fetched ones.
    QJsonValue providerName(QJsonValue::Null);
    if (command.providerConfigID) {
        for (const ProviderConfig& provider : records.providers) {
            if (provider.id == *command.providerConfigID) {
                providerName = provider.displayName;
                break;
            }
        }
    }
    // enabledToolNames repeats the stored list in stored order, while the last two members come
    // from this call's linking. With toolsEnabled true, a null enabledToolNames means that the
    // command is not limited to particular tools.
    return QJsonObject{
        {QStringLiteral("commandID"), RecordIdentity::uuidText(command.id)},
        {QStringLiteral("name"), command.name},
        {QStringLiteral("slashCommand"), slashCommand(command.name)},
        {QStringLiteral("outputMode"), rawValue(command.outputMode)},
        {QStringLiteral("providerName"), providerName},
        {QStringLiteral("toolsEnabled"), command.toolsEnabled},
        {QStringLiteral("enabledToolNames"),
         command.enabledToolNames ? QJsonValue(QJsonArray::fromStringList(storedToolNames(command.enabledToolNames)))
                                  : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("enabledSystemToolNames"), sortedArray(linking.systemToolNames)},
        {QStringLiteral("linkedMCPServers"), linkedServersJson(records.servers, linking)},
    };
}

// A registry that is gone and one without a store give the same refusal. Once this returns, the
// registry is known to be alive, which lets the callers use it without another test until their
// first co_await.
ModelStore& storeOf(const QPointer<SystemToolManager>& registry)
{
    ModelStore* store = registry ? registry->modelContainer() : nullptr;
    if (!store)
        throw CommandToolError(storageUnavailableText);
    return *store;
}

// Takes its arguments by value because a coroutine can outlive the caller's own. The registry and
// the store are used only before the co_await; after it, the answer is built from local copies
// alone, and changes here should keep it that way.
QCoro::Task<llm::JsonValue> createCommandToolResult(QPointer<SystemToolManager> registry, llm::JsonValue input)
{
    ModelStore& store = storeOf(registry);
    const QString name = requiredString(input, QStringLiteral("name"), QStringLiteral("name"));
    const QString prompt = requiredString(input, QStringLiteral("prompt"), QStringLiteral("prompt"));
    const OutputMode outputMode = parseOutputMode(extractString(input, QStringLiteral("outputMode")));
    const std::optional<QString> icon = normalizedOptionalString(extractString(input, QStringLiteral("icon")));
    const std::optional<QString> providerName =
        normalizedOptionalString(extractString(input, QStringLiteral("providerName")));
    // A missing or malformed list is treated as empty, not refused: ["a", 3] has an element that
    // is no string, so it gives no names at all.
    const QStringList toolNames =
        normalizedToolNames(extractStringArray(input, QStringLiteral("enabledToolNames")).value_or(QStringList()));

    // Without a flag, naming tools turns them on and naming none leaves them off. An explicit true
    // with no names means all globally enabled tools, and an explicit false with names is a
    // contradiction and is refused.
    bool toolsEnabled = !toolNames.isEmpty();
    if (const std::optional<bool> flag = extractBool(input, QStringLiteral("toolsEnabled"))) {
        if (!*flag && !toolNames.isEmpty())
            throw CommandToolError(toolsRequiredText);
        toolsEnabled = *flag;
    }

    Records records = fetchRecords(store);
    std::optional<QUuid> providerId;
    // An unknown name throws here, so an absent providerId later means that no provider was asked
    // for.
    if (providerName)
        providerId = providerNamed(records.providers, *providerName).id;

    Linking linking;
    MCPManager* manager = registry->mcpManager();
    // Names are checked before they are linked, so one misspelt name refuses the call before any
    // switch changes in the copy.
    if (toolsEnabled && !toolNames.isEmpty()) {
        const auto assignments = resolvedMCPServerAssignments(manager, records.servers);
        checkToolNames(toolNames, knownToolNames(*registry, assignments));
        linkTools(toolNames, *registry, manager, assignments, records.servers, linking);
    }

    // Every saved name is taken into account: with "Notes" saved, a request for "notes" is stored
    // as "notes 2".
    UsedCommandNames used;
    for (const Command& command : records.commands)
        used.insert(command.name);
    const QString savedName = uniqueCommandName(name, used);
    // `name` was already trimmed by requiredString, so a difference can only come from the added
    // number.
    if (savedName != name)
        linking.warnings.append(renameWarning(name, savedName));

    Command command(savedName, prompt, outputMode);
    command.icon = icon;
    command.providerConfigID = providerId;
    command.temperature = extractDouble(input, QStringLiteral("temperature"));
    command.maxOutputTokens = extractInt(input, QStringLiteral("maxOutputTokens"));
    command.topP = extractDouble(input, QStringLiteral("topP"));
    command.topK = extractInt(input, QStringLiteral("topK"));
    command.frequencyPenalty = extractDouble(input, QStringLiteral("frequencyPenalty"));
    command.presencePenalty = extractDouble(input, QStringLiteral("presencePenalty"));
    command.toolsEnabled = toolsEnabled;
    // Stored as one text joined by commas, for example "a,b", which storedToolNames splits again.
    // Without names the member stays absent, which stands for no particular tools.
    if (toolsEnabled && !toolNames.isEmpty())
        command.enabledToolNames = toolNames.join(QLatin1Char(','));

    // The save comes before the connections, so a server that is slow or can't be reached does not
    // cost the user the command.
    saveRecords(store, &command, records.servers, linking.changedServers);

    // `manager` is a plain pointer and may be stale once this await returns, so nothing below uses
    // it.
    co_await connectLinkedServers(manager, records.servers, linking.serversToConnect, /*handOverConfigs*/ true);

    if (toolsEnabled && toolNames.isEmpty())
        linking.warnings.append(noSpecificToolsWarning);

    QJsonObject result = commandSummary(command, records, linking);
    result.insert(QStringLiteral("status"), QStringLiteral("created"));
    // Warnings keep the order in which they were gathered: linking, renaming, then the note about
    // missing tool names.
    result.insert(QStringLiteral("warnings"), QJsonArray::fromStringList(linking.warnings));
    co_return result;
}

// What one edit_command call asks for, read before the store is.
struct EditRequest {
    std::optional<QString> commandID;
    std::optional<QString> name;
    std::optional<QString> slashCommand;

    // A "present" flag and its value are read together. Key missing means leave the field alone;
    // key present with no usable value means an explicit blank, which is refused for newName and
    // prompt and clears the icon or the provider.
    bool newNamePresent = false;
    std::optional<QString> newName;
    bool promptPresent = false;
    std::optional<QString> prompt;
    bool outputModePresent = false;
    // Kept as given, because parseOutputMode does its own trimming; a key that is present but
    // blank sets Show in Chat.
    std::optional<QString> outputModeText;
    bool iconPresent = false;
    std::optional<QString> icon;
    bool providerNamePresent = false;
    std::optional<QString> providerName;
    bool clearIcon = false;
    bool clearProvider = false;
    bool resetModelOverrides = false;
    // Three states: absent leaves the decision to the tool names or to the stored setting, while
    // true and false are explicit.
    std::optional<bool> toolsEnabled;
    bool toolNamesPresent = false;
    // Empty for a missing, a malformed and a truly empty list alike; toolNamesPresent tells the
    // missing one apart.
    QStringList toolNames;

    // One numeric override, read both as a real and as an integer; whoever applies it picks the
    // reading that fits the command's member. Present without a value clears the override.
    struct Number {
        explicit Number(const char* key)
            : key(key)
        {
        }
        // Also the name looked up in the input, so it must match the tool's parameter. It points
        // at a string literal and owns nothing.
        const char* key;
        bool present = false;
        std::optional<double> real;
        std::optional<qint64> integer;
    };
    Number temperature{"temperature"}, maxOutputTokens{"maxOutputTokens"}, topP{"topP"}, topK{"topK"},
        frequencyPenalty{"frequencyPenalty"}, presencePenalty{"presencePenalty"};
};

// Gathers the fields without judging combinations of them; editCommandToolResult decides what to
// refuse.
EditRequest readEditRequest(const llm::JsonValue& input)
{
    auto text = [&](const char* key) { return normalizedOptionalString(extractString(input, QLatin1String(key))); };
    auto present = [&](const char* key) { return containsKey(input, QLatin1String(key)); };

    EditRequest r;
    r.commandID = text("commandID");
    r.name = text("name");
    // The leading "/" is added when missing, so "daily" and "/daily" select the same command.
    r.slashCommand = normalizedSlashCommand(extractString(input, QStringLiteral("slashCommand")));
    r.newNamePresent = present("newName");
    r.newName = text("newName");
    r.promptPresent = present("prompt");
    r.prompt = text("prompt");
    r.outputModePresent = present("outputMode");
    r.outputModeText = extractString(input, QStringLiteral("outputMode"));
    r.iconPresent = present("icon");
    r.icon = text("icon");
    r.providerNamePresent = present("providerName");
    r.providerName = text("providerName");
    // Comparing the optional with true makes a missing flag and an explicit false the same.
    r.clearIcon = extractBool(input, QStringLiteral("clearIcon")) == true;
    r.clearProvider = extractBool(input, QStringLiteral("clearProvider")) == true;
    r.resetModelOverrides = extractBool(input, QStringLiteral("resetModelOverrides")) == true;
    r.toolsEnabled = extractBool(input, QStringLiteral("toolsEnabled"));
    r.toolNamesPresent = present("enabledToolNames");
    r.toolNames =
        normalizedToolNames(extractStringArray(input, QStringLiteral("enabledToolNames")).value_or(QStringList()));
    for (EditRequest::Number* number : {&r.temperature, &r.topP, &r.frequencyPenalty, &r.presencePenalty,
                                        &r.maxOutputTokens, &r.topK}) {
        number->present = present(number->key);
        number->real = extractDouble(input, QLatin1String(number->key));
        number->integer = extractInt(input, QLatin1String(number->key));
    }
    return r;
}

// Counts keys rather than values, so a number sent as null is a change: it clears the override.
// The selectors don't count, and neither does a clear or reset flag set to false, but toolsEnabled
// false does.
bool asksForAChange(const EditRequest& r)
{
    return r.newNamePresent || r.promptPresent || r.outputModePresent || r.iconPresent || r.providerNamePresent
           || r.toolNamesPresent || r.temperature.present || r.maxOutputTokens.present || r.topP.present
           || r.topK.present || r.frequencyPenalty.present || r.presencePenalty.present || r.clearIcon
           || r.clearProvider || r.resetModelOverrides || r.toolsEnabled.has_value();
}

// Every selector given must match and an absent one passes. With none given, each command would
// match, so the caller refuses that case beforehand. A command named "Daily Notes" is found by the
// slash name "/daily-notes".
bool commandMatches(const Command& command, const EditRequest& r)
{
    return (!r.commandID || sameTextIgnoringCase(RecordIdentity::uuidText(command.id), *r.commandID))
           && (!r.name || sameTextIgnoringCase(command.name, *r.name))
           && (!r.slashCommand || sameTextIgnoringCase(slashCommand(command.name), *r.slashCommand));
}

QString commandLookupFailureMessage(const EditRequest& r, const QList<Command>& commands)
{
    // Only the first selector given is named, in the order id, name, slash name, even when several
    // were combined.
    QString selector = QStringLiteral("the provided selector");
    if (r.commandID)
        selector = QStringLiteral("commandID '%1'").arg(*r.commandID);
    else if (r.name)
        selector = QStringLiteral("name '%1'").arg(*r.name);
    else if (r.slashCommand)
        selector = QStringLiteral("slashCommand '%1'").arg(*r.slashCommand);
    QString message = QStringLiteral("No command matched %1. ").arg(selector);
    if (commands.isEmpty())
        return message + QStringLiteral("No reusable commands are saved.");
    QStringList names;
    for (const Command& command : commands)
        names.append(command.name);
    std::sort(names.begin(), names.end());
    return message + QStringLiteral("Available commands: %1.").arg(names.join(QStringLiteral(", ")));
}

// Works through stages that must stay in order: refusals that need only the input, the search for
// exactly one command, the check of the tool names, changes to the fetched copy, linking, saving,
// connecting. A throw at any stage before the save discards the copy and leaves the store
// untouched.
QCoro::Task<llm::JsonValue> editCommandToolResult(QPointer<SystemToolManager> registry, llm::JsonValue input)
{
    ModelStore& store = storeOf(registry);
    const EditRequest r = readEditRequest(input);
    if (!r.commandID && !r.name && !r.slashCommand)
        throw CommandToolError(QStringLiteral("Provide commandID, name, or slashCommand to identify which command to edit."));
    if (r.newNamePresent && !r.newName)
        throw CommandToolError(QStringLiteral("newName cannot be empty."));
    if (r.promptPresent && !r.prompt)
        throw CommandToolError(QStringLiteral("prompt cannot be empty."));
    // Parsed before the store is read so that a bad value is refused early. The fallback is just a
    // filler: the member is set only when outputModePresent is true.
    const OutputMode outputMode = r.outputModePresent ? parseOutputMode(r.outputModeText) : OutputMode::showInChat;
    if (r.iconPresent && r.clearIcon)
        throw CommandToolError(QStringLiteral("Use either icon or clearIcon, not both."));
    if (r.providerNamePresent && r.clearProvider)
        throw CommandToolError(QStringLiteral("Use either providerName or clearProvider, not both."));
    // True for an explicit false only; an absent flag doesn't compare equal. Even an empty tool
    // list is refused together with it.
    if (r.toolsEnabled == false && r.toolNamesPresent)
        throw CommandToolError(toolsRequiredText);
    if (!asksForAChange(r))
        throw CommandToolError(QStringLiteral("No command changes were provided."));

    Records records = fetchRecords(store);
    QList<int> matches;
    for (int i = 0; i < records.commands.size(); ++i) {
        if (commandMatches(records.commands[i], r))
            matches.append(i);
    }
    if (matches.isEmpty())
        throw CommandToolError(commandLookupFailureMessage(r, records.commands));
    // A change must land on a single command, so an ambiguous selector is refused and no match is
    // picked.
    if (matches.size() > 1) {
        QStringList names;
        for (int i : matches)
            names.append(records.commands[i].name);
        std::sort(names.begin(), names.end());
        throw CommandToolError(QStringLiteral("Multiple commands matched that selector: %1. Use commandID for an "
                                              "exact match.")
                                   .arg(names.join(QStringLiteral(", "))));
    }
    // A reference into the fetched list, so nothing may add to or remove from that list while it
    // is in use.
    Command& command = records.commands[matches.first()];
    // Copied before the rename below overwrites it; the answer reports it.
    const QString previousName = command.name;

    MCPManager* manager = registry->mcpManager();
    // Built even when the call names no tools, because the command's stored list may be linked
    // further down.
    const auto assignments = resolvedMCPServerAssignments(manager, records.servers);
    if (!r.toolNames.isEmpty())
        checkToolNames(r.toolNames, knownToolNames(*registry, assignments));

    QStringList updatedFields;
    Linking linking;
    bool changed = false;
    // Compares before assigning, so sending the value already stored is no change: topP 0.5 over
    // 0.5 adds nothing to updatedFields and by itself leaves the status "unchanged".
    auto set = [&](const char* field, auto& member, const auto& value) {
        if (member == value)
            return;
        member = value;
        updatedFields.append(QLatin1String(field));
        changed = true;
    };

    if (r.newName) {
        // The command's own name is left out; otherwise changing "notes" to "Notes" would clash
        // with itself and come out as "Notes 2".
        UsedCommandNames others;
        for (const Command& other : records.commands) {
            if (other.id != command.id)
                others.insert(other.name);
        }
        const QString savedName = uniqueCommandName(*r.newName, others);
        if (savedName != *r.newName)
            linking.warnings.append(renameWarning(*r.newName, savedName));
        set("name", command.name, savedName);
    }
    if (r.prompt)
        set("prompt", command.prompt, *r.prompt);
    if (r.outputModePresent)
        set("outputMode", command.outputMode, outputMode);
    // An icon key with a blank value clears the icon just as clearIcon does, since r.icon is then
    // absent.
    if (r.clearIcon)
        set("icon", command.icon, std::optional<QString>());
    else if (r.iconPresent)
        set("icon", command.icon, r.icon);

    const std::optional<QUuid> noProvider;
    const std::optional<double> noReal;
    const std::optional<qint64> noInteger;
    // Runs before the single fields so that values in the same call win: with a stored topP of
    // 0.7, a reset plus topP 0.3 first clears the member and then sets 0.3. The field is then
    // noted twice, and the distinct sort at the end folds that into one.
    if (r.resetModelOverrides) {
        set("provider", command.providerConfigID, noProvider);
        set("temperature", command.temperature, noReal);
        set("maxOutputTokens", command.maxOutputTokens, noInteger);
        set("topP", command.topP, noReal);
        set("topK", command.topK, noInteger);
        set("frequencyPenalty", command.frequencyPenalty, noReal);
        set("presencePenalty", command.presencePenalty, noReal);
    }
    // After a reset the provider is already absent, so this set finds nothing to do.
    if (r.clearProvider)
        set("provider", command.providerConfigID, noProvider);
    // A blank providerName leaves `provider` absent and so clears it; an unknown one throws.
    if (r.providerNamePresent) {
        std::optional<QUuid> provider;
        if (r.providerName)
            provider = providerNamed(records.providers, *r.providerName).id;
        set("provider", command.providerConfigID, provider);
    }
    // Here and for the five numbers below, a key without a usable number clears the override, so
    // the command has no value of its own again.
    if (r.temperature.present)
        set("temperature", command.temperature, r.temperature.real);
    if (r.maxOutputTokens.present)
        set("maxOutputTokens", command.maxOutputTokens, r.maxOutputTokens.integer);
    if (r.topP.present)
        set("topP", command.topP, r.topP.real);
    if (r.topK.present)
        set("topK", command.topK, r.topK.integer);
    if (r.frequencyPenalty.present)
        set("frequencyPenalty", command.frequencyPenalty, r.frequencyPenalty.real);
    if (r.presencePenalty.present)
        set("presencePenalty", command.presencePenalty, r.presencePenalty.real);

    // An explicit flag decides. Without one, sending a tool list, even an empty one, turns tools
    // on for a command that had them off.
    if (r.toolsEnabled)
        set("toolsEnabled", command.toolsEnabled, *r.toolsEnabled);
    else if (r.toolNamesPresent && !command.toolsEnabled)
        set("toolsEnabled", command.toolsEnabled, true);

    QStringList linkingList;
    // Looks at the setting as just updated, so it has to follow the block above. With tools off no
    // list is kept, whether or not this call mentioned tools.
    if (!command.toolsEnabled) {
        set("enabledToolNames", command.enabledToolNames, std::optional<QString>());
    } else if (r.toolNamesPresent) {
        // An empty list removes the limit to particular tools rather than allowing none.
        if (r.toolNames.isEmpty()) {
            set("enabledToolNames", command.enabledToolNames, std::optional<QString>());
            linking.warnings.append(noSpecificToolsWarning);
        } else {
            set("enabledToolNames", command.enabledToolNames,
                std::optional<QString>(r.toolNames.join(QLatin1Char(','))));
        }
        linkingList = r.toolNames;
    } else {
        // A stored list is not checked again: names nothing offers are passed over.
        linkingList = normalizedToolNames(storedToolNames(command.enabledToolNames));
    }
    // Runs for the stored list too, so an edit of the prompt alone can still turn on a server's
    // tool switch, queue a connection and add warnings.
    if (!linkingList.isEmpty())
        linkTools(linkingList, *registry, manager, assignments, records.servers, linking);
    // A changed server switch counts on its own, so the status can be "updated" while
    // updatedFields is empty.
    if (!linking.changedServers.isEmpty())
        changed = true;

    // Only what changed is written, so a switch turned on for a server
    // doesn't look like a command edit to the views.
    if (changed)
        saveRecords(store, updatedFields.isEmpty() ? nullptr : &command, records.servers, linking.changedServers);

    // The manager gets the configurations only when the tool list reached at least one server. As
    // in the create path, the registry, the store and `manager` are not used after this await.
    co_await connectLinkedServers(manager, records.servers, linking.serversToConnect,
                                  /*handOverConfigs*/ !linking.linkedToolNamesByServer.isEmpty());

    QJsonObject result = commandSummary(command, records, linking);
    result.insert(QStringLiteral("status"), changed ? QStringLiteral("updated") : QStringLiteral("unchanged"));
    result.insert(QStringLiteral("previousName"), previousName);
    result.insert(QStringLiteral("updatedFields"), sortedArray(updatedFields, /*distinct*/ true));
    // Sorted and without repeats, so the order in which the warnings arose is not kept here.
    result.insert(QStringLiteral("warnings"), sortedArray(linking.warnings, /*distinct*/ true));
    co_return result;
}

} // namespace

// Each executor holds a guarded pointer, so it may outlive the registry; a call made after that
// ends in the storage refusal from storeOf.
void addCommandToolExecutors(ToolExecutors& executors, const ToolHost& host)
{
    const QPointer<SystemToolManager> registry = host.registry;
    // The lambda is no coroutine itself: it passes the pointer and the input on by value, so the
    // running task doesn't depend on the lambda staying alive.
    executors.insert(createName, [registry](llm::JsonValue input, llm::ToolCallContext) {
        return createCommandToolResult(registry, std::move(input));
    });
    executors.insert(editName, [registry](llm::JsonValue input, llm::ToolCallContext) {
        return editCommandToolResult(registry, std::move(input));
    });
}
