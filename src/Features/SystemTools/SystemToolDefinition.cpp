/*
 * Wraps a tool's executor so that the model gets a result even when the executor throws. makeTool
 * puts the wrapper into the library's tool value, and each call then goes through runWrapped,
 * which passes the output on unchanged or turns the exception into text.
 */
#include "Features/SystemTools/SystemToolDefinition.h"

#include <exception>

namespace SystemTools {

namespace {

QCoro::Task<llm::JsonValue> runWrapped(ToolExecutor execute, llm::JsonValue input, llm::ToolCallContext context)
{
    QString failure;
    try {
        // The call itself is inside the try as well as the await, so an executor that throws
        // before it returns a task is caught too.
        auto running = execute(std::move(input), std::move(context));
        llm::JsonValue output = co_await running;
        co_return output;
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    } catch (...) {
        failure = QStringLiteral("Unknown error");
    }
    co_return llm::JsonValue(errorPrefix + failure);
}

} // namespace

SystemToolDefinition makeTool(const QString& name, const QString& description, const QString& category,
                              const QJsonObject& schema, ToolExecutor execute)
{
    // The executor is kept in the lambda and copied into each call's coroutine, so calls may
    // overlap and a running one does not depend on the lambda.
    llm::ToolExecute wrapped = [execute = std::move(execute)](llm::JsonValue input, llm::ToolCallContext context) {
        return runWrapped(execute, std::move(input), std::move(context));
    };
    return SystemToolDefinition{name, description, category, llm::dynamicTool(description, schema, std::move(wrapped))};
}

} // namespace SystemTools
