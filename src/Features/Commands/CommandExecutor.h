#pragma once

#include "Core/Models/Command.h"
#include "Features/AIProviders/ExecutionError.h"
#include "Features/AIProviders/ProviderFactory.h"
#include "llm/Agent.h"
#include "llm/CallSettings.h"
#include "llm/Message.h"
#include "llm/StreamPart.h"
#include "llm/Tool.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>

class ModelStore;
class ToolSource;

// The parts of one agent run as CommandExecutor::streamForMessages hands
// them on, in order and unchanged. The run goes on by itself: parts wait in
// a buffer without limit until they are read.
//
// Destroying the stream (or cancel()) ends the run: its HTTP request is
// aborted and no further tool starts, so a stopped chat never goes on
// calling tools behind the user's back.
class CommandStream {
public:
    struct State;
    explicit CommandStream(std::shared_ptr<State> state);
    ~CommandStream();
    CommandStream(const CommandStream&) = delete;
    CommandStream& operator=(const CommandStream&) = delete;

    // The next part, or nothing once the stream has ended and every part was
    // read. Failures of the run itself (HTTP, network, provider) arrive as an
    // llm::ErrorPart like any other part.
    QCoro::Task<std::optional<llm::StreamPart>> next();

    // After next() gave nothing: why the run could not start (no active
    // provider, a missing key, a bad custom URL, a store error); absent when
    // the stream ended normally.
    std::optional<ExecutionError> error() const;

    // Ends the run now; the stream then ends with an llm::Abort part (or with
    // nothing more when the run had not started yet).
    void cancel();

    // The stream has ended and every part was read.
    bool isFinished() const;

private:
    std::shared_ptr<State> d;
};

// The final text of a one-shot run, or why there is none.
struct CommandResult {
    QString text; // with an error: what came of the answer before it
    std::optional<ExecutionError> error;

    bool ok() const { return !error.has_value(); }
};

// Runs one request against a language model: resolves the provider and the
// model, the call settings, the system prompt and the tools, then starts an
// agent run of the LLM client library. Made for each request; it holds only
// its three collaborators. Main thread only.
//
// The store and both registries must outlive every run started here (they
// belong to the application state, which lives as long as the process); a
// store that goes away mid-run fails the run instead of crashing it.
class CommandExecutor {
public:
    // Either registry may be null: no tools of that kind.
    CommandExecutor(ModelStore* store, ToolSource* mcpManager, ToolSource* systemToolManager);

    // A chat turn. Returns at once, never fails; the run starts on the main
    // thread. The model is that of `providerConfigID`, else the command's
    // provider, else the active one (an id that names no record falls back to
    // the active one). The tools are those `toolPolicy` allows (else the
    // command's own policy), narrowed to the ones the command's prompt names.
    // `systemPrompt` and `callSettings` are used exactly as given.
    std::unique_ptr<CommandStream> streamForMessages(QList<llm::Message> messages, std::optional<Command> command,
                                                     std::optional<ToolExecutionPolicy> toolPolicy,
                                                     std::optional<QUuid> providerConfigID,
                                                     std::optional<QString> systemPrompt,
                                                     llm::CallSettings callSettings) const;

    // A command run to completion without a chat: `prompt` (already filled
    // in) as the single user message, the global system prompt, the
    // command's provider (else the active one) and its sampling settings.
    // Gives the final text of the run.
    QCoro::Task<CommandResult> executeForResult(QString prompt, std::optional<Command> command,
                                                std::optional<ToolExecutionPolicy> toolPolicy) const;

    // The steps both entry points share; public so tests can reach them.

    // The model of `providerConfigID`, else of the command's provider, else
    // of the active provider.
    QCoro::Task<ModelResult> resolveModel(std::optional<Command> command, std::optional<QUuid> providerConfigID) const;

    // The tools of both registries under the policy (`toolPolicy`, else the
    // command's), an MCP tool winning a name clash, then narrowed.
    llm::ToolMap gatherTools(const std::optional<Command>& command,
                             const std::optional<ToolExecutionPolicy>& toolPolicy) const;

    // With a command and at least two tools: only the tools whose names the
    // command's prompt mentions (lower-cased, as plain substrings), when it
    // mentions any; otherwise the tools unchanged.
    static llm::ToolMap narrowedTools(llm::ToolMap tools, const std::optional<Command>& command);
    // The names whose lower-cased form occurs in `lowercasedPrompt`.
    static QSet<QString> referencedToolNames(const QString& lowercasedPrompt, const QSet<QString>& availableToolNames);

    // The command's sampling settings; all absent without a command.
    static llm::CallSettings buildCallSettings(const std::optional<Command>& command);

    // The stored global system prompt, trimmed; absent when there is no
    // settings record or the prompt is blank.
    static std::optional<QString> fetchSystemPrompt(ModelStore& store, std::optional<StoreError>* error);

    // The agent's settings for one run: up to 100 steps with tool choice
    // "auto" when tools are offered, one step and no tool choice otherwise.
    static llm::AgentSettings agentSettings(llm::LanguageModelPtr model, std::optional<QString> systemPrompt,
                                            llm::ToolMap tools, llm::CallSettings callSettings);

    static constexpr int maxStepsWithTools = 100;

private:
    QPointer<ModelStore> m_store;
    ToolSource* m_mcpManager;
    ToolSource* m_systemToolManager;
};
