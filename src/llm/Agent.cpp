/*
 * Runs a conversation with a language model as a detached coroutine that pushes parts into a
 * shared RunState, while an AgentStream takes them out at the reader's pace. Each step sends the
 * messages so far, streams the reply, runs the requested tools one after another and appends their
 * results for the next step. The run stops when a step asks for no tool, the step limit is
 * reached, a request fails or the run is cancelled. Agent::generate is a reader of the same stream
 * that folds the parts into one result.
 */
#include "llm/Agent.h"
#include "llm/detail/Dialect.h"
#include "llm/detail/Log.h"
#include "llm/detail/RunState.h"
#include "llm/detail/Transport.h"
#include "llm/detail/Wakeup.h"

#include <QCoro/QCoroFuture>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <utility>

namespace llm {

namespace {

using detail::RunState;
using detail::Wakeup;

// The outcome of one tool call, shared between runTool and the run that waits for it. Shared
// ownership lets a tool that outlasts a cancelled run still write here. The waiter is a guarded
// pointer because the Wakeup lives in the run's coroutine frame and may be gone by then.
struct ToolSlot
{
    bool done = false;
    std::optional<JsonValue> output;
    QString error;
    QPointer<Wakeup> waiter;
};

// Runs one tool to its end and records the outcome. Detached: when the run
// is cancelled it stops waiting, and the tool finishes (or not) on its own.
QCoro::Task<> runTool(std::shared_ptr<ToolSlot> slot, ToolExecute execute, JsonValue input, ToolCallContext context)
{
    // Nobody awaits this task, so an exception has to be turned into an error text here or it
    // would be lost.
    try {
        JsonValue value = co_await execute(std::move(input), std::move(context));
        slot->output = std::move(value);
    } catch (const std::exception& e) {
        slot->error = QString::fromUtf8(e.what());
    } catch (...) {
        slot->error = QString();
    }
    // An exception with an empty message or of an unknown type leaves no text, so a general one
    // stands in; the run then has either an output or a message to report.
    if (!slot->output && slot->error.isEmpty())
        slot->error = QStringLiteral("The tool failed");
    // Set done before waking, because the waiter checks it again and would otherwise go back to
    // sleep.
    slot->done = true;
    if (slot->waiter)
        slot->waiter->wake();
}

// Conversations holding this many characters have their request built by a
// worker thread.
constexpr qsizetype workerRequestCharacters = 1024 * 1024;

// A cheap estimate for choosing where to build the request, not the size of the encoded body. Tool
// results that aren't strings count as zero, since measuring them would mean encoding them.
qsizetype textSize(const QList<Message>& messages)
{
    qsizetype total = 0;
    for (const Message& message : messages) {
        for (const ContentPart& part : message.content) {
            if (const auto* text = std::get_if<TextPart>(&part))
                total += text->text.size();
            else if (const auto* reasoning = std::get_if<ReasoningPart>(&part))
                total += reasoning->text.size();
            else if (const auto* image = std::get_if<ImagePart>(&part))
                total += image->data.size();
            else if (const auto* result = std::get_if<ToolResultPart>(&part))
                total += result->output.value.isString() ? result->output.value.toString().size() : 0;
        }
    }
    return total;
}

// Abort has to be pushed before end(), so that the reader gets it as the last part.
void finishWithAbort(const std::shared_ptr<RunState>& st)
{
    qCDebug(detail::lcLlm) << "run cancelled";
    st->push(Abort{});
    st->end();
}

// The settings and messages are taken by value because the coroutine outlives the call that starts
// it. Each way out pushes one closing part, which is Finish, ErrorPart or Abort, and then calls
// end(), so a reader isn't left waiting.
QCoro::Task<> runAgent(std::shared_ptr<RunState> st, AgentSettings settings, QList<Message> messages)
{
    if (!settings.model) {
        st->push(ErrorPart{Error::invalidRequest(QStringLiteral("No language model was given"))});
        st->end();
        co_return;
    }
    QNetworkAccessManager nam;
    nam.setAutoDeleteReplies(false);
    // A limit of zero or less still gives one step.
    const int maxSteps = std::max(1, settings.maxSteps);
    qCDebug(detail::lcLlm).noquote() << "run start model=" << settings.model->modelId()
                                     << "provider=" << settings.model->provider() << "tools=" << settings.tools.size()
                                     << "maxSteps=" << maxSteps;

    Usage total;
    FinishReason lastReason = FinishReason::Other;
    std::optional<QString> lastRaw;
    for (int step = 1; step <= maxSteps; ++step) {
        if (st->cancel.isCancelled()) {
            finishWithAbort(st);
            co_return;
        }
        // The request points to the tools inside settings instead of copying them. That holds
        // across the awaits below because settings lives in this coroutine's frame.
        detail::StepRequest request{messages, settings.system, &settings.tools, settings.toolChoice,
                                    settings.callSettings};
        detail::HttpRequest http;
        std::optional<Error> error;
        if (textSize(messages) < workerRequestCharacters) {
            error = detail::buildRequest(*settings.model, request, &http);
        } else {
            // A conversation of megabytes takes longer than a frame to encode.
            auto building = QtConcurrent::run([model = settings.model, request] {
                detail::HttpRequest built;
                std::optional<Error> failure = detail::buildRequest(*model, request, &built);
                return std::make_pair(std::move(failure), std::move(built));
            });
            // The worker isn't interrupted by a cancel, so the token is checked again once the
            // request is built and before anything is sent.
            auto built = co_await building;
            error = std::move(built.first);
            http = std::move(built.second);
            if (st->cancel.isCancelled()) {
                finishWithAbort(st);
                co_return;
            }
        }
        if (error) {
            st->push(ErrorPart{*error});
            st->end();
            co_return;
        }

        // StartStep is held back until the first part arrives, so a request that fails before any
        // output gives an ErrorPart without an opened step. The sink refers to this local variable
        // and must not be used after this iteration.
        bool started = false;
        detail::PartSink sink = [st, &started](StreamPart&& part) {
            if (!started) {
                started = true;
                st->push(StartStep{});
            }
            st->push(std::move(part));
        };
        detail::StepOutcome outcome = co_await detail::performStep(&nam, settings.model, std::move(http), st->cancel, sink);
        if (outcome.status == detail::StepOutcome::Status::Cancelled) {
            finishWithAbort(st);
            co_return;
        }
        if (outcome.status == detail::StepOutcome::Status::Failed) {
            st->push(ErrorPart{outcome.error.value_or(Error::network(QStringLiteral("The request failed")))});
            st->end();
            co_return;
        }
        // A reply without any parts still gets its StartStep, so the FinishStep below has a
        // partner.
        if (!started)
            st->push(StartStep{});

        const detail::StepResult& result = outcome.result;
        QList<ToolResultPart> results;
        for (const detail::CollectedToolCall& call : result.toolCalls) {
            if (st->cancel.isCancelled()) {
                finishWithAbort(st);
                co_return;
            }
            // A failed call is told to both sides: the reader gets a ToolError, and the model gets
            // an error text as the tool's result. The run goes on, so the model can correct the
            // call in the next step, and each call still has a matching result.
            auto fail = [&](const QString& message) {
                st->push(ToolError{call.id, call.name, call.input, Error::tool(message)});
                results.append(ToolResultPart{call.id, call.name, ToolOutput::errorText(message)});
            };
            const auto tool = settings.tools.constFind(call.name);
            if (tool == settings.tools.cend()) {
                fail(QStringLiteral("Model tried to call unavailable tool '%1'").arg(call.name));
                continue;
            }
            if (!call.inputValid) {
                fail(QStringLiteral("Invalid input for tool '%1': the arguments are not valid JSON").arg(call.name));
                continue;
            }
            if (!tool->execute) {
                fail(QStringLiteral("Tool '%1' cannot be run").arg(call.name));
                continue;
            }
            qCDebug(detail::lcLlm).noquote() << "tool start name=" << call.name << "id=" << call.id;
            Wakeup toolWake;
            auto slot = std::make_shared<ToolSlot>();
            slot->waiter = &toolWake;
            st->cancel.onCancel(&toolWake, [&toolWake] { toolWake.wake(); });
            // The task starts at once and isn't awaited, so that a cancel can end the waiting
            // before the tool is done. A tool that finishes without suspending has already set
            // done here, and the loop below doesn't wait at all.
            runTool(slot, tool->execute, call.input, ToolCallContext{call.id, st->cancel});
            // The tool and the cancel share one Wakeup, so both conditions are checked after each
            // wake.
            while (!slot->done && !st->cancel.isCancelled())
                co_await toolWake.wait();
            // Cancelling wins even when the tool has finished as well; its output is then dropped.
            if (st->cancel.isCancelled()) {
                finishWithAbort(st);
                co_return;
            }
            if (slot->output) {
                st->push(ToolResult{call.id, call.name, call.input, *slot->output});
                // A string result goes to the model as plain text, without JSON quotes and
                // escapes.
                results.append(ToolResultPart{call.id, call.name,
                                              slot->output->isString() ? ToolOutput::text(slot->output->toString())
                                                                       : ToolOutput::json(*slot->output)});
            } else {
                fail(slot->error);
            }
        }

        const FinishReason reason = result.finishReason.value_or(FinishReason::Other);
        st->push(FinishStep{reason, result.rawFinishReason, result.usage});
        total += result.usage;
        lastReason = reason;
        lastRaw = result.rawFinishReason;
        // Without tool calls there is nothing to answer, so this was the last step. When the step
        // limit ends the loop instead, the last tools have still run, but the model doesn't see
        // their results.
        if (result.toolCalls.isEmpty())
            break;
        // The assistant's message with the calls must come before the message with their results,
        // as the results refer to the calls by id.
        messages.append(result.assistantMessage());
        messages.append(Message::tool(results));
    }
    st->push(Finish{lastReason, lastRaw, total});
    st->end();
}

} // namespace

AgentStream::AgentStream(std::shared_ptr<detail::RunState> state)
    : d(std::move(state))
{
}

// Dropping the stream early cancels the run, which would otherwise go on with no reader.
AgentStream::~AgentStream()
{
    if (!d->finished)
        d->cancel.cancel();
}

QCoro::Task<std::optional<StreamPart>> AgentStream::next()
{
    const std::shared_ptr<detail::RunState> st = d; // the stream may go away while we wait
    for (;;) {
        // The queue is emptied before finished is looked at, so parts pushed just before the end,
        // such as Finish or Abort, still reach the reader.
        if (!st->queue.isEmpty())
            co_return st->queue.dequeue();
        if (st->finished)
            co_return std::nullopt;
        co_await st->readerWake.wait();
    }
}

void AgentStream::cancel()
{
    d->cancel.cancel();
}

CancelToken AgentStream::cancelToken() const
{
    return d->cancel;
}

// A run that has ended still counts as unfinished while parts wait to be read.
bool AgentStream::isFinished() const
{
    return d->finished && d->queue.isEmpty();
}

Agent::Agent(AgentSettings settings)
    : m_settings(std::move(settings))
{
}

std::unique_ptr<AgentStream> Agent::stream(QList<Message> messages, CancelToken cancel) const
{
    auto state = std::make_shared<detail::RunState>();
    state->cancel = std::move(cancel);
    // The run starts inside this call and goes on until it first suspends, so parts may be queued
    // before the caller has the stream. Without a model, for instance, the ErrorPart is already
    // there. The settings are copied, so the Agent may go away during the run.
    runAgent(state, m_settings, std::move(messages));
    return std::make_unique<AgentStream>(std::move(state));
}

QCoro::Task<GenerateTextResult> Agent::generate(QList<Message> messages, CancelToken cancel) const
{
    std::unique_ptr<AgentStream> s = stream(std::move(messages), std::move(cancel));
    GenerateTextResult result;
    QString stepText;
    while (std::optional<StreamPart> part = co_await s->next()) {
        if (std::holds_alternative<StartStep>(*part)) {
            // Clearing the text at each step makes the result hold only the last step's text. If
            // step 1 writes "Let me check" and calls a tool, and step 2 writes "Done", the text is
            // "Done" and steps is 2.
            stepText.clear();
            ++result.steps;
        } else if (const auto* t = std::get_if<TextDelta>(&*part)) {
            stepText += t->text;
        } else if (const auto* f = std::get_if<Finish>(&*part)) {
            result.text = stepText;
            result.finishReason = f->finishReason;
            result.rawFinishReason = f->rawFinishReason;
            result.usage = f->totalUsage;
        } else if (const auto* e = std::get_if<ErrorPart>(&*part)) {
            result.error = e->error;
            // The text received before the failure is kept beside the error. A cancelled run sets
            // only its flag and leaves the text empty.
            result.text = stepText;
        } else if (std::holds_alternative<Abort>(*part)) {
            result.cancelled = true;
        }
    }
    co_return result;
}

QCoro::Task<GenerateTextResult> generateText(LanguageModelPtr model, QList<Message> messages,
                                             std::optional<QString> system, CallSettings callSettings,
                                             CancelToken cancel)
{
    AgentSettings settings;
    settings.model = std::move(model);
    settings.system = std::move(system);
    // One step is enough because no tools are set here.
    settings.maxSteps = 1;
    settings.callSettings = callSettings;
    // The agent stays in this coroutine's frame until generate has finished.
    const Agent agent(std::move(settings));
    co_return co_await agent.generate(std::move(messages), std::move(cancel));
}

} // namespace llm
