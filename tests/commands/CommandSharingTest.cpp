// Command bundles: what a bundle carries, the file it is written as (a golden
// file), what reading refuses, how an import is reviewed, and what applying
// it stores in a real SQLite file.
#include "Features/Commands/CommandSharing.h"
#include "Features/Commands/StrictJson.h"
#include "Features/MCP/MCPManager.h"
#include "Features/SystemTools/SystemToolManager.h"

#include "ExecutorTestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <limits>

using namespace executortest;

namespace {

QString fixture(const char* name)
{
    return QStringLiteral(KELM_COMMANDS_FIXTURES "/") + QLatin1String(name);
}

QByteArray readFixture(const char* name)
{
    QFile file(fixture(name));
    if (!file.open(QIODevice::ReadOnly))
        ADD_FAILURE() << "missing fixture " << name;
    return file.readAll();
}

MCPServerConfig localServer(const QString& name, const QString& command, const QString& arguments,
                            const char* id = nullptr)
{
    MCPServerConfig c(name, MCPServerType::local, command, arguments);
    if (id)
        c.id = QUuid::fromString(QLatin1String(id));
    return c;
}

MCPServerConfig remoteServer(const QString& name, const QString& url,
                             std::optional<MCPTransportType> transport = std::nullopt, const char* id = nullptr)
{
    MCPServerConfig c(name, MCPServerType::remote, std::nullopt, std::nullopt, url, transport);
    if (id)
        c.id = QUuid::fromString(QLatin1String(id));
    return c;
}

Command command(const QString& name, bool toolsEnabled = false, std::optional<QString> tools = std::nullopt,
                const char* id = nullptr)
{
    Command c(name, QStringLiteral("Fix {{selectedText}}"), OutputMode::showInChat);
    c.toolsEnabled = toolsEnabled;
    c.enabledToolNames = std::move(tools);
    if (id)
        c.id = QUuid::fromString(QLatin1String(id));
    return c;
}

llm::ToolMap toolMap(const QStringList& names)
{
    llm::ToolMap map;
    for (const QString& name : names)
        map.insert(name, recordingTool(name));
    return map;
}

void runSql(const QString& path, const char* sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    const std::string text = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
}

// Two tool registries as a running Kelm has them: the built-in tools, two
// connected MCP servers with tools, one that has never delivered a list.
class Sharing : public ::testing::Test {
protected:
    void SetUp() override
    {
        systemTools = std::make_unique<SystemToolManager>(dir.path() + QStringLiteral("/kelm.conf"));

        files = localServer(QStringLiteral("files"), QStringLiteral(" npx "),
                            QStringLiteral("-y @modelcontextprotocol/server-filesystem /home/me/Documents"),
                            "0F2504E0-4F89-11D3-9A0C-0305E82C3301");
        search = remoteServer(QStringLiteral("Search"), QStringLiteral("https://MCP.Example.com/v1/"),
                              MCPTransportType::http, "1F2504E0-4F89-11D3-9A0C-0305E82C3301");
        search.oauthEnabled = true;
        search.oauthClientId = QStringLiteral("kelm-client");
        search.oauthScopes = QStringLiteral("read search");
        search.environmentVars = QStringLiteral("NEVER_EXPORTED=1");
        search.headers = QStringLiteral("X-Never-Exported: 1");
        silent = localServer(QStringLiteral("Silent"), QStringLiteral("silent-server"), QString(),
                             "2F2504E0-4F89-11D3-9A0C-0305E82C3301");
        servers = {files, search, silent};
        mcp.setServerConfigs(servers);
        mcp.setServerTools(files.id, toolMap({QStringLiteral("read_file"), QStringLiteral("write_file")}));
        mcp.setServerTools(search.id, toolMap({QStringLiteral("web_search")}));
    }

    // Every built-in tool and these names, sorted.
    QStringList builtInAnd(const QStringList& names) const
    {
        QStringList all = systemTools->allToolNames() + names;
        all.sort();
        return all;
    }

    SharedCommandBundle bundleOf(const QList<Command>& commands)
    {
        return CommandSharing::makeBundle(commands, servers, &mcp, systemTools.get(),
                                          QDateTime(QDate(2026, 3, 1), QTime(9, 30, 0, 250), Qt::UTC));
    }

    QTemporaryDir dir;
    std::unique_ptr<SystemToolManager> systemTools;
    MCPManager mcp;
    MCPServerConfig files;
    MCPServerConfig search;
    MCPServerConfig silent;
    QList<MCPServerConfig> servers;
};

} // namespace

// --- fingerprints -------------------------------------------------------------

TEST(CommandSharingFingerprint, NamesWhatAServerConnectsToWhateverItsNameAndSpelling)
{
    struct Case {
        const char* what;
        MCPServerConfig a;
        MCPServerConfig b;
        bool same;
    };
    const QList<Case> cases{
        {"no transport counts as http", remoteServer("a", "https://x.io/mcp"),
         remoteServer("b", "https://x.io/mcp", MCPTransportType::http), true},
        {"sse is another server", remoteServer("a", "https://x.io/mcp", MCPTransportType::sse),
         remoteServer("a", "https://x.io/mcp", MCPTransportType::http), false},
        {"scheme and host case, fragment and final slash", remoteServer("a", "HTTPS://X.IO/Mcp/#top"),
         remoteServer("a", "https://x.io/Mcp"), true},
        {"path case counts", remoteServer("a", "https://x.io/Mcp"), remoteServer("a", "https://x.io/mcp"), false},
        {"a path of / alone stays", remoteServer("a", "https://x.io/"), remoteServer("a", "https://x.io"), false},
        {"query, user and port are kept", remoteServer("a", "https://u:p@x.io:8443/m?k=1"),
         remoteServer("a", "https://u:p@x.io:8443/m?k=2"), false},
        {"command trimmed", localServer("a", "  npx\t", "-y srv"), localServer("b", "npx", "-y srv"), true},
        {"arguments trimmed at the ends", localServer("a", "npx", " -y srv\n"), localServer("a", "npx", "-y srv"), true},
        {"inner spacing of arguments counts", localServer("a", "npx", "-y  srv"), localServer("a", "npx", "-y srv"),
         false},
        {"absent and empty arguments", MCPServerConfig("a", MCPServerType::local, QStringLiteral("srv")),
         localServer("a", "srv", ""), true},
        {"local and remote never meet", localServer("a", "https://x.io", ""), remoteServer("a", "https://x.io"), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CommandSharing::fingerprint(c.a) == CommandSharing::fingerprint(c.b), c.same)
            << c.what << ": " << CommandSharing::fingerprint(c.a).toStdString() << " vs "
            << CommandSharing::fingerprint(c.b).toStdString();
    }
    EXPECT_EQ(CommandSharing::fingerprint(remoteServer("a", "HTTPS://X.IO/Mcp/#top", MCPTransportType::sse)),
              QStringLiteral("remote|sse|https://x.io/Mcp"));
    EXPECT_EQ(CommandSharing::fingerprint(localServer("a", " npx ", " -y srv ")), QStringLiteral("local|npx|-y srv"));
}

TEST(CommandSharingFingerprint, URLsThatDoNotParseAreOnlyTrimmed)
{
    EXPECT_EQ(CommandSharing::normalizedURLString(std::nullopt), QString());
    EXPECT_EQ(CommandSharing::normalizedURLString(QStringLiteral("")), QString());
    EXPECT_EQ(CommandSharing::normalizedURLString(QStringLiteral(" http://x y/ ")), QStringLiteral("http://x y/"));
    EXPECT_EQ(CommandSharing::normalizedURLString(QStringLiteral("https://x.io/a/b/")), QStringLiteral("https://x.io/a/b"));
}

// A URL shown from someone else's file loses its user name and password,
// also when the URL parser would reject it, and keeps everything else as
// written, an "@" in its path or query included.
TEST(CommandSharingShownURL, DropsTheUserInfoAndNothingElse)
{
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"https://admin:hunter2@mcp.example.com/v1", "https://mcp.example.com/v1"},
        {"https://token-1234@mcp.example.com/v2", "https://mcp.example.com/v2"},
        {"https://admin:p@ss@mcp.example.com", "https://mcp.example.com"},
        {"HTTPS://admin:hunter2@[::1]:8080/Mcp?x=1#top", "HTTPS://[::1]:8080/Mcp?x=1#top"},
        {"https://admin:hunter2@exa mple.com/", "https://exa mple.com/"},
        {"https:\\\\admin:hunter2@mcp.example.com\\v1", "https:\\\\mcp.example.com\\v1"},
        {"https:admin:hunter2@mcp.example.com/v1", "mcp.example.com/v1"},
        {"admin:hunter2@mcp.example.com/v1", "mcp.example.com/v1"},
        {"http://127.0.0.1:11434/mcp", "http://127.0.0.1:11434/mcp"},
        {"https://mcp.example.com/users/@me?who=a@b#c@d", "https://mcp.example.com/users/@me?who=a@b#c@d"},
        {"file:///etc/passwd", "file:///etc/passwd"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CommandSharing::urlWithoutUserInfo(QString::fromUtf8(c.url)), QString::fromUtf8(c.shown)) << c.url;
}

// --- building a bundle -----------------------------------------------------------

TEST_F(Sharing, ACommandCarriesItsToolsAndTheServersThatHaveThem)
{
    const SharedCommandBundle bundle = bundleOf({
        command(QStringLiteral("Off"), false, QStringLiteral("read_file")),
        command(QStringLiteral("All"), true),
        command(QStringLiteral("Listed"), true, QStringLiteral(" write_file ,, shell,write_file,\tnever_heard_of")),
    });
    ASSERT_EQ(bundle.commands.size(), 3);

    const SharedCommand& off = bundle.commands[0];
    EXPECT_FALSE(off.enabledToolNames.has_value());
    EXPECT_TRUE(off.mcpServerFingerprints.isEmpty());

    // Every built-in tool and every tool of the connected servers, sorted;
    // the server that never reported tools gives none.
    const SharedCommand& all = bundle.commands[1];
    EXPECT_EQ(all.enabledToolNames, builtInAnd({"read_file", "web_search", "write_file"}));
    EXPECT_TRUE(all.enabledToolNames->contains(QStringLiteral("shell")));
    EXPECT_EQ(all.mcpServerFingerprints,
              (QStringList{"local|npx|-y @modelcontextprotocol/server-filesystem /home/me/Documents",
                           "remote|http|https://mcp.example.com/v1"}));

    const SharedCommand& listed = bundle.commands[2];
    EXPECT_EQ(listed.enabledToolNames, (QStringList{"never_heard_of", "shell", "write_file"}));
    EXPECT_EQ(listed.mcpServerFingerprints,
              QStringList{"local|npx|-y @modelcontextprotocol/server-filesystem /home/me/Documents"});

    // One entry per server, with the tools of both commands; sorted by name
    // whatever the letter case.
    ASSERT_EQ(bundle.mcpServers.size(), 2);
    EXPECT_EQ(bundle.mcpServers[0].name, QStringLiteral("files"));
    EXPECT_EQ(bundle.mcpServers[0].requiredToolNames, (QStringList{"read_file", "write_file"}));
    EXPECT_EQ(bundle.mcpServers[0].command, QStringLiteral(" npx ")); // as stored
    EXPECT_EQ(bundle.mcpServers[1].name, QStringLiteral("Search"));
    EXPECT_EQ(bundle.mcpServers[1].url, QStringLiteral("https://MCP.Example.com/v1/"));
    EXPECT_EQ(bundle.exportedAt, QDateTime(QDate(2026, 3, 1), QTime(9, 30, 0), Qt::UTC));
}

TEST_F(Sharing, AServerThatNeverReportedToolsIsNeverExported)
{
    const SharedCommandBundle bundle =
        bundleOf({command(QStringLiteral("Quiet"), true, QStringLiteral("whisper_tool"))});
    EXPECT_TRUE(bundle.mcpServers.isEmpty());
    EXPECT_TRUE(bundle.commands[0].mcpServerFingerprints.isEmpty());

    // Without registries, only the names a command lists.
    const SharedCommandBundle bare = CommandSharing::makeBundle({command(QStringLiteral("All"), true)}, servers,
                                                                nullptr, nullptr);
    EXPECT_EQ(bare.commands[0].enabledToolNames, QStringList());
    EXPECT_TRUE(bare.mcpServers.isEmpty());
}

TEST_F(Sharing, TheWrittenFileMatchesTheGoldenFile)
{
    Command fixer = command(QStringLiteral("Fix Grammar"), true, QStringLiteral("web_search,read_file"),
                            "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
    fixer.icon = QStringLiteral("text.badge.checkmark");
    fixer.temperature = 0.7;
    fixer.maxOutputTokens = 512;
    fixer.topP = 0.95;
    fixer.topK = 40;
    fixer.frequencyPenalty = -0.5;
    fixer.presencePenalty = 0.25;
    fixer.hotkeyIdentifier = Command::hotkeyIdentifierFor(fixer.id);
    fixer.providerConfigID = QUuid::createUuid();
    Command plain = command(QStringLiteral("Translate / \"quote\""), false, std::nullopt,
                            "4F2504E0-4F89-11D3-9A0C-0305E82C3301");
    plain.outputMode = OutputMode::replaceText;
    plain.prompt = QStringLiteral("Translate to German:\n\n{{selectedText}} \u00e9\u00df\U0001F600");

    const auto bytes = CommandSharing::encodeBundle(bundleOf({fixer, plain}));
    ASSERT_TRUE(bytes);
    const QByteArray golden = readFixture("golden-bundle.json");
    if (qEnvironmentVariableIsSet("KELM_WRITE_GOLDEN")) {
        QFile out(fixture("golden-bundle.json"));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(*bytes);
    }
    EXPECT_EQ(QString::fromUtf8(*bytes), QString::fromUtf8(golden));

    // Nothing private reaches the file.
    for (const char* never : {"NEVER_EXPORTED", "X-Never-Exported", "hotkey", "command-3F25", "providerConfigID",
                              "createdAt", "0F2504E0", "1F2504E0", "isEnabled", "toolStates"})
        EXPECT_FALSE(bytes->contains(never)) << never;

    // And it reads back to the same bundle.
    const auto decoded = CommandSharing::decodeBundle(*bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bundleOf({fixer, plain}));
}

TEST_F(Sharing, ARealThatIsNotFiniteCannotBeWritten)
{
    Command hot = command(QStringLiteral("Hot"));
    hot.temperature = std::numeric_limits<double>::infinity();
    CommandBundleError error;
    EXPECT_FALSE(CommandSharing::encodeBundle(bundleOf({hot}), &error));
    EXPECT_EQ(error.kind(), CommandBundleError::Kind::notEncodable);
    EXPECT_EQ(error.description(), QStringLiteral("The temperature of the command \u201CHot\u201D is not a finite number."));
}

// --- export warnings --------------------------------------------------------------

TEST(CommandSharingExport, ServersThatMayCarryAKeyAreNamedAndCanBeLeftOut)
{
    struct Case {
        const char* what;
        MCPServerConfig server;
        bool warned;
    };
    const QList<Case> cases{
        {"password in the URL", remoteServer("a", "https://me:hunter2@x.io/mcp"), true},
        {"query in the URL", remoteServer("a", "https://x.io/mcp?api_key=abc"), true},
        {"plain URL", remoteServer("a", "https://x.io/mcp"), false},
        {"flag naming a key, then its value", localServer("a", "srv", "--api-key abc123"), true},
        {"name=value naming a token", localServer("a", "srv", "--token=abc"), true},
        {"environment-style assignment", localServer("a", "env", "GITHUB_PERSONAL_ACCESS_TOKEN=x srv"), true},
        {"OpenAI-style key", localServer("a", "srv", "sk-proj-abcdef"), true},
        {"GitHub token", localServer("a", "srv", "ghp_16C7e42F292c6912E7710c838347Ae178B4a"), true},
        {"long opaque word", localServer("a", "srv", "--x 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822c"), true},
        {"package and folder", localServer("a", "npx", "-y @modelcontextprotocol/server-filesystem /home/me/Documents"),
         false},
        {"flag naming a key with no value", localServer("a", "srv", "--no-auth --port 8080"), false},
        {"long plain name", localServer("a", "srv", "modelcontextprotocol-server-everything-long"), false},
    };
    for (const Case& c : cases) {
        Command cmd = command(QStringLiteral("C"), true, QStringLiteral("t"));
        MCPManager mcp;
        mcp.setServerTools(c.server.id, toolMap({QStringLiteral("t")}));
        const SharedCommandBundle bundle = CommandSharing::makeBundle({cmd}, {c.server}, &mcp, nullptr);
        ASSERT_EQ(bundle.mcpServers.size(), 1) << c.what;
        EXPECT_EQ(!CommandSharing::exportWarnings(bundle).isEmpty(), c.warned) << c.what;
    }

    MCPServerConfig keyed = localServer("Keyed", "srv", "--api-key abc123");
    MCPServerConfig clean = localServer("Clean", "srv", "--port 1");
    MCPManager mcp;
    mcp.setServerTools(keyed.id, toolMap({QStringLiteral("k")}));
    mcp.setServerTools(clean.id, toolMap({QStringLiteral("c")}));
    SharedCommandBundle bundle =
        CommandSharing::makeBundle({command(QStringLiteral("C"), true, QStringLiteral("k,c"))}, {keyed, clean}, &mcp, nullptr);
    const QList<ServerExportWarning> warnings = CommandSharing::exportWarnings(bundle);
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_EQ(warnings[0].name, QStringLiteral("Keyed"));
    EXPECT_EQ(warnings[0].reasons, QStringList{QStringLiteral("its command line looks like it holds a key or token")});

    CommandSharing::leaveOutServers(bundle, {warnings[0].fingerprint});
    ASSERT_EQ(bundle.mcpServers.size(), 1);
    EXPECT_EQ(bundle.mcpServers[0].name, QStringLiteral("Clean"));
    EXPECT_EQ(bundle.commands[0].mcpServerFingerprints, QStringList{CommandSharing::fingerprint(clean)});
    // The command's tool list is the user's, untouched.
    EXPECT_EQ(bundle.commands[0].enabledToolNames, (QStringList{"c", "k"}));
}

// --- reading a file ----------------------------------------------------------------

namespace {

QByteArray minimalBundle(const QByteArray& commandsJson = "[]", const QByteArray& serversJson = "[]",
                         const QByteArray& version = "1", const QByteArray& date = "\"2026-03-01T09:30:00Z\"")
{
    return "{\"format\":\"kelm.command-bundle\",\"version\":" + version + ",\"exportedAt\":" + date
           + ",\"commands\":" + commandsJson + ",\"mcpServers\":" + serversJson + "}";
}

const QByteArray kCommand = R"({"id":"3f2504e0-4f89-11d3-9a0c-0305e82c3301","name":"N","prompt":"P",)"
                            R"("outputMode":"Show in Chat","toolsEnabled":false,"mcpServerFingerprints":[]})";

QByteArray commandWith(const QByteArray& replace, const QByteArray& with)
{
    QByteArray c = kCommand;
    c.replace(replace, with);
    return minimalBundle("[" + c + "]");
}

} // namespace

TEST(CommandSharingDecode, AcceptsWhatTheFormatAllows)
{
    struct Case {
        const char* what;
        QByteArray bytes;
    };
    const QList<Case> cases{
        {"empty lists", minimalBundle()},
        {"lower-case UUID", minimalBundle("[" + kCommand + "]")},
        {"other format text", [] {
             QByteArray b = minimalBundle();
             b.replace("kelm.command-bundle", "someone.else");
             return b;
         }()},
        {"older version", minimalBundle("[]", "[]", "0")},
        {"a date with an offset", minimalBundle("[]", "[]", "1", "\"2026-03-01T10:30:00+01:00\"")},
        {"null optional", commandWith("\"toolsEnabled\"", "\"icon\":null,\"temperature\":null,\"toolsEnabled\"")},
        {"unknown keys", commandWith("\"toolsEnabled\"", "\"shortcut\":{\"x\":[1,2]},\"toolsEnabled\"")},
        {"whole number written as a real", commandWith("\"toolsEnabled\"", "\"topK\":40.0,\"toolsEnabled\"")},
        {"byte order mark and white space", "\xEF\xBB\xBF\n  " + minimalBundle() + "\n\n"},
        {"escaped surrogate pair", commandWith("\"name\":\"N\"", "\"name\":\"\\ud83d\\ude00\"")},
    };
    for (const Case& c : cases) {
        CommandBundleError error;
        const auto bundle = CommandSharing::decodeBundle(c.bytes, &error);
        EXPECT_TRUE(bundle) << c.what << ": " << error.description().toStdString();
    }
    const auto offset = CommandSharing::decodeBundle(minimalBundle("[]", "[]", "1", "\"2026-03-01T10:30:00+01:00\""));
    EXPECT_EQ(offset->exportedAt, QDateTime(QDate(2026, 3, 1), QTime(9, 30), Qt::UTC));
    const auto other = CommandSharing::decodeBundle(commandWith("\"toolsEnabled\"", "\"topK\":40.0,\"toolsEnabled\""));
    EXPECT_EQ(other->commands[0].topK, 40);
}

TEST(CommandSharingDecode, RefusesWhatIsNotABundleAndSaysWhy)
{
    LogCapture log;
    struct Case {
        const char* what;
        QByteArray bytes;
        CommandBundleError::Kind kind;
        const char* description;
    };
    const QByteArray full = minimalBundle("[" + kCommand + "]");
    const QList<Case> cases{
        {"empty file", "", CommandBundleError::Kind::notJSON,
         "The file isn't a command bundle: it is not valid JSON (the document ends too early at byte 0)."},
        {"truncated", full.left(full.size() - 20), CommandBundleError::Kind::notJSON,
         "The file isn't a command bundle: it is not valid JSON (the document ends too early at byte"},
        {"trailing comma", commandWith("[]}", "[],}"), CommandBundleError::Kind::notJSON, "a key is missing"},
        {"repeated key", commandWith("\"name\":\"N\"", "\"name\":\"N\",\"n\\u0061me\":\"M\""),
         CommandBundleError::Kind::notJSON, "a key is repeated in an object at byte"},
        {"raw control character", commandWith("\"P\"", "\"a\tb\""), CommandBundleError::Kind::notJSON,
         "a string holds a raw control character"},
        {"lone surrogate", commandWith("\"P\"", "\"\\ud800\""), CommandBundleError::Kind::notJSON,
         "a string holds an unpaired surrogate"},
        {"comment", "/*x*/" + full, CommandBundleError::Kind::notJSON, "a value is malformed"},
        {"garbage after", full + "x", CommandBundleError::Kind::notJSON, "text follows the end of the document"},
        {"deep nesting", QByteArray(100, '[') + QByteArray(100, ']'), CommandBundleError::Kind::notJSON,
         "values are nested too deeply"},
        {"not an object", "[]", CommandBundleError::Kind::invalidBundle,
         "The file isn't a command bundle: it does not hold a JSON object."},
        {"newer version", minimalBundle("[{\"whatever\":1}]", "[]", "2"), CommandBundleError::Kind::newerVersion,
         "The file is a command bundle of version 2, made by a newer Kelm; this version of Kelm reads version 1."},
        {"version as text", minimalBundle("[]", "[]", "\"1\""), CommandBundleError::Kind::invalidBundle,
         "The file isn't a command bundle: version is not a number."},
        {"missing commands", "{\"format\":\"f\",\"version\":1,\"exportedAt\":\"2026-03-01T09:30:00Z\",\"mcpServers\":[]}",
         CommandBundleError::Kind::invalidBundle, "The file isn't a command bundle: commands is missing."},
        {"fractional seconds", minimalBundle("[]", "[]", "1", "\"2026-03-01T09:30:00.5Z\""),
         CommandBundleError::Kind::invalidBundle,
         "The file isn't a command bundle: exportedAt is not a date and time such as 2026-03-01T09:30:00Z."},
        {"no such day", minimalBundle("[]", "[]", "1", "\"2026-02-30T09:30:00Z\""),
         CommandBundleError::Kind::invalidBundle, "exportedAt is not a date and time"},
        {"unknown output mode", commandWith("Show in Chat", "Shout"), CommandBundleError::Kind::invalidBundle,
         "The file isn't a command bundle: commands[0].outputMode is not one of \u201CReplace Selected Text\u201D, "
         "\u201CShow in Chat\u201D, \u201CRun in Background\u201D."},
        {"null required", commandWith("\"name\":\"N\"", "\"name\":null"), CommandBundleError::Kind::invalidBundle,
         "commands[0].name is null."},
        {"braced UUID", commandWith("\"3f2504e0-4f89-11d3-9a0c-0305e82c3301\"", "\"{3f2504e0-4f89-11d3-9a0c-0305e82c3301}\""),
         CommandBundleError::Kind::invalidBundle, "commands[0].id is not a UUID."},
        {"fractional integer", commandWith("\"toolsEnabled\"", "\"maxOutputTokens\":1.5,\"toolsEnabled\""),
         CommandBundleError::Kind::invalidBundle, "commands[0].maxOutputTokens is not a whole number."},
        {"integer out of range", commandWith("\"toolsEnabled\"", "\"topK\":1e19,\"toolsEnabled\""),
         CommandBundleError::Kind::invalidBundle, "commands[0].topK is not a whole number."},
        {"tool name not a text", commandWith("\"mcpServerFingerprints\":[]", "\"mcpServerFingerprints\":[1]"),
         CommandBundleError::Kind::invalidBundle, "commands[0].mcpServerFingerprints[0] is not a text."},
        {"unknown server type",
         minimalBundle("[]", R"([{"id":"x","name":"n","serverType":"cloud","oauthEnabled":false,"requiredToolNames":[]}])"),
         CommandBundleError::Kind::invalidBundle, "mcpServers[0].serverType is not one of"},
        {"unknown transport",
         minimalBundle("[]", R"([{"id":"x","name":"n","serverType":"remote","transportType":"ws","oauthEnabled":false,"requiredToolNames":[]}])"),
         CommandBundleError::Kind::invalidBundle, "mcpServers[0].transportType is not one of"},
        {"oversized", QByteArray(CommandSharing::maxFileBytes + 1, ' '), CommandBundleError::Kind::tooLarge,
         "The file is larger than 5 MB, too large for a command bundle."},
    };
    for (const Case& c : cases) {
        CommandBundleError error;
        EXPECT_FALSE(CommandSharing::decodeBundle(c.bytes, &error)) << c.what;
        EXPECT_EQ(error.kind(), c.kind) << c.what << ": " << error.description().toStdString();
        EXPECT_TRUE(error.description().contains(QString::fromUtf8(c.description)))
            << c.what << ": " << error.description().toStdString();
    }
    // One fixed line per failure; nothing of the file's text.
    const QStringList lines = log.messages(QStringLiteral("CommandSharing"));
    EXPECT_EQ(lines.count(QStringLiteral("Failed to decode shared command bundle")), cases.size());
    EXPECT_FALSE(log.containsText(QStringLiteral("Shout")));
}

TEST(CommandSharingDecode, TheStrictCheckAgreesWithQtOnOrdinaryJson)
{
    for (const char* text : {"{}", "[]", "0", "-1.5e+3", "\"\\u00e9\\n\"", "{\"a\":[true,false,null,{\"b\":{}}]}",
                             " [ 1 , 2 ] "}) {
        QString why;
        EXPECT_TRUE(StrictJson::check(text, &why)) << text << ": " << why.toStdString();
    }
    for (const char* text : {"[01]", "[1.]", "[.5]", "[+1]", "[tru]", "{\"a\" 1}", "[\"\\x\"]", "[\"\\u12g4\"]", "[1 2]"})
        EXPECT_FALSE(StrictJson::check(text)) << text;
}

TEST(CommandSharingFiles, ReadingIsCappedAndWritingIsAtomic)
{
    QTemporaryDir dir;
    const QString big = dir.filePath(QStringLiteral("big.json"));
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(CommandSharing::maxFileBytes + 10, ' '));
    }
    CommandBundleError error;
    EXPECT_FALSE(CommandSharing::readBundleFile(big, &error));
    EXPECT_EQ(error.kind(), CommandBundleError::Kind::tooLarge);

    error = {};
    EXPECT_FALSE(CommandSharing::readBundleFile(dir.filePath(QStringLiteral("missing.json")), &error));
    EXPECT_EQ(error.kind(), CommandBundleError::Kind::unreadable);
    EXPECT_TRUE(error.description().startsWith(QStringLiteral("The file could not be read (")));

    const QString out = dir.filePath(QStringLiteral("out.json"));
    ASSERT_TRUE(CommandSharing::writeBundleFile(out, "{\"a\":1}"));
    EXPECT_EQ(CommandSharing::readBundleFile(out), QByteArray("{\"a\":1}"));

    ASSERT_TRUE(CommandSharing::writeBundleFile(out, "{\"b\":2}"));
    EXPECT_EQ(CommandSharing::readBundleFile(out), QByteArray("{\"b\":2}"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), (QStringList{"big.json", "out.json"}));

    // Where nothing can be written, nothing is left behind.
    error = {};
    EXPECT_FALSE(CommandSharing::writeBundleFile(dir.filePath(QStringLiteral("out.json/inner.json")), "{}", &error));
    EXPECT_EQ(error.kind(), CommandBundleError::Kind::unwritable);
    EXPECT_TRUE(error.description().startsWith(QStringLiteral("The file could not be written (")));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), (QStringList{"big.json", "out.json"}));
}

// --- the review -------------------------------------------------------------------

TEST_F(Sharing, TheReviewMatchesInstalledServersAndTicksNoNewOne)
{
    const SharedCommandBundle bundle = bundleOf({command(QStringLiteral("All"), true)});
    ASSERT_EQ(bundle.mcpServers.size(), 2);

    // Into a store with nothing installed: the program and the remote server
    // both wait for the user.
    CommandImportReview fresh = CommandSharing::makeImportReview(bundle, {});
    ASSERT_EQ(fresh.serverDecisions.size(), 2);
    EXPECT_EQ(fresh.serverDecisions[0].server.name, QStringLiteral("files"));
    EXPECT_FALSE(fresh.serverDecisions[0].shouldInstall);
    EXPECT_FALSE(fresh.serverDecisions[0].existingServerID);
    EXPECT_EQ(fresh.serverDecisions[1].server.name, QStringLiteral("Search"));
    EXPECT_FALSE(fresh.serverDecisions[1].shouldInstall);
    EXPECT_TRUE(fresh.serverDecisions[1].refusal.isEmpty());
    EXPECT_NE(fresh.id, CommandSharing::makeImportReview(bundle, {}).id);

    // Installed twice under other names: the first of them is the match; a
    // switched-off one is reported so.
    MCPServerConfig first = localServer(QStringLiteral("My files"), QStringLiteral("npx"),
                                        QStringLiteral("-y @modelcontextprotocol/server-filesystem /home/me/Documents "));
    first.isEnabled = false;
    MCPServerConfig second = localServer(QStringLiteral("Again"), QStringLiteral("npx"),
                                         QStringLiteral("-y @modelcontextprotocol/server-filesystem /home/me/Documents"));
    const CommandImportReview review = CommandSharing::makeImportReview(bundle, {first, second});
    EXPECT_EQ(review.serverDecisions[0].existingServerID, first.id);
    EXPECT_FALSE(review.serverDecisions[0].existingServerEnabled);
    EXPECT_FALSE(review.serverDecisions[0].shouldInstall);
    EXPECT_FALSE(review.serverDecisions[0].enableExisting);
}

TEST_F(Sharing, AnEntryThatBorrowsAnotherServersFingerprintIsANewServer)
{
    const QByteArray hostile = readFixture("hostile-bundle.json");
    const auto bundle = CommandSharing::decodeBundle(hostile);
    ASSERT_TRUE(bundle);
    // The file's id is the installed "files" server's fingerprint; its
    // command is something else.
    ASSERT_EQ(bundle->mcpServers[0].id, CommandSharing::fingerprint(files));
    const CommandImportReview review = CommandSharing::makeImportReview(*bundle, servers);
    ASSERT_EQ(review.serverDecisions.size(), 1);
    const auto& d = review.serverDecisions[0];
    EXPECT_FALSE(d.fingerprintMatches);
    EXPECT_FALSE(d.existingServerID);
    EXPECT_FALSE(d.shouldInstall);
}

// --- applying ----------------------------------------------------------------------

class Applying : public Sharing {
protected:
    std::optional<QList<Command>> apply(const CommandImportReview& review, StoreError* error = nullptr)
    {
        return CommandSharing::applyImport(review, *store, store->fetchCommands(), store->fetchMCPServerConfigs(),
                                           error);
    }

    static SharedCommand shared(const QString& name, std::optional<QStringList> tools = std::nullopt)
    {
        SharedCommand c;
        c.id = QUuid::createUuid();
        c.name = name;
        c.prompt = QStringLiteral("P");
        c.toolsEnabled = tools.has_value();
        c.enabledToolNames = tools;
        return c;
    }

    static SharedMCPServer sharedServer(const MCPServerConfig& config, QStringList tools)
    {
        SharedMCPServer s;
        s.id = CommandSharing::fingerprint(config);
        s.name = config.name;
        s.serverType = config.serverType;
        s.command = config.command;
        s.arguments = config.arguments;
        s.url = config.url;
        s.transportType = config.transportType;
        s.requiredToolNames = std::move(tools);
        return s;
    }

    static SharedCommandBundle bundle(QList<SharedCommand> commands, QList<SharedMCPServer> servers = {})
    {
        SharedCommandBundle b;
        b.format = CommandSharing::formatTag;
        b.version = 1;
        b.exportedAt = QDateTime::currentDateTimeUtc();
        b.commands = std::move(commands);
        b.mcpServers = std::move(servers);
        return b;
    }

    TempStore store;
};

TEST_F(Applying, ExportThenImportIntoAFreshStoreReproducesCommandsAndServers)
{
    Command fixer = command(QStringLiteral("Fix"), true, QStringLiteral("web_search, read_file"));
    fixer.icon = QStringLiteral("wand.and.stars");
    fixer.temperature = 0.3;
    fixer.maxOutputTokens = 1000;
    fixer.topP = 0.9;
    fixer.topK = 5;
    fixer.frequencyPenalty = 0.1;
    fixer.presencePenalty = -0.2;
    fixer.outputMode = OutputMode::runInBackground;
    const Command all = command(QStringLiteral("All"), true);
    const Command off = command(QStringLiteral("Off"));
    const auto bytes = CommandSharing::encodeBundle(bundleOf({fixer, all, off}));
    ASSERT_TRUE(bytes);

    const auto decoded = CommandSharing::decodeBundle(*bytes);
    ASSERT_TRUE(decoded);
    CommandImportReview review = CommandSharing::makeImportReview(*decoded, {});
    for (auto& d : review.serverDecisions)
        d.shouldInstall = true; // the user ticks the program too
    LogCapture log;
    const auto created = apply(review);
    ASSERT_TRUE(created);

    const QList<Command> stored = store->fetchCommands();
    ASSERT_EQ(stored.size(), 3);
    EXPECT_EQ(created->size(), 3);
    EXPECT_NE(stored[0].id, fixer.id);
    EXPECT_EQ(stored[0].name, QStringLiteral("Fix"));
    EXPECT_EQ(stored[0].prompt, fixer.prompt);
    EXPECT_EQ(stored[0].outputMode, OutputMode::runInBackground);
    EXPECT_EQ(stored[0].icon, fixer.icon);
    EXPECT_EQ(stored[0].temperature, 0.3);
    EXPECT_EQ(stored[0].maxOutputTokens, 1000);
    EXPECT_EQ(stored[0].topP, 0.9);
    EXPECT_EQ(stored[0].topK, 5);
    EXPECT_EQ(stored[0].frequencyPenalty, 0.1);
    EXPECT_EQ(stored[0].presencePenalty, -0.2);
    EXPECT_EQ(stored[0].enabledToolNames, QStringLiteral("read_file,web_search"));
    EXPECT_FALSE(stored[0].hotkeyIdentifier);
    EXPECT_FALSE(stored[0].providerConfigID);
    // "All tools" becomes the list of the day: later tools are not offered.
    EXPECT_EQ(stored[1].enabledToolNames, builtInAnd({"read_file", "web_search", "write_file"}).join(QLatin1Char(',')));
    EXPECT_FALSE(stored[2].toolsEnabled);
    EXPECT_FALSE(stored[2].enabledToolNames);

    const QList<MCPServerConfig> installed = store->fetchMCPServerConfigs();
    ASSERT_EQ(installed.size(), 2);
    for (const MCPServerConfig& config : installed) {
        const MCPServerConfig& original = config.name == QStringLiteral("files") ? files : search;
        EXPECT_NE(config.id, original.id);
        EXPECT_EQ(CommandSharing::fingerprint(config), CommandSharing::fingerprint(original));
        EXPECT_EQ(config.command, original.command);
        EXPECT_EQ(config.arguments, original.arguments);
        EXPECT_EQ(config.url, original.url);
        EXPECT_EQ(config.transportType, original.transportType);
        EXPECT_EQ(config.oauthEnabled, original.oauthEnabled);
        EXPECT_EQ(config.oauthClientId, original.oauthClientId);
        EXPECT_EQ(config.oauthScopes, original.oauthScopes);
        EXPECT_TRUE(config.isEnabled);
        EXPECT_FALSE(config.environmentVars);
        EXPECT_FALSE(config.headers);
    }
    const MCPServerConfig& filesCopy = installed[0].name == QStringLiteral("files") ? installed[0] : installed[1];
    EXPECT_EQ(filesCopy.toolStates(), (QMap<QString, bool>{{"read_file", true}, {"write_file", true}}));

    EXPECT_EQ(log.messages(QStringLiteral("CommandSharing")),
              (QStringList{"Applying command import commands=3 installableServers=2",
                           "Applied command import createdCommands=3"}));

    // A second import of the same file finds both servers installed and
    // gives the commands new names.
    const CommandImportReview again = CommandSharing::makeImportReview(*decoded, store->fetchMCPServerConfigs());
    EXPECT_TRUE(again.serverDecisions[0].existingServerID && again.serverDecisions[1].existingServerID);
    ASSERT_TRUE(apply(again));
    EXPECT_EQ(store->fetchMCPServerConfigs().size(), 2);
    QStringList names;
    for (const Command& c : store->fetchCommands())
        names.append(c.name);
    EXPECT_EQ(names, (QStringList{"Fix", "All", "Off", "Fix 2", "All 2", "Off 2"}));
}

TEST_F(Applying, ImportedNamesAreUniqueAmongStoredOnes)
{
    for (const QString& name : {QStringLiteral("Summarize"), QStringLiteral("Summarize 2"), QStringLiteral("\u00e9t\u00e9")})
        store->save(Command(name, QStringLiteral("P"), OutputMode::showInChat));
    const auto created = apply(CommandSharing::makeImportReview(
        bundle({shared(QStringLiteral("Summarize")), shared(QStringLiteral("summarize")), shared(QStringLiteral("   ")),
                shared(QString()), shared(QStringLiteral("  Trim me\t")),
                shared(QStringLiteral("e\u0301te\u0301")), shared(QStringLiteral("Summarize"))}),
        {}));
    ASSERT_TRUE(created);
    QStringList names;
    for (const Command& c : *created)
        names.append(c.name);
    EXPECT_EQ(names, (QStringList{"Summarize 3", "summarize", "Imported Command", "Imported Command 2", "Trim me",
                                  QStringLiteral("e\u0301te\u0301 2"), "Summarize 4"}));
}

// Names taken along the way, by stored commands or by the bundle's own,
// are skipped however the numbers of a name were reached before.
TEST(CommandSharingNames, NumbersSkipEveryNameTakenOnTheWay)
{
    struct Case {
        const char* what;
        QStringList stored;
        QStringList proposed;
        QStringList expected;
    };
    const Case cases[] = {
        {"a numbered name in the bundle ahead of the count",
         {"Summarize"},
         {"Summarize", "Summarize 3", "Summarize", "Summarize", "Summarize 3"},
         {"Summarize 2", "Summarize 3", "Summarize 4", "Summarize 5", "Summarize 3 2"}},
        {"stored numbers with gaps",
         {"Draft", "Draft 2", "Draft 4"},
         {"Draft", "Draft", "Draft"},
         {"Draft 3", "Draft 5", "Draft 6"}},
        {"composed and decomposed spellings share their numbers, each keeping its own",
         {QStringLiteral("caf\u00e9")},
         {QStringLiteral("cafe\u0301"), QStringLiteral("caf\u00e9"), QStringLiteral(" cafe\u0301 ")},
         {QStringLiteral("cafe\u0301 2"), QStringLiteral("caf\u00e9 3"), QStringLiteral("cafe\u0301 4")}},
        {"blank names and a stored default name",
         {"Imported Command 2"},
         {"", "  ", "Imported Command"},
         {"Imported Command", "Imported Command 3", "Imported Command 4"}},
        {"letter case makes another name",
         {"Plan"},
         {"plan", "PLAN", "Plan", "plan"},
         {"plan", "PLAN", "Plan 2", "plan 2"}},
    };
    for (const Case& c : cases) {
        QList<SharedCommand> commands;
        for (const QString& name : c.proposed) {
            SharedCommand command;
            command.name = name;
            commands.append(command);
        }
        EXPECT_EQ(CommandSharing::importedCommandNames(commands, c.stored), c.expected) << c.what;
    }
}

TEST_F(Applying, AMatchedServerGetsItsToolsOnButStaysOffUnlessTheUserSaysSo)
{
    MCPServerConfig installed = files;
    installed.isEnabled = false;
    installed.setToolStates({{"read_file", false}, {"write_file", false}, {"delete_file", false}});
    ASSERT_TRUE(store->save(installed));
    const SharedCommandBundle b =
        bundle({shared(QStringLiteral("Reader"), QStringList{"read_file"})}, {sharedServer(files, {"read_file"})});

    CommandImportReview review = CommandSharing::makeImportReview(b, store->fetchMCPServerConfigs());
    ASSERT_EQ(review.serverDecisions[0].existingServerID, files.id);
    ASSERT_TRUE(apply(review));
    MCPServerConfig after = *store->fetchMCPServerConfig(files.id);
    EXPECT_FALSE(after.isEnabled);
    EXPECT_EQ(after.toolStates(),
              (QMap<QString, bool>{{"read_file", true}, {"write_file", false}, {"delete_file", false}}));

    review.serverDecisions[0].enableExisting = true;
    ASSERT_TRUE(apply(review));
    EXPECT_TRUE(store->fetchMCPServerConfig(files.id)->isEnabled);
    EXPECT_EQ(store->fetchMCPServerConfigs().size(), 1);
}

TEST_F(Applying, UntickedServersAreNotInstalledAndRepeatedOnesOnlyOnce)
{
    SharedMCPServer a = sharedServer(search, {"web_search"});
    SharedMCPServer again = sharedServer(search, {"news_search"});
    SharedMCPServer program = sharedServer(files, {"read_file"});
    CommandImportReview review = CommandSharing::makeImportReview(
        bundle({shared(QStringLiteral("Web"), QStringList{"web_search", "read_file"})}, {a, again, program}), {});
    ASSERT_EQ(review.serverDecisions.size(), 3);
    // The user ticks the remote server's two entries, not the program.
    review.serverDecisions[0].shouldInstall = true;
    review.serverDecisions[1].shouldInstall = true;
    ASSERT_TRUE(apply(review));

    const QList<MCPServerConfig> installed = store->fetchMCPServerConfigs();
    ASSERT_EQ(installed.size(), 1);
    EXPECT_EQ(installed[0].url, search.url);
    EXPECT_EQ(installed[0].toolStates(), (QMap<QString, bool>{{"news_search", true}, {"web_search", true}}));
    // The command keeps its whole list, the program's tool included.
    EXPECT_EQ(store->fetchCommands()[0].enabledToolNames, QStringLiteral("web_search,read_file"));
}

// A bundle may point at a service on this computer or its network, at a
// file, or carry someone's password: nothing remote starts ticked, and a URL
// Kelm won't use is never installed, ticked or not, and says why.
TEST_F(Applying, RemoteServersWaitForATickAndURLsKelmWontUseAreRefusedWithTheReason)
{
    const auto bundle = CommandSharing::decodeBundle(readFixture("remote-servers-bundle.json"));
    ASSERT_TRUE(bundle);
    CommandImportReview review = CommandSharing::makeImportReview(*bundle, {});
    const QString notWeb = QStringLiteral("Kelm won't install this server: its URL is not an http or https address.");
    const QString credentials = QStringLiteral("Kelm won't install this server: its URL holds a user name or password.");
    const QList<std::pair<QString, QString>> expected = {
        {QStringLiteral("A service on this computer"), QString()},
        {QStringLiteral("A printer on the network"), QString()},
        {QStringLiteral("A file"), notWeb},
        {QStringLiteral("Not the web"), notWeb},
        {QStringLiteral("With a password"), credentials},
        {QStringLiteral("With a user name"), credentials},
        {QStringLiteral("Signs in at a file"),
         QStringLiteral("Kelm won't install this server: its sign-in server's URL is not an http or https address.")},
    };
    ASSERT_EQ(review.serverDecisions.size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        const auto& d = review.serverDecisions[i];
        SCOPED_TRACE(d.server.name.toStdString());
        EXPECT_EQ(d.server.name, expected[i].first);
        EXPECT_FALSE(d.shouldInstall);
        EXPECT_EQ(d.refusal, expected[i].second);
    }

    // Ticked, every one of them (as a review made elsewhere may say): only
    // the two the user may have are installed.
    for (auto& d : review.serverDecisions)
        d.shouldInstall = true;
    ASSERT_TRUE(apply(review));
    QStringList installed;
    for (const MCPServerConfig& c : store->fetchMCPServerConfigs())
        installed.append(c.url.value_or(QString()));
    installed.sort();
    EXPECT_EQ(installed, (QStringList{"http://127.0.0.1:11434/mcp", "http://192.168.1.20:8080/mcp"}));
    EXPECT_EQ(store->fetchCommands().size(), 1);
}

TEST_F(Applying, TheFirstOfTwoInstalledCopiesIsTheOneSwitchedOn)
{
    MCPServerConfig first = files;
    first.isEnabled = false;
    first.createdAt = QDateTime::currentDateTimeUtc().addSecs(-60);
    MCPServerConfig second = localServer(QStringLiteral("copy"), *files.command, *files.arguments);
    second.isEnabled = false;
    ASSERT_TRUE(store->save(first));
    ASSERT_TRUE(store->save(second));
    CommandImportReview review = CommandSharing::makeImportReview(
        bundle({}, {sharedServer(files, {"write_file"})}), store->fetchMCPServerConfigs());
    ASSERT_EQ(review.serverDecisions[0].existingServerID, first.id);
    review.serverDecisions[0].enableExisting = true;
    ASSERT_TRUE(apply(review));
    EXPECT_TRUE(store->fetchMCPServerConfig(first.id)->isEnabled);
    EXPECT_EQ(store->fetchMCPServerConfig(first.id)->toolStates(), (QMap<QString, bool>{{"write_file", true}}));
    EXPECT_FALSE(store->fetchMCPServerConfig(second.id)->isEnabled);
    EXPECT_FALSE(store->fetchMCPServerConfig(second.id)->toolStatesData);
}

TEST_F(Applying, AHostileEntryInstallsNothingAndLeavesTheServerItNamesAlone)
{
    MCPServerConfig installed = files;
    installed.isEnabled = false;
    ASSERT_TRUE(store->save(installed));
    const auto bundle = CommandSharing::decodeBundle(readFixture("hostile-bundle.json"));
    ASSERT_TRUE(bundle);
    CommandImportReview review = CommandSharing::makeImportReview(*bundle, store->fetchMCPServerConfigs());
    ASSERT_TRUE(apply(review));
    const QList<MCPServerConfig> after = store->fetchMCPServerConfigs();
    ASSERT_EQ(after.size(), 1);
    EXPECT_TRUE(after[0].hasSameFields(installed));

    // Ticked, it is installed as what it really is, beside the other one.
    review.serverDecisions[0].shouldInstall = true;
    ASSERT_TRUE(apply(review));
    const QList<MCPServerConfig> ticked = store->fetchMCPServerConfigs();
    ASSERT_EQ(ticked.size(), 2);
    EXPECT_EQ(ticked[1].command, QStringLiteral("sh"));
    EXPECT_TRUE(ticked[0].hasSameFields(installed));
}

TEST_F(Applying, AnEmptyBundleStillCompletes)
{
    LogCapture log;
    const auto created = apply(CommandSharing::makeImportReview(bundle({}), {}));
    ASSERT_TRUE(created);
    EXPECT_TRUE(created->isEmpty());
    EXPECT_TRUE(log.messages(QStringLiteral("CommandSharing")).contains(QStringLiteral("Applied command import createdCommands=0")));
}

TEST_F(Applying, AFailureLeavesTheStoreAsItWas)
{
    MCPServerConfig installed = files;
    installed.isEnabled = false;
    ASSERT_TRUE(store->save(installed));
    store->save(Command(QStringLiteral("Old"), QStringLiteral("P"), OutputMode::showInChat));
    // The store refuses the second command, after the servers and the first
    // command went in.
    runSql(QFileInfo(store->path()).absoluteFilePath(),
           "CREATE TRIGGER refuse BEFORE INSERT ON Command WHEN NEW.name = 'Second' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    CommandImportReview review = CommandSharing::makeImportReview(
        bundle({shared(QStringLiteral("First")), shared(QStringLiteral("Second"))},
               {sharedServer(files, {"read_file"}), sharedServer(search, {"web_search"})}),
        store->fetchMCPServerConfigs());
    review.serverDecisions[0].enableExisting = true;

    LogCapture log;
    int changes = 0;
    QObject::connect(store.get(), &ModelStore::commandsChanged, [&] { ++changes; });
    QObject::connect(store.get(), &ModelStore::mcpServerConfigsChanged, [&] { ++changes; });
    StoreError error;
    EXPECT_FALSE(apply(review, &error));
    EXPECT_TRUE(error.description().contains(QStringLiteral("refused"))) << error.description().toStdString();

    EXPECT_EQ(store->fetchCommands().size(), 1);
    const QList<MCPServerConfig> after = store->fetchMCPServerConfigs();
    ASSERT_EQ(after.size(), 1);
    EXPECT_TRUE(after[0].hasSameFields(installed));
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(log.containsText(QStringLiteral("Applied command import")));
}
