/*
 * Edits one stored provider through a copy, m_record, and its key through the keychain. A new id
 * reads the record, which in turn starts the key load. Field setters change the copy, signal it
 * and queue a write; while writes are counted in m_savesQueued, changes reported by the store are
 * not read back over the copy. Key loads and saves finish later, so each captures the provider id
 * and m_keyEdits and compares them on return to tell whether its result still fits the form.
 */
#include "Features/Settings/Models/ProviderDetailViewModel.h"

#include "Core/AppState.h"
#include "Core/KeychainManager.h"
#include "Core/Logging/FeatureLogger.h"
#include "Core/Models/RawValueEnum.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/Settings/Models/ProviderKinds.h"

#include <QCoro/QCoroTask>
#include <QPointer>

#include <memory>

static const FeatureLogger detailLog(QStringLiteral("Settings"));

ProviderDetailViewModel::ProviderDetailViewModel(QObject* parent)
    : QObject(parent)
    , m_binding(this, [this] { readRecord(); })
{
    // Unlike the full reread given to the binding above, this path signals only the fields that
    // differ.
    m_binding.follow(&ModelStore::providerConfigsChanged, [this] { refreshFromStore(); });
}

ProviderDetailViewModel::~ProviderDetailViewModel() = default;

AppState* ProviderDetailViewModel::appState() const
{
    return m_binding.appState();
}

ModelStore* ProviderDetailViewModel::store() const
{
    return m_binding.store();
}

void ProviderDetailViewModel::setAppState(AppState* state)
{
    if (m_binding.setAppState(state))
        emit appStateChanged();
}

void ProviderDetailViewModel::setStore(ModelStore* store)
{
    m_binding.setStore(store);
}

QString ProviderDetailViewModel::providerId() const
{
    // A null id would otherwise show as a text of zeros.
    return m_id.isNull() ? QString() : RecordIdentity::uuidText(m_id);
}

void ProviderDetailViewModel::setProviderId(const QString& text)
{
    // Text that is no valid UUID parses to the null id, so it empties the form just as empty text
    // does.
    const QUuid id(text);
    if (id == m_id)
        return;
    m_id = id;
    // A form for another provider starts over.
    m_apiKey.clear();
    // The id check alone would not stop an old load after a switch from A to B and back to A. The
    // first load captured, say, 1, and the count is 3 by then, so it leaves the key text alone.
    ++m_keyEdits;
    m_keySaved = false;
    m_keySaving = false;
    m_keyError.clear();
    emit apiKeyChanged();
    emit keyStateChanged();
    readRecord();
}

QString ProviderDetailViewModel::typeName() const
{
    return m_record ? rawValue(m_record->providerType) : QString();
}

bool ProviderDetailViewModel::showsBaseURL() const
{
    return m_record && ProviderKinds::usesBaseURL(m_record->providerType);
}

// Rereads everything and signals every field, whether it changed or not. No error is asked for, so
// a failed read looks like a missing record here; refreshFromStore tells the two apart.
void ProviderDetailViewModel::readRecord()
{
    const std::optional<ProviderConfig> before = m_record;
    m_record.reset();
    if (store() && !m_id.isNull())
        m_record = store()->fetchProviderConfig(m_id);
    emit providerChanged();
    emit displayNameChanged();
    emit baseURLChanged();
    emit selectedModelChanged();
    emit isActiveChanged();
    emit keyStateChanged();
    // The key is loaded only when a record appears or its id changes. Rereading the same record
    // thus keeps key text that was typed but not saved.
    const bool sameRecord = before && m_record && before->id == m_record->id;
    if (m_record && !sameRecord)
        startKeyLoad();
}

void ProviderDetailViewModel::refreshFromStore()
{
    // Saves still on their way hold newer fields than the store.
    if (!store() || m_id.isNull() || m_savesQueued > 0)
        return;
    StoreError error;
    std::optional<ProviderConfig> current = store()->fetchProviderConfig(m_id, &error);
    if (!current) {
        if (!error.description().isEmpty())
            return; // a failed read changes nothing shown
        if (m_record) {
            // Only the copy goes; m_id stays, so a record that turns up again under this id can be
            // picked up by a later refresh.
            m_record.reset();
            emit providerChanged();
            emit keyStateChanged();
        }
        return;
    }
    if (!m_record) {
        // No record was shown before, so the full reread also starts the key load, which the field
        // comparison below would not do.
        readRecord();
        return;
    }
    const ProviderConfig before = *m_record;
    m_record = current;
    emitFieldChanges(before);
}

void ProviderDetailViewModel::emitFieldChanges(const ProviderConfig& before)
{
    if (!m_record)
        return;
    if (before.displayName != m_record->displayName)
        emit displayNameChanged();
    if (before.baseURL != m_record->baseURL)
        emit baseURLChanged();
    if (before.selectedModel != m_record->selectedModel)
        emit selectedModelChanged();
    if (before.isActive != m_record->isActive)
        emit isActiveChanged();
}

void ProviderDetailViewModel::setStoreError(const QString& text)
{
    if (m_storeError == text)
        return;
    m_storeError = text;
    emit storeErrorChanged();
}

// True means the write was handed over, not that it succeeded; the outcome arrives in the second
// callback. The setters have already changed m_record, so after a failure the form still shows the
// typed text, with the error beside it.
bool ProviderDetailViewModel::saveRecord()
{
    if (!store() || !m_record)
        return false;
    // While the store's worker writes (a large answer), the keystroke's save
    // waits behind it there instead of holding up the interface; the form
    // keeps what was typed until it is stored.
    auto error = std::make_shared<StoreError>();
    // Shared between the two callbacks, because both may run after this method has returned.
    auto saved = std::make_shared<bool>(false);
    // Counted before the call, since the callbacks may run within it.
    ++m_savesQueued;
    // Each write takes its own copy of the whole record. Typing "ab" queues one with "a" and then
    // one with "ab", so they must run in order for the last text to remain. The write itself
    // doesn't use the form; only the report back needs it, hence the QPointer.
    store()->writeInOrder([record = *m_record, error, saved](ModelStore& writer) { *saved = writer.save(record, error.get()); },
                          [self = QPointer<ProviderDetailViewModel>(this), error, saved] {
                              if (!self)
                                  return;
                              // Lowered on failure as well, or refreshFromStore would ignore the
                              // store from then on.
                              --self->m_savesQueued;
                              if (!*saved) {
                                  detailLog.warning([&] {
                                      return QStringLiteral("Saving a provider failed: %1").arg(error->description());
                                  });
                                  self->setStoreError(error->description());
                                  return;
                              }
                              self->setStoreError(QString());
                          });
    return true;
}

void ProviderDetailViewModel::setDisplayName(const QString& name)
{
    if (!m_record || m_record->displayName == name)
        return;
    m_record->displayName = name; // as typed, never trimmed
    emit displayNameChanged();
    saveRecord();
}

void ProviderDetailViewModel::setBaseURL(const QString& url)
{
    if (!m_record)
        return;
    // Empty text is turned into "no value" before the comparison, so clearing the field of a
    // record without a base URL saves nothing.
    const std::optional<QString> value = url.isEmpty() ? std::nullopt : std::optional<QString>(url);
    if (m_record->baseURL == value)
        return;
    m_record->baseURL = value;
    emit baseURLChanged();
    saveRecord();
}

void ProviderDetailViewModel::setSelectedModel(const QString& model)
{
    if (!m_record || m_record->selectedModel == model)
        return;
    m_record->selectedModel = model;
    emit selectedModelChanged();
    saveRecord();
}

void ProviderDetailViewModel::setActive(bool active)
{
    if (!m_record || m_record->isActive == active)
        return;
    // Tested before m_record changes, so without a store the switch stays where it was.
    if (!store())
        return;
    const bool wasActive = m_record->isActive;
    m_record->isActive = active;
    // One transaction switches every other provider off; while the store's
    // worker writes (a large answer) it waits behind it there instead of
    // holding up the interface, and the switch shows the change meanwhile.
    auto error = std::make_shared<StoreError>();
    auto ok = std::make_shared<bool>(false);
    ++m_savesQueued;
    const bool ranHere = store()->writeInOrder(
        [record = *m_record, error, ok](ModelStore& writer) {
            *ok = writer.saveKeepingOneActive(record, error.get());
        },
        [self = QPointer<ProviderDetailViewModel>(this), id = m_record->id, active, wasActive, error, ok] {
            if (!self)
                return;
            --self->m_savesQueued;
            if (!*ok) {
                detailLog.warning([&] {
                    return QStringLiteral("Switching the active provider failed: %1").arg(error->description());
                });
                // The switch shows what is stored.
                if (self->m_record && self->m_record->id == id && self->m_record->isActive == active) {
                    // Reached only if the form still holds this record in the position that
                    // failed. If the user switched on and then off again before the first write
                    // failed, the copy is already off and is left to the second write.
                    self->m_record->isActive = wasActive;
                    emit self->isActiveChanged();
                }
                self->setStoreError(error->description());
                return;
            }
            self->setStoreError(QString());
            detailLog.info([&] {
                return QStringLiteral("Provider %1 id=%2")
                    .arg(active ? QStringLiteral("activated") : QStringLiteral("deactivated"),
                         RecordIdentity::uuidText(id));
            });
            emit self->isActiveChanged();
        });
    // A write that ran at once has signalled from its callback, on success or on rollback. One
    // that still waits has not, so the switch is told here.
    if (!ranHere)
        emit isActiveChanged();
}

void ProviderDetailViewModel::setApiKey(const QString& key)
{
    if (m_apiKey == key)
        return;
    m_apiKey = key;
    ++m_keyEdits;
    // m_keySaving is left alone: a save under way goes on, but with the count moved on it can no
    // longer mark the text as saved.
    m_keySaved = false;
    m_keyError.clear();
    emit apiKeyChanged();
    emit keyStateChanged();
}

QString ProviderDetailViewModel::keyButtonText() const
{
    return m_keySaved ? QStringLiteral("Saved") : QStringLiteral("Save API Key");
}

void ProviderDetailViewModel::startKeyLoad()
{
    m_keyLoading = true;
    emit keyStateChanged();
    const quint64 edits = m_keyEdits;
    const QUuid id = m_id;
    QCoro::connect(KeychainManager::load(RecordIdentity::uuidText(id)), this,
                   [this, edits, id](const std::optional<QString>& stored) {
                       if (id != m_id)
                           return; // a form for another provider by now
                       m_keyLoading = false;
                       // Text the user typed meanwhile wins over the stored key.
                       if (edits == m_keyEdits) {
                           m_apiKey = stored.value_or(QString());
                           // A key that came from the keychain counts as saved, so the button
                           // reads "Saved" straight away. A missing or empty one does not.
                           m_keySaved = !m_apiKey.isEmpty();
                           emit apiKeyChanged();
                       }
                       emit keyStateChanged();
                       emit keyLoadFinished();
                   });
}

void ProviderDetailViewModel::saveApiKey()
{
    // Turns away an empty key, a form without a record and a second save while one is running.
    if (!canSaveKey())
        return;
    m_keySaving = true;
    m_keyError.clear();
    emit keyStateChanged();
    const quint64 edits = m_keyEdits;
    const QUuid id = m_id;
    QCoro::connect(KeychainManager::save(RecordIdentity::uuidText(id), m_apiKey), this,
                   [this, edits, id](const std::optional<KeychainError>& error) {
                       // The form moved to another provider, whose key state must not change. The
                       // key was still handed over under the old id; just no keySaveFinished
                       // follows.
                       if (id != m_id)
                           return;
                       m_keySaving = false;
                       if (error) {
                           m_keyError = error->description();
                           m_keySaved = false;
                       } else {
                           // Only the text that was written counts as saved.
                           m_keySaved = edits == m_keyEdits;
                           detailLog.info([&] {
                               return QStringLiteral("API key saved for provider id=%1").arg(RecordIdentity::uuidText(id));
                           });
                       }
                       emit keyStateChanged();
                       // Reports the write, not the text now in the field. With a count of 4 at
                       // the start and one keystroke since, ok is true while m_keySaved stays
                       // false.
                       emit keySaveFinished(!error);
                   });
}
