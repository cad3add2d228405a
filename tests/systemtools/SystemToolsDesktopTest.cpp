// The tools that reach the desktop: the clipboard on the test X server, read
// and written by other programs too, and notifications posted to a
// notification server on the test session bus.
#include "Features/SystemTools/ProcessRunner.h"
#include "Features/SystemTools/SystemToolManager.h"
#include "platform/notifications/DesktopNotifications.h"

#include "SystemToolsTestSupport.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <signal.h>

using namespace systemtoolstest;

// Stands in for the desktop's notification server, on a bus connection of
// its own so that calls really travel through the bus.
class MarkupNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Posted {
        QString appName;
        QString title;
        QString body;
    };
    QList<Posted> posted;
    QStringList capabilities{QStringLiteral("body"), QStringLiteral("body-markup")};

public slots:
    uint Notify(const QString& appName, uint, const QString&, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap&, int)
    {
        posted.append({appName, summary, body});
        return uint(posted.size());
    }
    QStringList GetCapabilities() { return capabilities; }
};

namespace {

const QString serviceName = QStringLiteral("org.freedesktop.Notifications");
const QString objectPath = QStringLiteral("/org/freedesktop/Notifications");

class SystemToolsDesktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("KELM_TEST_DESKTOP") || QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "needs the test desktop (scripts/test-session.sh)";
        manager = std::make_unique<SystemToolManager>(dir.filePath(QStringLiteral("kelm.conf")));
    }

    llm::Tool tool(const QString& name)
    {
        return manager->activeTools(ToolExecutionPolicy(true, name)).value(name);
    }

    // Runs a program while the event loop turns, so that Kelm can answer
    // its clipboard requests; gives its output.
    QString runProgram(const QString& program, const QStringList& arguments, const QByteArray& input = {})
    {
        QProcess process;
        process.start(program, arguments);
        if (!input.isNull()) {
            process.write(input);
            process.closeWriteChannel();
        }
        spinUntil([&] { return process.state() == QProcess::NotRunning; }, 10000);
        return QString::fromUtf8(process.readAllStandardOutput());
    }

    QTemporaryDir dir;
    std::unique_ptr<SystemToolManager> manager;
};

TEST_F(SystemToolsDesktop, TheClipboardToolsShareTheClipboardWithOtherPrograms)
{
    const llm::Tool get = tool(QStringLiteral("clipboard_get"));
    const llm::Tool set = tool(QStringLiteral("clipboard_set"));

    const QString text = QStringLiteral("Grüße «Kelm»\nline two");
    EXPECT_EQ(callToolText(set, QJsonObject{{"text", text}}), QStringLiteral("Copied to clipboard."));
    EXPECT_EQ(callToolText(get, QJsonObject{{"reason", "check"}}), text);
    // Another program pastes what the tool copied.
    EXPECT_EQ(runProgram(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")}),
              text);

    // What another program copies, the tool reads (its input is ignored).
    runProgram(QStringLiteral("xclip"), {QStringLiteral("-i"), QStringLiteral("-selection"), QStringLiteral("clipboard")},
               QByteArray("from xclip"));
    EXPECT_TRUE(spinUntil([&] { return QGuiApplication::clipboard()->text() == QLatin1String("from xclip"); }, 5000));
    EXPECT_EQ(callToolText(get, QJsonValue(QStringLiteral("not an object"))), QStringLiteral("from xclip"));

    // No text empties the clipboard.
    EXPECT_EQ(callToolText(set, QJsonObject{}), QStringLiteral("Copied to clipboard."));
    EXPECT_EQ(callToolText(get), QStringLiteral("(clipboard is empty)"));
}

// A clipboard of megabytes reaches the model cut as every tool's output is,
// with the same note, and never in the middle of a character.
TEST_F(SystemToolsDesktop, ALargeClipboardIsCutWithTheToolsNote)
{
    const qsizetype cap = ProcessRunner::outputCap;
    const QString kept(cap - 1, QLatin1Char('a'));
    const QString large = kept + QStringLiteral("\U0001F600") + QString(200000, QLatin1Char('b'));
    runProgram(QStringLiteral("xclip"), {QStringLiteral("-i"), QStringLiteral("-selection"), QStringLiteral("clipboard")},
               large.toUtf8());
    ASSERT_TRUE(spinUntil([&] { return QGuiApplication::clipboard()->text().size() == large.size(); }, 10000));
    const QString answer = callToolText(tool(QStringLiteral("clipboard_get")));
    EXPECT_EQ(answer.size(), kept.size() + ProcessRunner::truncationMarker.size());
    EXPECT_TRUE(answer == kept + ProcessRunner::truncationMarker) << answer.right(40).toStdString();
    // A clipboard just under the cap comes whole.
    EXPECT_EQ(callToolText(tool(QStringLiteral("clipboard_set")), QJsonObject{{"text", kept}}),
              QStringLiteral("Copied to clipboard."));
    EXPECT_TRUE(callToolText(tool(QStringLiteral("clipboard_get"))) == kept);
}

// A program that owns the clipboard and answers nothing (suspended): the
// tool says so instead of holding the interface while it waits, and the
// clipboard stays the program's.
TEST_F(SystemToolsDesktop, TheClipboardToolSaysSoWhenTheClipboardsOwnerDoesNotAnswer)
{
    QProcess owner; // xclip stays in the foreground and serves until it loses the clipboard
    owner.start(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-i"), QStringLiteral("-selection"),
                                          QStringLiteral("clipboard")});
    ASSERT_TRUE(owner.waitForStarted(5000));
    owner.write("held by a suspended program");
    owner.closeWriteChannel();
    ASSERT_TRUE(spinUntil([&] { return QGuiApplication::clipboard()->text() == QLatin1String("held by a suspended program"); },
                          5000));
    ASSERT_EQ(::kill(pid_t(owner.processId()), SIGSTOP), 0);
    const QString answer = callToolText(tool(QStringLiteral("clipboard_get")));
    ::kill(pid_t(owner.processId()), SIGCONT);
    EXPECT_TRUE(answer.startsWith(QStringLiteral("Error: The program holding the clipboard does not answer")))
        << answer.toStdString();
    EXPECT_EQ(runProgram(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")}),
              QStringLiteral("held by a suspended program"));
    owner.kill();
    owner.waitForFinished(2000);
}

TEST_F(SystemToolsDesktop, NotifyPostsToTheServerAndEscapesTheBodyForMarkup)
{
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("test-notifier"));
    MarkupNotificationServer server;
    if (!bus.registerService(serviceName))
        GTEST_SKIP() << "another notification server owns the name";
    ASSERT_TRUE(bus.registerObject(objectPath, &server, QDBusConnection::ExportAllSlots));

    const llm::Tool notify = tool(QStringLiteral("notify"));
    EXPECT_EQ(callToolText(notify, QJsonObject{{"title", "Build <done> & \"ok\""}, {"message", "3 < 4 & 5 > 2"}}),
              QStringLiteral("Notification sent: Build <done> & \"ok\""));
    ASSERT_EQ(server.posted.size(), 1);
    EXPECT_EQ(server.posted[0].appName, QStringLiteral("Kelm"));
    EXPECT_EQ(server.posted[0].title, QStringLiteral("Build <done> & \"ok\"")) << "a summary is never markup";
    EXPECT_EQ(server.posted[0].body, QStringLiteral("3 &lt; 4 &amp; 5 &gt; 2"));

    // A server without markup gets the text as it is; no title is allowed.
    server.capabilities = {QStringLiteral("body")};
    EXPECT_EQ(callToolText(notify, QJsonObject{{"message", "a < b"}}), QStringLiteral("Notification sent: "));
    ASSERT_EQ(server.posted.size(), 2);
    EXPECT_EQ(server.posted[1].body, QStringLiteral("a < b"));
    EXPECT_EQ(server.posted[1].title, QString());

    // With no server at all the model hears why.
    bus.unregisterObject(objectPath);
    bus.unregisterService(serviceName);
    const QString failed = callToolText(notify, QJsonObject{{"title", "x"}});
    EXPECT_TRUE(failed.startsWith(QStringLiteral("Error: "))) << failed.toStdString();
    EXPECT_EQ(server.posted.size(), 2);
    QDBusConnection::disconnectFromBus(QStringLiteral("test-notifier"));
}

TEST(NotificationMarkup, OnlyTheThreeMarkupCharactersAreEscaped)
{
    EXPECT_EQ(DesktopNotifications::escapeBodyMarkup(QStringLiteral("<b>Tom & \"Jerry\"</b> 'x' é")),
              QStringLiteral("&lt;b&gt;Tom &amp; \"Jerry\"&lt;/b&gt; 'x' é"));
    EXPECT_EQ(DesktopNotifications::escapeBodyMarkup(QStringLiteral("&amp;")), QStringLiteral("&amp;amp;"));
}

} // namespace

#include "SystemToolsDesktopTest.moc"
