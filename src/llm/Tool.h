#pragma once
// Dynamic tools: a description, a JSON Schema for the input and an
// asynchronous execute callback.
//
// The callback returns the tool's output as a JSON value (a string is sent
// to the model as text, anything else as JSON). To fail, it throws: an
// llm::ToolFailure or any std::exception, whose message becomes the
// tool-error part and the error output the model sees next. It receives the
// run's cancel token; a tool that runs long should stop when it fires.
#include "llm/CancelToken.h"
#include "llm/Message.h"

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QCoro/QCoroTask>
#include <functional>
#include <stdexcept>

namespace llm {

struct ToolCallContext
{
    QString toolCallId;
    CancelToken cancel;
};

using ToolExecute = std::function<QCoro::Task<JsonValue>(JsonValue input, ToolCallContext context)>;

struct Tool
{
    QString description;
    QJsonObject inputSchema;
    ToolExecute execute;
};

// Tools by the name the model sees.
using ToolMap = QMap<QString, Tool>;

Tool dynamicTool(QString description, QJsonObject inputSchema, ToolExecute execute);

class ToolFailure : public std::runtime_error
{
public:
    explicit ToolFailure(const QString& message)
        : std::runtime_error(message.toStdString())
    {
    }
};

enum class ToolChoice { Auto };

} // namespace llm
