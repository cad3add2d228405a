#pragma once

#include "llm/Message.h"
#include "llm/Tool.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QString>

#include <functional>

namespace SystemTools {

// What runs one call of a built-in tool: the model's input (any JSON value,
// usually an object) and the run's call context in, the output out (a string
// is sent to the model as text, anything else as JSON). To fail it throws any
// std::exception whose what() is the UTF-8 text the model should read
// (SystemToolError is the usual one); the wrapper of makeTool turns it into
// the result "Error: " followed by that text.
using ToolExecutor = std::function<QCoro::Task<llm::JsonValue>(llm::JsonValue input, llm::ToolCallContext context)>;

// The prefix a failed built-in tool's result starts with.
inline const QString errorPrefix = QStringLiteral("Error: ");

} // namespace SystemTools

// One built-in tool: what the model sees of it, where the settings list it,
// and the library's tool value that runs it.
struct SystemToolDefinition {
    QString name;        // unique; the key of the switch map and of the tool call
    QString description; // what the model reads and the settings show
    QString category;    // "Calendar", "Reminders", ..., "Commands"
    llm::Tool tool;
};

namespace SystemTools {

// The definition of a built-in tool whose executor never fails towards the
// model: anything it throws becomes the text result "Error: " + description.
SystemToolDefinition makeTool(const QString& name, const QString& description, const QString& category,
                              const QJsonObject& schema, ToolExecutor execute);

} // namespace SystemTools
