// The kelm executable itself, started as a user would start it with an empty
// data folder, then again; and once with its data folder blocked.
#include "Core/Persistence/ModelStore.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

namespace {

const QRegularExpression kLogLine(QStringLiteral(
    R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} [+-]\d{4}\] \[(DEBUG|INFO|NOTICE|WARN|ERROR)\] \[[^\]]+\] \[[^:\]]+:\d+\] .*$)"));

class KelmRun {
public:
    explicit KelmRun(const QString& dataHome)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
        if (env.value(QStringLiteral("DISPLAY")).isEmpty())
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(KELM_BINARY), {});
    }
    ~KelmRun() { stop(); }

    // Waits until `done` holds (checked every 50 ms) or 15 s have passed.
    bool waitFor(const std::function<bool()>& done)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 15000) {
            process.waitForReadyRead(50);
            stderrText += QString::fromUtf8(process.readAllStandardError());
            if (done())
                return true;
            if (process.state() == QProcess::NotRunning)
                return done();
        }
        return false;
    }

    // Ends Kelm the way the session would (SIGTERM).
    void stop()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(5000)) {
                process.kill();
                process.waitForFinished(5000);
            }
        }
        stderrText += QString::fromUtf8(process.readAllStandardError());
    }

    QProcess process;
    QString stderrText;
};

QStringList logLines(const QString& folder)
{
    QStringList lines;
    for (const QString& name : QDir(folder).entryList({QStringLiteral("*.log")}, QDir::Files)) {
        QFile file(folder + QLatin1Char('/') + name);
        if (file.open(QIODevice::ReadOnly))
            lines += QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    return lines;
}

qsizetype countContaining(const QStringList& lines, const QString& text)
{
    return std::count_if(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(text); });
}

} // namespace

TEST(KelmStartup, FirstStartSeedsTheStoreAndASecondChangesNothing)
{
    QTemporaryDir home;
    const QString data = home.filePath(QStringLiteral("kelm"));
    const QString logs = data + QStringLiteral("/Logs");
    const QString ready = QStringLiteral("Settings ready");

    {
        KelmRun run(home.path());
        ASSERT_TRUE(run.waitFor([&] { return countContaining(logLines(logs), ready) == 1; })) << run.stderrText.toStdString();
        EXPECT_EQ(run.process.state(), QProcess::Running) << "Kelm keeps running until it is quit";
    }
    EXPECT_EQ(QFile::permissions(data) & (QFile::ReadOther | QFile::ReadGroup), 0);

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
        ASSERT_TRUE(run.waitFor([&] { return countContaining(logLines(logs), ready) == 2; })) << run.stderrText.toStdString();
    }
    const QList<AppSettings> second = readSettings();
    ASSERT_EQ(second.size(), 1);
    EXPECT_TRUE(second[0].hasSameFields(first[0]));

    const QStringList lines = logLines(logs);
    for (const QString& line : lines)
        EXPECT_TRUE(kLogLine.match(line).hasMatch()) << line.toStdString();
    EXPECT_EQ(countContaining(lines, QStringLiteral("[NOTICE] [App] [AppDelegate.cpp:")), lines.size());
    EXPECT_EQ(countContaining(lines, QStringLiteral("] Application launch started")), 2);
    EXPECT_EQ(countContaining(lines, QStringLiteral("created=true")), 1);
    EXPECT_EQ(countContaining(lines, QStringLiteral("created=false repaired=none commandsMigrated=0")), 1);
}

TEST(KelmStartup, ABlockedDataFolderIsReportedWithThePath)
{
    QTemporaryDir home;
    QFile blocker(home.filePath(QStringLiteral("kelm")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    KelmRun run(home.path());
    ASSERT_TRUE(run.waitFor([&] { return run.stderrText.contains(QStringLiteral("Unable to initialize")); }))
        << run.stderrText.toStdString();
    EXPECT_TRUE(run.stderrText.contains(QStringLiteral("Persistent ModelContainer failed error=Kelm.StoreError(0)")));
    EXPECT_EQ(run.process.state(), QProcess::Running) << "Kelm runs on without its store";

    // Under the test desktop the alert is a real window.
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (!qEnvironmentVariableIsEmpty("DISPLAY") && !xdotool.isEmpty()) {
        EXPECT_TRUE(run.waitFor([&] {
            QProcess search;
            search.start(xdotool, {QStringLiteral("search"), QStringLiteral("--name"),
                                   QStringLiteral("Data Store Unavailable")});
            search.waitForFinished(2000);
            return !search.readAllStandardOutput().trimmed().isEmpty();
        }));
    }
    run.stop();
    EXPECT_TRUE(QFileInfo(blocker.fileName()).isFile());
}
