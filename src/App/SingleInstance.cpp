#include "App/SingleInstance.h"

#include "Core/Logging/FeatureLogger.h"
#include "Core/Paths/KelmPaths.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

static const FeatureLogger appLog(QStringLiteral("App"));

namespace {

// The line a later start sends: its arguments as JSON.
QByteArray handOverMessage(const QStringList& arguments)
{
    const QJsonObject message{{QStringLiteral("arguments"), QJsonArray::fromStringList(arguments)}};
    return QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
}

constexpr int connectTimeoutMs = 1000;
constexpr int answerTimeoutMs = 3000;
constexpr int readTimeoutMs = 3000;
const QByteArray okAnswer = QByteArrayLiteral("ok\n");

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

// Whether `path` is a folder of this user's that nobody else may enter.
bool isPrivateFolder(const QString& path)
{
    struct stat info{};
    return !path.isEmpty() && stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode)
           && info.st_uid == getuid() && (info.st_mode & 077) == 0;
}

// A folder only this user can enter: the runtime folder when it is one, else
// Kelm's own data folder (made 0700). Never a folder under the shared temp
// folder, where another user could take the name first and keep this Kelm
// from listening, or plant a socket of theirs.
QString privateFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (isPrivateFolder(runtime))
        return runtime;
    const QString data = KelmPaths::dataDirectory();
    if (KelmPaths::ensurePrivateDirectory(data).isEmpty() && isPrivateFolder(data))
        return data;
    return {};
}

// An open file descriptor, closed with its owner.
class Descriptor {
public:
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int fd = -1;
};

bool setAddress(const QByteArray& bytes, sockaddr_un* address)
{
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    if (bytes.isEmpty() || size_t(bytes.size()) >= sizeof address->sun_path)
        return false;
    std::memcpy(address->sun_path, bytes.constData(), size_t(bytes.size()));
    return true;
}

// The socket address for `path`. A path longer than an address may be (a
// data folder deep in a long home) is reached through a descriptor of its
// folder, "/proc/self/fd/N/<name>", which `folder` keeps open while the
// address is used: the socket stays in the user's private folder, where no
// other user can make it first. False when neither fits.
bool addressFor(const QString& path, sockaddr_un* address, Descriptor* folder)
{
    const QByteArray bytes = QFile::encodeName(path);
    if (setAddress(bytes, address))
        return true;
    const qsizetype slash = bytes.lastIndexOf('/');
    if (slash < 0)
        return false;
    const QByteArray folderPath = slash == 0 ? QByteArray("/") : bytes.left(slash);
    folder->fd = ::open(folderPath.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // The folder opened is the user's alone, whatever its path names now.
    struct stat info{};
    if (folder->fd < 0 || ::fstat(folder->fd, &info) != 0 || info.st_uid != getuid() || (info.st_mode & 077) != 0)
        return false;
    return setAddress("/proc/self/fd/" + QByteArray::number(folder->fd) + bytes.mid(slash), address);
}

// Waits until `fd` is ready for `events`, at most `timeoutMs`.
bool waitFor(int fd, short events, qint64 timeoutMs)
{
    pollfd entry{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, int(std::max<qint64>(timeoutMs, 0)));
        if (ready >= 0)
            return ready > 0;
        if (errno != EINTR)
            return false;
    }
}

} // namespace

// One start handing over: its bytes until the first newline, then the
// answer. Dropped when it says nothing for a while or too much.
class SingleInstance::Connection : public QObject {
public:
    Connection(int fd, SingleInstance* owner)
        : QObject(owner)
        , m_fd(fd)
        , m_notifier(fd, QSocketNotifier::Read, this)
    {
        connect(&m_notifier, &QSocketNotifier::activated, this, [this, owner] { readFrom(owner); });
        // A start that never finishes its message is dropped.
        QTimer::singleShot(readTimeoutMs, this, [this] { close(); });
    }
    ~Connection() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    void acknowledge()
    {
        // A few bytes into an empty socket buffer: never blocks.
        [[maybe_unused]] const ssize_t sent = ::send(m_fd, okAnswer.constData(), size_t(okAnswer.size()), MSG_NOSIGNAL);
        close();
    }

    void close()
    {
        m_notifier.setEnabled(false);
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        deleteLater();
    }

private:
    void readFrom(SingleInstance* owner)
    {
        char chunk[4096];
        for (;;) {
            const ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (got > 0) {
                m_buffer.append(chunk, got);
                const qsizetype newline = m_buffer.indexOf('\n');
                if (newline >= 0 || m_buffer.size() > maxMessageBytes) {
                    if (newline < 0 || newline > maxMessageBytes) {
                        appLog.warning([] { return QStringLiteral("Dropped an oversized hand-over"); });
                        close();
                    } else {
                        owner->finish(this, m_buffer.left(newline));
                    }
                    return;
                }
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            // The other end went away before its message was complete.
            close();
            return;
        }
    }

    int m_fd;
    QSocketNotifier m_notifier;
    QByteArray m_buffer;
};

SingleInstance::SingleInstance(const QString& socketPath, QObject* parent)
    : QObject(parent)
    , m_path(socketPath.isEmpty() ? serverPath() : socketPath)
    , m_dataPath(socketPath.isEmpty() ? dataFolderPath() : QString())
{
}

SingleInstance::~SingleInstance()
{
    stopListening();
}

QString SingleInstance::serverPath()
{
    const QString folder = privateFolder();
    if (folder.isEmpty())
        return {};
    return folder + QStringLiteral("/%1.%2.socket").arg(QString::fromLatin1(KelmPaths::bundleIdentifier)).arg(getuid());
}

QString SingleInstance::dataFolderPath()
{
    const QString data = KelmPaths::dataDirectory();
    if (!KelmPaths::ensurePrivateDirectory(data).isEmpty() || !isPrivateFolder(data))
        return {};
    const QString path = data + QStringLiteral("/%1.%2.socket").arg(QString::fromLatin1(KelmPaths::bundleIdentifier)).arg(getuid());
    return path == serverPath() ? QString() : path;
}

bool SingleInstance::isListening() const
{
    return !m_listeners.isEmpty();
}

SingleInstance::Outcome SingleInstance::claim(const QStringList& arguments)
{
    if (m_path.isEmpty()) {
        appLog.warning([] { return QStringLiteral("No private folder for the single-instance socket; running anyway"); });
        return Outcome::primary;
    }
    // One start at a time decides: two Kelms started together must not both
    // find nobody and both listen. Starts that share a runtime folder or a
    // data folder meet at one of the two locks (always taken in this order).
    QLockFile lock(m_path + QStringLiteral(".lock"));
    lock.setStaleLockTime(0); // stale only when its process is gone
    bool locked = lock.tryLock(5000);
    std::optional<QLockFile> dataLock;
    if (!m_dataPath.isEmpty()) {
        dataLock.emplace(m_dataPath + QStringLiteral(".lock"));
        dataLock->setStaleLockTime(0);
        locked = dataLock->tryLock(5000) && locked;
    }

    for (const QString& path : {m_path, m_dataPath}) {
        if (path.isEmpty())
            continue;
        bool answered = false;
        if (handOver(path, arguments, &answered))
            return Outcome::handedOver;
        if (answered)
            return handOverMessage(arguments).size() > maxMessageBytes ? Outcome::tooLong : Outcome::noAnswer;
    }

    if (!locked)
        appLog.warning([] { return QStringLiteral("Single-instance lock not taken; listening anyway"); });
    listen(m_path);
    if (!m_dataPath.isEmpty())
        listen(m_dataPath);
    return Outcome::primary;
}

bool SingleInstance::handOver(const QString& path, const QStringList& arguments, bool* connectedButUnanswered)
{
    *connectedButUnanswered = false;
    sockaddr_un address;
    Descriptor folder;
    if (!addressFor(path, &address, &folder))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    const auto closeSocket = qScopeGuard([fd] { ::close(fd); });
    QElapsedTimer timer;
    timer.start();
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EINTR)
            continue;
        // A full queue of waiting starts: try again for a moment.
        if (errno == EAGAIN && timer.elapsed() < connectTimeoutMs) {
            ::usleep(10 * 1000);
            continue;
        }
        // Nobody listens (no socket, or one a Kelm that ended left behind).
        return false;
    }
    if (!peerIsSameUser(fd)) {
        appLog.error([] { return QStringLiteral("Single-instance socket belongs to another user; not handing over"); });
        *connectedButUnanswered = true;
        return false;
    }
    const QByteArray bytes = handOverMessage(arguments);
    if (bytes.size() > maxMessageBytes) {
        appLog.error([&] { return QStringLiteral("Arguments too long to hand over bytes=%1").arg(bytes.size()); });
        *connectedButUnanswered = true;
        return false;
    }
    *connectedButUnanswered = true;
    timer.restart();
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t sent = ::send(fd, bytes.constData() + written, size_t(bytes.size() - written), MSG_NOSIGNAL);
        if (sent > 0) {
            written += sent;
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && errno == EAGAIN) {
            if (!waitFor(fd, POLLOUT, answerTimeoutMs - timer.elapsed()))
                return false;
        } else {
            return false;
        }
    }
    QByteArray reply;
    char chunk[64];
    while (!reply.contains('\n') && reply.size() <= okAnswer.size()) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got > 0) {
            reply.append(chunk, got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else if (got < 0 && errno == EAGAIN) {
            if (!waitFor(fd, POLLIN, answerTimeoutMs - timer.elapsed()))
                break;
        } else {
            break;
        }
    }
    if (reply == okAnswer) {
        *connectedButUnanswered = false;
        return true;
    }
    return false;
}

bool SingleInstance::listen(const QString& path)
{
    sockaddr_un address;
    int fd = -1;
    auto fail = [&](const char* step) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        appLog.error([&] {
            return QStringLiteral("Single-instance socket not available error=%1: %2").arg(QLatin1String(step), reason);
        });
        if (fd >= 0)
            ::close(fd);
        return false;
    };
    Descriptor folder;
    if (!addressFor(path, &address, &folder)) {
        errno = ENAMETOOLONG;
        return fail("bind");
    }
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return fail("socket");
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Nobody answered on it, so the socket was left by a Kelm that ended
        // without closing it.
        if (errno != EADDRINUSE)
            return fail("bind");
        ::unlink(address.sun_path);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return fail("bind");
    }
    // Only this user may connect (the folder is private as well).
    ::chmod(address.sun_path, S_IRUSR | S_IWUSR);
    if (::listen(fd, 16) != 0)
        return fail("listen");
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this, fd] { accept(fd); });
    m_listeners.append({path, fd, notifier});
    return true;
}

void SingleInstance::stopListening()
{
    for (const Listener& listener : std::exchange(m_listeners, {})) {
        delete listener.notifier;
        ::close(listener.fd);
        // The next Kelm finds no socket rather than one nobody answers on.
        ::unlink(QFile::encodeName(listener.path).constData());
    }
}

void SingleInstance::accept(int listener)
{
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        if (!peerIsSameUser(fd)) {
            appLog.error([] { return QStringLiteral("Refused a hand-over from another user"); });
            ::close(fd);
            continue;
        }
        new Connection(fd, this);
    }
}

void SingleInstance::finish(Connection* connection, const QByteArray& line)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line.trimmed(), &error);
    const QJsonValue list = document.object().value(QStringLiteral("arguments"));
    if (error.error != QJsonParseError::NoError || !list.isArray()) {
        appLog.warning([] { return QStringLiteral("Dropped a malformed hand-over"); });
        connection->close();
        return;
    }
    QStringList arguments;
    for (const QJsonValue& value : list.toArray())
        arguments << value.toString();
    connection->acknowledge();
    // The count only: an argument may be a sign-in address with a code in it.
    appLog.notice([&] { return QStringLiteral("Another start handed over arguments count=%1").arg(arguments.size()); });
    emit argumentsReceived(arguments);
}
