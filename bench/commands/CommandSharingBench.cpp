// Command bundles at the size of a large shared library: 1,000 commands that
// use the tools of 50 MCP servers (25 local, 25 remote, 4 tools each) and
// some built-in tools. Goals: exporting (building, encoding and writing the
// file) under 300 ms, importing (reading, decoding, reviewing and applying
// it into a real SQLite store in one transaction) under 300 ms.
//
// Files live in a temporary folder on the same file system as the working
// directory (KELM_BENCH_DIR overrides it), so the fsync of the commit is real.
#include "Features/Commands/CommandSharing.h"
#include "Features/MCP/MCPManager.h"
#include "Features/SystemTools/SystemToolManager.h"
#include "llm/Tool.h"
#include "Core/Persistence/ModelStore.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kCommands = 1'000;
constexpr int kServers = 50;
constexpr int kToolsPerServer = 4;

QString benchFolder()
{
    return QDir(qEnvironmentVariable("KELM_BENCH_DIR", QDir::currentPath())).filePath(QStringLiteral("kelm-bench-XXXXXX"));
}

llm::Tool noopTool()
{
    return llm::dynamicTool(QStringLiteral("A tool"), QJsonObject{{"type", "object"}},
                            [](llm::JsonValue, llm::ToolCallContext) -> QCoro::Task<llm::JsonValue> {
                                co_return llm::JsonValue(QStringLiteral("ok"));
                            });
}

// The library, its servers and the registries, built once per run.
class Library {
public:
    static Library& shared()
    {
        static Library library;
        return library;
    }

    QList<Command> commands;
    QList<MCPServerConfig> servers;
    MCPManager mcp;
    std::unique_ptr<SystemToolManager> systemTools;
    QTemporaryDir dir{benchFolder()};
    QByteArray bundleBytes;

private:
    Library()
    {
        if (!dir.isValid()) {
            std::fprintf(stderr, "cannot create the bench folder\n");
            std::exit(1);
        }
        systemTools = std::make_unique<SystemToolManager>(dir.filePath(QStringLiteral("kelm.conf")));
        const llm::Tool tool = noopTool();
        for (int s = 0; s < kServers; ++s) {
            MCPServerConfig config =
                s % 2 ? MCPServerConfig(QStringLiteral("Remote server %1").arg(s), MCPServerType::remote, std::nullopt,
                                        std::nullopt, QStringLiteral("https://MCP%1.example.com/v1/").arg(s),
                                        MCPTransportType::http)
                      : MCPServerConfig(QStringLiteral("Local server %1").arg(s), MCPServerType::local,
                                        QStringLiteral("npx"),
                                        QStringLiteral("-y @example/mcp-server-%1 --root /home/me/projects").arg(s));
            llm::ToolMap tools;
            for (int t = 0; t < kToolsPerServer; ++t)
                tools.insert(QStringLiteral("server%1_tool%2").arg(s).arg(t), tool);
            mcp.setServerTools(config.id, tools);
            servers.append(config);
        }
        for (int c = 0; c < kCommands; ++c) {
            Command command(QStringLiteral("Command %1").arg(c % 700), // some names repeat
                            QStringLiteral("Look at {{selectedText}} and the window {{windowContent}}, then answer "
                                           "in the tone of command %1. Use the tools where they help.")
                                .arg(c),
                            OutputMode(c % 3));
            command.temperature = 0.1 * (c % 10);
            command.maxOutputTokens = 256 + c;
            command.toolsEnabled = c % 5 != 0;
            if (c % 5 != 0) {
                command.enabledToolNames = QStringLiteral("server%1_tool%2, server%3_tool1,shell,file_read")
                                               .arg(c % kServers)
                                               .arg(c % kToolsPerServer)
                                               .arg((c * 7) % kServers);
            }
            commands.append(command);
        }
        const SharedCommandBundle bundle = CommandSharing::makeBundle(commands, servers, &mcp, systemTools.get());
        bundleBytes = *CommandSharing::encodeBundle(bundle);
    }
};

// Export: build the bundle from the stored records, encode it, write it.
void BM_ExportThousandCommands(benchmark::State& state)
{
    Library& library = Library::shared();
    const QString path = library.dir.filePath(QStringLiteral("Kelm Commands.json"));
    qsizetype bytes = 0;
    for (auto _ : state) {
        const SharedCommandBundle bundle =
            CommandSharing::makeBundle(library.commands, library.servers, &library.mcp, library.systemTools.get());
        const std::optional<QByteArray> encoded = CommandSharing::encodeBundle(bundle);
        if (!encoded || !CommandSharing::writeBundleFile(path, *encoded))
            state.SkipWithError("export failed");
        bytes = encoded ? encoded->size() : 0;
    }
    state.counters["fileKiB"] = double(bytes) / 1024.0;
}
BENCHMARK(BM_ExportThousandCommands)->Unit(benchmark::kMillisecond)->UseRealTime();

// Import into a store that already holds 200 commands and ten of the
// servers: read the file, decode it, review it, tick every new server and
// apply it in one transaction.
void BM_ImportThousandCommands(benchmark::State& state)
{
    Library& library = Library::shared();
    const QString path = library.dir.filePath(QStringLiteral("import.json"));
    if (!CommandSharing::writeBundleFile(path, library.bundleBytes)) {
        state.SkipWithError("cannot write the bundle");
        return;
    }
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString storePath = library.dir.filePath(QStringLiteral("store-%1.sqlite").arg(++round));
        auto store = ModelStore::open(storePath);
        store->transaction([&] {
            for (int c = 0; c < 200; ++c)
                store->save(library.commands.at(c));
            for (int s = 0; s < 10; ++s)
                store->save(library.servers.at(s));
            return true;
        });
        state.ResumeTiming();

        const std::optional<QByteArray> bytes = CommandSharing::readBundleFile(path);
        std::optional<SharedCommandBundle> bundle;
        if (bytes)
            bundle = CommandSharing::decodeBundle(*bytes);
        if (!bundle) {
            state.SkipWithError("decode failed");
            break;
        }
        const QList<MCPServerConfig> installed = store->fetchMCPServerConfigs();
        CommandImportReview review = CommandSharing::makeImportReview(*bundle, installed);
        for (auto& decision : review.serverDecisions)
            decision.shouldInstall = true;
        const auto created = CommandSharing::applyImport(review, *store, store->fetchCommands(), installed);
        if (!created || created->size() != kCommands)
            state.SkipWithError("apply failed");

        state.PauseTiming();
        store.reset();
        QFile::remove(storePath);
        QFile::remove(storePath + QStringLiteral("-wal"));
        QFile::remove(storePath + QStringLiteral("-shm"));
        state.ResumeTiming();
    }
    state.counters["fileKiB"] = double(library.bundleBytes.size()) / 1024.0;
}
BENCHMARK(BM_ImportThousandCommands)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
