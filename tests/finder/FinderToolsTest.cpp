// File search, the trash, revealing in the file manager and the automations
// folder, with real files, real programs and a file manager on the session bus.
#include "Features/SystemTools/FileSearch.h"
#include "Features/SystemTools/FinderToolTexts.h"
#include "Features/SystemTools/ShortcutsFolder.h"
#include "platform/files/FileManager.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

namespace {

// googletest prints a std::string readably when a check fails, and streams accept it directly.
std::string text(const QString& s)
{
    return s.toStdString();
}

// Creates missing parent folders. The file gets no execute permission, which the shortcut test
// relies on. A failed ASSERT leaves this function but not the calling test.
void touch(const QString& path, const QByteArray& bytes = "x")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << text(path);
    file.write(bytes);
}

// Runs a program to its end; its standard output, or a failure.
QString run(const QString& program, const QStringList& arguments, const QByteArray& input = {},
            const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    process.write(input);
    // Gives the program end of input after the bytes above, so one that reads to the end can
    // finish.
    process.closeWriteChannel();
    // Also catches a program that could not be started. The exit code is not looked at, so a
    // program that ends with an error still returns its output, and callers must check the effect
    // themselves.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit) {
        // ASSERT macros need a function returning void, so this records the failure and returns an
        // empty string.
        ADD_FAILURE() << text(program) << " did not finish";
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Runs an event loop until the task is done. The fake file manager lives in this same thread, and
// a blocking wait would keep its D-Bus call from being delivered.
void await(QCoro::Task<void>&& task)
{
    QCoro::waitFor(std::move(task));
}

TEST(FileSearchTest, TheWalkFindsNamesWithoutCaseShallowFirstAndSkipsHiddenFolders)
{
    QTemporaryDir home;
    const QString h = home.path();
    touch(h + QStringLiteral("/deep/er/Report-final.PDF"));
    touch(h + QStringLiteral("/report.txt"));
    touch(h + QStringLiteral("/Documents/q3 report.odt"));
    // Both the file in a hidden folder and the hidden file below match the query, and neither may
    // be found.
    touch(h + QStringLiteral("/.cache/report-cache"));
    touch(h + QStringLiteral("/.report-hidden"));
    QDir().mkpath(h + QStringLiteral("/Reports"));
    QFile::link(h, h + QStringLiteral("/Documents/loop")); // a link back home is not followed

    // Nearest first: two names directly in the home folder, then one a folder down, then one two
    // folders down. Folders count as hits too, and the query's capitals match any case.
    EXPECT_EQ(FileSearch::walk(h, QStringLiteral("REPORT")),
              (QStringList{h + QStringLiteral("/Reports"), h + QStringLiteral("/report.txt"),
                           h + QStringLiteral("/Documents/q3 report.odt"),
                           h + QStringLiteral("/deep/er/Report-final.PDF")}));
    // Every name contains the empty string, so an empty query has to be treated as matching
    // nothing.
    EXPECT_TRUE(FileSearch::walk(h, QString()).isEmpty());
    EXPECT_TRUE(FileSearch::walk(h, QStringLiteral("nothing-like-this")).isEmpty());
}

TEST(FileSearchTest, TheWalkStopsAtTwentyHitsOrWhenItsTimeIsSpent)
{
    QTemporaryDir home;
    for (int i = 0; i < 30; ++i)
        touch(home.path() + QStringLiteral("/sub/note-%1.md").arg(i, 2, 10, QLatin1Char('0')));
    touch(home.path() + QStringLiteral("/note-top.md"));
    const QStringList hits = FileSearch::walk(home.path(), QStringLiteral("note"));
    // Of 31 matching files 20 are kept: the one at the top, then note-00 to note-18 from the
    // subfolder. That makes note-18 the last.
    ASSERT_EQ(hits.size(), 20);
    EXPECT_EQ(hits.first(), home.path() + QStringLiteral("/note-top.md"));
    EXPECT_EQ(hits.last(), home.path() + QStringLiteral("/sub/note-18.md"));

    FileSearch::WalkLimits noTime;
    // A negative budget is spent before the walk begins, so the result does not depend on how fast
    // the machine is.
    noTime.budget = std::chrono::milliseconds(-1);
    EXPECT_TRUE(FileSearch::walk(home.path(), QStringLiteral("note"), noTime).isEmpty());
}

TEST(FileSearchTest, PlocateFindsBaseNamesWithTheArgumentsGiven)
{
    if (QStandardPaths::findExecutable(QStringLiteral("plocate")).isEmpty())
        GTEST_SKIP() << "plocate is not installed";
    QTemporaryDir tree;
    touch(tree.path() + QStringLiteral("/Invoices/Invoice-2031.pdf"));
    touch(tree.path() + QStringLiteral("/old/invoice draft.odt"));
    // The folder's own name matches, but readme inside it must not: the query is compared with the
    // last part of a path, not with the folders leading to it.
    touch(tree.path() + QStringLiteral("/invoices-not-matching-dir/readme"));
    touch(tree.path() + QStringLiteral("/-rf"));
    // The index lies inside the tree it describes; its name matches neither query, so it cannot
    // turn up in the results.
    const QString db = tree.path() + QStringLiteral("/index.db");
    run(QStringLiteral("updatedb"), {QStringLiteral("--output"), db, QStringLiteral("--database-root"), tree.path(),
                                     QStringLiteral("--require-visibility"), QStringLiteral("no")});
    // run() ignores the exit code, so the file itself is the proof that updatedb worked.
    ASSERT_TRUE(QFile::exists(db));

    const QString found = run(QStringLiteral("plocate"), FileSearch::plocateArguments(QStringLiteral("INVOICE"), db));
    // Trimmed first, since the newline at the end would otherwise add an empty entry. After
    // sorting, capital "I" comes before small "i".
    QStringList lines = found.trimmed().split(QLatin1Char('\n'));
    lines.sort();
    EXPECT_EQ(lines, (QStringList{tree.path() + QStringLiteral("/Invoices"),
                                  tree.path() + QStringLiteral("/Invoices/Invoice-2031.pdf"),
                                  tree.path() + QStringLiteral("/invoices-not-matching-dir"),
                                  tree.path() + QStringLiteral("/old/invoice draft.odt")}));
    // A query that looks like an option is still a name.
    EXPECT_EQ(run(QStringLiteral("plocate"), FileSearch::plocateArguments(QStringLiteral("-rf"), db)).trimmed(),
              tree.path() + QStringLiteral("/-rf"));
    // Output that holds nothing but white space counts as no hits, and the query is shown with its
    // quote unescaped.
    EXPECT_EQ(text(FileSearch::resultText(QStringLiteral("x\"y"), QStringLiteral("\n"))),
              "No files found matching: x\"y");
}

TEST(FinderToolsTest, ListingsKeepTheTotalLineAndTheTwentyNewestEntries)
{
    // One total line and 30 entries in, the total and the first 20 entries out. The times run from
    // oldest to newest and stay that way, so listingText keeps the order it is given and leaves
    // sorting to ls.
    QStringList lines{QStringLiteral("total 120")};
    for (int i = 0; i < 30; ++i)
        lines.append(QStringLiteral("-rw-r--r-- 1 u u 4 Mar  4 09:%1 file%1").arg(i, 2, 10, QLatin1Char('0')));
    // ls --zero ends each line with a NUL.
    const QString shown = FinderToolTexts::listingText(lines.join(QChar(u'\0')) + QChar(u'\0'),
                                                   QStringLiteral("Downloads folder is empty."));
    EXPECT_EQ(shown.split(QLatin1Char('\n')), lines.mid(0, 21));
    EXPECT_EQ(text(FinderToolTexts::listingText(QStringLiteral("total 0") + QChar(u'\0'), QStringLiteral("Desktop is empty."))),
              "total 0");
    // The message for an empty folder appears when there is no output at all; a bare total line,
    // as above, is shown as it is.
    EXPECT_EQ(text(FinderToolTexts::listingText(QStringLiteral("  "), QStringLiteral("Desktop is empty."))),
              "Desktop is empty.");
}

TEST(FinderToolsTest, DownloadsAndDesktopComeFromTheUserFolders)
{
    QTemporaryDir config;
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    touch(config.path() + QStringLiteral("/user-dirs.dirs"),
          "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
    // $HOME in the file stands for the real home folder, which this test leaves alone. EXPECT lets
    // the test go on after a mismatch, so the variable is still set back below.
    EXPECT_EQ(FinderToolTexts::downloadsFolder(), QDir::homePath() + QStringLiteral("/Téléchargements"));
    EXPECT_EQ(FinderToolTexts::desktopFolder(), QDir::homePath() + QStringLiteral("/Bureau"));
    qputenv("XDG_CONFIG_HOME", oldConfig);
}

// The trash is the freedesktop.org one: trash-cli, which file managers
// agree with, lists the file and puts it back.
TEST(FinderToolsTest, ATrashedFileCanBeRestoredFromTheTrash)
{
    if (QStandardPaths::findExecutable(QStringLiteral("trash-restore")).isEmpty())
        GTEST_SKIP() << "trash-cli is not installed";
    QTemporaryDir data;
    // Placed under the home folder because the freedesktop.org rules may send files from another
    // volume to a trash folder on that volume, and not to the one under XDG_DATA_HOME.
    QTemporaryDir work(QDir::homePath() + QStringLiteral("/kelm-trash-test-XXXXXX"));
    ASSERT_TRUE(work.isValid());
    const QByteArray oldData = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", data.path().toUtf8());

    const QString path = work.path() + QStringLiteral("/Quarterly \"report\".txt");
    touch(path, "figures");
    EXPECT_EQ(FinderToolTexts::moveToTrash(path), QStringLiteral("Moved to trash: ") + path);
    EXPECT_FALSE(QFile::exists(path));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // trash-cli has to look in the same data folder that moveToTrash just used.
    env.insert(QStringLiteral("XDG_DATA_HOME"), data.path());
    EXPECT_TRUE(run(QStringLiteral("trash-list"), {}, {}, env).contains(path));
    // Answers the prompt with 0, the first entry. The data folder is new, so the report is the one
    // file in that trash.
    run(QStringLiteral("trash-restore"), {work.path()}, "0\n", env);
    QFile restored(path);
    ASSERT_TRUE(restored.open(QIODevice::ReadOnly));
    EXPECT_EQ(restored.readAll(), "figures");
    qputenv("XDG_DATA_HOME", oldData);
}

// Without a trash folder Qt moves the file into the working folder and
// reports success; the file must stay where it was.
TEST(FinderToolsTest, AFileStaysInPlaceWhenThereIsNoTrashFolder)
{
    QTemporaryDir dir;
    // A plain file in place of the data folder means no trash folder can be created below it. This
    // holds for root as well, whom permission bits would not stop.
    const QString blocked = dir.filePath(QStringLiteral("data-is-a-file"));
    touch(blocked);
    const QString path = dir.filePath(QStringLiteral("keep.txt"));
    touch(path, "keep");
    // An empty working folder of its own, so that a file moved there by mistake would be noticed.
    QDir().mkpath(dir.filePath(QStringLiteral("cwd")));
    const QString oldCwd = QDir::currentPath();
    QDir::setCurrent(dir.filePath(QStringLiteral("cwd")));
    const QByteArray oldData = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", blocked.toUtf8());
    try {
        FinderToolTexts::moveToTrash(path);
        ADD_FAILURE() << "reported as trashed";
    } catch (const FinderToolTexts::PathError& error) {
        EXPECT_EQ(text(QString::fromUtf8(error.what())),
                  "Could not move to trash: " + text(path) + " (no trash folder)");
    }
    // Environment and working folder are set back before the ASSERT below, which could leave the
    // test early.
    qputenv("XDG_DATA_HOME", oldData);
    QDir::setCurrent(oldCwd);
    QFile kept(path);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "keep");
    // Hidden entries are counted too, so nothing at all may have landed in the working folder.
    EXPECT_TRUE(QDir(dir.filePath(QStringLiteral("cwd"))).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
}

TEST(FinderToolsTest, TrashAndRevealNeedAFullPathThatExists)
{
    struct Case {
        QString path;
        const char* error;
    };
    // The first path is full but leads nowhere, the second is relative, and the empty one is
    // reported as not being a full path.
    const Case cases[] = {
        {QStringLiteral("/no/such/file.txt"), "No such file or directory: /no/such/file.txt"},
        {QStringLiteral("Documents/x.txt"), "Not a full path: Documents/x.txt"},
        {QString(), "Not a full path: "},
    };
    for (const Case& c : cases) {
        // The plus turns both lambdas into plain function pointers of one type, which the braced
        // list needs. Trashing and the existence check must refuse a path with the same words.
        for (auto act : {+[](const QString& p) { FinderToolTexts::moveToTrash(p); },
                         +[](const QString& p) { FinderToolTexts::requireExisting(p); }}) {
            try {
                act(c.path);
                ADD_FAILURE() << "no error for " << text(c.path);
            } catch (const FinderToolTexts::PathError& error) {
                EXPECT_STREQ(error.what(), c.error);
            }
        }
    }
}

// A file manager on the session bus, as Nautilus or Dolphin offer it.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // Filled by ShowItems alone, so a request through one of the other two methods would leave it
    // empty and fail the test.
    QStringList shown;
public slots:
    // The parameters form the D-Bus signature, a list of strings and a string; the second is the
    // startup id, which is of no use here.
    void ShowItems(const QStringList& uris, const QString&) { shown += uris; }
    void ShowFolders(const QStringList&, const QString&) {}
    void ShowItemProperties(const QStringList&, const QString&) {}
};

class FolderOpener : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // setUrlHandler is given this slot's name as text, so renaming it would break the link without
    // a compile error.
    void open(const QUrl& url) { opened.append(url); }
};

TEST(FileManagerTest, RevealAsksTheFileManagerToShowTheItemElseOpensItsFolder)
{
    if (!QDBusConnection::sessionBus().isConnected())
        GTEST_SKIP() << "no session bus";
    QTemporaryDir dir;
    // In a URL a bare "#" would start a fragment and cut the name short. The file manager must
    // receive it as a%20b%23c.txt.
    const QString path = dir.path() + QStringLiteral("/a b#c.txt");
    touch(path);
    FolderOpener opener;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "open");

    // No file manager yet: the folder is opened.
    await(FileManager::reveal(path));
    // The URL is that of the folder, not of the file, which would open the file itself.
    EXPECT_EQ(opener.opened, QList<QUrl>{QUrl::fromLocalFile(dir.path())});

    // A connection of its own makes the fake a separate peer on the bus, as a real file manager
    // would be.
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-fm"));
    FakeFileManager manager;
    // The object goes first, so that it can already answer once the service name appears.
    ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager,
                                   QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    await(FileManager::reveal(path));
    EXPECT_EQ(manager.shown, QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)});
    // Still the one entry from the first reveal: when the file manager answers, the fallback must
    // stay out.
    EXPECT_EQ(opener.opened.size(), 1) << "the folder was not opened again";

    bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-fm"));
    // The opener is a local variable, so the handler must be gone before the test returns.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

TEST(ShortcutsFolderTest, ShortcutsAreTheExecutableFilesAndOnlyTheirExactNamesRun)
{
    QTemporaryDir dir;
    const QString f = dir.path() + QStringLiteral("/shortcuts");
    // Writes a script and gives it mode 0700; the execute bit is what turns a file into a
    // shortcut.
    auto executable = [&](const QString& name) {
        touch(f + QLatin1Char('/') + name, "#!/bin/sh\necho hi\n");
        QFile::setPermissions(f + QLatin1Char('/') + name, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                | QFileDevice::ExeOwner);
    };
    // Created before the folder exists and used again after it is filled, so names() has to read
    // the disk afresh and not remember the first, empty answer.
    ShortcutsFolder folder(f);
    EXPECT_TRUE(folder.names().isEmpty()) << "a missing folder holds none";
    executable(QStringLiteral("zebra"));
    executable(QStringLiteral("Backup photos"));
    executable(QStringLiteral("-starts-with-dash"));
    executable(QStringLiteral(".hidden"));
    touch(f + QStringLiteral("/readme.txt"));
    // A folder usually has execute bits as well, so checking those alone would list it.
    QDir().mkpath(f + QStringLiteral("/folder"));
    // A link counts when it leads to an executable file; the dangling one below leads nowhere and
    // is left out.
    QFile::link(QStringLiteral("/bin/true"), f + QStringLiteral("/linked"));
    QFile::link(QStringLiteral("/nowhere"), f + QStringLiteral("/dangling"));
    // Executable and really present at ../outside as seen from the shortcuts folder, so it is the
    // name that must be refused, not a missing file.
    touch(dir.path() + QStringLiteral("/outside"));
    QFile::setPermissions(dir.path() + QStringLiteral("/outside"), QFileDevice::ExeOwner | QFileDevice::ReadOwner);

    EXPECT_EQ(folder.names(), (QStringList{QStringLiteral("-starts-with-dash"), QStringLiteral("Backup photos"),
                                           QStringLiteral("linked"), QStringLiteral("zebra")}));
    EXPECT_EQ(folder.executableFor(QStringLiteral("Backup photos")), f + QStringLiteral("/Backup photos"));
    // Covers paths that lead out of the folder, a name in the wrong case, a file without execute
    // permission, a folder, a hidden script, the folder itself and the empty name.
    for (const QString& refused : {QStringLiteral("../outside"), QStringLiteral("/bin/sh"), QStringLiteral("backup photos"),
                                   QStringLiteral("readme.txt"), QStringLiteral("folder"), QStringLiteral(".hidden"),
                                   QStringLiteral("."), QString()})
        EXPECT_FALSE(folder.executableFor(refused)) << text(refused);

    EXPECT_EQ(text(FinderToolTexts::shortcutListText({})), "No shortcuts found.");
    // Blank output is replaced by a confirmation so that the caller still gets an answer; other
    // output is returned trimmed, as the next check shows.
    EXPECT_EQ(text(FinderToolTexts::shortcutRunText(QStringLiteral("Backup photos"), QStringLiteral("\n"))),
              "Shortcut 'Backup photos' executed.");
    EXPECT_EQ(text(FinderToolTexts::shortcutRunText(QStringLiteral("x"), QStringLiteral(" done \n"))), "done");
}

} // namespace

#include "FinderToolsTest.moc"
