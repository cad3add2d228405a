// The single-instance socket between two starts: what a later start hands
// over reaches the running Kelm whole, and nothing else does.
#include "App/SingleInstance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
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

    // The running Kelm, with its own event loop.
    QThread running;
    running.start();
    auto* first = new SingleInstance(path);
    first->moveToThread(&running);
    QStringList handed;
    QObject::connect(first, &SingleInstance::argumentsReceived, first,
                     [&](const QStringList& arguments) { handed = arguments; }, Qt::DirectConnection);
    SingleInstance::Outcome firstOutcome{};
    QMetaObject::invokeMethod(first, [&] { firstOutcome = first->claim({}); }, Qt::BlockingQueuedConnection);
    EXPECT_EQ(firstOutcome, SingleInstance::Outcome::primary);

    SingleInstance second(path);
    EXPECT_EQ(second.claim({QStringLiteral("kelm://oauth/callback?code=2")}), SingleInstance::Outcome::handedOver);
    EXPECT_FALSE(second.isListening());
    QMetaObject::invokeMethod(first, [] {}, Qt::BlockingQueuedConnection);
    EXPECT_EQ(handed, QStringList{QStringLiteral("kelm://oauth/callback?code=2")});

    QMetaObject::invokeMethod(first, [first] { delete first; }, Qt::BlockingQueuedConnection);
    running.quit();
    running.wait();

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
