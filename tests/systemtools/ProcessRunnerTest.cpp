// The process runner with real child processes: what a run returns or
// throws, what it logs, and that no child can hang it or outlive a stop.
#include "Features/SystemTools/ProcessRunner.h"
#include "platform/process/Subreaper.h"

#include "executor/ExecutorTestSupport.h"
#include "SystemToolsTestSupport.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <functional>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

using namespace executortest;
using namespace systemtoolstest;

namespace {

// Runs small shell scripts through ProcessRunner and compares the resulting Outcome, which holds
// either the output or an error type and text. Scripts that start further processes write process
// ids to files in a temporary directory, so a test can look at those processes from outside,
// during the run and after it. stopOnceWritten waits for such files before it cancels, which makes
// sure the processes exist when the stop comes. Other tests read the captured log or call
// decodeOutput directly on chosen bytes. Processes meant to survive a run are killed by the test
// itself.
const QString sh = QStringLiteral("/bin/sh");

// Status 0 alone counts as success unless the caller passes other statuses.
Outcome runShell(const QString& script, QSet<int> allowed = {0}, ProcessRunner::Options options = {})
{
    return outcomeOf(ProcessRunner::runCommand(sh, {QStringLiteral("-c"), script}, std::move(allowed), options));
}

// Runs `script` under sh and stops the run (as Stop does) once each of
// `files` holds a process id; `beforeStop` looks at the processes first.
Outcome stopOnceWritten(const QString& script, const QStringList& files, const std::function<void()>& beforeStop = {})
{
    // The copy placed in the options shares its state with this token, so cancel() here reaches
    // the run.
    llm::CancelToken cancel;
    ProcessRunner::Options options;
    options.cancel = cancel;
    auto running = ProcessRunner::runCommand(sh, {QStringLiteral("-c"), script}, {0}, options);
    // Fires once outcomeOf below runs the event loop. The lambda holds references to locals, which
    // stay valid because outcomeOf does not return before the run has ended.
    QTimer::singleShot(0, [&] {
        // The result is not checked: if a file never fills, the run is still cancelled after 10
        // seconds, so the test fails on its own checks instead of hanging.
        spinUntil([&] { return std::all_of(files.begin(), files.end(), [](const QString& f) { return pidFromFile(f) > 0; }); },
                  10000);
        // Must come before the cancel, while the processes can still be inspected.
        if (beforeStop)
            beforeStop();
        cancel.cancel();
    });
    return outcomeOf(std::move(running));
}

TEST(ProcessRunner, StatusOutputAndErrorText)
{
    struct Case {
        const char* what;
        QString script;
        QSet<int> allowed;
        // An empty string means success with nothing printed; nullopt means the run must fail.
        std::optional<QString> output; // else the error below
        QString error;
    };
    // In the byte cases \377 and \376 each become one U+FFFD and the note counts 2. In the signal
    // case 9 and 137 are both allowed and the run still fails, since a killed child has no exit
    // status to match against the set.
    const QList<Case> cases{
        {"no output", QStringLiteral("true"), {0}, QString(), {}},
        {"trimmed at both ends", QStringLiteral("printf '  word  \\n\\n'"), {0}, QStringLiteral("word"), {}},
        {"inner lines kept", QStringLiteral("printf 'a\\n b\\n'"), {0}, QStringLiteral("a\n b"), {}},
        {"bytes that are not UTF-8 are shown as U+FFFD and counted", QStringLiteral("printf '\\377\\376ok'"), {0},
         QStringLiteral("\uFFFD\uFFFDok\n…(2 bytes that are not UTF-8 text are shown as \uFFFD; nothing else was changed)"),
         {}},
        {"so is an error output", QStringLiteral("printf 'caf\\351 failed' >&2; exit 1"), {0}, std::nullopt,
         QStringLiteral("caf\uFFFD failed\n…(1 byte that is not UTF-8 text is shown as \uFFFD; nothing else was changed)")},
        {"standard error is dropped on success", QStringLiteral("echo out; echo err >&2"), {0}, QStringLiteral("out"), {}},
        {"blank error output", QStringLiteral("printf '  \\n\\n' >&2; exit 1"), {0}, std::nullopt,
         QStringLiteral("Unknown error")},
        {"one line of error output", QStringLiteral("echo out; printf 'bad thing\\n' >&2; exit 2"), {0}, std::nullopt,
         QStringLiteral("bad thing")},
        {"a status the caller allows", QStringLiteral("exit 1"), {0, 1}, QString(), {}},
        {"a signal is a failure", QStringLiteral("echo dying >&2; kill -KILL $$"), {0, 1, 9, 137}, std::nullopt,
         QStringLiteral("dying")},
    };
    for (const Case& c : cases) {
        const Outcome outcome = runShell(c.script, c.allowed);
        EXPECT_EQ(outcome.output, c.output) << c.what;
        if (!c.output) {
            // The error type tells a program that ran and failed from one that could not be
            // started, which gives ProcessLaunchError.
            EXPECT_EQ(outcome.errorType, QStringLiteral("SystemToolError")) << c.what;
            EXPECT_EQ(outcome.error, c.error) << c.what;
        }
    }
}

TEST(ProcessRunner, LogsTheLabelStatusAndRawByteCountsOnly)
{
    // Has to exist before the runs, or their lines would not be captured.
    LogCapture log;
    runShell(QStringLiteral("printf '\\377\\376ok'"));
    runShell(QStringLiteral("printf 'secret-output\\n' >&2; exit 3"));
    const Outcome missing = outcomeOf(ProcessRunner::runCommand(QStringLiteral("/no/such/dir/kelm-prog"), {}, {0}));
    EXPECT_EQ(missing.errorType, QStringLiteral("ProcessLaunchError"));
    EXPECT_EQ(missing.error, QStringLiteral("Could not start /no/such/dir/kelm-prog: No such file or directory"));

    // Counts are of raw bytes, before trimming and decoding: \377 \376 o k is 4, and
    // "secret-output" with its newline is 13 + 1 = 14. The label is the file name without its
    // folder, and POSIX(2) is ENOENT.
    EXPECT_EQ(log.messages(QStringLiteral("AppleScript")),
              (QStringList{QStringLiteral("Command sh completed status=0 stdoutBytes=4"),
                           QStringLiteral("Command sh failed status=3 stderrBytes=14"),
                           QStringLiteral("Failed to launch command kelm-prog error=POSIX(2)")}));
    // Neither what a command prints nor its script may reach the log, as both can hold private
    // text.
    EXPECT_FALSE(log.containsText(QStringLiteral("secret-output")));
    EXPECT_FALSE(log.containsText(QStringLiteral("printf")));
}

TEST(ProcessRunner, AProgramThatIsNotExecutableIsALaunchError)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("script"));
    QFile file(path);
    // QFile creates the file without an execute bit, so the start is refused although the first
    // line names a valid interpreter.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\necho hi\n");
    file.close();
    const Outcome outcome = outcomeOf(ProcessRunner::runCommand(path, {}, {0}));
    EXPECT_EQ(outcome.errorType, QStringLiteral("ProcessLaunchError"));
    EXPECT_TRUE(outcome.error.endsWith(QStringLiteral("Permission denied"))) << outcome.error.toStdString();
}

// Arguments each short enough but too many for the kernel (a quarter of
// the stack limit, 2 MiB under the usual 8 MiB) are a launch error that
// names the limit in all.
TEST(ProcessRunner, ArgumentsTooLongTogetherNameTheLimitInAll)
{
    // Kept so that the guard below can put back the exact old limits.
    struct rlimit stack {};
    ASSERT_EQ(::getrlimit(RLIMIT_STACK, &stack), 0);
    const rlim_t eightMiB = 8 * 1024 * 1024;
    // An unprivileged process cannot raise its soft limit above the hard one, so a lower hard
    // limit makes the 2 MiB in the expected text unreachable.
    if (stack.rlim_max != RLIM_INFINITY && stack.rlim_max < eightMiB)
        GTEST_SKIP() << "the stack limit can't be raised to 8 MiB here";
    // The hard limit stays as it was; lowering it could not be undone without privileges.
    const struct rlimit usual {eightMiB, stack.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_STACK, &usual), 0);
    // The limit belongs to the whole test process, so it is restored on an early return from a
    // failed ASSERT too.
    const auto restore = qScopeGuard([&] { ::setrlimit(RLIMIT_STACK, &stack); });

    // 21 × 102400 = 2150400 bytes, above the total of 2097152. One argument is 100 KiB, below the
    // 128 KiB that 32 pages of 4 KiB allow, so the total is what fails.
    const QStringList arguments(21, QString(100 * 1024, QLatin1Char('x'))); // 2.05 MiB
    LogCapture log;
    const Outcome outcome = outcomeOf(ProcessRunner::runCommand(QStringLiteral("/bin/true"), arguments, {0}));
    EXPECT_EQ(outcome.errorType, QStringLiteral("ProcessLaunchError"));
    EXPECT_EQ(outcome.error, QStringLiteral("The command is too long to run: its arguments and environment pass the "
                                            "system's limit of 2 MiB in all, or %1 KiB in one.")
                                 .arg(32 * ::sysconf(_SC_PAGESIZE) / 1024));
    // POSIX(7) is E2BIG; the arguments themselves are not logged.
    EXPECT_EQ(log.messages(QStringLiteral("AppleScript")),
              QStringList{QStringLiteral("Failed to launch command true error=POSIX(7)")});
}

TEST(ProcessRunner, ArgumentsReachTheProgramUnchanged)
{
    // Quotes, a variable, backticks, a semicolon and a newline: a shell in between would change or
    // run parts of this.
    const QString tricky = QStringLiteral("say \"hi\" \\ $HOME `id` ;\nnext line -- é");
    // The program is started directly. "--" follows the format, so printf prints it as the first
    // %s and the tricky text as the second.
    const Outcome outcome = outcomeOf(ProcessRunner::runCommand(
        QStringLiteral("/usr/bin/printf"), {QStringLiteral("%s|%s"), QStringLiteral("--"), tricky}, {0}));
    EXPECT_EQ(outcome.output, QStringLiteral("--|") + tricky);
}

TEST(ProcessRunner, TheChildReadsNothingAndRunsInAGroupOfItsOwn)
{
    // Standard input is /dev/null: a program that reads it ends at once.
    EXPECT_EQ(runShell(QStringLiteral("cat; readlink /proc/self/fd/0")).output, QStringLiteral("/dev/null"));
    // Field 5 of /proc/PID/stat is the process group. For a group leader it equals the process id,
    // so the script prints the same number twice.
    const Outcome ids = runShell(QStringLiteral("echo $$ $(cut -d' ' -f5 /proc/$$/stat)"));
    ASSERT_TRUE(ids.output);
    const QStringList pair = ids.output->split(QLatin1Char(' '));
    ASSERT_EQ(pair.size(), 2);
    EXPECT_EQ(pair.at(0), pair.at(1)) << "the child leads its own process group";
    // A stop signals the child's group; if Kelm shared that group, the signal would hit Kelm as
    // well.
    EXPECT_NE(pair.at(1).toLongLong(), qint64(::getpgrp()));

    // Signals Kelm ignores are not passed on: a pipeline still ends on SIGPIPE.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    const Outcome mask = runShell(QStringLiteral("grep SigIgn /proc/self/status | cut -f2"));
    std::signal(SIGPIPE, previous);
    ASSERT_TRUE(mask.output);
    // SigIgn is a hexadecimal mask in which signal n is bit n - 1. SIGPIPE is 13, so bit 12
    // (0x1000) must be clear.
    EXPECT_EQ(mask.output->toULongLong(nullptr, 16) & (1ULL << (SIGPIPE - 1)), 0ULL) << mask.output->toStdString();
}

TEST(ProcessRunner, LargeOutputOnBothStreamsIsReadWhileTheChildRunsAndCapped)
{
    // 3 MB on each stream: far more than a pipe holds.
    const Outcome outcome = runShell(QStringLiteral(
        "head -c 3000000 /dev/zero | tr '\\0' a; head -c 3000000 /dev/zero | tr '\\0' b >&2; echo done >&2"));
    ASSERT_TRUE(outcome.output) << outcome.error.toStdString();
    // The text is plain ASCII, so the cap in bytes equals the number of characters kept, and the
    // marker is added on top of it.
    EXPECT_EQ(outcome.output->size(), ProcessRunner::outputCap + ProcessRunner::truncationMarker.size());
    EXPECT_TRUE(outcome.output->endsWith(ProcessRunner::truncationMarker));

    // A failure's error output is capped the same way.
    const Outcome failure = runShell(QStringLiteral("head -c 3000000 /dev/zero | tr '\\0' e >&2; exit 1"));
    EXPECT_EQ(failure.error.size(), ProcessRunner::outputCap + ProcessRunner::truncationMarker.size());
}

TEST(ProcessRunner, ACapInsideACharacterDropsOnlyThatCharacter)
{
    // One ASCII byte, then two-byte characters: the 1 MiB cap falls inside one.
    const Outcome outcome = runShell(QStringLiteral("printf x; head -c 1200000 /dev/zero | tr '\\0' e | sed 's/e/é/g'"));
    ASSERT_TRUE(outcome.output);
    EXPECT_TRUE(outcome.output->startsWith(QStringLiteral("xéé")));
    // The half character vanishes without a U+FFFD, since the cap broke it and not the program.
    EXPECT_TRUE(outcome.output->endsWith(QStringLiteral("é") + ProcessRunner::truncationMarker));

    // True says the bytes were cut at the cap: an unfinished sequence at the very end is dropped,
    // be it one byte of two or two of three, while a complete last character stays.
    EXPECT_EQ(ProcessRunner::decodeOutput(QByteArray("ab\xc3"), true), QStringLiteral("ab"));
    EXPECT_EQ(ProcessRunner::decodeOutput(QByteArray("ab\xe2\x82"), true), QStringLiteral("ab"));
    EXPECT_EQ(ProcessRunner::decodeOutput(QByteArray("ab\xe2\x82\xac"), true), QStringLiteral("ab€"));
    qsizetype replaced = 0;
    EXPECT_EQ(ProcessRunner::decodeOutput(QByteArray("ab\xc3"), false, &replaced), QStringLiteral("ab\uFFFD"))
        << "uncut, it is a byte that is not UTF-8";
    EXPECT_EQ(replaced, 1);
}

TEST(ProcessRunner, BytesThatAreNotUtf8CostOnlyThemselves)
{
    // One replacement character per byte that is not part of valid UTF-8;
    // every valid character around it, of every length, comes through.
    const struct {
        // In the table, \xc0\xaf and \xed\xa0\x80 have the shape of UTF-8 but are not allowed by
        // it, so they give 5 replacements for 5 bytes.
        QByteArray bytes;
        QString text;
        // Counts bytes replaced, not U+FFFD characters in the text, so a U+FFFD the program really
        // printed adds 0.
        qsizetype replaced;
    } cases[] = {
        {"plain", QStringLiteral("plain"), 0},
        {"caf\xe9.txt", QStringLiteral("caf\uFFFD.txt"), 1},
        {"\xc3\xa9\xff\xe2\x82\xac\xf0\x9f\x98\x80", QStringLiteral("é\uFFFD€😀"), 1},
        {"a\xe2\x82" "b", QStringLiteral("a\uFFFD\uFFFDb"), 2},                   // a sequence cut short
        {"\xc0\xaf\xed\xa0\x80", QString(5, QChar(0xFFFD)), 5},             // overlong, surrogate
        {"\xef\xbf\xbd", QStringLiteral("\uFFFD"), 0},                        // a real U+FFFD is text
        {QByteArray(20, 'x') + "\x80" + QByteArray(20, 'y'), QString(20, u'x') + u'\uFFFD' + QString(20, u'y'), 1},
    };
    for (const auto& c : cases) {
        // Starting at -1 proves that the count is written even when nothing was replaced.
        qsizetype replaced = -1;
        EXPECT_EQ(ProcessRunner::decodeOutput(c.bytes, false, &replaced), c.text) << c.bytes.toHex().toStdString();
        EXPECT_EQ(replaced, c.replaced) << c.bytes.toHex().toStdString();
    }
}

TEST(ProcessRunner, AChildThatLeavesABackgroundProcessReturnsAtOnce)
{
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    QElapsedTimer timer;
    timer.start();
    // The background sleep inherits the output pipe and holds it open for 100 seconds, so the run
    // has to end with the shell, not with the end of the pipe. $! is the sleep's process id.
    const Outcome outcome = runShell(QStringLiteral("sleep 100 & echo $! > '%1'; echo started").arg(pidFile));
    EXPECT_LT(timer.elapsed(), 10000) << "waited for the background process";
    EXPECT_EQ(outcome.output, QStringLiteral("started"));
    const qint64 leftover = pidFromFile(pidFile);
    ASSERT_GT(leftover, 0);
    EXPECT_TRUE(processAlive(leftover)) << "a background process the command started is the user's";
    ::kill(pid_t(leftover), SIGKILL);
}

TEST(ProcessRunner, CancellingEndsTheWholeGroupEvenWhatIgnoresSIGTERM)
{
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    const QString stubborn = dir.filePath(QStringLiteral("stubborn"));
    // The first child ignores SIGTERM and loops, the second is an ordinary sleep. The shell writes
    // its own id last and waits, so the run would go on without the stop.
    const Outcome outcome =
        stopOnceWritten(QStringLiteral("sh -c 'trap \"\" TERM; echo $$ > \"%2\"; while :; do sleep 0.05; done' & "
                                       "sleep 100 & echo $$ > '%1'; wait")
                            .arg(pidFile, stubborn),
                        {pidFile, stubborn});
    EXPECT_EQ(outcome.error, QStringLiteral("The command was stopped."));
    // The shell leads its group, so its process id is the group's id too.
    const qint64 group = pidFromFile(pidFile);
    ASSERT_GT(group, 0);
    // SIGTERM ends the shell and sleep; the looping child is killed after
    // the grace period.
    EXPECT_TRUE(processAlive(pidFromFile(stubborn))) << "SIGTERM is ignored there";
    // The group must become empty, which covers the helper sleeps the loop starts as well.
    EXPECT_TRUE(spinUntil([&] { return processesInGroup(group).isEmpty(); }, 3000))
        << processesInGroup(group).size() << " processes left";
    EXPECT_FALSE(processAlive(pidFromFile(stubborn)));
}

TEST(ProcessRunner, CancellingEndsWhatLeftTheGroupWithSetsid)
{
    // With a subreaper, a process whose parent has died is handed to this process instead of init,
    // so it remains among its descendants and can be found.
    ASSERT_TRUE(Subreaper::install()); // as Kelm is
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    const QString underShell = dir.filePath(QStringLiteral("under-shell"));
    const QString orphan = dir.filePath(QStringLiteral("orphan"));
    // One detached child the shell still waits for, and one whose parent
    // (a subshell) is gone already, so it belongs to no one but Kelm.
    QList<pid_t> groups;
    // `exec` lets the sleep take over the id its shell has just written, so the files name the
    // processes to watch. The subshell around the second one exits at once, which orphans it.
    const Outcome outcome = stopOnceWritten(QStringLiteral("setsid sh -c 'echo $$ > \"%2\"; exec sleep 1000' & "
                                                           "(setsid sh -c 'echo $$ > \"%3\"; exec sleep 1000' &); "
                                                           "echo $$ > '%1'; wait")
                                                .arg(pidFile, underShell, orphan),
                                            {pidFile, underShell, orphan}, [&] {
                                                // The groups are read before the stop, since getpgid
                                                // fails once a process is gone.
                                                for (const QString& file : {underShell, orphan})
                                                    groups << ::getpgid(pid_t(pidFromFile(file)));
                                            });
    EXPECT_EQ(outcome.error, QStringLiteral("The command was stopped."));
    ASSERT_EQ(groups.size(), 2);
    // Confirms the premise: a signal to the run's group alone would miss both processes.
    for (pid_t group : groups)
        EXPECT_NE(group, pid_t(pidFromFile(pidFile))) << "it left the run's group";
    for (const QString& file : {underShell, orphan}) {
        const qint64 pid = pidFromFile(file);
        ASSERT_GT(pid, 0);
        // Ending is not immediate, so the check polls for up to 3 seconds; the kill after it
        // cleans up should one survive.
        EXPECT_TRUE(spinUntil([&] { return !processAlive(pid); }, 3000)) << file.toStdString() << " still runs";
        ::kill(pid_t(pid), SIGKILL);
    }
}

// A program an earlier call left running in a session of its own (as
// ssh-agent or `pg_ctl start` do) is the user's: the Stop or the time limit
// of a later call ends only what that call started.
TEST(ProcessRunner, StoppingARunLeavesWhatAnEarlierFinishedRunLeftRunning)
{
    // Both the earlier program and the later orphans end up as children of this process, so
    // parentage alone cannot tell whose they are.
    ASSERT_TRUE(Subreaper::install()); // as Kelm is
    QTemporaryDir dir;
    const QString earlier = dir.filePath(QStringLiteral("earlier"));
    // `env -i` starts the program with an empty environment, so no inherited variable links it to
    // its run either.
    const Outcome first =
        runShell(QStringLiteral("(setsid env -i sh -c 'echo $$ > \"%1\"; exec sleep 1000' &); echo left").arg(earlier));
    EXPECT_EQ(first.output, QStringLiteral("left"));
    // The run can return before the detached shell has written its id, so the file is waited for.
    ASSERT_TRUE(spinUntil([&] { return pidFromFile(earlier) > 0; }, 10000));
    const qint64 kept = pidFromFile(earlier);
    // Set up as soon as the id is known, because the program would otherwise sleep on for 1000
    // seconds after a failed ASSERT.
    const auto cleanUp = qScopeGuard([kept] { ::kill(pid_t(kept), SIGKILL); });

    // The same surviving program goes through both endings, one after the other.
    for (const char* ending : {"stop", "time limit"}) {
        SCOPED_TRACE(ending);
        // The length of the name keeps the rounds apart, pid-4 and pid-10, so an id left by the
        // first round cannot be taken for one of the second.
        const QString pidFile = dir.filePath(QStringLiteral("pid-%1").arg(QLatin1String(ending).size()));
        const QString own = dir.filePath(QStringLiteral("own-%1").arg(QLatin1String(ending).size()));
        const QString script = QStringLiteral("(setsid env -i sh -c 'echo $$ > \"%2\"; exec sleep 1000' &); "
                                              "echo $$ > '%1'; sleep 1000")
                                   .arg(pidFile, own);
        Outcome outcome;
        if (QLatin1String(ending) == QLatin1String("stop")) {
            outcome = stopOnceWritten(script, {pidFile, own});
            EXPECT_EQ(outcome.error, QStringLiteral("The command was stopped."));
        } else {
            ProcessRunner::Options options;
            // Long enough for the orphan to write its id before the limit ends the run; the ASSERT
            // below needs that file.
            options.timeLimit = std::chrono::milliseconds(1500);
            outcome = runShell(script, {0}, options);
            EXPECT_TRUE(outcome.error.startsWith(QStringLiteral("The command did not finish"))) << outcome.error.toStdString();
        }
        const qint64 ownOrphan = pidFromFile(own);
        ASSERT_GT(ownOrphan, 0);
        // The run's own orphan has to go while the earlier program, detached in the same way,
        // stays.
        EXPECT_TRUE(spinUntil([&] { return !processAlive(ownOrphan); }, 3000)) << "the run's own orphan still runs";
        ::kill(pid_t(ownOrphan), SIGKILL);
        EXPECT_TRUE(processAlive(kept)) << "the earlier call's program was ended";
    }
}

TEST(ProcessRunner, TheTimeLimitStopsARunWithItsOwnText)
{
    ProcessRunner::Options options;
    options.timeLimit = std::chrono::milliseconds(300);
    const Outcome outcome = runShell(QStringLiteral("sleep 100"), {0}, options);
    // 300 ms is given as 0.3 seconds, in words that differ from those of a stop by the user.
    EXPECT_EQ(outcome.error, QStringLiteral("The command did not finish within 0.3 seconds and was stopped."));
}

TEST(ProcessRunner, ACancelledTokenStopsARunBeforeItGetsGoing)
{
    llm::CancelToken cancel;
    // Cancelled before the run is created, so the runner must look at the token's state and not
    // just wait for a later signal. The text is the same as for a stop midway.
    cancel.cancel();
    ProcessRunner::Options options;
    options.cancel = cancel;
    const Outcome outcome = runShell(QStringLiteral("sleep 100"), {0}, options);
    EXPECT_EQ(outcome.error, QStringLiteral("The command was stopped."));
}

} // namespace
