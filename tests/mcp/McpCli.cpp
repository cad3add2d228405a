// kelm-mcp-cli: connects to one MCP server the way Kelm does, prints its
// tools as JSON lines or calls one, and exits non-zero with the error text
// when something fails.
//
//   kelm-mcp-cli --stdio "npx -y some-server --flag" [--env NAME=VALUE]...
//   kelm-mcp-cli https://host/mcp                   (streamable HTTP; --sse for SSE)
//   kelm-mcp-cli --header "X-Api-Key: …" https://host/mcp
//   kelm-mcp-cli --oauth-headless https://host/mcp  (signs in without a browser first)
//   kelm-mcp-cli --oauth-headless --client-id ID --client-secret S https://host/mcp
//   kelm-mcp-cli --stdio "..." --call echo --args '{"message":"hi"}'
//
// OAuth keeps its tokens (and a given client secret) in the keychain like
// Kelm does, under --server-id (a UUID) when given; without one, under a
// fresh id whose items are deleted again at the end.
#include "Core/Models/RecordIdentity.h"
#include "Features/MCP/MCPOAuthProvider.h"
#include "Features/MCP/MCPTransportFactory.h"
#include "llm/mcp/Client.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QStringList>
#include <QTextStream>
#include <QTimer>
#include <QCoro/QCoroTask>

#include <csignal>
#include <cstdio>
#include <optional>

namespace {

// For a server, sign-in or call that failed, including a tool that answers with an error result.
constexpr int kFailed = 1;
// For input the program can not use. Some of it shows only after parsing, such as an empty --stdio
// command or --args that is not a JSON object.
constexpr int kUsage = 2;

// The command line as parse leaves it. Unless help is set, exactly one of stdioCommand and url has
// a value, and configFor dereferences them on that ground.
struct Arguments {
    bool help = false;
    std::optional<QString> stdioCommand;
    // One NAME=VALUE entry for each --env; configFor joins them with line breaks, as the
    // configuration stores them.
    QStringList environment;
    std::optional<QString> url;
    bool sse = false;
    QStringList headers;
    bool oauth = false;
    // Switches OAuth on by itself, so --oauth is not needed next to it.
    bool oauthHeadless = false;
    std::optional<QString> clientId;
    std::optional<QString> clientSecret;
    std::optional<QString> scopes;
    // Without a value the configuration's own id is used, and run deletes the keychain items
    // stored under it at the end.
    std::optional<QUuid> serverId;
    std::optional<QString> callName;
    // An empty object, so --call without --args passes the JSON check in run.
    QString callArguments = QStringLiteral("{}");
    int timeoutSeconds = 30;
};

// Writes the text as UTF-8 and flushes after every line, so a program reading through a pipe gets
// each line when it is printed and not when the buffer fills.
void printLine(FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// Used twice: help begins with it, and main prints it below the error for wrong arguments.
QString usage()
{
    return QStringLiteral("usage: kelm-mcp-cli (--stdio \"COMMAND ARGS\" [--env NAME=VALUE]... | URL [--sse] "
                          "[--header \"NAME: VALUE\"]... [--oauth | --oauth-headless] [--client-id ID [--client-secret SECRET]] "
                          "[--scopes TEXT] [--server-id UUID]) [--call NAME [--args JSON]] [--timeout SECONDS] | --help");
}

QString help()
{
    return usage() + QStringLiteral(R"(

Connects to one MCP server as Kelm does, then prints its tools (one JSON
object a line) or calls one tool and prints its result.

  --stdio "COMMAND ARGS"   a local server: the command line of its program
  --env NAME=VALUE         an environment variable for the local server
  URL                      a remote server over streamable HTTP
  --sse                    the remote server speaks HTTP with server-sent events
  --header "NAME: VALUE"   a header sent with every request
  --oauth                  use the OAuth tokens stored for --server-id
  --oauth-headless         sign in first, following the sign-in's redirects
                           without a browser
  --client-id ID           a pre-registered OAuth client
  --client-secret SECRET   that client's secret ("-": the first line of the
                           standard input, out of sight of the process list)
  --scopes TEXT            the OAuth scopes to ask for
  --server-id UUID         keep the OAuth items in the keychain under this id
                           (without it they are deleted at the end)
  --call NAME              call this tool instead of listing the tools
  --args JSON              the call's arguments, a JSON object (default {})
  --timeout SECONDS        the time limit of each request (default 30)
  --help                   print this text

Exit status: 0 on success, 1 when the server or the call failed, 2 for
wrong arguments.)");
}

// Reads the words from left to right. On the first problem it fills in error, which must not be
// null, and returns nullopt. A repeated option replaces its earlier value, except --env and
// --header, which add up.
std::optional<Arguments> parse(const QStringList& args, QString* error)
{
    Arguments parsed;
    // Starts at 1, since the first word is the program's name.
    for (int i = 1; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        // Takes the word after the option and moves i onto it, so the loop goes on behind it. For
        // "--call echo" at 1 and 2, i becomes 2 and the loop continues at 3. The next word is
        // taken whatever it looks like, even with leading dashes.
        auto value = [&]() -> std::optional<QString> {
            if (i + 1 >= args.size()) {
                *error = QStringLiteral("%1 needs a value").arg(arg);
                return std::nullopt;
            }
            return args.at(++i);
        };
        std::optional<QString> v;
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            // Returns before the checks at the end, so --help works on its own. The caller has to
            // look at help first, because neither a command nor a URL need be set.
            parsed.help = true;
            return parsed;
        } else if (arg == QLatin1String("--stdio")) {
            // Asks whether there was a word at all, not whether it has text; value() has already
            // filled in the error. The other options with a value follow the same pattern.
            if (!(v = value()))
                return std::nullopt;
            parsed.stdioCommand = *v;
        } else if (arg == QLatin1String("--env")) {
            if (!(v = value()))
                return std::nullopt;
            parsed.environment << *v;
        } else if (arg == QLatin1String("--sse")) {
            parsed.sse = true;
        } else if (arg == QLatin1String("--header")) {
            if (!(v = value()))
                return std::nullopt;
            parsed.headers << *v;
        } else if (arg == QLatin1String("--oauth")) {
            parsed.oauth = true;
        } else if (arg == QLatin1String("--oauth-headless")) {
            parsed.oauthHeadless = true;
        } else if (arg == QLatin1String("--client-id")) {
            if (!(v = value()))
                return std::nullopt;
            parsed.clientId = *v;
        } else if (arg == QLatin1String("--client-secret")) {
            if (!(v = value()))
                return std::nullopt;
            if (*v == QLatin1String("-")) {
                // The secret is one line without its line break, and it is read right here, while
                // the arguments are still being parsed.
                QTextStream in(stdin);
                v = in.readLine();
            }
            parsed.clientSecret = *v;
        } else if (arg == QLatin1String("--scopes")) {
            if (!(v = value()))
                return std::nullopt;
            parsed.scopes = *v;
        } else if (arg == QLatin1String("--server-id")) {
            if (!(v = value()))
                return std::nullopt;
            const QUuid id(*v);
            // QUuid does not report malformed text but turns it into a null id. Without this
            // check, mistyped ids would all share one place in the keychain.
            if (id.isNull()) {
                *error = QStringLiteral("--server-id needs a UUID");
                return std::nullopt;
            }
            parsed.serverId = id;
        } else if (arg == QLatin1String("--call")) {
            if (!(v = value()))
                return std::nullopt;
            parsed.callName = *v;
        } else if (arg == QLatin1String("--args")) {
            if (!(v = value()))
                return std::nullopt;
            parsed.callArguments = *v;
        } else if (arg == QLatin1String("--timeout")) {
            if (!(v = value()))
                return std::nullopt;
            bool ok = false;
            parsed.timeoutSeconds = v->toInt(&ok);
            // ok is false for text such as "30s" and for numbers too large for an int. The second
            // test refuses 0 and negative numbers, which would leave a request no time.
            if (!ok || parsed.timeoutSeconds <= 0) {
                *error = QStringLiteral("--timeout needs a positive number of seconds");
                return std::nullopt;
            }
        } else if (arg.startsWith(QLatin1String("--"))) {
            *error = QStringLiteral("unknown option %1").arg(arg);
            // This branch has to stay behind the known options, since each of those starts with
            // two dashes as well.
            return std::nullopt;
        } else if (!parsed.url) {
            // The first word that is no option is the URL; a second one is an error and does not
            // replace it.
            parsed.url = arg;
        } else {
            *error = QStringLiteral("more than one URL given");
            return std::nullopt;
        }
    }
    // Equal means both or neither were given, and both cases are wrong. Past this point exactly
    // one is set.
    if (parsed.stdioCommand.has_value() == parsed.url.has_value()) {
        *error = QStringLiteral("give either --stdio or a URL");
        return std::nullopt;
    }
    // Gathers the options that configFor or run would silently pass over for a local server, so
    // that using them with --stdio is reported instead.
    const bool remoteOnly = parsed.sse || !parsed.headers.isEmpty() || parsed.oauth || parsed.oauthHeadless
        || parsed.clientId || parsed.clientSecret || parsed.scopes || parsed.serverId;
    if (parsed.stdioCommand && remoteOnly) {
        *error = QStringLiteral("--sse, --header and the OAuth options need a URL");
        return std::nullopt;
    }
    return parsed;
}

// Quotes one word so that the configuration's command-line splitting gives
// it back unchanged.
QString quoted(QString word)
{
    // A single quote can not stand inside single quotes, so each one closes the quoting, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    word.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + word + QLatin1Char('\'');
}

// Turns the arguments into the kind of configuration the settings hold, so the connection takes
// the same path as in Kelm. A URL gives a remote server, otherwise the command line is split for a
// local one.
std::optional<MCPServerConfig> configFor(const Arguments& args, QString* error)
{
    if (args.url) {
        MCPServerConfig config(QStringLiteral("cli"), MCPServerType::remote, std::nullopt, std::nullopt, *args.url,
                               args.sse ? MCPTransportType::sse : MCPTransportType::http);
        // Left unset when there are none; otherwise one header a line.
        if (!args.headers.isEmpty())
            config.headers = args.headers.join(QLatin1Char('\n'));
        // Either option switches OAuth on. The difference, signing in first, is made in run.
        config.oauthEnabled = args.oauth || args.oauthHeadless;
        config.oauthClientId = args.clientId;
        config.oauthScopes = args.scopes;
        // With the same id on every run, tokens and secret stored by an earlier run are found
        // again.
        if (args.serverId)
            config.id = *args.serverId;
        return config;
    }
    // The configuration keeps the program apart from its arguments, so the command line is split
    // first and the arguments are put together again. The words npx, -y and "a b" become the
    // command npx and the arguments '-y' 'a b'.
    const QStringList words = MCPServerConfig::parseCommandLine(*args.stdioCommand);
    if (words.isEmpty()) {
        *error = QStringLiteral("--stdio needs a command");
        return std::nullopt;
    }
    // Every word is quoted again, or one that holds a space would fall into two when the
    // configuration is split for the launch.
    QStringList rest;
    for (qsizetype i = 1; i < words.size(); ++i)
        rest << quoted(words.at(i));
    MCPServerConfig config(QStringLiteral("cli"), MCPServerType::local, words.first(),
                           rest.isEmpty() ? std::nullopt : std::optional<QString>(rest.join(QLatin1Char(' '))));
    if (!args.environment.isEmpty())
        config.environmentVars = args.environment.join(QLatin1Char('\n'));
    return config;
}

// Takes the arguments by value, since a coroutine keeps its own copy across each co_await while a
// reference could outlive what it points to. Checks the input, connects, lists or calls, then
// cleans up whatever the outcome, and returns the exit status.
QCoro::Task<int> run(Arguments args)
{
    QString error;
    const std::optional<MCPServerConfig> config = configFor(args, &error);
    if (!config) {
        printLine(stderr, error);
        co_return kUsage;
    }
    QJsonObject callArguments;
    if (args.callName) {
        // Checked before any connection is made, so a typing error starts no server. Valid JSON
        // that is no object, such as [1], is refused too.
        const QJsonDocument doc = QJsonDocument::fromJson(args.callArguments.toUtf8());
        if (!doc.isObject()) {
            printLine(stderr, QStringLiteral("--args must be a JSON object"));
            co_return kUsage;
        }
        callArguments = doc.object();
    }

    llm::mcp::ClientOptions options;
    options.clientInfo = MCPTransportFactory::clientInfo();
    options.requestTimeout = std::chrono::seconds(args.timeoutSeconds);
    // Errors that belong to no request only give a warning; they change neither the result nor the
    // exit status.
    options.onUncaughtError = [](const llm::mcp::ClientError& e) {
        printLine(stderr, QStringLiteral("warning: %1").arg(e.description()));
    };
    // The same limit again, this time for the tool requests; the one in options goes to the client
    // when it connects.
    llm::mcp::RequestOptions requestOptions;
    requestOptions.timeout = std::chrono::seconds(args.timeoutSeconds);

    // Declared outside the try block so that it can be closed after a failure too. It stays null
    // when connecting fails.
    std::shared_ptr<llm::mcp::Client> client;
    int status = 0;
    // The handlers only note the text here. C++ allows no co_await inside a catch handler, and the
    // closing and deleting below need it.
    std::optional<QString> failure;
    // The one key for saving, revoking and deleting the OAuth items. All three must use the same
    // text or the items would stay behind.
    const QString serverID = RecordIdentity::uuidText(config->id);
    try {
        // Where the settings keep it, so that the connection reads it too.
        if (config->oauthEnabled && args.clientSecret) {
            QCoro::Task<std::optional<QString>> keeping = MCPOAuthProvider::saveClientSecret(serverID, *args.clientSecret);
            // A refusal comes back as text. Throwing it puts it on the same path as the other
            // failures, with the clean-up included.
            if (const std::optional<QString> refused = co_await keeping)
                throw std::runtime_error(refused->toStdString());
        }
        if (args.oauthHeadless) {
            // The same sign-in as Authorize in the settings, with this
            // program as the browser.
            std::shared_ptr<MCPOAuthProvider> provider =
                MCPTransportFactory::makeOAuthProvider(*config, QUrl(*config->url), args.clientSecret);
            // Has to be set before authorize, which uses it in place of a browser.
            provider->setSignIn(MCPOAuthProvider::headlessSignIn());
            QCoro::Task<void> signingIn = provider->authorize();
            // Must be finished before the transport is made. That one is built from the
            // configuration alone and is not given this provider, so it depends on the tokens
            // being stored by then.
            co_await signingIn;
        }
        QCoro::Task<std::shared_ptr<llm::mcp::Transport>> making = MCPTransportFactory::createTransport(*config);
        std::shared_ptr<llm::mcp::Transport> transport = co_await making;
        QCoro::Task<std::shared_ptr<llm::mcp::Client>> connecting =
            llm::mcp::Client::connect(transport, options);
        client = co_await connecting;
        if (args.callName) {
            QCoro::Task<llm::mcp::CallToolResult> calling =
                client->callTool(*args.callName, callArguments, requestOptions);
            const llm::mcp::CallToolResult result = co_await calling;
            // The whole result is printed as the server sent it, also when it is an error, so a
            // script can read the details on standard output.
            printLine(stdout, QString::fromUtf8(QJsonDocument(result.raw).toJson(QJsonDocument::Compact)));
            if (result.isError) {
                printLine(stderr, llm::mcp::toolErrorText(result));
                // Sets the status and not failure, because the error text has just been printed
                // and would otherwise appear twice.
                status = kFailed;
            }
        } else {
            QCoro::Task<llm::ToolMap> listing = client->tools(requestOptions);
            const llm::ToolMap tools = co_await listing;
            for (auto it = tools.cbegin(); it != tools.cend(); ++it) {
                QJsonObject line{{QStringLiteral("name"), it.key()}, {QStringLiteral("inputSchema"), it->inputSchema}};
                // An empty description is left out of the line and not printed as an empty string.
                if (!it->description.isEmpty())
                    line.insert(QStringLiteral("description"), it->description);
                printLine(stdout, QString::fromUtf8(QJsonDocument(line).toJson(QJsonDocument::Compact)));
            }
        }
    } catch (const llm::mcp::ClientError& e) {
        // Handlers are tried in order, so the specific error types stand before std::exception,
        // and their fuller description is used instead of what().
        failure = e.description();
    } catch (const llm::oauth::OAuthError& e) {
        failure = e.description();
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    // Reached after success and after a failed request alike.
    if (client) {
        QCoro::Task<void> closing = client->close();
        co_await closing;
    }
    // Without --server-id nobody could name this id again, so its items would be left in the
    // keychain for good. This runs after a failure too, as a sign-in may have stored tokens before
    // something else went wrong.
    if (config->oauthEnabled && !args.serverId) {
        QCoro::Task<void> forgetting = MCPOAuthProvider::revokeTokens(serverID);
        co_await forgetting;
        if (args.clientSecret) {
            // The secret was saved by its own call above and is removed by its own call here, only
            // when one was given.
            QCoro::Task<void> deleting = MCPOAuthProvider::deleteClientSecret(serverID);
            co_await deleting;
        }
    }
    // Reported last, once the connection is closed and the keychain items are dealt with.
    if (failure) {
        printLine(stderr, *failure);
        co_return kFailed;
    }
    // 0, or kFailed when the tool answered with an error.
    co_return status;
}

} // namespace

int main(int argc, char** argv)
{
    // Writing to a pipe whose other end has closed, as when a local server exits early, then fails
    // with an error the program can report. By default the signal would end it without a word.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    // Standard error carries only the failure; QT_LOGGING_RULES brings
    // Kelm's log lines back.
    QLoggingCategory::setFilterRules(QStringLiteral("io.kelm.Kelm.*=false"));
    QString error;
    // Lives until main returns, longer than the event loop, so the lambda below can refer to it.
    const std::optional<Arguments> args = parse(app.arguments(), &error);
    if (!args) {
        printLine(stderr, error);
        // Both lines go to standard error, which keeps standard output free for results.
        printLine(stderr, usage());
        return kUsage;
    }
    if (args->help) {
        printLine(stdout, help());
        return 0;
    }
    // Starts the work only once the event loop runs. QCoreApplication::exit does nothing before
    // exec, so a run that ends at once, for example on bad --args, would lose its status and leave
    // the program waiting forever.
    QTimer::singleShot(0, &app, [&] {
        QCoro::connect(run(*args), &app, [](int status) { QCoreApplication::exit(status); });
    });
    // Returns the number given to exit, which makes run's result the exit status of the program.
    return app.exec();
}
