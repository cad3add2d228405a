/*
 * Connects the chat sessions' backend interface to the command executor. The stream factory starts
 * an executor run for each request and wraps its stream in an adapter, while the title generator
 * resolves a model and makes one plain generation call. Nothing is shared between calls.
 */
#include "Features/Commands/ExecutorChatBackend.h"

#include "Core/Persistence/ModelStore.h"
#include "Features/Commands/CommandExecutor.h"
#include "llm/Agent.h"

#include <QPointer>

namespace {

class ExecutorChatStream final : public ChatPartStream {
public:
    explicit ExecutorChatStream(std::unique_ptr<CommandStream> stream)
        : m_stream(std::move(stream))
    {
    }

    QCoro::Task<std::optional<llm::StreamPart>> next() override { return m_stream->next(); }

    std::optional<QString> failure() const override
    {
        if (const std::optional<ExecutionError> error = m_stream->error())
            return error->description();
        return std::nullopt;
    }

    void cancel() override { m_stream->cancel(); }

private:
    std::unique_ptr<CommandStream> m_stream;
};

// Every failure ends as an absent title, with no reason passed on. The parameters are taken by
// value so that the coroutine's frame keeps its own copies, since `prompt` is still needed after
// the first await.
QCoro::Task<std::optional<QString>> generateWithProvider(QPointer<ModelStore> store,
                                                         std::optional<QUuid> providerConfigID, QString prompt)
{
    if (!store)
        co_return std::nullopt;
    const CommandExecutor executor(store.data(), nullptr, nullptr);
    auto resolving = executor.resolveModel(std::nullopt, providerConfigID);
    const ModelResult model = co_await resolving;
    if (!model.ok())
        co_return std::nullopt;
    auto generating = llm::generateText(model.model, {llm::Message::user(prompt)});
    const llm::GenerateTextResult result = co_await generating;
    // A run that was cancelled or ended in an error gives no title, even if it had already
    // produced some text.
    if (result.error || result.cancelled)
        co_return std::nullopt;
    co_return result.text;
}

} // namespace

ChatBackend commandExecutorChatBackend()
{
    ChatBackend backend;
    backend.streamFactory = [](ChatStreamRequest request) -> std::unique_ptr<ChatPartStream> {
        // The executor is a local that is gone once the factory returns; the adapter owns only the
        // stream.
        const CommandExecutor executor(request.store, request.mcpTools, request.systemTools);
        return std::make_unique<ExecutorChatStream>(executor.streamForMessages(
            std::move(request.messages), std::move(request.command), std::move(request.toolPolicy),
            request.providerConfigID, std::move(request.systemPrompt), request.callSettings));
    };
    backend.titleGenerator = [](ModelStore* store, std::optional<QUuid> providerConfigID, QString prompt) {
        return generateWithProvider(QPointer<ModelStore>(store), providerConfigID, std::move(prompt));
    };
    return backend;
}
