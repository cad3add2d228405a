#pragma once

#include "Core/Models/Command.h"
#include "llm/CallSettings.h"
#include "llm/Message.h"
#include "llm/StreamPart.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class ModelStore;
class ToolSource;

// What one chat turn asks the model for.
struct ChatStreamRequest {
    QList<llm::Message> messages;
    std::optional<Command> command;
    std::optional<ToolExecutionPolicy> toolPolicy;
    std::optional<QUuid> providerConfigID;
    std::optional<QString> systemPrompt;
    llm::CallSettings callSettings;
    ModelStore* store = nullptr;
    ToolSource* mcpTools = nullptr;
    ToolSource* systemTools = nullptr;
};

// The parts of one chat turn, as the chat session reads them. The turn runs
// by itself; parts wait in a buffer without limit until read.
class ChatPartStream {
public:
    virtual ~ChatPartStream() = default;

    // The next part, or nothing once the stream has ended and every part was
    // read.
    virtual QCoro::Task<std::optional<llm::StreamPart>> next() = 0;

    // After next() gave nothing: the description of the error the stream
    // ended with (the turn could not start: no provider, a missing key, a
    // store error); absent when it ended normally.
    virtual std::optional<QString> failure() const = 0;

    // Stops the turn now: its model request is aborted and no further tool
    // starts. The stream then ends soon.
    virtual void cancel() = 0;
};

// Starts a turn and hands back its stream; returns at once.
using ChatStreamFactory = std::function<std::unique_ptr<ChatPartStream>(ChatStreamRequest request)>;

// Generates the answer to a title prompt with the provider `providerConfigID`
// names (the active provider when absent or gone): one user message, no
// system prompt, no tools, one step. Absent when no model could be built or
// the generation failed.
using TitleGenerator = std::function<QCoro::Task<std::optional<QString>>(ModelStore* store,
                                                                        std::optional<QUuid> providerConfigID,
                                                                        QString prompt)>;

// How chat sessions reach a model: the stream of a turn and the title model.
// The chat engine owns this interface; Kelm's implementation is the command
// executor's (Features/Commands/ExecutorChatBackend.h), which start-up hands
// to the application state.
struct ChatBackend {
    ChatStreamFactory streamFactory;
    TitleGenerator titleGenerator;
};

// Waits the given time on the main thread's event loop.
using ChatDelay = std::function<QCoro::Task<>(std::chrono::milliseconds duration)>;
ChatDelay defaultChatDelay();
