// A small MCP server over standard input and output for the tests and the
// benchmarks: it answers initialize, tools/list and tools/call, and its
// options make it misbehave in the ways real servers do.
//
//   --protocol V        answer initialize with protocol version V (default: the one asked for)
//   --init-delay-ms N   answer initialize only after N ms
//   --silent            read everything, answer nothing
//   --exit-on-call N    exit with status N when a tool is called
//   --banner            print a non-JSON banner and an empty line first, end lines with CR LF
//   --stderr            write a line to standard error for every message read
//   --record FILE       append every line read to FILE
//   --pid-file FILE     write this process's id (and the sleeper's) to FILE
//   --spawn-sleeper     start a "sleep 300" child in this process's group
//   --ignore-term       ignore SIGTERM
//   --page-size N       list tools N per page
//   --linger            stay alive when standard input ends
//   --ask-client        once initialized, send the client a ping and a roots/list request
//   --tools-file FILE   list a further tool for each line of FILE, read on every tools/list: a
//                       line that starts with "{" is the tool's JSON object, any other its name
//   --init-error-file F answer initialize with an error whose message is F's content
//   --endless-pages N   list N new tools per page, and always name a next page
//   --structured        list a further tool, structured, whose result is structured content alone
//
// Tools: echo {message}, add {a, b}, fail (an error result), image (text and
// an image), sleep {ms} (answers later; a cancelled call gets no answer),
// env {name} (the variable's value), Zulu.
#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    QString protocol;
    int initDelayMs = 0;
    bool silent = false;
    int exitOnCall = -1;
    bool banner = false;
    bool stderrChatter = false;
    QString recordFile;
    QString pidFile;
    bool spawnSleeper = false;
    bool ignoreTerm = false;
    int pageSize = 0;
    bool linger = false;
    bool askClient = false;
    QString toolsFile;
    QString initErrorFile;
    int endlessPageSize = 0;
    bool structured = false;
};

struct Delayed {
    Clock::time_point due;
    QJsonValue id;
    QJsonObject result;
};

Options options;
QList<Delayed> delayed;

void writeLine(const QJsonObject& message)
{
    QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact);
    line += options.banner ? "\r\n" : "\n";
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

void answer(const QJsonValue& id, const QJsonObject& result)
{
    writeLine({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

void answerError(const QJsonValue& id, int code, const QString& message)
{
    writeLine({{"jsonrpc", "2.0"}, {"id", id}, {"error", QJsonObject{{"code", code}, {"message", message}}}});
}

QJsonObject textResult(const QString& text, bool isError = false)
{
    QJsonObject result{{"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", text}}}}};
    if (isError)
        result.insert("isError", true);
    return result;
}

QJsonObject tool(const QString& name, const QString& description, const QJsonObject& properties)
{
    QJsonObject t{{"name", name},
                  {"inputSchema", QJsonObject{{"type", "object"}, {"properties", properties}}}};
    if (!description.isEmpty())
        t.insert("description", description);
    return t;
}

QJsonArray allTools()
{
    const QJsonObject string{{"type", "string"}};
    const QJsonObject number{{"type", "number"}};
    return {tool("echo", "Echoes back the input", {{"message", string}}),
            tool("add", "Adds two numbers", {{"a", number}, {"b", number}}),
            tool("fail", "Always reports an error", {}),
            tool("image", "Returns a tiny image", {}),
            tool("sleep", "Answers after ms milliseconds", {{"ms", number}}),
            tool("env", "Returns an environment variable", {{"name", string}}),
            tool("Zulu", QString(), {})};
}

// The tools listed now: the fixed ones and a tool for each line of the
// tools file, read on every tools/list so a test can change the list.
QJsonArray listedTools()
{
    QJsonArray tools = allTools();
    if (options.structured)
        tools.append(tool("structured", "Returns {\"sum\": 5} as structured content", {}));
    if (options.toolsFile.isEmpty())
        return tools;
    QFile file(options.toolsFile);
    if (!file.open(QIODevice::ReadOnly))
        return tools;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.trimmed().startsWith('{')) {
            QJsonObject t = QJsonDocument::fromJson(line).object();
            t.insert("inputSchema", QJsonObject{{"type", "object"}, {"properties", QJsonObject()}});
            tools.append(t);
            continue;
        }
        const QString name = QString::fromUtf8(line.trimmed());
        if (!name.isEmpty())
            tools.append(tool(name, QStringLiteral("Listed from the tools file"), {}));
    }
    return tools;
}

void handle(const QByteArray& line)
{
    if (!options.recordFile.isEmpty()) {
        if (FILE* f = std::fopen(options.recordFile.toLocal8Bit().constData(), "a")) {
            std::fwrite(line.constData(), 1, size_t(line.size()), f);
            std::fputc('\n', f);
            std::fclose(f);
        }
    }
    if (options.stderrChatter)
        std::fprintf(stderr, "test server read %d bytes\n", int(line.size()));
    if (options.silent)
        return;
    const QJsonObject message = QJsonDocument::fromJson(line).object();
    const QString method = message.value("method").toString();
    const QJsonValue id = message.value("id");
    const QJsonObject params = message.value("params").toObject();

    if (method == "notifications/cancelled") {
        const QJsonValue cancelled = params.value("requestId");
        delayed.removeIf([&](const Delayed& d) { return d.id == cancelled; });
        return;
    }
    if (method == "notifications/initialized" && options.askClient) {
        writeLine({{"jsonrpc", "2.0"}, {"id", "server-1"}, {"method", "ping"}});
        writeLine({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "roots/list"}});
        return;
    }
    if (id.isUndefined() || method.isEmpty())
        return; // other notifications, and the client's answers (recorded above)
    if (method == "initialize" && !options.initErrorFile.isEmpty()) {
        QFile file(options.initErrorFile);
        answerError(id, -32603, file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString());
        return;
    }
    if (method == "initialize") {
        const QString version =
            options.protocol.isEmpty() ? params.value("protocolVersion").toString() : options.protocol;
        const QJsonObject result{{"protocolVersion", version},
                                 {"capabilities", QJsonObject{{"tools", QJsonObject()}}},
                                 {"serverInfo", QJsonObject{{"name", "kelm-test-server"}, {"version", "1.0"}}}};
        if (options.initDelayMs > 0)
            delayed.append({Clock::now() + std::chrono::milliseconds(options.initDelayMs), id, result});
        else
            answer(id, result);
        return;
    }
    if (method == "ping") {
        answer(id, {});
        return;
    }
    if (method == "tools/list" && options.endlessPageSize > 0) {
        const int page = params.value("cursor").toString().toInt();
        QJsonArray tools;
        for (int i = 0; i < options.endlessPageSize; ++i)
            tools.append(tool(QStringLiteral("page%1_tool%2").arg(page).arg(i), QString(), {}));
        answer(id, {{"tools", tools}, {"nextCursor", QString::number(page + 1)}});
        return;
    }
    if (method == "tools/list") {
        const QJsonArray tools = listedTools();
        if (options.pageSize <= 0) {
            answer(id, {{"tools", tools}});
            return;
        }
        const int start = params.value("cursor").toString().toInt();
        QJsonArray page;
        for (int i = start; i < tools.size() && i < start + options.pageSize; ++i)
            page.append(tools.at(i));
        QJsonObject result{{"tools", page}};
        if (start + options.pageSize < tools.size())
            result.insert("nextCursor", QString::number(start + options.pageSize));
        answer(id, result);
        return;
    }
    if (method == "tools/call") {
        if (options.exitOnCall >= 0)
            std::exit(options.exitOnCall);
        const QString name = params.value("name").toString();
        const QJsonObject args = params.value("arguments").toObject();
        if (name == "echo")
            answer(id, textResult("Echo: " + args.value("message").toString()));
        else if (name == "add")
            answer(id, textResult(QString::number(args.value("a").toDouble() + args.value("b").toDouble())));
        else if (name == "fail")
            answer(id, textResult("Something broke", true));
        else if (name == "image")
            answer(id, {{"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", "A dot:"}},
                                               QJsonObject{{"type", "image"},
                                                           {"data", "iVBORw0KGgo="},
                                                           {"mimeType", "image/png"}}}}});
        else if (name == "sleep")
            delayed.append({Clock::now() + std::chrono::milliseconds(args.value("ms").toInt()), id, textResult("Slept")});
        else if (name == "env")
            answer(id, textResult(QString::fromLocal8Bit(qgetenv(args.value("name").toString().toLocal8Bit()))));
        else if (name == "structured")
            answer(id, {{"content", QJsonArray()}, {"structuredContent", QJsonObject{{"sum", 5}}}});
        else if (name == "Zulu")
            answer(id, textResult("zulu"));
        else
            answerError(id, -32602, "Unknown tool: " + name);
        return;
    }
    answerError(id, -32601, "Method not found: " + method);
}

int pollTimeout()
{
    if (delayed.isEmpty())
        return -1;
    Clock::time_point first = delayed.first().due;
    for (const Delayed& d : delayed)
        first = std::min(first, d.due);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now()).count();
    return int(std::max<long long>(0, wait));
}

void answerDue()
{
    const Clock::time_point now = Clock::now();
    QList<Delayed> due;
    delayed.removeIf([&](const Delayed& d) {
        if (d.due > now)
            return false;
        due.append(d);
        return true;
    });
    for (const Delayed& d : due)
        answer(d.id, d.result);
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> QString { return i + 1 < argc ? QString::fromLocal8Bit(argv[++i]) : QString(); };
        if (arg == "--protocol") options.protocol = next();
        else if (arg == "--init-delay-ms") options.initDelayMs = next().toInt();
        else if (arg == "--silent") options.silent = true;
        else if (arg == "--exit-on-call") options.exitOnCall = next().toInt();
        else if (arg == "--banner") options.banner = true;
        else if (arg == "--stderr") options.stderrChatter = true;
        else if (arg == "--record") options.recordFile = next();
        else if (arg == "--pid-file") options.pidFile = next();
        else if (arg == "--spawn-sleeper") options.spawnSleeper = true;
        else if (arg == "--ignore-term") options.ignoreTerm = true;
        else if (arg == "--page-size") options.pageSize = next().toInt();
        else if (arg == "--linger") options.linger = true;
        else if (arg == "--ask-client") options.askClient = true;
        else if (arg == "--tools-file") options.toolsFile = next();
        else if (arg == "--init-error-file") options.initErrorFile = next();
        else if (arg == "--endless-pages") options.endlessPageSize = next().toInt();
        else if (arg == "--structured") options.structured = true;
    }
    if (options.ignoreTerm)
        std::signal(SIGTERM, SIG_IGN);

    QByteArray pids = QByteArray::number(qint64(getpid())) + '\n';
    if (options.spawnSleeper) {
        const pid_t sleeper = fork();
        if (sleeper == 0) {
            execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
            _exit(127);
        }
        pids += QByteArray::number(qint64(sleeper)) + '\n';
    }
    if (!options.pidFile.isEmpty()) {
        const QByteArray path = options.pidFile.toLocal8Bit();
        const QByteArray partial = path + ".part";
        if (FILE* f = std::fopen(partial.constData(), "w")) {
            std::fwrite(pids.constData(), 1, size_t(pids.size()), f);
            std::fclose(f);
            std::rename(partial.constData(), path.constData());
        }
    }
    if (options.banner) {
        std::fputs("kelm test server ready (this line is not JSON)\n\n", stdout);
        std::fflush(stdout);
    }

    QByteArray buffer;
    char chunk[65536];
    for (;;) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&in, 1, pollTimeout());
        if (ready > 0) {
            const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
            if (n <= 0) {
                // The client went away; a server that doesn't notice stays.
                while (options.linger)
                    pause();
                break;
            }
            buffer.append(chunk, n);
            qsizetype newline;
            while ((newline = buffer.indexOf('\n')) >= 0) {
                const QByteArray line = buffer.left(newline);
                buffer.remove(0, newline + 1);
                if (!line.trimmed().isEmpty())
                    handle(line);
            }
        }
        answerDue();
    }
    return 0;
}
