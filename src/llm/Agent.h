#pragma once
// The agent loop and one-shot generation.
//
//   llm::AgentSettings s;
//   s.model = model;
//   s.system = QStringLiteral("You are helpful.");
//   s.tools = {{"get_time", llm::dynamicTool("Current time", schema, execute)}};
//   s.toolChoice = llm::ToolChoice::Auto;
//   s.maxSteps = 100;
//   auto stream = llm::Agent(s).stream(messages);
//   while (auto part = co_await stream->next()) { ... }
//
// A step is one model call plus the execution of the tool calls it asked
// for. Tools run one at a time, in the order the model listed them, and
// their results go back to the model in the next step. The run stops after
// maxSteps steps, after a step without tool calls, on an error, or when
// cancelled. Everything runs on the thread that started it (the Qt main
// thread in Kelm); parts are buffered without limit until read.
//
// Cancelling (AgentStream::cancel() or the token given to stream()) aborts
// the HTTP request at once, starts no further tool and ends the stream with
// an Abort part; a tool that is running sees the same token cancelled.
// Destroying the AgentStream cancels the run.
#include "llm/CallSettings.h"
#include "llm/CancelToken.h"
#include "llm/Message.h"
#include "llm/Provider.h"
#include "llm/StreamPart.h"
#include "llm/Tool.h"

#include <QCoro/QCoroTask>
#include <memory>
#include <optional>

namespace llm {

struct AgentSettings
{
    LanguageModelPtr model;
    std::optional<QString> system;
    ToolMap tools;                        // empty: no tools are offered
    std::optional<ToolChoice> toolChoice; // absent: the provider's default
    int maxSteps = 1;                     // the run stops once this many steps ran
    CallSettings callSettings;
};

namespace detail {
class RunState;
}

class AgentStream
{
public:
    explicit AgentStream(std::shared_ptr<detail::RunState> state);
    ~AgentStream();
    AgentStream(const AgentStream&) = delete;
    AgentStream& operator=(const AgentStream&) = delete;

    // The next part, or nothing once the run has ended and every part was read.
    QCoro::Task<std::optional<StreamPart>> next();
    void cancel();
    CancelToken cancelToken() const;
    bool isFinished() const; // the run ended and no part is left to read

private:
    std::shared_ptr<detail::RunState> d;
};

struct GenerateTextResult
{
    QString text; // the text of the last step (when the run failed: what came of it)
    FinishReason finishReason = FinishReason::Other;
    std::optional<QString> rawFinishReason;
    Usage usage; // summed over the steps
    int steps = 0;
    std::optional<Error> error; // set when the run failed
    bool cancelled = false;
};

class Agent
{
public:
    explicit Agent(AgentSettings settings);

    std::unique_ptr<AgentStream> stream(QList<Message> messages, CancelToken cancel = CancelToken()) const;
    // Runs to the end and gives the final text.
    QCoro::Task<GenerateTextResult> generate(QList<Message> messages, CancelToken cancel = CancelToken()) const;

    const AgentSettings& settings() const { return m_settings; }

private:
    AgentSettings m_settings;
};

// One model call without tools: the messages (and the system prompt) in,
// the final text out.
QCoro::Task<GenerateTextResult> generateText(LanguageModelPtr model, QList<Message> messages,
                                             std::optional<QString> system = std::nullopt,
                                             CallSettings callSettings = {}, CancelToken cancel = CancelToken());

} // namespace llm
