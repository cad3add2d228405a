#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

// The saves of finished chat turns that have not reached the store yet (an
// answer being made into its message, a turn being written by the store's
// worker), and other work a quit must not drop (a keychain add or delete
// under way). A quit waits for them, for a bounded time, names those it
// could not wait for in the log, and keeps their names for the next start,
// which tells the user. Any thread.
namespace PendingSaves {

// One pending save, from its start until the hold goes.
class Hold {
public:
    // `what` names the save in the log (no content of the chat); `shownAs`
    // names it to the user at the next start, should the quit not wait for
    // it (empty: `what`).
    explicit Hold(const QString& what, const QString& shownAs = {});
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    quint64 m_id;
};

int count();
// What each pending save is, oldest first.
QStringList descriptions();
// The same, as the user is told of them.
QStringList shownNames();

// Keeps `names` (what a quit could not wait for) for the next start; adds to
// what an earlier quit kept and nobody was told of yet.
void keepUnsavedForNextStart(const QStringList& names);
// What the last quits kept, removed from where it was kept.
QStringList takeUnsavedFromLastQuit();
// Where they are kept: "<data folder>/unsaved-at-quit.json".
QString unsavedFilePath();

// Told on the interface thread when a quit begins, before it waits for the
// pending saves: whoever keeps something for a later save (a chat holding a
// failed turn until its next question) saves it now.
class QuitNotice : public QObject {
    Q_OBJECT
public:
    static QuitNotice& shared();

signals:
    void quitBegins();

private:
    QuitNotice() = default;
};

} // namespace PendingSaves
