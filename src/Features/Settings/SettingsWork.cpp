/*
 * Runs the adds and deletes of providers and MCP servers, each of which touches both the keychain
 * and the model store. An add writes the key first and the record second; a delete removes the
 * keychain items first and goes on to the record even when that failed. Each keychain step answers
 * asynchronously to a lambda, and the record write then goes through `writeInOrder`, whose second
 * callback settles the outcome. Outcomes reach the panes through one note per pane and a closing
 * signal, while `m_deleting`, `m_adding` and `m_cancelled` track what is still under way.
 */
#include "Features/Settings/SettingsWork.h"

#include "Core/Logging/FeatureLogger.h"
#include "Core/Models/RawValueEnum.h"
#include "Core/Persistence/ModelStore.h"
#include "Core/Persistence/PendingSaves.h"
#include "Features/MCP/MCPManager.h"
#include "Features/Settings/MCP/MCPSettingsActions.h"
#include "platform/secret/SecretStore.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

static const FeatureLogger workLog(QStringLiteral("Settings"));

namespace {

// `of` finds the instance among the store's children by this name, and the constructor sets it, so
// both must use the same constant.
const char* const workName = "kelm-settings-work";

// Joins names for use inside a sentence: none gives an empty text, one gives just itself, and "a",
// "b", "c" give "a, b and c".
QString listed(const QStringList& names)
{
    // Also keeps an empty list away from `last()` below, which needs at least one element.
    if (names.size() <= 1)
        return names.join(QString());
    return QStringList(names.mid(0, names.size() - 1)).join(QStringLiteral(", ")) + QStringLiteral(" and ")
           + names.last();
}

// The store write of an added provider, behind the store's worker when it
// is writing (a large answer) rather than on the interface thread; `done`
// gets the reason the store refused it, or nothing when it was stored.
void storeNewProvider(ModelStore* store, const ProviderConfig& record,
                      std::function<void(const std::optional<QString>& failure)> done)
{
    // Here `done` runs before this function returns, so a caller must be ready for its answer at
    // once.
    if (!store) {
        done(QStringLiteral("The data store is unavailable."));
        return;
    }
    // Shared by the two callbacks below: the write fills them and the completion reads them. They
    // are on the heap because both callbacks may run after this function has returned.
    auto error = std::make_shared<StoreError>();
    auto ok = std::make_shared<bool>(false);
    store->writeInOrder(
        [record, error, ok](ModelStore& writer) {
            *ok = writer.saveKeepingOneActive(record, error.get());
        },
        [record, error, ok, done = std::move(done)] {
            // `ok` starts as false, so only a write that reported success counts as stored.
            if (!*ok) {
                workLog.error([&] { return QStringLiteral("Adding a provider failed: %1").arg(error->description()); });
                done(error->description());
                return;
            }
            workLog.info([&] {
                return QStringLiteral("Provider added id=%1 type=%2")
                    .arg(RecordIdentity::uuidText(record.id), rawValue(record.providerType));
            });
            done(std::nullopt);
        });
}

} // namespace

SettingsWork::SettingsWork(ModelStore* store)
    : QObject(store)
    , m_store(store)
{
    // Must be set before `of` is called again for this store, or that call would make a second
    // instance with notes and deletes of its own.
    setObjectName(QLatin1String(workName));
}

SettingsWork* SettingsWork::of(ModelStore* store)
{
    if (!store)
        return nullptr;
    // Looks at direct children only, since the constructor makes the store itself the parent; an
    // object of this name deeper in the tree is not taken.
    if (auto* existing = store->findChild<SettingsWork*>(QLatin1String(workName), Qt::FindDirectChildrenOnly))
        return existing;
    return new SettingsWork(store);
}

ModelStore* SettingsWork::store() const
{
    return m_store.data();
}

QString SettingsWork::note(Pane pane) const
{
    return m_notes.value(pane);
}

void SettingsWork::setNote(Pane pane, const QString& text)
{
    // A pane without an entry compares as empty text, so clearing a note that was never set emits
    // nothing.
    if (m_notes.value(pane) == text)
        return;
    m_notes.insert(pane, text);
    emit noteChanged(pane);
}

void SettingsWork::addToNote(Pane pane, const QString& text)
{
    // With "A" in the note, adding "B" gives "A", a line break and "B"; the first line gets no
    // break before it. Going through `setNote` brings the signal along.
    const QString before = note(pane);
    setNote(pane, before.isEmpty() ? text : before + QLatin1Char('\n') + text);
}

bool SettingsWork::isDeleting(Pane pane) const
{
    // The map is keyed by record, so the question for a whole pane walks over the values. It holds
    // only deletes still running, as each one is taken out when it ends.
    for (auto it = m_deleting.cbegin(); it != m_deleting.cend(); ++it) {
        if (it.value() == pane)
            return true;
    }
    return false;
}

void SettingsWork::setDeleting(const QUuid& id, Pane pane, bool deleting)
{
    // Both sides are plain yes or no: marking a marked record or unmarking an unmarked one stops
    // here, so the signal stands for a real change.
    if (deleting == m_deleting.contains(id))
        return;
    if (deleting)
        m_deleting.insert(id, pane);
    else
        m_deleting.remove(id);
    emit deletingChanged(id);
}

void SettingsWork::addProvider(const ProviderConfig& record, const QString& key)
{
    // Marked before the keychain is asked, so that `cancelAdd` can recognise the add for as long
    // as the answer is out.
    m_adding.insert(record.id);
    // Starts a fresh note, so that what it says later comes from adds and deletes that ended after
    // this point.
    setNote(Pane::models, QString());
    // A quit waits for it (the keychain may be waiting on its unlock prompt),
    // and names it at the next start when it could not.
    auto hold = std::make_shared<PendingSaves::Hold>(
        QStringLiteral("provider add id=%1").arg(RecordIdentity::uuidText(record.id)),
        QStringLiteral("adding the provider \u201C%1\u201D").arg(record.displayName));
    // Local servers with no key get the empty text stored like any other
    // value, so every provider has its item.
    QCoro::connect(KeychainManager::save(RecordIdentity::uuidText(record.id), key), this,
                   [this, record, key, hold](const std::optional<KeychainError>& error) {
                       // `hold` is captured without being used here: the copy in this lambda keeps
                       // it alive until the keychain has answered.
                       finishAdd(record, key, error);
                   });
}

void SettingsWork::cancelAdd(const QUuid& id)
{
    // `finishAdd` clears this mark first thing, so a cancel that comes later is ignored and leaves
    // no stale id behind in `m_cancelled`.
    if (m_adding.contains(id))
        m_cancelled.insert(id);
}

// Settles an add once the keychain has answered. A cancel is looked at first, whatever the key
// error; a refused unlock stops the add next; with any other key error the record still goes to
// the store, and the error is told only after it was stored.
void SettingsWork::finishAdd(const ProviderConfig& record, const QString& key, const std::optional<KeychainError>& keyError)
{
    m_adding.remove(record.id);
    const QString account = RecordIdentity::uuidText(record.id);
    // Takes a key written for a record that is not stored back out.
    const auto dropKey = [this, keyError, account] {
        // After a key error there is nothing written to take back. The empty lambda means that a
        // failure of this removal is not told to anyone.
        if (!keyError)
            QCoro::connect(KeychainManager::remove(account), this, [](const std::optional<KeychainError>&) {});
    };
    // `remove` returns true only if the id was in the set, so the test also uses up the cancel.
    if (m_cancelled.remove(record.id)) {
        workLog.info([&] { return QStringLiteral("Provider add cancelled id=%1").arg(account); });
        dropKey();
        // A cancel is told with an empty reason and without a note, which sets it apart from the
        // failures below.
        emit providerAddFailed(record.id, QString());
        return;
    }
    // The user cancelled the keychain's unlock prompt, or it refused: a
    // provider without its key would only fail at the next question.
    if (keyError && keyError->status() == secret::status::userCanceled) {
        workLog.info([&] { return QStringLiteral("Provider add stopped: the keychain stayed locked id=%1").arg(account); });
        const QString reason = QStringLiteral("\u201C%1\u201D was not added: the keychain stayed locked (its unlock "
                                              "was cancelled or refused), so its API key could not be stored. Unlock "
                                              "the keychain and add it again.")
                                   .arg(record.displayName);
        // `dropKey` is not called on this path, as `keyError` is set and it would do nothing.
        addToNote(Pane::models, reason);
        emit providerAddFailed(record.id, reason);
        return;
    }
    // The completion may run later, so it holds this object through a QPointer and takes its own
    // copies of the record and the key.
    storeNewProvider(m_store, record,
                     [self = QPointer<SettingsWork>(this), record, key, keyError,
                      dropKey](const std::optional<QString>& failure) {
                         // Must come before everything else here: `dropKey` holds a bare `this`,
                         // which is valid only while `self` is.
                         if (!self)
                             return;
                         if (failure) {
                             // Without the record no provider would refer to this key, so it must
                             // not stay in the keychain.
                             dropKey();
                             self->addToNote(Pane::models, *failure);
                             emit self->providerAddFailed(record.id, *failure);
                             return;
                         }
                         // A kind that takes no key has nothing missing when
                         // its empty item could not be written.
                         if (keyError && !key.isEmpty()) {
                             // The add still counts as done: the note tells what is missing, and
                             // `providerAdded` follows all the same.
                             self->addToNote(
                                 Pane::models,
                                 QStringLiteral("\u201C%1\u201D was added, but its API key did not reach the keychain "
                                                "(%2). Save the key again in its form once the keychain works.")
                                     .arg(record.displayName, keyError->description()));
                         }
                         emit self->providerAdded(record.id);
                     });
}

void SettingsWork::deleteProvider(const QUuid& id, const QString& name)
{
    // A second call for a record already being deleted is dropped without a signal; the
    // `providerDeleted` of the first call ends both.
    if (isDeleting(id))
        return;
    // Set before the keychain is asked, so the row shows the delete and repeated calls are stopped
    // during the wait.
    setDeleting(id, Pane::models, true);
    setNote(Pane::models, QString());
    auto hold = std::make_shared<PendingSaves::Hold>(
        QStringLiteral("provider delete id=%1").arg(RecordIdentity::uuidText(id)),
        QStringLiteral("deleting the provider \u201C%1\u201D").arg(name));
    // `hold` goes from this lambda into the store's completion, so it spans the key's removal and
    // the record's delete.
    QCoro::connect(KeychainManager::remove(RecordIdentity::uuidText(id)), this,
                   [this, id, name, hold](const std::optional<KeychainError>& keyError) {
                       // Ends like a delete the store refused: the mark is taken off and the
                       // signal is sent, so nothing keeps waiting for this record.
                       if (!m_store) {
                           setDeleting(id, Pane::models, false);
                           addToNote(Pane::models, QStringLiteral("The data store is unavailable."));
                           emit providerDeleted(id, false);
                           return;
                       }
                       // The record goes even when its key could not: a
                       // keychain that does not work must not keep a provider
                       // the user deleted. Behind the store's worker when it
                       // writes; the row shows the delete until then.
                       auto error = std::make_shared<StoreError>();
                       auto deleted = std::make_shared<bool>(false);
                       m_store->writeInOrder(
                           [id, error, deleted](ModelStore& writer) {
                               *deleted = writer.deleteProviderConfig(id, error.get());
                           },
                           [self = QPointer<SettingsWork>(this), id, name, hold, keyError, error, deleted] {
                               // The members below are reached through `self`, since this may run
                               // after the object is gone.
                               if (!self)
                                   return;
                               // Unmarked before either signal goes out, so a listener that asks
                               // `isDeleting` from its slot is told false.
                               self->setDeleting(id, Pane::models, false);
                               if (!*deleted) {
                                   workLog.error([&] {
                                       return QStringLiteral("Deleting a provider failed: %1").arg(error->description());
                                   });
                                   self->addToNote(Pane::models, error->description());
                                   emit self->providerDeleted(id, false);
                                   return;
                               }
                               workLog.info([&] {
                                   return QStringLiteral("Provider deleted id=%1").arg(RecordIdentity::uuidText(id));
                               });
                               // Told only once the record is gone. When the store refuses the
                               // delete, its reason is the only one told and the key error is left
                               // out.
                               if (keyError) {
                                   self->addToNote(Pane::models,
                                                   QStringLiteral("\u201C%1\u201D was deleted, but its API key could "
                                                                  "not be removed from the keychain (%2).")
                                                       .arg(name, keyError->description()));
                               }
                               emit self->providerDeleted(id, true);
                           });
                   });
}

namespace {

// What `finish` needs to tell the outcome. With `storeFailure` set the delete counts as failed and
// `left` is not told; without it the record is gone and `left` names the keychain items that
// stayed.
struct ServerDeleteOutcome {
    MCPSettingsActions::KeychainLeftovers left;
    std::optional<QString> storeFailure;
};

// Disconnect, keychain items: in this order, so that a connection can't
// write new tokens after they were removed. The record goes after them.
QCoro::Task<MCPSettingsActions::KeychainLeftovers> disconnectAndForget(QPointer<MCPManager> manager, QUuid id)
{
    // Without a manager there is no connection to close, and the keychain items are removed all
    // the same. The parameters are values because the coroutine must own them while it is
    // suspended; `id` is read again after the first wait.
    if (manager) {
        QCoro::Task<void> disconnecting = manager->disconnectServer(id);
        co_await disconnecting;
    }
    QCoro::Task<MCPSettingsActions::KeychainLeftovers> removing =
        MCPSettingsActions::removeKeychainItems(RecordIdentity::uuidText(id));
    co_return co_await removing;
}

} // namespace

// Chains the disconnect, the removal of the keychain items and the delete of the record. Each path
// ends in `finish`, unless this object is destroyed first.
void SettingsWork::deleteMCPServer(MCPManager* manager, const QUuid& id, const QString& name)
{
    if (isDeleting(id))
        return;
    setDeleting(id, Pane::mcp, true);
    setNote(Pane::mcp, QString());
    auto hold = std::make_shared<PendingSaves::Hold>(
        QStringLiteral("MCP server delete id=%1").arg(RecordIdentity::uuidText(id)),
        QStringLiteral("deleting the MCP server \u201C%1\u201D").arg(name));
    // The one ending of the delete: unmark, note, then signal. It carries `hold`, which therefore
    // lasts as long as a copy of this lambda does. It also holds a bare `this`, so callers must
    // know that the object still lives.
    auto finish = [this, id, name, hold](const ServerDeleteOutcome& outcome) {
        setDeleting(id, Pane::mcp, false);
        if (outcome.storeFailure) {
            addToNote(Pane::mcp, *outcome.storeFailure);
            emit mcpServerDeleted(id, false);
            return;
        }
        // With "a" and "b" left over, `listed` makes this "its a and b could not be removed". With
        // nothing left no line is added.
        if (!outcome.left.isEmpty()) {
            addToNote(Pane::mcp, QStringLiteral("\u201C%1\u201D was deleted, but its %2 could not be removed from the "
                                              "keychain (%3).")
                                   .arg(name, listed(outcome.left.items), outcome.left.failure));
        }
        emit mcpServerDeleted(id, true);
    };
    // With `this` as context, the lambda is not run once this object is destroyed. The manager is
    // held through a QPointer, since it may go away during the wait.
    QCoro::connect(
        disconnectAndForget(manager, id), this,
        [this, manager = QPointer<MCPManager>(manager), id, finish](const MCPSettingsActions::KeychainLeftovers& left) {
            if (!m_store) {
                finish({left, QStringLiteral("The data store is unavailable.")});
                return;
            }
            // The record goes even when an item could not: a keychain that
            // does not work must not keep a server the user deleted. Behind
            // the store's worker when it writes; the row shows the delete
            // until then.
            auto error = std::make_shared<StoreError>();
            auto deleted = std::make_shared<bool>(false);
            m_store->writeInOrder(
                [id, error, deleted](ModelStore& writer) { *deleted = writer.deleteMCPServerConfig(id, error.get()); },
                [self = QPointer<SettingsWork>(this), manager, id, left, finish, error, deleted] {
                    // Guards `finish` as well, which would otherwise run on a destroyed object.
                    if (!self)
                        return;
                    if (!*deleted) {
                        workLog.error(
                            [&] { return QStringLiteral("Deleting an MCP server failed: %1").arg(error->description()); });
                        finish({left, error->description()});
                        return;
                    }
                    workLog.info([&] { return QStringLiteral("MCP server deleted id=%1").arg(RecordIdentity::uuidText(id)); });
                    // Called only after the delete succeeded, and before `finish` sends the
                    // signal, so listeners to `mcpServerDeleted` run after the publish call.
                    MCPSettingsActions::publishConfigs(manager, self->m_store);
                    finish({left, std::nullopt});
                });
        });
}
