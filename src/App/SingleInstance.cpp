#include "App/SingleInstance.h"

#include "Core/Logging/FeatureLogger.h"
#include "Core/Paths/KelmPaths.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QTimer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static const FeatureLogger appLog(QStringLiteral("App"));

namespace {

constexpr int connectTimeoutMs = 1000;
constexpr int answerTimeoutMs = 3000;
constexpr int readTimeoutMs = 3000;
const QByteArray answer = QByteArrayLiteral("ok\n");

// Whether the process at the other end of a connected local socket runs as
// this user.
bool peerIsSameUser(qintptr descriptor)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (descriptor < 0 || getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == getuid();
}

// A folder only this user can enter: the runtime folder when it is one,
// else a private folder under the temp folder.
QString privateFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    struct stat info{};
    if (!runtime.isEmpty() && stat(QFile::encodeName(runtime).constData(), &info) == 0 && S_ISDIR(info.st_mode)
        && info.st_uid == getuid() && (info.st_mode & 077) == 0)
        return runtime;
    const QString folder = QDir::tempPath() + QStringLiteral("/kelm-%1").arg(getuid());
    if (KelmPaths::ensurePrivateDirectory(folder).isEmpty()) {
        // It must be ours and private; another user may have made it first.
        if (stat(QFile::encodeName(folder).constData(), &info) == 0 && info.st_uid == getuid()
            && (info.st_mode & 077) == 0)
            return folder;
    }
    return {};
}

} // namespace

SingleInstance::SingleInstance(const QString& socketPath, QObject* parent)
    : QObject(parent)
    , m_path(socketPath.isEmpty() ? serverPath() : socketPath)
{
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::serverPath()
{
    const QString folder = privateFolder();
    if (folder.isEmpty())
        return {};
    return folder + QStringLiteral("/%1.%2.socket").arg(QString::fromLatin1(KelmPaths::bundleIdentifier)).arg(getuid());
}

bool SingleInstance::isListening() const
{
    return m_server && m_server->isListening();
}

SingleInstance::Outcome SingleInstance::claim(const QStringList& arguments)
{
    if (m_path.isEmpty()) {
        appLog.warning([] { return QStringLiteral("No private folder for the single-instance socket; running anyway"); });
        return Outcome::primary;
    }
    // One start at a time decides: two Kelms started together must not both
    // find nobody and both listen.
    QLockFile lock(m_path + QStringLiteral(".lock"));
    lock.setStaleLockTime(0); // stale only when its process is gone
    const bool locked = lock.tryLock(5000);

    bool answered = false;
    if (handOver(arguments, &answered))
        return Outcome::handedOver;
    if (answered)
        return Outcome::noAnswer;

    if (!locked)
        appLog.warning([] { return QStringLiteral("Single-instance lock not taken; listening anyway"); });
    listen();
    return Outcome::primary;
}

bool SingleInstance::handOver(const QStringList& arguments, bool* connectedButUnanswered)
{
    *connectedButUnanswered = false;
    QLocalSocket socket;
    socket.connectToServer(m_path);
    if (!socket.waitForConnected(connectTimeoutMs))
        return false;
    if (!peerIsSameUser(socket.socketDescriptor())) {
        appLog.error([] { return QStringLiteral("Single-instance socket belongs to another user; not handing over"); });
        *connectedButUnanswered = true;
        return false;
    }
    QJsonObject message{{QStringLiteral("arguments"), QJsonArray::fromStringList(arguments)}};
    QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
    if (bytes.size() > maxMessageBytes) {
        appLog.error([&] { return QStringLiteral("Arguments too long to hand over bytes=%1").arg(bytes.size()); });
        *connectedButUnanswered = true;
        return false;
    }
    socket.write(bytes);
    socket.flush();
    QByteArray reply;
    QElapsedTimer timer;
    timer.start();
    while (!reply.contains('\n') && timer.elapsed() < answerTimeoutMs
           && socket.state() == QLocalSocket::ConnectedState) {
        if (socket.waitForReadyRead(int(answerTimeoutMs - timer.elapsed())))
            reply += socket.readAll();
    }
    reply += socket.readAll();
    if (reply == answer)
        return true;
    *connectedButUnanswered = true;
    return false;
}

bool SingleInstance::listen()
{
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_path)) {
        // Nobody answered on it, so the socket was left by a Kelm that ended
        // without closing it.
        QLocalServer::removeServer(m_path);
        if (!m_server->listen(m_path)) {
            appLog.error([&] {
                return QStringLiteral("Single-instance socket not available error=%1").arg(m_server->errorString());
            });
            m_server.reset();
            return false;
        }
    }
    connect(m_server.get(), &QLocalServer::newConnection, this, &SingleInstance::accept);
    return true;
}

void SingleInstance::accept()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        if (!peerIsSameUser(socket->socketDescriptor())) {
            appLog.error([] { return QStringLiteral("Refused a hand-over from another user"); });
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // A start that never finishes its message is dropped.
        QTimer::singleShot(readTimeoutMs, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (socket->bytesAvailable() > 0)
            read(socket);
    }
}

void SingleInstance::read(QLocalSocket* socket)
{
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > maxMessageBytes) {
            appLog.warning([] { return QStringLiteral("Dropped an oversized hand-over"); });
            socket->abort();
            socket->deleteLater();
        }
        return;
    }
    const QByteArray line = socket->readLine(maxMessageBytes + 1);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line.trimmed(), &error);
    const QJsonValue list = document.object().value(QStringLiteral("arguments"));
    if (error.error != QJsonParseError::NoError || !list.isArray()) {
        appLog.warning([] { return QStringLiteral("Dropped a malformed hand-over"); });
        socket->abort();
        socket->deleteLater();
        return;
    }
    QStringList arguments;
    for (const QJsonValue& value : list.toArray())
        arguments << value.toString();
    socket->write(answer);
    socket->flush();
    socket->disconnectFromServer();
    // The count only: an argument may be a sign-in address with a code in it.
    appLog.notice([&] { return QStringLiteral("Another start handed over arguments count=%1").arg(arguments.size()); });
    emit argumentsReceived(arguments);
}
