#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QSocketNotifier;

// Kelm runs once per user. The first Kelm listens on a local socket named
// after the bundle id and the user, in the user's private runtime folder
// ($XDG_RUNTIME_DIR when it is the user's own and 0700, else Kelm's 0700 data
// folder; never a folder others can write to; a path too long for a socket
// address is reached through a descriptor of that folder). It listens in its
// data folder too, so a start whose environment names no runtime folder, or
// another one (after `su`, from cron), still finds the Kelm using that store. A later start
// hands its arguments (for example a "kelm://oauth/callback…" address) to the
// running Kelm, which comes forward, and then exits.
//
// Both ends check that the other side belongs to the same user (the
// socket's peer credentials), so no other account can hand Kelm an address
// or receive one. Plain Unix-domain sockets: the tray starts without Qt's
// network stack.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        primary,    // no Kelm was running: this one listens now
        handedOver, // a running Kelm took the arguments: exit
        noAnswer,   // a running Kelm did not take them: exit with an error
        tooLong,    // a running Kelm was found, but the arguments don't fit in a message
    };

    // The longest message a start may hand over.
    static constexpr qint64 maxMessageBytes = 64 * 1024;

    // `socketPath` empty: the path for this user (see serverPath()).
    explicit SingleInstance(const QString& socketPath = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    // The socket's path for this user.
    static QString serverPath();
    // The socket in the data folder, where every start that uses this store
    // looks, whatever its runtime folder; empty when it is serverPath()
    // itself or the data folder can't be used.
    static QString dataFolderPath();

    // Hands `arguments` to a running Kelm, or becomes the running one.
    Outcome claim(const QStringList& arguments);

    bool isListening() const;
    QString socketPath() const { return m_path; }

signals:
    // A later start handed over its arguments (possibly none).
    void argumentsReceived(const QStringList& arguments);

private:
    class Connection;

    struct Listener {
        QString path;
        int fd = -1;
        QSocketNotifier* notifier = nullptr;
    };

    bool handOver(const QString& path, const QStringList& arguments, bool* answered);
    bool listen(const QString& path);
    void stopListening();
    void accept(int listener);
    void finish(Connection* connection, const QByteArray& line);

    QString m_path;
    QString m_dataPath;
    QList<Listener> m_listeners;
};
