/*
 * Turns a chat turn or a one-shot command into an agent run: resolve the model, gather and narrow
 * the tools, build the agent settings, start. A chat turn goes through startStream, a coroutine
 * nobody awaits; it meets its reader in the shared CommandStream::State, where it leaves either an
 * agent or an end flag with an optional error, then wakes next(). executeForResult takes the same
 * steps in line and awaits the final text. A cancel before the start is just a flag, which
 * startStream looks at once the model is resolved.
 */
#include "Features/Commands/CommandExecutor.h"

#include "Core/Logging/FeatureLogger.h"
#include "Core/Persistence/ModelStore.h"
#include "Core/Tools/ToolSource.h"
#include "llm/detail/Wakeup.h"

#include <QObject>

#include <limits>
#include <utility>

namespace {

const FeatureLogger agentLog(QStringLiteral("Agent"));

// The error object passed to a store call exists on success too; an empty description is what
// stands for success.
bool failed(const StoreError& error)
{
    return !error.description().isEmpty();
}

StoreError storeClosed()
{
    return StoreError(StoreError::Kind::queryFailed, QStringLiteral("The data store is not open"));
}

QString commandLabel(const std::optional<Command>& command)
{
    return command ? command->name : QStringLiteral("freeform");
}

// The library takes int; a stored 64-bit value beyond that range is sent as
// the nearest int rather than wrapped into an unrelated number.
std::optional<int> toIntSetting(const std::optional<qint64>& value)
{
    if (!value)
        return std::nullopt;
    // 3000000000, for example, is sent as 2147483647.
    if (*value > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    if (*value < std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    return static_cast<int>(*value);
}

} // namespace

// Shared by the stream (the reader) and the task that starts the run.
struct CommandStream::State {
    std::unique_ptr<llm::AgentStream> agent; // set once the run has started
    std::optional<ExecutionError> error;     // set when the run could not start
    bool ended = false;                      // no run will come (error or cancelled first)
    bool cancelled = false;
    // next() waits here while there is neither an agent nor an end. Whoever sets one of the two
    // must wake it afterwards, or the reader stays suspended.
    llm::detail::Wakeup wake;

    void finish()
    {
        // The flag goes up before the wake, so that a resumed reader finds it set and does not
        // wait again.
        ended = true;
        wake.wake();
    }
};

CommandStream::CommandStream(std::shared_ptr<State> state)
    : d(std::move(state))
{
}

CommandStream::~CommandStream()
{
    // The state itself may live on: startStream holds its own reference and still sees the
    // cancelled flag after the stream is gone.
    cancel();
}

QCoro::Task<std::optional<llm::StreamPart>> CommandStream::next()
{
    const std::shared_ptr<State> st = d; // the stream may go away while we wait
    // A wake means no more than "look again": the agent is tested first, then the end flag, and
    // with neither set the loop waits once more.
    for (;;) {
        if (st->agent) {
            auto reading = st->agent->next();
            std::optional<llm::StreamPart> part = co_await reading;
            // The run itself failed (HTTP, network, provider): passed on as
            // a part, and logged like a run that could not start.
            if (part) {
                if (const auto* failure = std::get_if<llm::ErrorPart>(&*part))
                    agentLog.error([&] { return QStringLiteral("streamForMessages failed: ") + failure->error.description(); });
            }
            co_return part;
        }
        if (st->ended)
            co_return std::nullopt;
        co_await st->wake.wait();
    }
}

std::optional<ExecutionError> CommandStream::error() const
{
    return d->error;
}

void CommandStream::cancel()
{
    // Before the run has started the flag is all there is to set. It does not wake a waiting
    // next(), which goes on waiting until startStream has its model, sees the flag and calls
    // finish().
    d->cancelled = true;
    if (d->agent)
        d->agent->cancel();
}

bool CommandStream::isFinished() const
{
    // Once there is an agent its own state decides, since `ended` stays false for a run that did
    // start.
    if (d->agent)
        return d->agent->isFinished();
    return d->ended;
}

namespace {

// Resolves the model and the tools, starts the run and hands it to the
// stream. Holds its own copy of the executor and of every argument, so the
// caller's executor may go away at once.
QCoro::Task<> startStream(std::shared_ptr<CommandStream::State> st, CommandExecutor executor,
                          QList<llm::Message> messages, std::optional<Command> command,
                          std::optional<ToolExecutionPolicy> toolPolicy, std::optional<QUuid> providerConfigID,
                          std::optional<QString> systemPrompt, llm::CallSettings callSettings)
{
    auto resolving = executor.resolveModel(command, providerConfigID);
    ModelResult model = co_await resolving;
    // No co_await lies between this test and the start of the run, so a cancel made while the
    // model was being resolved is caught here, and later ones find the agent.
    if (st->cancelled) {
        st->finish();
        co_return;
    }
    if (!model.ok()) {
        agentLog.error([&] { return QStringLiteral("streamForMessages failed: ") + model.error->description(); });
        // Stored before finish() wakes the reader, which may ask for error() as soon as next()
        // gives nothing.
        st->error = model.error;
        st->finish();
        co_return;
    }

    llm::ToolMap tools = executor.gatherTools(command, toolPolicy);
    agentLog.info([&] {
        return QStringLiteral("streamForMessages command=%1 tools=%2 messages=%3")
            .arg(commandLabel(command))
            .arg(tools.size())
            .arg(messages.size());
    });

    // The agent is a local that goes when this coroutine ends; what lives on in the shared state
    // is the stream it returns.
    const llm::Agent agent(CommandExecutor::agentSettings(model.model, std::move(systemPrompt), std::move(tools),
                                                          callSettings));
    st->agent = agent.stream(std::move(messages));
    st->wake.wake();
}

} // namespace

CommandExecutor::CommandExecutor(ModelStore* store, ToolSource* mcpManager, ToolSource* systemToolManager)
    : m_store(store)
    , m_mcpManager(mcpManager)
    , m_systemToolManager(systemToolManager)
{
}

std::unique_ptr<CommandStream> CommandExecutor::streamForMessages(QList<llm::Message> messages,
                                                                  std::optional<Command> command,
                                                                  std::optional<ToolExecutionPolicy> toolPolicy,
                                                                  std::optional<QUuid> providerConfigID,
                                                                  std::optional<QString> systemPrompt,
                                                                  llm::CallSettings callSettings) const
{
    auto state = std::make_shared<CommandStream::State>();
    // A QCoro task starts at once and goes on when its task object is dropped, so part of the work
    // may be done before this returns. A failure that early is not lost: it waits in the state for
    // the first next().
    startStream(state, *this, std::move(messages), std::move(command), std::move(toolPolicy), providerConfigID,
                std::move(systemPrompt), callSettings);
    return std::make_unique<CommandStream>(std::move(state));
}

QCoro::Task<CommandResult> CommandExecutor::executeForResult(QString prompt, std::optional<Command> command,
                                                             std::optional<ToolExecutionPolicy> toolPolicy) const
{
    const CommandExecutor self = *this; // the caller's executor may go away while we wait

    auto resolving = self.resolveModel(command, std::nullopt);
    ModelResult model = co_await resolving;
    if (!model.ok())
        co_return CommandResult{QString(), model.error};

    const llm::CallSettings callSettings = buildCallSettings(command);

    // The store is held by a QPointer, which turns null if the store went away during the wait
    // above. The test has to stay after the co_await, because fetchSystemPrompt takes a reference.
    if (!self.m_store)
        co_return CommandResult{QString(), ExecutionError(storeClosed())};
    std::optional<StoreError> storeError;
    std::optional<QString> systemPrompt = fetchSystemPrompt(*self.m_store, &storeError);
    // A settings record that cannot be read fails the run; going on would silently drop the user's
    // global prompt.
    if (storeError)
        co_return CommandResult{QString(), ExecutionError(*storeError)};

    llm::ToolMap tools = self.gatherTools(command, toolPolicy);
    agentLog.info([&] {
        return QStringLiteral("executeForResult command=%1 tools=%2").arg(commandLabel(command)).arg(tools.size());
    });

    const llm::Agent agent(agentSettings(model.model, std::move(systemPrompt), std::move(tools), callSettings));
    QList<llm::Message> messages{llm::Message::user(prompt)};
    auto generating = agent.generate(std::move(messages));
    llm::GenerateTextResult result = co_await generating;
    if (result.error)
        co_return CommandResult{result.text, ExecutionError(*result.error)};
    // Unlike a failed run, a cancelled one gives none of its partial text, and it is reported as a
    // network error.
    if (result.cancelled)
        co_return CommandResult{QString(), ExecutionError(llm::Error::network(QStringLiteral("The run was cancelled")))};
    co_return CommandResult{result.text, std::nullopt};
}

QCoro::Task<ModelResult> CommandExecutor::resolveModel(std::optional<Command> command,
                                                       std::optional<QUuid> providerConfigID) const
{
    const QPointer<ModelStore> store = m_store;
    std::optional<QUuid> wanted = providerConfigID;
    if (!wanted && command)
        wanted = command->providerConfigID;

    // The lookup has three outcomes: a store error is returned as such, a record builds its model,
    // and no record without an error falls through to the active provider.
    if (wanted) {
        if (!store)
            co_return ModelResult{nullptr, ExecutionError(storeClosed())};
        StoreError error;
        const std::optional<ProviderConfig> config = store->fetchProviderConfig(*wanted, &error);
        if (failed(error))
            co_return ModelResult{nullptr, ExecutionError(error)};
        // A provider deleted since it was chosen: the active one answers.
        if (config) {
            auto building = ProviderFactory::createModel(*config);
            ModelResult result = co_await building;
            co_return result;
        }
    }
    auto building = ProviderFactory::createActiveModel(store.data());
    ModelResult result = co_await building;
    co_return result;
}

llm::ToolMap CommandExecutor::gatherTools(const std::optional<Command>& command,
                                          const std::optional<ToolExecutionPolicy>& toolPolicy) const
{
    // A given policy replaces the command's own outright; the two are not combined.
    const std::optional<ToolExecutionPolicy> policy =
        toolPolicy ? *toolPolicy : ToolExecutionPolicy::fromCommand(command ? &*command : nullptr);

    llm::ToolMap merged = m_mcpManager ? m_mcpManager->activeTools(policy) : llm::ToolMap();
    if (m_systemToolManager) {
        const llm::ToolMap builtIn = m_systemToolManager->activeTools(policy);
        for (auto it = builtIn.cbegin(); it != builtIn.cend(); ++it) {
            // On a name clash the MCP server's tool is the one offered.
            if (!merged.contains(it.key()))
                merged.insert(it.key(), it.value());
        }
    }
    // Narrowing comes after the merge, so it counts and matches the tools of both registries
    // together: one MCP tool and one built-in tool are already enough for it to apply.
    return narrowedTools(std::move(merged), command);
}

llm::ToolMap CommandExecutor::narrowedTools(llm::ToolMap tools, const std::optional<Command>& command)
{
    // A single tool would come out unchanged either way: named, it is kept, and when nothing is
    // named all are kept.
    if (!command || tools.size() < 2)
        return tools;

    const QStringList names = tools.keys();
    // It is the command's stored prompt that is searched, not the messages of the run.
    const QSet<QString> referenced =
        referencedToolNames(command->prompt.toLower(), QSet<QString>(names.cbegin(), names.cend()));
    if (referenced.isEmpty())
        return tools;

    const qsizetype before = tools.size();
    for (auto it = tools.begin(); it != tools.end();) {
        if (referenced.contains(it.key()))
            ++it;
        else
            it = tools.erase(it);
    }
    if (tools.size() < before) {
        agentLog.info([&] {
            return QStringLiteral("Narrowed command tools from %1 to %2 based on explicit prompt references for command=%3")
                .arg(before)
                .arg(tools.size())
                .arg(command->name);
        });
    }
    return tools;
}

QSet<QString> CommandExecutor::referencedToolNames(const QString& lowercasedPrompt,
                                                   const QSet<QString>& availableToolNames)
{
    QSet<QString> referenced;
    for (const QString& name : availableToolNames) {
        // Plain substrings match generously: a prompt that names "read_file" also keeps a tool
        // called "read".
        if (lowercasedPrompt.contains(name.toLower()))
            referenced.insert(name);
    }
    return referenced;
}

llm::CallSettings CommandExecutor::buildCallSettings(const std::optional<Command>& command)
{
    llm::CallSettings settings;
    if (!command)
        return settings;
    // The two integers are clamped to int; the real-valued settings pass through as stored.
    settings.maxOutputTokens = toIntSetting(command->maxOutputTokens);
    settings.temperature = command->temperature;
    settings.topP = command->topP;
    settings.topK = toIntSetting(command->topK);
    settings.presencePenalty = command->presencePenalty;
    settings.frequencyPenalty = command->frequencyPenalty;
    return settings;
}

// Nothing comes back for a store error, for a missing record and for a blank prompt alike. `error`
// alone tells the first from the others, so a caller that passes null cannot.
std::optional<QString> CommandExecutor::fetchSystemPrompt(ModelStore& store, std::optional<StoreError>* error)
{
    StoreError fetchError;
    const std::optional<AppSettings> settings = store.fetchSettings(&fetchError);
    if (failed(fetchError)) {
        if (error)
            *error = fetchError;
        return std::nullopt;
    }
    if (!settings)
        return std::nullopt;
    const QString prompt = settings->globalSystemPrompt.trimmed();
    if (prompt.isEmpty())
        return std::nullopt;
    return prompt;
}

llm::AgentSettings CommandExecutor::agentSettings(llm::LanguageModelPtr model, std::optional<QString> systemPrompt,
                                                  llm::ToolMap tools, llm::CallSettings callSettings)
{
    llm::AgentSettings settings;
    settings.model = std::move(model);
    settings.system = std::move(systemPrompt);
    // Has to be read before the tools are moved away on the next line.
    const bool withTools = !tools.isEmpty();
    settings.tools = std::move(tools);
    settings.toolChoice = withTools ? std::optional(llm::ToolChoice::Auto) : std::nullopt;
    // With no tools to call there is no result to send back to the model, so one step is the whole
    // run.
    settings.maxSteps = withTools ? maxStepsWithTools : 1;
    settings.callSettings = callSettings;
    return settings;
}
