// MCP over stdio with the small test server of tests/mcp:
// - one tools/call round trip through the client and the stdio transport
//   (goal: under 1 ms);
// - ten servers that each take 1 s to answer initialize, connected by the
//   manager (goal: about 1 s in all, not 10).
#include "Features/MCP/MCPManager.h"
#include "Features/MCP/StdioMCPTransport.h"
#include "llm/mcp/Client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <benchmark/benchmark.h>

namespace {

void BM_StdioToolCallRoundTrip(benchmark::State& state)
{
    llm::mcp::ClientOptions options;
    options.clientInfo = {QStringLiteral("bench"), QStringLiteral("1")};
    auto transport = std::make_shared<StdioMCPTransport>(QStringLiteral(KELM_MCP_TEST_SERVER), QStringList(), std::nullopt);
    std::shared_ptr<llm::mcp::Client> client = QCoro::waitFor(llm::mcp::Client::connect(transport, options));
    const QJsonObject arguments{{QStringLiteral("message"), QStringLiteral("ping from the benchmark")}};
    for (auto _ : state) {
        const llm::mcp::CallToolResult result = QCoro::waitFor(client->callTool(QStringLiteral("echo"), arguments));
        benchmark::DoNotOptimize(result.content);
    }
    QCoro::waitFor(client->close());
}
BENCHMARK(BM_StdioToolCallRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_TenSlowServersConnect(benchmark::State& state)
{
    QList<MCPServerConfig> configs;
    for (int i = 0; i < 10; ++i)
        configs << MCPServerConfig(QStringLiteral("slow %1").arg(i), MCPServerType::local,
                                   QStringLiteral(KELM_MCP_TEST_SERVER), QStringLiteral("--init-delay-ms 1000"));
    MCPManager manager;
    manager.setServerConfigs(configs);
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        QCoro::waitFor(manager.reconnectAll(configs));
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        int connected = 0;
        for (const MCPServerConfig& config : configs)
            connected += manager.connectionStatus(config.id).value_or(MCPConnectionStatus()).isConnected() ? 1 : 0;
        if (connected != configs.size())
            state.SkipWithError("not every server connected");
        for (const MCPServerConfig& config : configs)
            QCoro::waitFor(manager.disconnectServer(config.id));
    }
}
BENCHMARK(BM_TenSlowServersConnect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The transport's lines would drown the figures.
    QLoggingCategory::setFilterRules(QStringLiteral("io.kelm.Kelm.*=false"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
