// The tools of the category "System" that need no desktop: shell, wait and
// say, called through the registry the way the agent calls them.
#include "Features/SystemTools/SystemCategoryTools.h"
#include "Features/SystemTools/SystemToolManager.h"

#include "executor/ExecutorTestSupport.h"
#include "SystemToolsTestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace executortest;
using namespace systemtoolstest;

namespace {

// Calls the shell, say and wait tools as the agent would and compares the text they return;
// failures come back as text starting with "Error: ". A test gets its tool from tool(), which
// builds a SystemToolManager on a settings path in a temporary directory and can swap in other
// programs. SetUp writes a small script that records its arguments, so say can be checked without
// sound. The manager stays in the fixture while its tool is in use, and another call to tool()
// replaces it. The clamping of wait times is tested apart from the fixture, on plain functions.
class SystemCategory : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A stand-in speech program that notes its arguments, one a line.
        speechLog = dir.filePath(QStringLiteral("speech-args"));
        // printf repeats its format for each argument, so one argument with a space stays on one
        // line. QString::arg fills in %1 and leaves %s alone.
        speech = writeScript(QStringLiteral("speak"), QStringLiteral("printf '%s\\n' \"$@\" > '%1'").arg(speechLog));
    }

    QString writeScript(const QString& name, const QString& body)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(("#!/bin/sh\n" + body + "\n").toUtf8());
        // Closing writes out the buffered text, so the script is complete before it is started.
        file.close();
        // Without the execute bit the start would fail with "Permission denied".
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return path;
    }

    llm::Tool tool(const QString& name, ToolPrograms programs = {})
    {
        manager = std::make_unique<SystemToolManager>(
            SystemToolManager::Options{dir.filePath(QStringLiteral("kelm.conf")), std::move(programs)});
        // The policy names just this tool; if it is not among the active ones, value() hands back
        // a default-built tool and the test's text checks fail.
        return manager->activeTools(ToolExecutionPolicy(true, name)).value(name);
    }

    QTemporaryDir dir;
    QString speech;
    QString speechLog;
    // Declared after `dir`, so the manager is destroyed before the directory that holds its
    // settings file.
    std::unique_ptr<SystemToolManager> manager;
};

TEST_F(SystemCategory, ShellRunsTheWholeCommandLineInBash)
{
    const llm::Tool shell = tool(QStringLiteral("shell"));
    struct Case {
        const char* what;
        // A QJsonValue, so that a case can pass an input with the field missing or of the wrong
        // type.
        QJsonValue input;
        QString expected;
    };
    // {1..3} is bash syntax that a plain sh need not know: it gives 1, 4 and 9, which paste joins
    // to 1+4+9. Blanks still count as a command and run without output, while an empty string does
    // not. On failure "partial", already printed, is left out.
    const QList<Case> cases{
        {"one word", QJsonObject{{"command", "echo hi"}}, QStringLiteral("hi")},
        {"pipes, expansions and bash syntax", QJsonObject{{"command", "for i in {1..3}; do echo $((i*i)); done | paste -sd+"}},
         QStringLiteral("1+4+9")},
        {"nothing printed", QJsonObject{{"command", "true"}}, QStringLiteral("(no output)")},
        {"a command of blanks is run", QJsonObject{{"command", "   "}}, QStringLiteral("(no output)")},
        {"a failure reports its error output only",
         QJsonObject{{"command", "echo partial; echo 'no such thing' >&2; exit 1"}}, QStringLiteral("Error: no such thing")},
        {"an empty command", QJsonObject{{"command", ""}}, QStringLiteral("Error: No command provided.")},
        {"no command", QJsonObject{}, QStringLiteral("Error: No command provided.")},
        {"a command that is no text", QJsonObject{{"command", 42}}, QStringLiteral("Error: No command provided.")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(callToolText(shell, c.input), c.expected) << c.what;

    // Nothing is started without a command.
    LogCapture log;
    callToolText(shell, QJsonObject{});
    // The runner logs a line under this category for a finished, failed or unstartable command, so
    // no line means no process was tried.
    EXPECT_TRUE(log.messages(QStringLiteral("AppleScript")).isEmpty());
}

// The kernel takes one argument of at most 32 pages: a command up to that
// runs, a longer one is refused in words that say why and give the limit
// (not "Could not start /bin/bash", which reads as a broken shell).
TEST_F(SystemCategory, ACommandTooLongForTheSystemSaysSoWithTheLimit)
{
    const llm::Tool shell = tool(QStringLiteral("shell"));
    // With 4 KiB pages this is 131072 bytes, or 128 KiB.
    const qsizetype perArgument = 32 * ::sysconf(_SC_PAGESIZE);
    // ":" does nothing and prints nothing. With its space it takes 2 bytes, so the whole command
    // is exactly `bytes` long.
    const auto command = [](qsizetype bytes) { return QStringLiteral(": ") + QString(bytes - 2, QLatin1Char('x')); };
    const auto refusal = [&](qsizetype bytes) {
        return QStringLiteral("Error: The command is too long to run: one of its arguments is %1 KiB, and the system "
                              "takes at most %2 KiB in one argument.")
            .arg(bytes / 1024)
            .arg(perArgument / 1024);
    };
    const struct {
        const char* what;
        // The kernel counts the terminating zero byte too: 131071 + 1 just fits, while 131072 + 1
        // does not, so a command of exactly the limit is refused.
        qsizetype bytes;
        QString expected;
    } cases[] = {
        {"just below the limit", perArgument - 1, QStringLiteral("(no output)")},
        {"at the limit", perArgument, refusal(perArgument)},
        {"200 KiB", 200 * 1024, refusal(200 * 1024)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(callToolText(shell, QJsonObject{{"command", command(c.bytes)}}), c.expected) << c.what;
}

TEST_F(SystemCategory, AFileNameThatIsNotUtf8CostsTheOutputOnlyItsOwnBytes)
{
    // A name written by a Latin-1 system, listed under the C locale, where
    // programs print file names as the bytes they are.
    const QByteArray folder = QFile::encodeName(dir.filePath(QStringLiteral("names")));
    ASSERT_EQ(::mkdir(folder.constData(), 0700), 0);
    for (const QByteArray& name : {QByteArray("caf\xe9.txt"), QByteArray("plain.txt")})
        ::close(::open((folder + '/' + name).constData(), O_CREAT | O_WRONLY, 0600));
    // Set before the tool starts its child, which inherits it. The C locale also fixes the sort
    // order: "caf" comes before "plain".
    const ScopedEnvironment locale("LC_ALL", "C");
    const QString listed = callToolText(tool(QStringLiteral("shell")),
                                        QJsonObject{{"command", QStringLiteral("ls '%1'").arg(QFile::decodeName(folder))}});
    // The é of Latin-1 is the single byte \xe9, hence one U+FFFD and a count of 1; the other name
    // is untouched.
    EXPECT_EQ(listed, QStringLiteral("caf\uFFFD.txt\nplain.txt\n"
                                     "…(1 byte that is not UTF-8 text is shown as \uFFFD; nothing else was changed)"));
}

TEST_F(SystemCategory, SayPassesTheTextAfterTheEndOfOptions)
{
    const llm::Tool say = tool(QStringLiteral("say"), ToolPrograms{QStringLiteral("/bin/bash"), speech});
    // The text looks like the option -v with a value; without the "--" a speech program would take
    // it as one.
    EXPECT_EQ(callToolText(say, QJsonObject{{"text", "-v hello"}}), QStringLiteral("Spoke: -v hello"));
    QFile args(speechLog);
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    // Two lines mean two arguments: the text arrives whole, not split at its space.
    EXPECT_EQ(QString::fromUtf8(args.readAll()), QStringLiteral("--\n-v hello\n"));

    const QString failing = writeScript(QStringLiteral("mute"), QStringLiteral("echo 'no voice installed' >&2; exit 1"));
    EXPECT_EQ(callToolText(tool(QStringLiteral("say"), ToolPrograms{QStringLiteral("/bin/bash"), failing}),
                           QJsonObject{{"text", "hi"}}),
              QStringLiteral("Error: no voice installed"));
    // Just the start of the message is compared, as the rest depends on the temporary path.
    EXPECT_TRUE(callToolText(tool(QStringLiteral("say"), ToolPrograms{QStringLiteral("/bin/bash"),
                                                                      dir.filePath(QStringLiteral("missing"))}),
                             QJsonObject{{"text", "hi"}})
                    .startsWith(QStringLiteral("Error: Could not start ")));
}

TEST_F(SystemCategory, SayWithTheRealSpeechProgram)
{
    if (!QFile::exists(ToolPrograms().speech))
        GTEST_SKIP() << "espeak-ng is not installed (scripts/deps.sh installs it)";
    // Shows that the installed program accepts "--" too, since a text starting with a dash would
    // otherwise be read as options.
    EXPECT_EQ(callToolText(tool(QStringLiteral("say")), QJsonObject{{"text", "-ok"}}), QStringLiteral("Spoke: -ok"));
}

TEST(WaitTool, TheAskedTimeIsClampedAndReportedAsGiven)
{
    struct Case {
        // nullopt stands for a call that gave no usable number.
        std::optional<double> asked;
        double waits;
        QString text;
    };
    // Times are held between 0.1 and 60 seconds: -5 becomes 0.1, 120 and infinity become 60. NaN
    // cannot be ordered against the bounds, so it gets the default of 1 like a missing value. The
    // text keeps ".0" for whole numbers and the digits as given otherwise.
    const QList<Case> cases{
        {std::nullopt, 1.0, QStringLiteral("Waited 1.0 seconds.")},
        {0.0, 0.1, QStringLiteral("Waited 0.1 seconds.")},
        {-5.0, 0.1, QStringLiteral("Waited 0.1 seconds.")},
        {0.1234, 0.1234, QStringLiteral("Waited 0.1234 seconds.")},
        {0.25, 0.25, QStringLiteral("Waited 0.25 seconds.")},
        {2.5, 2.5, QStringLiteral("Waited 2.5 seconds.")},
        {60.0, 60.0, QStringLiteral("Waited 60.0 seconds.")},
        {120.0, 60.0, QStringLiteral("Waited 60.0 seconds.")},
        {std::numeric_limits<double>::infinity(), 60.0, QStringLiteral("Waited 60.0 seconds.")},
        {std::numeric_limits<double>::quiet_NaN(), 1.0, QStringLiteral("Waited 1.0 seconds.")},
    };
    for (const Case& c : cases) {
        const double waits = SystemCategoryTools::clampedWaitSeconds(c.asked);
        // Exact comparison works because the result is the asked value, a bound or the default,
        // with no arithmetic in between.
        EXPECT_EQ(waits, c.waits);
        EXPECT_EQ(SystemCategoryTools::waitResultText(waits), c.text);
    }
}

TEST_F(SystemCategory, WaitSleepsWithoutBlockingAndStopsWhenCancelled)
{
    const llm::Tool wait = tool(QStringLiteral("wait"));
    // A number written as text is no number: the default second.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    // One second of waiting leaves room for about 20 ticks; asking for 5 allows for a slow
    // machine, while a blocked event loop would give none.
    ticker.start(50);
    EXPECT_EQ(callToolText(wait, QJsonObject{{"seconds", "5"}}), QStringLiteral("Waited 1.0 seconds."));
    EXPECT_GE(ticks, 5) << "the event loop ran while the tool waited";
    // Zero is a real number, so it is raised to the minimum and not replaced by the default.
    EXPECT_EQ(callToolText(wait, QJsonObject{{"seconds", 0}}), QStringLiteral("Waited 0.1 seconds."));

    llm::CancelToken cancel;
    // Queued before the call, since the call runs the event loop until the tool has answered.
    QTimer::singleShot(100, [&] { cancel.cancel(); });
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(callToolText(wait, QJsonObject{{"seconds", 30}}, cancel), QStringLiteral("Error: The wait was stopped."));
    // Well below the 30 seconds asked for, so the wait was cut short and did not merely report a
    // stop at its end.
    EXPECT_LT(timer.elapsed(), 20000);
}

} // namespace
