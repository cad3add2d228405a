#pragma once

#include <QString>
#include <QStringList>

// The saves of finished chat turns that have not reached the store yet (an
// answer being made into its message, a turn being written by the store's
// worker). A quit waits for them, for a bounded time, and names those it
// could not wait for. Any thread.
namespace PendingSaves {

// One pending save, from its start until the hold goes.
class Hold {
public:
    // `what` names the save in the log (no content of the chat).
    explicit Hold(const QString& what);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    quint64 m_id;
};

int count();
// What each pending save is, oldest first.
QStringList descriptions();

} // namespace PendingSaves
