/*
 * Registers the http_request tool, whose executor passes the call's input and cancel handle on to
 * HTTPToolSupport::execute.
 */
#include "Features/SystemTools/HTTPToolSupport.h"
#include "Features/SystemTools/ToolExecutors.h"

// The HTTP request tool.
void addHttpToolExecutors(ToolExecutors& executors, const ToolHost&)
{
    executors.insert(QStringLiteral("http_request"), [](llm::JsonValue input, llm::ToolCallContext context) {
        return HTTPToolSupport::execute(std::move(input), std::move(context.cancel));
    });
}
