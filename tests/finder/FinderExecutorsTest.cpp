// The file-manager and automation tools as the model calls them: through the
// registry, with real files, /bin/ls, plocate, trash-cli and the runner.
#include "Features/SystemTools/SystemToolManager.h"

#include "systemtools/SystemToolsTestSupport.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>

using systemtoolstest::callToolText;

namespace {

// Takes the place of the desktop's handler for file URLs. QDesktopServices finds the slot by its
// name, "open", so the class needs Q_OBJECT and the moc include at the end of the file.
class FolderOpener : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.append(url); }
};

// Gives a test its own home folder with its own settings, data and trash, so the tools act on
// nothing of the real user's. Tests reach a tool through call(), and SetUp and TearDown switch the
// environment there and back.
class FinderExecutorsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes googletest skip the test body, so no tool runs against the
        // real home folder.
        ASSERT_TRUE(dir.isValid());
        home = dir.filePath(QStringLiteral("home"));
        QDir().mkpath(home);
        // The old values have to be read before the qputenv calls below, or TearDown would put the
        // temporary paths back.
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
            saved.append({name, qgetenv(name)});
        qputenv("HOME", home.toUtf8());
        qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/.config")).toUtf8());
        qputenv("XDG_DATA_HOME", (home + QStringLiteral("/.local/share")).toUtf8());
        // The folder names are French on purpose: a tool that assumed "Downloads" or "Desktop"
        // instead of reading this file would miss the folders the tests create.
        write(home + QStringLiteral("/.config/user-dirs.dirs"),
              "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
        // Revealing without a file manager opens the folder: caught here.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "open");
    }

    void TearDown() override
    {
        // The handler points at the opener member, which dies with the fixture, so it has to be
        // taken out first.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        for (const auto& [name, value] : saved)
            qputenv(name, value);
    }

    // Creates missing parent folders too. A failed ASSERT returns from this function alone; the
    // calling test carries on with the failure recorded.
    static void write(const QString& path, const QByteArray& bytes, const QDateTime& modified = {})
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        file.write(bytes);
        // The bytes must reach the file before its time is set. Written later, on close, they
        // would move the modification time to now and upset the newest-first order.
        file.flush();
        if (modified.isValid())
            file.setFileTime(modified, QFileDevice::FileModificationTime);
    }

    // Puts a shell script into the shortcuts folder. setPermissions replaces the whole mode,
    // giving 0700 whatever the umask is, so a test that wants looser rights must change them
    // afterwards.
    void shortcut(const QString& name, const QByteArray& body)
    {
        const QString path = home + QStringLiteral("/.config/kelm/shortcuts/") + name;
        write(path, "#!/bin/sh\n" + body + "\n");
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    // Builds a new manager for this call, so the tool sees the present environment and the
    // programs passed in. The policy is given just this tool's name, and the tool is then looked
    // up under the same name.
    std::string call(const QString& name, const QJsonObject& input = {}, ToolPrograms programs = {})
    {
        manager = std::make_unique<SystemToolManager>(
            SystemToolManager::Options{dir.filePath(QStringLiteral("kelm.conf")), std::move(programs)});
        const llm::Tool tool = manager->activeTools(ToolExecutionPolicy(true, name)).value(name);
        return callToolText(tool, input).toStdString();
    }

    // Declared first and so destroyed last: the manager and the opener are gone before the folder
    // is deleted from disk.
    QTemporaryDir dir;
    QString home;
    // The bare pointers stay valid because they point at the string literals in SetUp.
    QList<std::pair<const char*, QByteArray>> saved;
    FolderOpener opener;
    std::unique_ptr<SystemToolManager> manager;
};

TEST_F(FinderExecutorsTest, DownloadsShowsTheTotalAndTheTwentyNewestOfTheLocalisedFolder)
{
    const QString downloads = home + QStringLiteral("/Téléchargements");
    // File i is dated i minutes after the start, so file-24 is the newest and file-00 the oldest.
    // Explicit times avoid ties between files written within the same instant.
    const QDateTime start = QDateTime::currentDateTime().addDays(-30);
    for (int i = 0; i < 25; ++i)
        write(downloads + QStringLiteral("/file-%1.txt").arg(i, 2, 10, QLatin1Char('0')), "x", start.addSecs(i * 60));
    const QStringList lines = QString::fromStdString(call(QStringLiteral("finder_downloads"))).split(QLatin1Char('\n'));
    // One total line plus 20 of the 25 files: 24 down to 05, with 04 to 00 cut off. This is an
    // ASSERT because the lines below index into the list.
    ASSERT_EQ(lines.size(), 21);
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("total "))) << lines.first().toStdString();
    EXPECT_TRUE(lines.at(1).endsWith(QStringLiteral("file-24.txt")));
    EXPECT_TRUE(lines.last().endsWith(QStringLiteral("file-05.txt")));

    // An existing but empty folder gives its bare total line, while a missing one gives an error
    // that names the folder.
    QDir().mkpath(home + QStringLiteral("/Bureau"));
    EXPECT_EQ(call(QStringLiteral("finder_desktop")), "total 0");
    QDir(home + QStringLiteral("/Bureau")).removeRecursively();
    const std::string missing = call(QStringLiteral("finder_desktop"));
    EXPECT_EQ(missing.rfind("Error: ", 0), 0u) << missing;
    EXPECT_NE(missing.find("Bureau"), std::string::npos) << missing;
}

// Each entry is one line whatever its name holds.
TEST_F(FinderExecutorsTest, DownloadsWritesOutTheHiddenCharactersOfNames)
{
    const QString downloads = home + QStringLiteral("/Téléchargements");
    const QDateTime start = QDateTime::currentDateTime().addDays(-1);
    write(downloads + QStringLiteral("/report.pdf"), "x", start);
    // The part after the newline imitates a complete ls line. Printed raw, it would look like a
    // separate file owned by root.
    write(downloads + QStringLiteral("/a\n-rw-r--r-- 1 root root 9 Jan  1 00:00 forged.pdf"), "x", start.addSecs(60));
    // Holds a terminal title sequence, from ESC to BEL. The hex escapes end where they should
    // because neither "]" nor "." is a hex digit.
    write(downloads + QStringLiteral("/b\x1b]0;title\x07.txt"), "x", start.addSecs(120));
    const QStringList lines = QString::fromStdString(call(QStringLiteral("finder_downloads"))).split(QLatin1Char('\n'));
    // The total and three files; a raw newline in a name would make it five. Newest first, the
    // order is b (+120 s), a (+60 s), report.
    ASSERT_EQ(lines.size(), 4) << lines.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(lines.at(0).startsWith(QStringLiteral("total ")));
    EXPECT_TRUE(lines.at(1).endsWith(QStringLiteral(" b\\u{001B}]0;title\\u{0007}.txt"))) << lines.at(1).toStdString();
    EXPECT_TRUE(lines.at(2).endsWith(QStringLiteral(" a\\n-rw-r--r-- 1 root root 9 Jan  1 00:00 forged.pdf")))
        << lines.at(2).toStdString();
    EXPECT_TRUE(lines.at(3).endsWith(QStringLiteral(" report.pdf")));
}

TEST_F(FinderExecutorsTest, SearchWalksTheHomeFolderWithoutAnIndexAndUsesPlocateWithOne)
{
    write(home + QStringLiteral("/Tax return 2031.pdf"), "x");
    write(home + QStringLiteral("/archive/old-TAX.txt"), "x");
    // The walk leaves this out because its folder is hidden, but the index further down does
    // report it.
    write(home + QStringLiteral("/.cache/tax-cache"), "x");
    ToolPrograms noIndex;
    // A path where no program exists makes the tool fall back to walking the home folder.
    noIndex.locate = dir.filePath(QStringLiteral("no-plocate"));
    EXPECT_EQ(call(QStringLiteral("finder_search"), {{"query", "tax"}}, noIndex),
              (home + QStringLiteral("/Tax return 2031.pdf\n") + home + QStringLiteral("/archive/old-TAX.txt"))
                  .toStdString());
    EXPECT_EQ(call(QStringLiteral("finder_search"), {{"query", "nothing \"here\""}}, noIndex),
              "No files found matching: nothing \"here\"");
    // With no query at all, the message ends at the colon without a trailing space.
    EXPECT_EQ(call(QStringLiteral("finder_search"), {}, noIndex), "No files found matching:");

    if (QStandardPaths::findExecutable(QStringLiteral("plocate")).isEmpty())
        GTEST_SKIP() << "plocate is not installed";
    // Uses a database built from the test's home folder alone, stored beside that folder, so the
    // machine's own index plays no part.
    ToolPrograms indexed;
    indexed.locate = QStandardPaths::findExecutable(QStringLiteral("plocate"));
    indexed.locateDatabase = dir.filePath(QStringLiteral("plocate.db"));
    QProcess updatedb;
    updatedb.start(QStringLiteral("updatedb"), {QStringLiteral("--output"), indexed.locateDatabase,
                                               QStringLiteral("--database-root"), home,
                                               QStringLiteral("--require-visibility"), QStringLiteral("no")});
    ASSERT_TRUE(updatedb.waitForFinished(30000));
    const QString found = QString::fromStdString(call(QStringLiteral("finder_search"), {{"query", "TAX"}}, indexed));
    QStringList lines = found.split(QLatin1Char('\n'));
    // Sorted because the order plocate reports is not what is tested. By character code "." comes
    // before "T", and "T" before "a".
    lines.sort();
    EXPECT_EQ(lines, (QStringList{home + QStringLiteral("/.cache/tax-cache"), home + QStringLiteral("/Tax return 2031.pdf"),
                                  home + QStringLiteral("/archive/old-TAX.txt")}));
    EXPECT_EQ(call(QStringLiteral("finder_search"), {{"query", "zzz"}}, indexed), "No files found matching: zzz");
}

TEST_F(FinderExecutorsTest, RevealAndTrashActOnFilesThatExist)
{
    // The space and the quotes must come through the tools, the trash and the restore unchanged.
    const QString report = home + QStringLiteral("/Quarterly \"report\".txt");
    write(report, "figures");
    EXPECT_EQ(call(QStringLiteral("finder_reveal"), {{"path", report}}),
              "Revealed in Finder: " + report.toStdString());
    EXPECT_EQ(call(QStringLiteral("finder_reveal"), {{"path", "/no/such/file"}}),
              "Error: No such file or directory: /no/such/file");
    EXPECT_EQ(call(QStringLiteral("finder_trash"), {{"path", "relative.txt"}}), "Error: Not a full path: relative.txt");

    EXPECT_EQ(call(QStringLiteral("finder_trash"), {{"path", report}}), "Moved to trash: " + report.toStdString());
    EXPECT_FALSE(QFile::exists(report));
    // The checks above have already run by now; just the restore is left out.
    if (QStandardPaths::findExecutable(QStringLiteral("trash-restore")).isEmpty())
        GTEST_SKIP() << "trash-cli is not installed";
    QProcess restore;
    restore.start(QStringLiteral("trash-restore"), {home});
    // trash-restore lists what was trashed from the folder and asks for a number; 0 picks the
    // first entry. Closing the channel then gives it end of input, so it cannot wait for more.
    restore.write("0\n");
    restore.closeWriteChannel();
    ASSERT_TRUE(restore.waitForFinished(30000));
    QFile restored(report);
    ASSERT_TRUE(restored.open(QIODevice::ReadOnly))
        << restore.readAll().toStdString() << QDir(home + "/.local/share/Trash/info").entryList().join(",").toStdString()
        << QDir("/tmp/.Trash-0/info").entryList().join(",").toStdString();
    EXPECT_EQ(restored.readAll(), "figures");
}

TEST_F(FinderExecutorsTest, ShortcutsAreListedAndRunDirectlyByTheirExactName)
{
    EXPECT_EQ(call(QStringLiteral("shortcut_list")), "No shortcuts found.");
    // The final cat would hang if standard input were left open, and would add to the output if
    // anything were sent there.
    shortcut(QStringLiteral("Say hello"), "echo \"hello from $0 with $# arguments\"; cat");
    shortcut(QStringLiteral("quiet"), "true");
    shortcut(QStringLiteral("broken"), "echo 'disk full' >&2; exit 3");
    // A name that starts with a dash must be taken as a name, not as an option.
    shortcut(QStringLiteral("-dash"), "echo dashed");
    write(home + QStringLiteral("/escape"), "#!/bin/sh\necho escaped\n");
    QFile::setPermissions(home + QStringLiteral("/escape"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);

    // Sorted without regard to case: by character code "Say hello" would come before "broken".
    EXPECT_EQ(call(QStringLiteral("shortcut_list")), "-dash\nbroken\nquiet\nSay hello");
    EXPECT_EQ(call(QStringLiteral("shortcut_run"), {{"name", "Say hello"}}),
              "hello from " + (home + QStringLiteral("/.config/kelm/shortcuts/Say hello")).toStdString()
                  + " with 0 arguments");
    EXPECT_EQ(call(QStringLiteral("shortcut_run"), {{"name", "quiet"}}), "Shortcut 'quiet' executed.");
    EXPECT_EQ(call(QStringLiteral("shortcut_run"), {{"name", "broken"}}), "Error: disk full");
    EXPECT_EQ(call(QStringLiteral("shortcut_run"), {{"name", "-dash"}}), "dashed");
    // An absolute path is refused even though the program exists, and a name that differs in case
    // does not match "Say hello". For the empty name the message keeps its trailing space.
    for (const char* refused : {"../../escape", "/bin/true", "say hello", ""})
        EXPECT_EQ(call(QStringLiteral("shortcut_run"), {{"name", refused}}),
                  std::string("Error: Shortcut not found: ") + refused);
}

// A program another user managed to put into the folder must never run as
// the user, nor one that others may change.
TEST_F(FinderExecutorsTest, AShortcutAnotherUserCouldHavePlantedIsNeitherListedNorRun)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "planting a file as another user needs root";
    shortcut(QStringLiteral("mine"), "echo mine");
    const QString folder = home + QStringLiteral("/.config/kelm/shortcuts");
    // A folder left open, as a start under umask 000 made it before.
    for (const QString& path : {dir.path(), home, home + QStringLiteral("/.config"),
                                home + QStringLiteral("/.config/kelm")})
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0755), 0);
    // Lets the other user create files here. The parents above get 0755 because that user must be
    // able to pass through them, and a QTemporaryDir starts out closed to others.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
    // The planted script creates this file when it runs, so its absence at the end shows that the
    // script did not run.
    const QString ran = dir.filePath(QStringLiteral("planted-ran"));
    QProcess planting;
    // Runs the shell as user 65534 without extra groups, so what it creates belongs to that user.
    // The link points at a program of root's, so a check that looked at the target's owner would
    // let it through.
    planting.start(QStringLiteral("setpriv"),
                   {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                    QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                    QStringLiteral("cd '%1' && printf '#!/bin/sh\\ntouch %2\\necho planted\\n' > planted && "
                                   "chmod 755 planted && ln -s /bin/echo linked")
                        .arg(folder, ran)});
    ASSERT_TRUE(planting.waitForFinished(10000));
    ASSERT_EQ(planting.exitCode(), 0) << planting.readAllStandardError().toStdString();
    // Without this, a setup that planted the file as root would test nothing.
    ASSERT_EQ(QFileInfo(folder + QStringLiteral("/planted")).ownerId(), 65534u);
    shortcut(QStringLiteral("shared"), "echo shared");
    // This one has the right owner but is writable by others, which is the second reason for
    // refusal. It must follow shortcut(), which sets 0700.
    ASSERT_EQ(::chmod(QFile::encodeName(folder + QStringLiteral("/shared")).constData(), 0777), 0);

    // Refused files are named with their reason instead of being dropped silently, after the
    // shortcuts that can run.
    EXPECT_EQ(call(QStringLiteral("shortcut_list")),
              "mine\n"
              "…(not listed: linked, because the file belongs to another user)\n"
              "…(not listed: planted, because the file belongs to another user)\n"
              "…(not listed: shared, because other users can change the file)");
    EXPECT_EQ(call(QStringLiteral("shortcut_run"), {{"name", "planted"}}),
              "Error: Shortcut 'planted' was not run: the file belongs to another user.");
    EXPECT_EQ(call(QStringLiteral("shortcut_run"), {{"name", "linked"}}),
              "Error: Shortcut 'linked' was not run: the file belongs to another user.");
    EXPECT_EQ(call(QStringLiteral("shortcut_run"), {{"name", "shared"}}),
              "Error: Shortcut 'shared' was not run: other users can change the file.");
    EXPECT_FALSE(QFileInfo::exists(ran)) << "the planted program ran";
    // The checks go file by file: a sound shortcut still runs beside the refused ones.
    EXPECT_EQ(call(QStringLiteral("shortcut_run"), {{"name", "mine"}}), "mine");
}

} // namespace

#include "FinderExecutorsTest.moc"
