// Goals: a "shell" call of `true`, from the model's tool call (the agent has
// parsed it) to its result arriving in the next request at the model
// server, under 10 ms; the tool list of one request with all 35 built-in
// tools switched on (both registries merged, then written into the request
// body), under 200 µs.
#include "Features/Commands/CommandExecutor.h"
#include "Features/MCP/MCPManager.h"
#include "Features/SystemTools/ProcessRunner.h"
#include "Features/SystemTools/SystemToolManager.h"
#include "FakeLlmServer.h"
#include "llm/Agent.h"
#include "llm/detail/Dialect.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

namespace {

// Made on the first call, which is in main, and removed with its contents when the static is
// destroyed at exit.
QTemporaryDir& scratch()
{
    static QTemporaryDir dir;
    return dir;
}

// Each iteration is one scripted conversation of two requests: the server answers the first with a
// call of `shell` and the second with plain text. The time reported runs from the tool call
// appearing in the agent's stream to the second request reaching the server, so the first request
// and the final answer are left out.
void BM_ShellToolRoundTrip(benchmark::State& state)
{
    FakeLlmServer server;
    if (!server.listen()) {
        state.SkipWithError("no loopback port");
        return;
    }
    SystemToolManager tools(scratch().filePath(QStringLiteral("bench.conf")));
    llm::ProviderSettings settings;
    settings.baseURL = server.baseUrl();
    settings.apiKey = QStringLiteral("bench");
    llm::AgentSettings agentSettings;
    agentSettings.model = llm::OpenAICompatibleProvider(settings).chatModel(QStringLiteral("bench-model"));
    agentSettings.tools = tools.activeTools(ToolExecutionPolicy(true, QStringLiteral("shell")));
    agentSettings.toolChoice = llm::ToolChoice::Auto;
    // One step for the tool call and one for the text that follows its result.
    agentSettings.maxSteps = 2;
    const llm::Agent agent(agentSettings);

    QElapsedTimer clock;
    clock.start();
    qint64 resultArrived = 0;
    // Fires for both requests of a run, and the second overwrites the first. After the run it
    // therefore holds the arrival of the request that carries the tool's result.
    QObject::connect(&server, &FakeLlmServer::requestReceived, [&](int) { resultArrived = clock.nsecsElapsed(); });

    const QByteArray call = FakeLlmScripts::openAiToolCallStream(
        {{QStringLiteral("call_1"), QStringLiteral("shell"), {QStringLiteral(R"({"command":"true"})")}}});
    for (auto _ : state) {
        // Both replies are queued before the stream starts, in the order the requests will come.
        server.enqueue(ScriptedResponse::sse({call}));
        server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("ok")}));
        const int before = int(server.requests().size());
        std::unique_ptr<llm::AgentStream> stream = agent.stream({llm::Message::user(QStringLiteral("run true"))});
        qint64 toolCalled = 0;
        for (;;) {
            // Waiting here runs an event loop, which lets the server in this same process accept
            // and answer the requests.
            std::optional<llm::StreamPart> part = QCoro::waitFor(stream->next());
            if (!part)
                break;
            if (std::holds_alternative<llm::ToolCall>(*part))
                toolCalled = clock.nsecsElapsed();
        }
        // Without exactly two new requests and a tool call seen, the two clock readings would not
        // belong to the same run.
        if (server.requests().size() != before + 2 || toolCalled == 0) {
            state.SkipWithError("the run did not go as scripted");
            return;
        }
        // Both readings come from the one clock started before the loop: a call at 2,000,000 ns
        // and an arrival at 8,000,000 ns give 0.006 s, shown as 6 ms.
        state.SetIterationTime(double(resultArrived - toolCalled) / 1e9);
    }
}
BENCHMARK(BM_ShellToolRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond);

// The runner alone: /bin/bash -c true to its result, the part of the round
// trip above that is the child process.
void BM_RunnerBashTrue(benchmark::State& state)
{
    for (auto _ : state) {
        const QString output = QCoro::waitFor(ProcessRunner::runCommand(
            QStringLiteral("/bin/bash"), {QStringLiteral("-c"), QStringLiteral("true")}, {0}));
        benchmark::DoNotOptimize(output);
    }
}
BENCHMARK(BM_RunnerBashTrue)->Unit(benchmark::kMillisecond);

void BM_ToolListForOneRequest(benchmark::State& state)
{
    SystemToolManager tools(scratch().filePath(QStringLiteral("bench-all.conf")));
    // Switched on in a settings file of its own, so the shell benchmark's file is not affected.
    for (const QString& category : tools.categories())
        tools.setAllEnabled(true, category);
    MCPManager mcp;
    const CommandExecutor executor(nullptr, &mcp, &tools);
    const llm::LanguageModelPtr model =
        llm::OpenAICompatibleProvider(llm::ProviderSettings()).chatModel(QStringLiteral("bench-model"));
    // The argument picks the variant: 0 times only the merging of the registries, 1 also the
    // writing of the request body.
    const bool withRequest = state.range(0) != 0;
    qsizetype bodyBytes = 0;
    for (auto _ : state) {
        const llm::ToolMap offered = executor.gatherTools(std::nullopt, std::nullopt);
        benchmark::DoNotOptimize(offered.size());
        if (withRequest) {
            llm::detail::StepRequest request;
            request.messages = {llm::Message::user(QStringLiteral("hi"))};
            // The request only points at the map, so the map has to outlive buildRequest().
            request.tools = &offered;
            request.toolChoice = llm::ToolChoice::Auto;
            llm::detail::HttpRequest http;
            llm::detail::buildRequest(*model, request, &http);
            bodyBytes = http.body.size();
        }
        // A count other than 35 would time a different list from the one the goal is set for, so
        // the benchmark stops instead of reporting it.
        if (offered.size() != 35) {
            state.SkipWithError("not all 35 tools were offered");
            return;
        }
    }
    // Stays 0 in the variant that builds no request.
    state.counters["requestBytes"] = double(bodyBytes);
}
BENCHMARK(BM_ToolListForOneRequest)->Arg(0)->Arg(1)->ArgName("withRequestBody")->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // Logs go to a scratch folder, not the user's.
    qputenv("XDG_DATA_HOME", scratch().path().toUtf8());
    // Created after the environment is set, so nothing built from here on sees the user's data
    // folder.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
