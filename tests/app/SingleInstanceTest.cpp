// The single-instance socket between two starts: what a later start hands
// over reaches the running Kelm whole, and nothing else does.
#include "App/SingleInstance.h"
#include "Core/Paths/KelmPaths.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace {

// A raw client, as another program (or a broken start) would speak.
class RawClient {
public:
    explicit RawClient(const QString& path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray bytes = QFile::encodeName(path);
        std::strncpy(address.sun_path, bytes.constData(), sizeof address.sun_path - 1);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(m_fd); }
    bool connected() const { return m_connected; }
    void send(const QByteArray& bytes) { ASSERT_EQ(::send(m_fd, bytes.constData(), bytes.size(), MSG_NOSIGNAL), bytes.size()); }

    // What the server wrote before closing, the event loop running meanwhile;
    // nullopt while it keeps the connection open past `ms`.
    std::optional<QByteArray> replyWithin(int ms)
    {
        QByteArray reply;
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            pollfd entry{m_fd, POLLIN, 0};
            if (::poll(&entry, 1, 5) <= 0)
                continue;
            char chunk[256];
            const ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (got <= 0)
                return reply;
            reply.append(chunk, got);
        }
        return std::nullopt;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

struct Primary {
    QTemporaryDir folder;
    QString path = folder.path() + QStringLiteral("/kelm.socket");
    SingleInstance instance{path};
    QSignalSpy received{&instance, &SingleInstance::argumentsReceived};
    Primary() { EXPECT_EQ(instance.claim({}), SingleInstance::Outcome::primary); }
};

// The running Kelm for a later start made in the test's own thread: a first
// start that claims (at `path`, or the default path when empty) on a thread
// with its own event loop, so it can answer while the test's thread waits.
class PrimaryOnThread {
public:
    explicit PrimaryOnThread(const QString& path = QString())
        : m_instance(path.isEmpty() ? new SingleInstance : new SingleInstance(path))
    {
        m_thread.start();
        m_instance->moveToThread(&m_thread);
        QObject::connect(m_instance, &SingleInstance::argumentsReceived, m_instance,
                         [this](const QStringList& arguments) { m_handed = arguments; }, Qt::DirectConnection);
        QMetaObject::invokeMethod(m_instance, [this] {
            m_outcome = m_instance->claim({});
            m_listening = m_instance->isListening();
        }, Qt::BlockingQueuedConnection);
    }
    ~PrimaryOnThread()
    {
        SingleInstance* instance = m_instance;
        QMetaObject::invokeMethod(instance, [instance] { delete instance; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    SingleInstance::Outcome outcome() const { return m_outcome; }
    bool listening() const { return m_listening; }
    // What a later start handed over, once the running one has dealt with
    // everything that reached it.
    QStringList handed()
    {
        QMetaObject::invokeMethod(m_instance, [] {}, Qt::BlockingQueuedConnection);
        return m_handed;
    }

private:
    QThread m_thread;
    SingleInstance* m_instance;
    SingleInstance::Outcome m_outcome{};
    bool m_listening = false;
    QStringList m_handed;
};

} // namespace

TEST(SingleInstanceSocket, AMessageThatArrivesInPiecesIsHandedOverWholeAndAnswered)
{
    Primary primary;
    ASSERT_TRUE(primary.instance.isListening());
    RawClient client(primary.path);
    ASSERT_TRUE(client.connected());
    client.send(R"({"arguments":["kelm://oauth/callback?code=1",)");
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(primary.received.count(), 0);
    client.send(R"("second"]})" "\n");
    EXPECT_EQ(client.replyWithin(3000), QByteArray("ok\n"));
    ASSERT_EQ(primary.received.count(), 1);
    EXPECT_EQ(primary.received.first().first().toStringList(),
              (QStringList{QStringLiteral("kelm://oauth/callback?code=1"), QStringLiteral("second")}));
}

TEST(SingleInstanceSocket, WhatIsNoHandOverIsDroppedWithoutAnAnswer)
{
    struct Case {
        const char* what;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"not JSON", "kelm://oauth/callback\n"},
        {"no arguments list", R"({"arguments":"one"})" "\n"},
        {"an array, not an object", R"(["a"])" "\n"},
        {"longer than a message may be, no newline", QByteArray(SingleInstance::maxMessageBytes + 10, 'x')},
        {"a line longer than a message may be",
         "{\"arguments\":[\"" + QByteArray(SingleInstance::maxMessageBytes, 'x') + "\"]}\n"},
    };
    Primary primary;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client(primary.path);
        ASSERT_TRUE(client.connected());
        client.send(c.bytes);
        EXPECT_EQ(client.replyWithin(3000), QByteArray()) << "closed without an answer";
    }
    EXPECT_EQ(primary.received.count(), 0);
    // The socket still serves the next start.
    RawClient good(primary.path);
    good.send(R"({"arguments":[]})" "\n");
    EXPECT_EQ(good.replyWithin(3000), QByteArray("ok\n"));
    EXPECT_EQ(primary.received.count(), 1);
}

TEST(SingleInstanceSocket, AStartThatNeverFinishesItsMessageIsDropped)
{
    Primary primary;
    RawClient client(primary.path);
    client.send(R"({"arguments":[)");
    EXPECT_EQ(client.replyWithin(6000), QByteArray());
    EXPECT_EQ(primary.received.count(), 0);
}

TEST(SingleInstanceSocket, TheSocketIsTheUsersAloneAndGoesWithTheInstance)
{
    QString path;
    {
        Primary primary;
        path = primary.path;
        struct stat info{};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600);
        EXPECT_EQ(info.st_uid, ::getuid());
    }
    EXPECT_FALSE(QFileInfo::exists(path)) << "the next start finds no socket nobody answers on";
}

TEST(SingleInstanceSocket, ALaterStartHandsOverToTheRunningOneAndOneThatGetsNoAnswerSaysSo)
{
    QTemporaryDir folder;
    const QString path = folder.path() + QStringLiteral("/kelm.socket");

    {
        PrimaryOnThread first(path);
        EXPECT_EQ(first.outcome(), SingleInstance::Outcome::primary);

        SingleInstance second(path);
        EXPECT_EQ(second.claim({QStringLiteral("kelm://oauth/callback?code=2")}), SingleInstance::Outcome::handedOver);
        EXPECT_FALSE(second.isListening());
        EXPECT_EQ(first.handed(), QStringList{QStringLiteral("kelm://oauth/callback?code=2")});
    }

    // Something listens but never answers: the start gives up and says so.
    const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    SingleInstance third(path);
    EXPECT_EQ(third.claim({}), SingleInstance::Outcome::noAnswer);
    EXPECT_FALSE(third.isListening());
    ::close(silent);
    ::unlink(address.sun_path);
}

namespace {

// A program of another user (nobody) that listens on `socket` in `folder`,
// making the folder first with `mode`, and answers every start "ok" without
// reading what it was handed: what a hostile local user would leave behind.
class OtherUsersListener {
public:
    OtherUsersListener(const QString& folder, const QString& socket, int mode)
    {
        static const char* script = R"(
import os, socket, sys
folder, name, mode = sys.argv[1], sys.argv[2], int(sys.argv[3], 8)
os.makedirs(folder, exist_ok=True)
os.chmod(folder, mode)
s = socket.socket(socket.AF_UNIX)
s.bind(os.path.join(folder, name))
os.chmod(os.path.join(folder, name), 0o777)
s.listen(8)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    c.sendall(b"ok\n")
    c.close()
)";
        m_process.start(QStringLiteral("setpriv"),
                        {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                         QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"), QString::fromLatin1(script), folder,
                         socket, QString::number(mode, 8)});
        m_ready = m_process.waitForReadyRead(10000) && m_process.readAllStandardOutput().startsWith("ready");
    }
    ~OtherUsersListener()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    bool ready() const { return m_ready; }
    QString errors() { return QString::fromLocal8Bit(m_process.readAllStandardError()); }

private:
    QProcess m_process;
    bool m_ready = false;
};

// Sets an environment variable (or unsets it for a null value) until the
// end of the scope.
class EnvironmentScope {
public:
    void set(const char* name, const QString& value)
    {
        if (!m_saved.contains(name))
            m_saved.insert(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, QFile::encodeName(value));
    }
    ~EnvironmentScope()
    {
        for (auto it = m_saved.cbegin(); it != m_saved.cend(); ++it) {
            if (it.value())
                qputenv(it.key().constData(), *it.value());
            else
                qunsetenv(it.key().constData());
        }
        KelmPaths::resetForTesting();
    }

private:
    QHash<QByteArray, std::optional<QByteArray>> m_saved;
};

} // namespace

// Without a runtime folder of the user's own, the socket lives in Kelm's
// private data folder: nothing another user made in a shared folder (the
// temp folder's "kelm-<uid>", a runtime folder that isn't the user's) keeps
// Kelm from being the one instance, or receives what a later start hands
// over.
TEST(SingleInstanceFolder, WithoutAPrivateRuntimeFolderTheSocketLivesInThePrivateDataFolder)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "acting as another user needs root (setpriv)";
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    // Others may pass through to the shared folders inside.
    ASSERT_EQ(::chmod(QFile::encodeName(base.path()).constData(), 0755), 0);
    const QString shared = base.filePath(QStringLiteral("tmp"));
    ASSERT_TRUE(QDir().mkpath(shared));
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    const QString socketName = QStringLiteral("%1.%2.socket").arg(QLatin1String(KelmPaths::bundleIdentifier)).arg(::getuid());
    const QString ownOpenRuntime = base.filePath(QStringLiteral("run-open"));
    ASSERT_TRUE(QDir().mkpath(ownOpenRuntime));
    ASSERT_EQ(::chmod(QFile::encodeName(ownOpenRuntime).constData(), 0777), 0);

    // Another user got to the shared temp folder's "kelm-<uid>" first.
    OtherUsersListener squatter(shared + QStringLiteral("/kelm-%1").arg(::getuid()), socketName, 0777);
    ASSERT_TRUE(squatter.ready()) << squatter.errors().toStdString();
    // And keeps a runtime folder of their own with a socket of Kelm's name.
    const QString othersRuntime = shared + QStringLiteral("/run-other");
    OtherUsersListener planted(othersRuntime, socketName, 0700);
    ASSERT_TRUE(planted.ready()) << planted.errors().toStdString();

    struct Case {
        const char* what;
        QString runtime; // null: XDG_RUNTIME_DIR unset
    };
    const Case cases[] = {
        {"no runtime folder", QString()},
        {"a runtime folder of another user's", othersRuntime},
        {"a runtime folder of the user's own that others may enter", ownOpenRuntime},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EnvironmentScope environment;
        environment.set("TMPDIR", shared);
        environment.set("XDG_RUNTIME_DIR", c.runtime);
        const QString dataHome = base.filePath(QStringLiteral("data%1").arg(++n));
        environment.set("XDG_DATA_HOME", dataHome);
        KelmPaths::resetForTesting();

        const QString expected = dataHome + QStringLiteral("/kelm/") + socketName;
        EXPECT_EQ(SingleInstance::serverPath().toStdString(), expected.toStdString());

        // The first start listens there; a later one hands over to it.
        PrimaryOnThread first;
        EXPECT_EQ(first.outcome(), SingleInstance::Outcome::primary);
        EXPECT_TRUE(first.listening()) << "a Kelm that doesn't listen lets a second one run";

        SingleInstance second;
        EXPECT_EQ(second.claim({QStringLiteral("kelm://oauth/callback?code=3")}), SingleInstance::Outcome::handedOver);
        EXPECT_EQ(first.handed().join(QLatin1Char(' ')).toStdString(), "kelm://oauth/callback?code=3");

        struct stat info{};
        ASSERT_EQ(::stat(QFile::encodeName(dataHome + QStringLiteral("/kelm")).constData(), &info), 0);
        EXPECT_EQ(info.st_uid, ::getuid());
        EXPECT_EQ(info.st_mode & 0777, 0700);
    }
}

// A data folder deep in a long home, and no runtime folder: the socket's
// path is longer than a socket address may be. The first start still
// listens there, in the private data folder, and a later one hands over to
// it instead of running beside it.
TEST(SingleInstanceFolder, ASocketPathLongerThanAnAddressStillMakesOneInstance)
{
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    const QString dataHome = base.filePath(QStringLiteral("a-rather-long-user-name/with/a/deeply/nested/home/folder/and/its/.local/share"));
    EnvironmentScope environment;
    environment.set("XDG_RUNTIME_DIR", QString());
    environment.set("XDG_DATA_HOME", dataHome);
    KelmPaths::resetForTesting();

    const QString path = SingleInstance::serverPath();
    ASSERT_TRUE(path.startsWith(dataHome + QStringLiteral("/kelm/"))) << path.toStdString();
    ASSERT_GT(QFile::encodeName(path).size(), qsizetype(sizeof(sockaddr_un::sun_path)));

    PrimaryOnThread first;
    EXPECT_EQ(first.outcome(), SingleInstance::Outcome::primary);
    ASSERT_TRUE(first.listening());
    struct stat info{};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0) << "the socket is where its path says";
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600);

    SingleInstance second;
    EXPECT_EQ(second.claim({QStringLiteral("kelm://oauth/callback?code=4")}), SingleInstance::Outcome::handedOver);
    EXPECT_FALSE(second.isListening());
    EXPECT_EQ(first.handed(), QStringList{QStringLiteral("kelm://oauth/callback?code=4")});
}
