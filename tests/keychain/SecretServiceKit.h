#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Drives the Secret Service straight over D-Bus, apart from the code under
// test: makes and locks collections, plants items, and reads back what is
// really stored. Uses gnome-keyring's own interface to create and unlock
// collections with a password, so no prompt is needed.
namespace SecretServiceKit {

struct StoredItem {
    QString path;       // D-Bus object path of the item
    QString collection; // object path of its collection
    bool locked = false;
    QByteArray value; // empty when locked
};

// True when a Secret Service answers on the session bus.
bool available();

// Creates a collection with the given password (unlocked) and returns its path.
QString createCollection(const QString& label, const QByteArray& password);
bool lockCollection(const QString& collection);
bool unlockCollection(const QString& collection, const QByteArray& password);
bool deleteCollection(const QString& collection);

// The path behind the "default" alias, and setting it.
QString defaultCollection();
bool setDefaultCollection(const QString& collection);

// Plants an item with Kelm's attributes (schema, service, account).
bool putItem(const QString& collection, const QString& service, const QString& account, const QByteArray& value);

// Every item with Kelm's attributes for service + account.
QList<StoredItem> items(const QString& service, const QString& account);

// The process id of the Secret Service (to stop and continue it), or 0.
qint64 servicePid();

// Holds the Secret Service's process stopped (SIGSTOP) while it lives, or
// until `resume`: calls to it get no answer meanwhile.
class StoppedService {
public:
    StoppedService();
    ~StoppedService() { resume(); }
    StoppedService(const StoppedService&) = delete;
    StoppedService& operator=(const StoppedService&) = delete;

    bool stopped() const { return m_stopped; }
    // The service goes on, and answers what waited.
    void resume();

private:
    qint64 m_pid = 0;
    bool m_stopped = false;
};

// Deletes every unlocked item for service + account.
void removeItems(const QString& service, const QString& account);

} // namespace SecretServiceKit
