// The kelm executable itself, started as a user would start it with an empty
// data folder, then again; once with its data folder blocked; twice at once
// (the second hands over to the first); ended from its tray menu and by the
// session; and started while another program holds its shortcut.
#include "Core/Models/Command.h"
#include "Core/Persistence/ModelStore.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <csignal>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

namespace {

// Anchored at both ends, so the whole line must fit: a timestamp with milliseconds and UTC offset,
// then level, category and source position, as in "[NOTICE] [App] [AppDelegate.cpp:42] text". A
// message that broke over two lines would leave a second line that fails the match.
const QRegularExpression kLogLine(QStringLiteral(
    R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} [+-]\d{4}\] \[(DEBUG|INFO|NOTICE|WARN|ERROR)\] \[[^\]]+\] \[[^:\]]+:\d+\] .*$)"));

// The private runtime folder of one test's Kelm: its single-instance socket
// lives there, so Kelms of other tests never meet it.
QString runtimeFolder(const QString& home)
{
    // Calling this again for the same home is harmless: mkpath succeeds on a folder that exists,
    // and the permissions are simply set again.
    const QString path = home + QStringLiteral("/run");
    QDir().mkpath(path);
    // mkpath obeys the umask, so the owner-only mode (0700) is set explicitly.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// The name carries the user id, so user 1000 gets io.kelm.Kelm.1000.socket. It has to equal the
// name Kelm itself uses, or a socket planted here would lie where Kelm doesn't look. The call also
// creates the folder, which a bind needs.
QString socketPath(const QString& home)
{
    return runtimeFolder(home) + QStringLiteral("/io.kelm.Kelm.%1.socket").arg(getuid());
}

// One Kelm process, started by the constructor and ended by the destructor. Tests put a run in its
// own block when the process must be gone before the next step, such as opening its store or
// starting another Kelm on the same home. Everything Kelm keeps goes below `dataHome`, so two runs
// with the same folder share store, log and socket.
class KelmRun {
public:
    // `openUmask`: Kelm starts with umask 000, so nothing it makes is
    // private unless it says so. `withRuntimeFolder` false: no
    // XDG_RUNTIME_DIR at all.
    explicit KelmRun(const QString& dataHome, const QStringList& arguments = {}, bool openUmask = false,
                     bool withRuntimeFolder = true)
    {
        // The modifier runs in the child between fork and exec, so the test's own umask stays as
        // it was.
        if (openUmask)
            process.setChildProcessModifier([] { ::umask(0); });
        // Starts from the test's environment, so DISPLAY and the like reach Kelm, and then moves
        // the data, settings and cache folders.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dataHome + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), dataHome + QStringLiteral("/cache"));
        // The variable is removed rather than just not set, because the test's own environment may
        // have one that Kelm would inherit.
        if (withRuntimeFolder)
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeFolder(dataHome));
        else
            env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        // Without an X display Qt could not open its usual platform plugin; the offscreen one lets
        // the tests that need no desktop run anyway.
        if (env.value(QStringLiteral("DISPLAY")).isEmpty())
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(env);
        // Returns without waiting for the process. If the executable can't be started, the state
        // becomes NotRunning and waitFor() gives up early.
        process.start(QStringLiteral(KELM_BINARY), arguments);
    }
    ~KelmRun() { stop(); }

    // Waits until `done` holds (checked every 50 ms) or 15 s have passed.
    bool waitFor(const std::function<bool()>& done)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 15000) {
            // Doubles as the pause between checks and lets QProcess take in output and notice that
            // the process has ended. Output on stdout can cut the pause short.
            process.waitForReadyRead(50);
            // Read before the check, so a condition on stderrText sees the newest output.
            stderrText += QString::fromUtf8(process.readAllStandardError());
            if (done())
                return true;
            // Once Kelm has ended there is no point in using up the 15 s; a last look decides.
            if (process.state() == QProcess::NotRunning)
                return done();
        }
        return false;
    }

    // Ends Kelm the way the session would (SIGTERM).
    void stop()
    {
        // Makes a second call harmless: a test may call stop() itself, and the destructor then
        // finds the process ended and just collects what is left on stderr.
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            // A Kelm that ignores SIGTERM for 5 s is killed, so that a hang costs one test some
            // seconds instead of blocking the whole run.
            if (!process.waitForFinished(5000)) {
                process.kill();
                process.waitForFinished(5000);
            }
        }
        // Read after the end, so the messages of the shutdown are included.
        stderrText += QString::fromUtf8(process.readAllStandardError());
    }

    // Public because tests ask for its state, exit code and process id directly. The process id
    // has to be read while Kelm runs; QProcess gives 0 afterwards.
    QProcess process;
    // Gathers what waitFor() and stop() have taken from the process. Output read there is no
    // longer available from `process` itself.
    QString stderrText;
};

// Reads the files anew on each call, which is what makes it usable as a polling condition. A
// folder that doesn't exist yet gives an empty list, not an error.
QStringList logLines(const QString& folder)
{
    QStringList lines;
    for (const QString& name : QDir(folder).entryList({QStringLiteral("*.log")}, QDir::Files)) {
        QFile file(folder + QLatin1Char('/') + name);
        // Empty parts are dropped because the newline at the end of a file would otherwise give an
        // empty last line, which kLogLine would reject.
        if (file.open(QIODevice::ReadOnly))
            lines += QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    return lines;
}

// Counts lines, not occurrences: a line with the text twice counts once. Logs outlive a run, so
// after two starts on the same home a start-up line is counted twice.
qsizetype countContaining(const QStringList& lines, const QString& text)
{
    return std::count_if(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(text); });
}

} // namespace

// Both runs use the same home. The settings read after the first run are compared with those after
// the second, and the log of both is then checked for one seeding and one start that left
// everything alone.
TEST(KelmStartup, FirstStartSeedsTheStoreAndASecondChangesNothing)
{
    QTemporaryDir home;
    // XDG_DATA_HOME is the home folder itself, and Kelm puts its own "kelm" folder inside it.
    const QString data = home.filePath(QStringLiteral("kelm"));
    const QString logs = data + QStringLiteral("/Logs");
    const QString ready = QStringLiteral("Settings ready");

    {
        // The block ends this Kelm before the store is read. A Kelm still running would also make
        // the second start hand over instead of launching.
        KelmRun run(home.path());
        ASSERT_TRUE(run.waitFor([&] { return countContaining(logLines(logs), ready) == 1; })) << run.stderrText.toStdString();
        EXPECT_EQ(run.process.state(), QProcess::Running) << "Kelm keeps running until it is quit";
    }
    // The mask keeps just the two read bits for group and others, so the result is 0 only when
    // neither is set.
    EXPECT_EQ(QFile::permissions(data) & (QFile::ReadOther | QFile::ReadGroup), 0);

    // Opens the store directly, with no Kelm running. If that fails, the empty list makes the size
    // checks below end the test before anything is indexed.
    auto readSettings = [&] {
        StoreError error;
        auto store = ModelStore::open(data + QStringLiteral("/KelmData.sqlite"), &error);
        EXPECT_TRUE(store) << error.description().toStdString();
        return store ? store->fetchAllSettings() : QList<AppSettings>{};
    };
    const QList<AppSettings> first = readSettings();
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(first[0].selectedSTTModelRawValue, QStringLiteral("parakeet_tdt_v3"));
    EXPECT_EQ(first[0].selectedWhisperVariantRawValue, QStringLiteral("tiny"));
    EXPECT_EQ(first[0].defaultCommandBarPrompt, AppSettings::defaultCommandBarPromptText());
    EXPECT_EQ(first[0].globalSystemPrompt, AppSettings::defaultGlobalSystemPrompt());

    {
        KelmRun run(home.path());
        // The first run's line is still in the log, so the second run is ready at a count of 2,
        // not 1.
        ASSERT_TRUE(run.waitFor([&] { return countContaining(logLines(logs), ready) == 2; })) << run.stderrText.toStdString();
    }
    const QList<AppSettings> second = readSettings();
    ASSERT_EQ(second.size(), 1);
    EXPECT_TRUE(second[0].hasSameFields(first[0]));

    const QStringList lines = logLines(logs);
    // These lines come from both runs, so the format and the absence of errors are checked for the
    // seeding start and the later one alike.
    for (const QString& line : lines) {
        EXPECT_TRUE(kLogLine.match(line).hasMatch()) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("[ERROR]"))) << "a healthy start logs no error: " << line.toStdString();
    }
    // Equal counts mean that each App line from AppDelegate.cpp has the level NOTICE. One such
    // line at another level would raise only the second count.
    EXPECT_EQ(countContaining(lines, QStringLiteral("[NOTICE] [App] [AppDelegate.cpp:")),
              countContaining(lines, QStringLiteral("[App] [AppDelegate.cpp:")));
    EXPECT_EQ(countContaining(lines, QStringLiteral("] Application launch started")), 2);
    // One creation in two starts, and one start that found the record and repaired nothing:
    // together they show that seeding happens once.
    EXPECT_EQ(countContaining(lines, QStringLiteral("created=true")), 1);
    EXPECT_EQ(countContaining(lines, QStringLiteral("created=false repaired=none commandsMigrated=0")), 1);
}

// Whatever the umask, nobody but the user can read or change what Kelm
// keeps: its data folder and store, its logs, its settings file (the tool
// switches) and the folder of its automations. Folders made too open by an
// earlier version are tightened at start.
TEST(KelmStartup, UnderAnOpenUmaskEverythingKelmKeepsIsPrivate)
{
    QTemporaryDir home;
    const QString config = home.filePath(QStringLiteral("config/kelm"));
    const QString data = home.filePath(QStringLiteral("kelm"));
    // Lists the paths on which group or others have some right, with their modes, so a failure
    // names the culprits. Mode 0644 gives 0644 & 077 = 044 and is listed as "644"; mode 0600 gives
    // 0 and is left out. An empty list means that all is private.
    const auto groupOrOthersMay = [](const QString& folder) {
        QStringList open;
        // Hidden and System bring in dot files and special files, which the iterator would
        // otherwise pass over.
        QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        // The iterator yields only what is inside the folder, so the folder itself is put in by
        // hand.
        QStringList paths{folder};
        while (it.hasNext())
            paths << it.next();
        for (const QString& path : paths) {
            struct stat info {};
            // lstat looks at a link itself, whose mode on Linux is 0777 whatever it points to;
            // links are therefore skipped, as are sockets. A file that Kelm removes between the
            // listing and this call makes lstat fail and is passed over too.
            if (::lstat(QFile::encodeName(path).constData(), &info) == 0 && !S_ISLNK(info.st_mode)
                && !S_ISSOCK(info.st_mode) && (info.st_mode & 077))
                open << QStringLiteral("%1 %2").arg(path).arg(info.st_mode & 07777, 0, 8);
        }
        return open;
    };
    const QString ready = QStringLiteral("Settings ready");
    {
        KelmRun run(home.path(), {}, true);
        ASSERT_TRUE(run.waitFor([&] { return countContaining(logLines(data + QStringLiteral("/Logs")), ready) == 1; }))
            << run.stderrText.toStdString();
        // Guards the next check: for a folder that doesn't exist the helper returns an empty list,
        // which would look like success.
        ASSERT_TRUE(QFileInfo::exists(config + QStringLiteral("/kelm.conf"))) << "the tool switches were written";
        // Checked while Kelm still runs, so files that exist only during a run are covered as
        // well.
        EXPECT_EQ(groupOrOthersMay(config), QStringList());
        EXPECT_EQ(groupOrOthersMay(data), QStringList());
    }
    // As an earlier version under umask 000 left them.
    ASSERT_EQ(::chmod(QFile::encodeName(config).constData(), 0777), 0);
    // Both modes are ones the helper reports: 0777 & 077 is 077 and 0666 & 077 is 066. The check
    // after the second start can pass only if that start tightened them.
    ASSERT_EQ(::chmod(QFile::encodeName(config + QStringLiteral("/kelm.conf")).constData(), 0666), 0);
    {
        KelmRun run(home.path(), {}, true);
        ASSERT_TRUE(run.waitFor([&] { return countContaining(logLines(data + QStringLiteral("/Logs")), ready) == 2; }))
            << run.stderrText.toStdString();
        EXPECT_EQ(groupOrOthersMay(config), QStringList());
    }
}

// A plain file stands where the data folder should go. Unlike a folder without write permission,
// this stops root too, so the test works for every user.
TEST(KelmStartup, ABlockedDataFolderIsReportedWithThePath)
{
    QTemporaryDir home;
    QFile blocker(home.filePath(QStringLiteral("kelm")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    KelmRun run(home.path());
    // Looks at stderr, because no Logs folder can exist below a plain file.
    ASSERT_TRUE(run.waitFor([&] { return run.stderrText.contains(QStringLiteral("Unable to initialize")); }))
        << run.stderrText.toStdString();
    // The log line names the path and the reason, with the paths redacted.
    const QStringList lines = logLines(home.path() + QStringLiteral("/kelm/Logs")) + run.stderrText.split(QLatin1Char('\n'));
    // Takes the first line that carries the error, so that the checks below look at one line and
    // not at the whole output.
    const auto failure = std::find_if(lines.begin(), lines.end(), [](const QString& l) {
        return l.contains(QStringLiteral("Persistent ModelContainer failed error=Kelm.StoreError(0)"));
    });
    ASSERT_NE(failure, lines.end()) << run.stderrText.toStdString();
    // The first redacted path is the store (extension=sqlite), the second the blocking file
    // (extension=none). The extension and the reason survive the redaction, so the line still
    // tells what went wrong.
    EXPECT_TRUE(failure->contains(QStringLiteral(
        "path=path:redacted extension=sqlite reason=path:redacted extension=none exists and is not a folder")))
        << failure->toStdString();
    EXPECT_FALSE(failure->contains(home.path())) << "no path in the clear";
    EXPECT_EQ(run.process.state(), QProcess::Running) << "Kelm runs on without its store";

    // Under the test desktop the alert is a real window.
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    // Skips only this part when there is no display or no xdotool; the checks above hold without a
    // desktop.
    if (!qEnvironmentVariableIsEmpty("DISPLAY") && !xdotool.isEmpty()) {
        // xdotool prints the ids of matching windows and nothing when there are none, so the
        // search is repeated until some output comes.
        EXPECT_TRUE(run.waitFor([&] {
            QProcess search;
            search.start(xdotool, {QStringLiteral("search"), QStringLiteral("--name"),
                                   QStringLiteral("Data Store Unavailable")});
            search.waitForFinished(2000);
            return !search.readAllStandardOutput().trimmed().isEmpty();
        }));
    }
    // Ended first, so that the check below also covers whatever Kelm does while it shuts down.
    run.stop();
    EXPECT_TRUE(QFileInfo(blocker.fileName()).isFile());
}

namespace {

// Joined with newlines, so splitting the text at newlines gives the lines of logLines() back.
QString logText(const QString& home)
{
    return logLines(home + QStringLiteral("/kelm/Logs")).join(QLatin1Char('\n'));
}

// Started and past its interactive start-up.
bool waitUntilReady(KelmRun& run, const QString& home)
{
    // Looks for the line anywhere in the log. On a home where Kelm has run before, the earlier
    // run's line satisfies it at once; such a test has to count the lines instead.
    return run.waitFor([&] { return logText(home).contains(QStringLiteral("Registering all command hotkeys")); });
}

bool haveDesktop()
{
    // Both are needed: a display to show windows on and xdotool to find and drive them.
    return !qEnvironmentVariableIsEmpty("DISPLAY") && !QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty();
}

// An empty result can mean that no window matched, that xdotool could not be started or that it
// took longer than 5 s. Callers that wait for a window therefore ask repeatedly.
QString xdotoolOutput(const QStringList& args)
{
    QProcess tool;
    tool.start(QStringLiteral("xdotool"), args);
    tool.waitForFinished(5000);
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}

} // namespace

TEST(KelmSingleInstance, ASecondStartHandsItsArgumentsOverAndEnds)
{
    QTemporaryDir home;
    KelmRun first(home.path());
    // Waiting here settles which process is the first. Two starts at the same moment would race
    // for that place.
    ASSERT_TRUE(waitUntilReady(first, home.path())) << first.stderrText.toStdString();

    // The code is a conspicuous word, so the searches at the end can tell whether the address
    // leaked into the log or stderr.
    const QString callback = QStringLiteral("kelm://oauth/callback?code=S3CR3T-CODE&state=abc");
    KelmRun second(home.path(), {callback});
    // The second Kelm must end by itself; nothing here has told it to stop.
    ASSERT_TRUE(second.process.waitForFinished(10000));
    EXPECT_EQ(second.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.process.exitCode(), 0);

    // The first Kelm writes its line independently of the second one's exit, so it is waited for.
    // The count covers the single address and not the program name.
    EXPECT_TRUE(first.waitFor(
        [&] { return logText(home.path()).contains(QStringLiteral("Another start handed over arguments count=1")); }));
    EXPECT_EQ(first.process.state(), QProcess::Running);
    const QString log = logText(home.path());
    // Both starts share a home and so a log; a second launch would show up here as a 2.
    EXPECT_EQ(countContaining(log.split(QLatin1Char('\n')), QStringLiteral("] Application launch started")), 1)
        << "the second start never launched";
    EXPECT_FALSE(log.contains(QStringLiteral("S3CR3T"))) << "a handed-over address is never logged";
    EXPECT_FALSE(first.stderrText.contains(QStringLiteral("S3CR3T")));
}

// No runtime folder and a data folder whose socket path is longer than a
// socket address: the second start still finds the first and ends.
TEST(KelmSingleInstance, WithALongDataPathAndNoRuntimeFolderASecondStartStillHandsOver)
{
    QTemporaryDir base;
    const QString home = base.filePath(QStringLiteral("a-rather-long-user-name/with/a/deeply/nested/home/folder/.local/share"));
    ASSERT_TRUE(QDir().mkpath(home));
    // Measured with user id 0, the shortest there is, so the real name is at least as long. 108
    // bytes is the size of sun_path on Linux, so this path can't be put into an address as it
    // stands.
    ASSERT_GT(QFile::encodeName(home + QStringLiteral("/kelm/io.kelm.Kelm.0.socket")).size(), 108);
    // The two flags are openUmask and withRuntimeFolder: the usual umask, and no XDG_RUNTIME_DIR,
    // which leaves the data folder as the place for the socket.
    KelmRun first(home, {}, false, false);
    ASSERT_TRUE(waitUntilReady(first, home)) << first.stderrText.toStdString();

    KelmRun second(home, {QStringLiteral("kelm://oauth/callback?code=5")}, false, false);
    ASSERT_TRUE(second.process.waitForFinished(10000)) << "the second Kelm runs beside the first";
    EXPECT_EQ(second.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.process.exitCode(), 0);
    EXPECT_TRUE(first.waitFor(
        [&] { return logText(home).contains(QStringLiteral("Another start handed over arguments count=1")); }));
    EXPECT_EQ(first.process.state(), QProcess::Running);
    // Kelm must have listened at the long path, not carried on without a socket.
    EXPECT_FALSE(logText(home).contains(QStringLiteral("Single-instance socket not available"))) << logText(home).toStdString();
}

// One Kelm per store, whatever each start's environment: a start without
// XDG_RUNTIME_DIR (after su, from cron) finds the Kelm of the desktop
// session, which has one, and the other way round; neither runs beside the
// other on the same store.
TEST(KelmSingleInstance, StartsWithAndWithoutARuntimeFolderMeetOnTheSameStore)
{
    // Each order is tried, because either start may be the one that has to find the other.
    for (const bool firstHasRuntimeFolder : {true, false}) {
        SCOPED_TRACE(firstHasRuntimeFolder ? "first with XDG_RUNTIME_DIR" : "first without XDG_RUNTIME_DIR");
        // A new folder for each round; the handover line of the first round would otherwise
        // satisfy the second.
        QTemporaryDir dir;
        const QString home = dir.path();
        KelmRun first(home, {}, false, firstHasRuntimeFolder);
        ASSERT_TRUE(waitUntilReady(first, home)) << first.stderrText.toStdString();

        // The negation gives the second start the opposite environment on the same data folder.
        KelmRun second(home, {QStringLiteral("kelm://oauth/callback?code=6")}, false, !firstHasRuntimeFolder);
        ASSERT_TRUE(second.process.waitForFinished(10000)) << "the second Kelm runs beside the first";
        EXPECT_EQ(second.process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second.process.exitCode(), 0);
        EXPECT_TRUE(first.waitFor(
            [&] { return logText(home).contains(QStringLiteral("Another start handed over arguments count=1")); }));
        EXPECT_EQ(first.process.state(), QProcess::Running);
        const QStringList lines = logText(home).split(QLatin1Char('\n'));
        EXPECT_EQ(countContaining(lines, QStringLiteral("] Application launch started")), 1) << "the second start launched";
        // A second Kelm that went on launching would find the first one's key grabs in place and
        // report them as held, so a count of 0 shows that it stopped earlier.
        EXPECT_EQ(countContaining(lines, QStringLiteral("Shortcut is held by another program")), 0)
            << "the second start took its own shortcuts for another program's";
    }
}

TEST(KelmSingleInstance, ASocketLeftByAKelmThatCrashedDoesNotStopTheNext)
{
    QTemporaryDir home;
    // A socket file nobody listens on, as a killed Kelm leaves it.
    {
        // socketPath() also creates the runtime folder, without which the bind below would fail.
        const QByteArray path = QFile::encodeName(socketPath(home.path()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds; the zeroed struct supplies the
        // terminator.
        std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
        // Binding creates the socket file, and closing the descriptor doesn't remove it. There was
        // no listen, so a connection to it is refused, as with a dead process.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        // Confirms that the file lies at the full path. A path cut short by the copy above would
        // have put it elsewhere, and the test would prove nothing.
        ASSERT_TRUE(QFileInfo::exists(QString::fromLocal8Bit(path)));
    }
    KelmRun first(home.path());
    ASSERT_TRUE(waitUntilReady(first, home.path())) << first.stderrText.toStdString();
    // It listens now: the next start hands over.
    KelmRun second(home.path());
    ASSERT_TRUE(second.process.waitForFinished(10000));
    EXPECT_EQ(second.process.exitCode(), 0);
    // A start without arguments still hands over, with an empty list, and is logged as count=0.
    EXPECT_TRUE(first.waitFor(
        [&] { return logText(home.path()).contains(QStringLiteral("Another start handed over arguments count=0")); }));
}

TEST(KelmSingleInstance, ArgumentsTooLongToHandOverAreSaidToBeSo)
{
    QTemporaryDir home;
    KelmRun first(home.path());
    ASSERT_TRUE(waitUntilReady(first, home.path())) << first.stderrText.toStdString();
    // 70 * 1024 is 71680 bytes, above the 64 KiB (65536) of the message, yet below the 128 KiB
    // that Linux allows for a single argument, so the process itself still starts.
    KelmRun second(home.path(), {QString(70 * 1024, QLatin1Char('x'))});
    ASSERT_TRUE(second.process.waitForFinished(10000));
    EXPECT_EQ(second.process.exitCode(), 1);
    // Read from the process directly: neither waitFor() nor stop() has run for this Kelm, so
    // stderrText is still empty.
    const std::string said = QString::fromUtf8(second.process.readAllStandardError()).trimmed().toStdString();
    // The newline at the front of the expected text makes the message a line of its own, and
    // ends_with makes it the last one. The newline after it has been trimmed.
    EXPECT_TRUE(said.ends_with("\nKelm is already running, but these arguments are too long to hand over (at most 64 KiB)."))
        << said;
    // Running into the limit must not be mistaken for a first Kelm that keeps silent.
    EXPECT_EQ(said.find("did not answer"), std::string::npos) << said;
    EXPECT_EQ(first.process.state(), QProcess::Running);
}

TEST(KelmQuit, TheSessionEndingEndsKelmCleanly)
{
    QTemporaryDir home;
    KelmRun run(home.path());
    ASSERT_TRUE(waitUntilReady(run, home.path()));
    run.process.terminate();
    ASSERT_TRUE(run.process.waitForFinished(10000));
    // A process that dies from the signal itself is reported as CrashExit, so NormalExit shows
    // that Kelm handled it.
    EXPECT_EQ(run.process.exitStatus(), QProcess::NormalExit) << "SIGTERM quits the event loop instead of killing";
    EXPECT_EQ(run.process.exitCode(), 0);
    // 15 is SIGTERM, the signal that terminate() sends.
    EXPECT_TRUE(logText(home.path()).contains(QStringLiteral("Quitting on signal=15")));
}

// The parent process id from /proc/PID/stat, or -1 when the process is gone
// or has ended (a zombie).
qint64 runningParent(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // The program name stands in parentheses and may contain spaces and parentheses itself, so the
    // fields are counted from the last one. For "42 (a b) S 7 1" the rest is "S 7 1": state S,
    // parent 7.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // An ended process keeps its stat file until its parent has collected it, so state Z counts as
    // gone.
    if (fields.size() < 2 || fields.at(0) == "Z")
        return -1;
    return fields.at(1).toLongLong();
}

// The store is filled before Kelm starts, with one enabled and one disabled server. The enabled
// one writes its own process id and its child's to a file, so the test can follow both beyond
// Kelm's end.
TEST(KelmQuit, MCPServersStartedAtStartUpEndWithKelm)
{
    QTemporaryDir home;
    const QString data = home.filePath(QStringLiteral("kelm"));
    const QString pidFile = home.filePath(QStringLiteral("server-pids"));
    ASSERT_TRUE(QDir().mkpath(data));
    {
        // The block closes the store before Kelm opens it.
        StoreError error;
        auto store = ModelStore::open(data + QStringLiteral("/KelmData.sqlite"), &error);
        ASSERT_TRUE(store) << error.description().toStdString();
        // The server starts a child of its own, in its process group.
        MCPServerConfig server(QStringLiteral("Test server"), MCPServerType::local, QStringLiteral(KELM_MCP_TEST_SERVER),
                               QStringLiteral("--spawn-sleeper --pid-file '%1'").arg(pidFile));
        ASSERT_TRUE(store->save(server, &error)) << error.description().toStdString();
        // Has a pid file of its own, with ".off" at the end, so its absence later shows that this
        // server didn't run.
        MCPServerConfig off(QStringLiteral("Off"), MCPServerType::local, QStringLiteral(KELM_MCP_TEST_SERVER),
                            QStringLiteral("--pid-file '%1.off'").arg(pidFile));
        off.isEnabled = false;
        ASSERT_TRUE(store->save(off, &error));
    }

    KelmRun run(home.path());
    // The connection comes after the server's start, so the pid file is read only once this line
    // is in the log.
    ASSERT_TRUE(run.waitFor([&] {
        return logText(home.path()).contains(QStringLiteral("[MCP] Connected to 'Test server' with 7 tools"));
    })) << run.stderrText.toStdString();
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> pids = file.readAll().trimmed().split('\n');
    // The file holds two lines, the server's id first and its child's second. The assertion
    // protects the indexing that follows.
    ASSERT_EQ(pids.size(), 2);
    const qint64 server = pids.at(0).toLongLong();
    const qint64 sleeper = pids.at(1).toLongLong();
    EXPECT_EQ(runningParent(server), run.process.processId()) << "Kelm started the server itself";
    // Read while all are alive: the chain is Kelm, server, sleeper, so the sleeper isn't Kelm's
    // direct child.
    EXPECT_EQ(runningParent(sleeper), server);
    EXPECT_FALSE(QFile::exists(pidFile + QStringLiteral(".off"))) << "a disabled server is not started";

    run.process.terminate();
    ASSERT_TRUE(run.process.waitForFinished(10000));
    EXPECT_EQ(run.process.exitCode(), 0);
    // Looked up once, without waiting: both must be gone by the time Kelm itself has ended.
    EXPECT_EQ(runningParent(server), -1);
    EXPECT_EQ(runningParent(sleeper), -1) << "what the server started ends too";
}

// A server that starts a process with its environment emptied, in a session
// of its own, and orphaned at once: Kelm adopts it, and ends it at quit.
TEST(KelmQuit, AnOrphanThatHidItsOriginEndsWithKelm)
{
    QTemporaryDir home;
    const QString data = home.filePath(QStringLiteral("kelm"));
    const QString pidFile = home.filePath(QStringLiteral("orphan-pid"));
    const QString script = home.filePath(QStringLiteral("hiding-server.sh"));
    ASSERT_TRUE(QDir().mkpath(data));
    {
        QFile file(script);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // $1 is the pid file and $2 the real test server. setsid gives the process its own session
        // and env -i empties its environment; the inner shell writes its id and becomes sleep,
        // which keeps that id. The subshell around it ends at once and leaves it an orphan. The
        // last line turns the script into the server, so Kelm gets a working connection.
        file.write("#!/bin/sh\n"
                   "(setsid env -i sh -c 'echo $$ > \"$0\"; exec sleep 999' \"$1\" &)\n"
                   "exec \"$2\"\n");
    }
    // Kelm runs the script as a program, which needs the execute right.
    ASSERT_TRUE(QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    {
        StoreError error;
        auto store = ModelStore::open(data + QStringLiteral("/KelmData.sqlite"), &error);
        ASSERT_TRUE(store) << error.description().toStdString();
        // The quoted arguments arrive in the script as $1 and $2. Passing both to one arg() call
        // fills them in a single pass, so a percent sign in the first path isn't taken for a
        // placeholder.
        MCPServerConfig server(QStringLiteral("Hiding server"), MCPServerType::local, script,
                               QStringLiteral("'%1' '%2'").arg(pidFile, QStringLiteral(KELM_MCP_TEST_SERVER)));
        ASSERT_TRUE(store->save(server, &error)) << error.description().toStdString();
    }

    KelmRun run(home.path());
    ASSERT_TRUE(run.waitFor([&] {
        return logText(home.path()).contains(QStringLiteral("[MCP] Connected to 'Hiding server' with 7 tools"));
    })) << run.stderrText.toStdString();
    // Declared outside the condition because the checks after Kelm's end need the id.
    qint64 orphan = 0;
    ASSERT_TRUE(run.waitFor([&] {
        QFile file(pidFile);
        const QByteArray text = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        // The shell creates the file before it writes to it, so a text without its final newline
        // counts as not there yet and gives 0.
        orphan = text.endsWith('\n') ? text.trimmed().toLongLong() : 0;
        // Linux passes an orphan to init or to the nearest ancestor that has asked for orphans.
        // Kelm as the parent shows that it did ask.
        return orphan > 0 && runningParent(orphan) == run.process.processId();
    })) << "the orphan is adopted by Kelm";

    run.process.terminate();
    ASSERT_TRUE(run.process.waitForFinished(10000));
    EXPECT_EQ(run.process.exitCode(), 0);
    // An EXPECT, so that the kill below still runs after a failure and no sleep of 999 s is left
    // behind.
    EXPECT_EQ(runningParent(orphan), -1) << "the orphan ends with Kelm";
    ::kill(pid_t(orphan), SIGKILL);
}

TEST(KelmQuit, QuitKelmInTheTrayMenuEndsKelm)
{
    if (!haveDesktop())
        GTEST_SKIP() << "needs the test desktop";
    QTemporaryDir home;
    KelmRun run(home.path());
    ASSERT_TRUE(waitUntilReady(run, home.path()));
    // Taken once, while the process runs, because the search for the icon needs it.
    const QString pid = QString::number(run.process.processId());
    QString icon;
    ASSERT_TRUE(run.waitFor([&] {
        // The search prints one window id per line; the first is used.
        icon = xdotoolOutput({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"), pid})
                   .section(QLatin1Char('\n'), 0, 0);
        return !icon.isEmpty();
    })) << "the tray icon is on screen";
    QThread::msleep(300);
    // Open the menu from the icon, then take its last item with the keyboard.
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--window"), icon,
                                                          QStringLiteral("10"), QStringLiteral("10"),
                                                          QStringLiteral("click"), QStringLiteral("1")}),
              0);
    // Gives the menu time to open. Keys sent earlier would go to whatever has the focus then.
    QThread::msleep(500);
    // The test counts on Up going to the last entry when a newly opened menu has none selected.
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Up"),
                                                          QStringLiteral("Return")}),
              0);
    ASSERT_TRUE(run.process.waitForFinished(10000)) << "Quit Kelm ends the process";
    EXPECT_EQ(run.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run.process.exitCode(), 0);
    // Tells the menu's way out from the signal's, since both give exit code 0.
    EXPECT_FALSE(logText(home.path()).contains(QStringLiteral("Quitting on signal"))) << "the menu ended it";
}

TEST(KelmShortcuts, ACombinationHeldBeforeStartIsReported)
{
    if (!haveDesktop())
        GTEST_SKIP() << "needs the test desktop";
    // Another program holds Alt+Space (as openbox's own configuration does).
    xcb_connection_t* other = xcb_connect(nullptr, nullptr);
    // The root window of the first screen, where the global grabs are made.
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(other);
    // The result is an allocated list of key codes that the caller frees; the first one is used.
    xcb_keycode_t* space = xcb_key_symbols_get_keycode(symbols, XK_space);
    ASSERT_NE(space, nullptr);
    // The check waits for the server's answer, so the grab is in force before Kelm starts. An
    // error here would mean that some other client already holds the combination.
    xcb_generic_error_t* error = xcb_request_check(
        other, xcb_grab_key_checked(other, 1, root, XCB_MOD_MASK_1, space[0], XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    ASSERT_EQ(error, nullptr);

    QTemporaryDir home;
    {
        // In a block, so that this Kelm has ended before the other client lets its key go.
        KelmRun run(home.path());
        // An EXPECT, because an ASSERT would leave the function before the grab is released and
        // the connection closed.
        EXPECT_TRUE(waitUntilReady(run, home.path()));
        const QString log = logText(home.path());
        EXPECT_TRUE(log.contains(QStringLiteral("Shortcut is held by another program name=showCommandBar keys=Alt+Space")))
            << log.toStdString();
        // A grab holds for its exact set of modifiers, so holding Alt+Space leaves Alt+Shift+Space
        // free for Kelm.
        EXPECT_TRUE(log.contains(QStringLiteral("Shortcut grabbed name=voicePaste keys=Alt+Shift+Space")));
    }
    xcb_ungrab_key(other, XCB_GRAB_ANY, root, XCB_MOD_MASK_ANY);
    // Ungrabbing has no answer of its own. Requests are handled in order, so the reply to this
    // later one shows that the keys are free.
    std::free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
    std::free(space);
    xcb_key_symbols_free(symbols);
    xcb_disconnect(other);
}

// Three shortcuts held by another program when Kelm starts: one notice names
// them all, instead of each notice replacing the one before.
TEST(KelmShortcuts, SeveralCombinationsHeldBeforeStartAreReportedInOneNotice)
{
    if (!haveDesktop())
        GTEST_SKIP() << "needs the test desktop";
    QTemporaryDir home;
    const QString data = home.filePath(QStringLiteral("kelm"));
    ASSERT_TRUE(QDir().mkpath(data));
    // The third shortcut belongs to a command the test adds, so that the notice has to combine
    // built-in shortcuts and a user's own.
    Command command(QStringLiteral("Translate"), QStringLiteral("Translate {{selectedText}}"), OutputMode::showInChat);
    command.hotkeyIdentifier = Command::hotkeyIdentifierFor(command.id);
    {
        StoreError error;
        auto store = ModelStore::open(data + QStringLiteral("/KelmData.sqlite"), &error);
        ASSERT_TRUE(store) << error.description().toStdString();
        ASSERT_TRUE(store->save(command, &error)) << error.description().toStdString();
    }
    {
        ASSERT_TRUE(QDir().mkpath(home.filePath(QStringLiteral("config/kelm"))));
        QFile conf(home.filePath(QStringLiteral("config/kelm/kelm.conf")));
        ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
        // The key in the settings file is the identifier saved with the command; that ties
        // Ctrl+Alt+K to it. The file is closed, and so written out, at the end of the block.
        conf.write("[GlobalShortcuts]\n" + command.hotkeyIdentifier->toUtf8() + "=Ctrl+Alt+K\n");
    }

    // Another X client holds Alt+Space, Alt+Shift+Space and Ctrl+Alt+K.
    xcb_connection_t* other = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(other);
    // True when the combination is now held by this client. False when no key gives the symbol or
    // when the server refuses the grab.
    const auto grab = [&](xcb_keysym_t symbol, uint16_t modifiers) {
        xcb_keycode_t* code = xcb_key_symbols_get_keycode(symbols, symbol);
        if (!code)
            return false;
        xcb_generic_error_t* error = xcb_request_check(
            other, xcb_grab_key_checked(other, 1, root, modifiers, code[0], XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        std::free(code);
        std::free(error);
        return error == nullptr;
    };
    // Three separate grabs, because each covers one exact set of modifiers.
    ASSERT_TRUE(grab(XK_space, XCB_MOD_MASK_1));
    ASSERT_TRUE(grab(XK_space, XCB_MOD_MASK_1 | XCB_MOD_MASK_SHIFT));
    ASSERT_TRUE(grab(XK_k, XCB_MOD_MASK_1 | XCB_MOD_MASK_CONTROL));
    {
        KelmRun run(home.path());
        // Waits for all three refusals first; the notice is looked for only after that.
        EXPECT_TRUE(run.waitFor([&] {
            return countContaining(logText(home.path()).split(QLatin1Char('\n')),
                                   QStringLiteral("Shortcut is held by another program")) == 3;
        })) << logText(home.path()).toStdString();
        EXPECT_TRUE(run.waitFor([&] { return logText(home.path()).contains(QStringLiteral("Tray message shown")); }));
        QThread::msleep(1500); // a later notice would come meanwhile
        const QStringList lines = logText(home.path()).split(QLatin1Char('\n'));
        QStringList notices;
        for (const QString& line : lines)
            if (line.contains(QStringLiteral("Tray message shown")))
                notices << line;
        // A list of all notices is kept instead of a count, so a failure shows the surplus ones.
        ASSERT_EQ(notices.size(), 1) << notices.join(QLatin1Char('\n')).toStdString();
        const QString& notice = notices.first();
        EXPECT_TRUE(notice.contains(QStringLiteral("title=Shortcuts unavailable"))) << notice.toStdString();
        // Each part pairs the keys with what they do. The command's name stands in curly quotes,
        // so the text is converted from UTF-8 and not from Latin-1.
        for (const char* part : {"Alt+Space, to open the command bar", "Alt+Shift+Space, to start and stop voice paste",
                                 "Ctrl+Alt+K, to run the command \u201CTranslate\u201D"})
            EXPECT_TRUE(notice.contains(QString::fromUtf8(part))) << part << "\n" << notice.toStdString();
    }
    // Any key with any modifiers: this releases the three grabs in one request.
    xcb_ungrab_key(other, XCB_GRAB_ANY, root, XCB_MOD_MASK_ANY);
    std::free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
    xcb_key_symbols_free(symbols);
    xcb_disconnect(other);
}

TEST(KelmStartup, ASettingsRecordThatCanNotBeReadIsLoggedAndNotDuplicated)
{
    QTemporaryDir home;
    const QString storePath = home.path() + QStringLiteral("/kelm/KelmData.sqlite");
    {
        // Lets Kelm itself create the store and its one settings record, then ends it before the
        // table is changed.
        KelmRun run(home.path());
        ASSERT_TRUE(waitUntilReady(run, home.path()));
    }
    // A damaged (or foreign) store: the settings table no longer reads.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(storePath.toUtf8().constData(), &db), SQLITE_OK);
    // The row stays, but a query that names browserJSEnabled now fails. That is the case under
    // test: a record that exists and can't be read, as opposed to none at all.
    ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE AppSettings RENAME COLUMN browserJSEnabled TO somethingElse", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    {
        KelmRun run(home.path());
        // Counts to 2 because the first run's line is already there; waitUntilReady() would return
        // at once.
        ASSERT_TRUE(run.waitFor([&] {
            return countContaining(logText(home.path()).split(QLatin1Char('\n')),
                                   QStringLiteral("Registering all command hotkeys")) == 2;
        })) << "Kelm starts on with default settings";
        EXPECT_TRUE(logText(home.path()).contains(QStringLiteral("[ERROR] [App]")));
        EXPECT_TRUE(logText(home.path()).contains(QStringLiteral("Settings seeding incomplete error=")));
    }
    ASSERT_EQ(sqlite3_open(storePath.toUtf8().constData(), &db), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    // Uses SQLite directly, and count(*) names no column, so it works on the changed table. A Kelm
    // that took the unreadable record for a missing one would have left 2 rows.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM AppSettings", -1, &count, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(count, 0), 1) << "no second settings record";
    // The statement goes first, since sqlite3_close refuses to close a connection that still has
    // one.
    sqlite3_finalize(count);
    sqlite3_close(db);
}

namespace {

// The shared libraries mapped into a running process.
QString mappedLibraries(qint64 pid)
{
    // Returns the whole map as text, in which callers search for file names. It is empty when the
    // process is gone.
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    return maps.open(QIODevice::ReadOnly) ? QString::fromUtf8(maps.readAll()) : QString();
}

} // namespace

// The tray starts without the heavy parts; the first command bar brings Qt
// Quick with the views module, and nothing else fails to load on the way.
TEST(KelmModules, TheTrayStartsWithoutTheModulesAndTheBarLoadsTheViews)
{
    if (!haveDesktop())
        GTEST_SKIP() << "needs the test desktop";
    QTemporaryDir home;
    KelmRun run(home.path());
    ASSERT_TRUE(waitUntilReady(run, home.path())) << run.stderrText.toStdString();
    const qint64 pid = run.process.processId();
    const QString atStart = mappedLibraries(pid);
    // Without this an unreadable map would let all the checks for absent libraries pass.
    ASSERT_FALSE(atStart.isEmpty());
    // The names are beginnings: "libQt6Quick.so" also finds a file with a version after it, and
    // "libkelm-" stands for every library whose name starts that way, libkelm-views.so among them.
    for (const char* heavy : {"libQt6Quick.so", "libQt6Qml.so", "libtesseract.so", "liblept.so", "libQt6Multimedia.so",
                              "libatspi.so", "libsecret-1.so", "libcmark-gfm.so", "libQt6Svg.so",
                              "libkelm-"})
        EXPECT_FALSE(atStart.contains(QLatin1String(heavy))) << heavy << " is loaded before it is needed";

    auto visibleWindows = [&] {
        return xdotoolOutput({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                              QString::number(pid)})
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts)
            .size();
    };
    // The bar is recognised by an increase over this number, so the test needn't know its window
    // id.
    const qsizetype before = visibleWindows(); // the tray icon
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("alt+space")}), 0);
    // Loading takes a while after the key press, so the map is read again on each check until both
    // libraries are in it.
    EXPECT_TRUE(run.waitFor([&] {
        const QString now = mappedLibraries(pid);
        return now.contains(QLatin1String("libkelm-views.so")) && now.contains(QLatin1String("libQt6Quick.so"));
    })) << "the shortcut loads the views";
    EXPECT_TRUE(run.waitFor([&] { return logText(home.path()).contains(QStringLiteral("Module loaded name=views")); }));
    EXPECT_TRUE(run.waitFor([&] { return visibleWindows() > before; })) << "the bar is on screen";
    // The logo reaches the bar's window once the bar is drawn.
    const auto barHasIcon = [&] {
        const QStringList bars = xdotoolOutput({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                QStringLiteral("--pid"), QString::number(pid), QStringLiteral("--name"),
                                                QStringLiteral("^Kelm$")})
                                     .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // No window yet just means another try, as waitFor() repeats the check.
        if (bars.isEmpty())
            return false;
        QProcess xprop;
        xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), bars.first(), QStringLiteral("_NET_WM_ICON")});
        // xprop starts with the property's name and type only when the property is set; otherwise
        // it says that it was not found.
        return xprop.waitForFinished(5000) && xprop.readAllStandardOutput().startsWith("_NET_WM_ICON(CARDINAL)");
    };
    EXPECT_TRUE(run.waitFor(barHasIcon)) << "the bar's window has no icon";
    // Comes after the bar is up, so failures on the way there would already be logged.
    EXPECT_FALSE(logText(home.path()).contains(QStringLiteral("Module unavailable")));
    EXPECT_EQ(run.process.state(), QProcess::Running);

    // The bar's QML (and the chat views it loads after its first frame) came
    // compiled with the module: the engine compiled nothing, so it cached
    // nothing on disk.
    QThread::msleep(1000);
    QStringList compiledAtRunTime;
    // KelmRun points XDG_CACHE_HOME here. Qt writes .qmlc and .jsc files to the cache when it
    // compiles QML or JavaScript at run time, so one such file would show a source that wasn't
    // compiled in.
    QDirIterator it(home.path() + QStringLiteral("/cache"), {QStringLiteral("*.qmlc"), QStringLiteral("*.jsc")},
                    QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        compiledAtRunTime << it.next();
    EXPECT_TRUE(compiledAtRunTime.isEmpty()) << compiledAtRunTime.join(QLatin1Char(' ')).toStdString();
}
