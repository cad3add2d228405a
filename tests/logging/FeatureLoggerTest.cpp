#include "Core/Logging/AppLogger.h"
#include "Core/Logging/FeatureLogger.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTimeZone>

#include <sys/stat.h>

namespace {

QStringList readLines(const QString& dir)
{
    AppLogStore::shared().flush();
    QStringList lines;
    for (const QString& name : QDir(dir).entryList({QStringLiteral("*.log")}, QDir::Files)) {
        QFile f(dir + QLatin1Char('/') + name);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(f.readAll());
        EXPECT_TRUE(text.isEmpty() || text.endsWith(QLatin1Char('\n')));
        lines += text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    return lines;
}

const QRegularExpression kLine(QStringLiteral(
    R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} [+-]\d{4}\] \[(DEBUG|INFO|NOTICE|WARN|ERROR)\] \[[^\]]+\] \[[^:\]]+:\d+\] .*$)"));

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override { AppLogStore::shared().setDirectoryForTesting(dir.path() + QStringLiteral("/Logs")); }
    void TearDown() override { AppLogStore::shared().setDirectoryForTesting({}); }
    QTemporaryDir dir;
};

} // namespace

TEST(LogLineFormat, FieldsInOrderWithEscapedLineFeeds)
{
    const QDateTime moment(QDate(2025, 1, 31), QTime(23, 59, 58, 7), QTimeZone(3600));
    struct Case {
        QString message;
        QString fileID;
        QByteArray expected;
    } cases[] = {
        {QStringLiteral("Hello a=1"), QStringLiteral("Kelm/Core/SharedChatSession.cpp"),
         "[2025-01-31 23:59:58.007 +0100] [WARN] [Chat] [SharedChatSession.cpp:42] Hello a=1\n"},
        {QStringLiteral("two\r\nlines\n"), QStringLiteral("plain.cpp"),
         "[2025-01-31 23:59:58.007 +0100] [WARN] [Chat] [plain.cpp:42] two\r\\nlines\\n\n"},
        {QString(), QStringLiteral("a/b.cpp"), "[2025-01-31 23:59:58.007 +0100] [WARN] [Chat] [b.cpp:42] \n"},
        {QStringLiteral("%1 [x] 50%"), QStringLiteral("a/b.cpp"),
         "[2025-01-31 23:59:58.007 +0100] [WARN] [Chat] [b.cpp:42] %1 [x] 50%\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AppLogStore::formatLine(moment, AppLogLevel::warning, QStringLiteral("Chat"), c.message, c.fileID, 42),
                  c.expected);
    const QDateTime west(QDate(2025, 6, 1), QTime(1, 2, 3), QTimeZone(-(4 * 3600 + 30 * 60)));
    EXPECT_TRUE(AppLogStore::formatLine(west, AppLogLevel::debug, QStringLiteral("App"), {}, {}, 1)
                    .startsWith("[2025-06-01 01:02:03.000 -0430] [DEBUG]"));
    EXPECT_EQ(AppLogStore::fileNameFor(moment), QStringLiteral("2025-01-31.log"));
}

TEST_F(LogFileTest, EveryLevelReachesTheDailyFile)
{
    const FeatureLogger log(QStringLiteral("TextCapture"));
    int evaluations = 0;
    log.debug([&] { ++evaluations; return QStringLiteral("d"); });
    log.info(QStringLiteral("i"));
    log.notice(QStringLiteral("n"));
    log.warning(QStringLiteral("w"));
    log.error(QStringLiteral("e"));
    const QStringList lines = readLines(dir.path() + QStringLiteral("/Logs"));
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(evaluations, 1);
    QStringList labels;
    for (const QString& line : lines) {
        EXPECT_TRUE(kLine.match(line).hasMatch()) << line.toStdString();
        EXPECT_TRUE(line.contains(QStringLiteral("[FeatureLoggerTest.cpp:")));
        labels << kLine.match(line).captured(1);
    }
    labels.sort();
    EXPECT_EQ(labels, (QStringList{"DEBUG", "ERROR", "INFO", "NOTICE", "WARN"}));
}

TEST_F(LogFileTest, ConcurrentWritersProduceOnlyWholeLines)
{
    const FeatureLogger log(QStringLiteral("Chat"));
    constexpr int threads = 8, perThread = 200;
    QList<QThread*> workers;
    for (int t = 0; t < threads; ++t) {
        workers << QThread::create([&log, t] {
            for (int i = 0; i < perThread; ++i)
                log.info([&] { return QStringLiteral("thread=%1 i=%2 %3").arg(t).arg(i).arg(QString(100, u'x')); });
        });
        workers.last()->start();
    }
    for (QThread* w : workers) {
        w->wait();
        delete w;
    }
    const QStringList lines = readLines(dir.path() + QStringLiteral("/Logs"));
    ASSERT_EQ(lines.size(), threads * perThread);
    for (const QString& line : lines)
        ASSERT_TRUE(kLine.match(line).hasMatch()) << line.toStdString();
}

TEST_F(LogFileTest, DeletedFileAndFolderAreCreatedAgain)
{
    const FeatureLogger log(QStringLiteral("App"));
    log.info(QStringLiteral("first"));
    AppLogStore::shared().flush();
    QDir(dir.path() + QStringLiteral("/Logs")).removeRecursively();
    log.info(QStringLiteral("second"));
    const QStringList lines = readLines(dir.path() + QStringLiteral("/Logs"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("] second")));
}

TEST_F(LogFileTest, FolderBlockedByAFileDropsEntriesWithoutFailingTheCaller)
{
    QFile blocker(dir.path() + QStringLiteral("/Blocked"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    AppLogStore::shared().setDirectoryForTesting(dir.path() + QStringLiteral("/Blocked"));
    const FeatureLogger log(QStringLiteral("App"));
    log.error(QStringLiteral("lost"));
    AppLogStore::shared().flush();
    QFileInfo info(blocker.fileName());
    EXPECT_TRUE(info.isFile());
    EXPECT_EQ(info.size(), 0);
}

namespace {

int modeOf(const QString& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

} // namespace

TEST_F(LogFileTest, TheLogFolderAndFilesAreOwnerOnlyWhateverTheUmask)
{
    const FeatureLogger log(QStringLiteral("App"));
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
        SCOPED_TRACE(mask);
        const mode_t saved = ::umask(mask);
        const QString folder = dir.path() + QStringLiteral("/umask%1/Logs").arg(mask);
        AppLogStore::shared().setDirectoryForTesting(folder);
        log.notice(QStringLiteral("private"));
        AppLogStore::shared().flush();
        ::umask(saved);
        EXPECT_EQ(modeOf(folder), 0700);
        const QStringList files = QDir(folder).entryList({QStringLiteral("*.log")}, QDir::Files);
        ASSERT_EQ(files.size(), 1);
        EXPECT_EQ(modeOf(folder + QLatin1Char('/') + files.first()), 0600);
    }
}

TEST_F(LogFileTest, LogFilesOfEarlierRunsAreTightenedWhenTheFolderIsPrepared)
{
    const QString folder = dir.path() + QStringLiteral("/Logs");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
    const QString old = folder + QStringLiteral("/2020-01-01.log");
    QFile file(old);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[old line]\n");
    file.close();
    ASSERT_EQ(::chmod(QFile::encodeName(old).constData(), 0666), 0);
    AppLogStore::shared().prepare();
    AppLogStore::shared().flush();
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_EQ(modeOf(old), 0600);
    EXPECT_EQ(QFileInfo(old).size(), 11) << "only the mode changes";
}

// The day's log file is written only as a regular file of the log folder's
// own: a symlink in its place (to a file elsewhere) is neither followed nor
// has its target's mode changed.
TEST_F(LogFileTest, ADaysLogFileThatIsASymlinkIsNotFollowed)
{
    const QString folder = dir.path() + QStringLiteral("/Logs");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString target = dir.path() + QStringLiteral("/elsewhere.txt");
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("someone else's text\n");
    file.close();
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0644), 0);
    // Today's name, and the next minute's should the day turn meanwhile.
    const QDateTime now = QDateTime::currentDateTime();
    for (const QDateTime& moment : {now, now.addSecs(60)}) {
        const QString link = folder + QLatin1Char('/') + AppLogStore::fileNameFor(moment);
        if (!QFileInfo(link).isSymLink()) {
            ASSERT_TRUE(QFile::link(target, link));
        }
    }

    const FeatureLogger log(QStringLiteral("App"));
    log.notice(QStringLiteral("must not reach the target"));
    AppLogStore::shared().flush();

    EXPECT_EQ(modeOf(target), 0644);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("someone else's text\n"));
    EXPECT_TRUE(QFileInfo(folder + QLatin1Char('/') + AppLogStore::fileNameFor(now)).isSymLink());
}
