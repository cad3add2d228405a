#pragma once

#include "Core/Models/ProviderConfig.h"
#include "Features/Settings/StoreBinding.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

class AppState;
Q_MOC_INCLUDE("Core/AppState.h")
class ModelStore;

// The detail form of one provider. Edits of the name, model and base URL are
// stored as they are typed, one save per change; the active switch is stored
// in one transaction that also switches every other provider off.
//
// The API key lives in the keychain under the id's upper-case text. The form
// loads it once when it is built for a provider; "Saved" shows only after the
// keychain has taken the key, and a failed write shows its error text. Key
// text typed but not saved is dropped with the form.
class ProviderDetailViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(AppState* appState READ appState WRITE setAppState NOTIFY appStateChanged)
    Q_PROPERTY(QString providerId READ providerId WRITE setProviderId NOTIFY providerChanged)
    Q_PROPERTY(bool exists READ exists NOTIFY providerChanged)
    Q_PROPERTY(QString typeName READ typeName NOTIFY providerChanged)
    Q_PROPERTY(bool showsBaseURL READ showsBaseURL NOTIFY providerChanged)
    Q_PROPERTY(QString displayName READ displayName WRITE setDisplayName NOTIFY displayNameChanged)
    Q_PROPERTY(QString baseURL READ baseURL WRITE setBaseURL NOTIFY baseURLChanged)
    Q_PROPERTY(QString selectedModel READ selectedModel WRITE setSelectedModel NOTIFY selectedModelChanged)
    Q_PROPERTY(bool isActive READ isActive WRITE setActive NOTIFY isActiveChanged)
    Q_PROPERTY(QString apiKey READ apiKey WRITE setApiKey NOTIFY apiKeyChanged)
    Q_PROPERTY(bool keyLoading READ keyLoading NOTIFY keyStateChanged)
    Q_PROPERTY(bool keySaving READ keySaving NOTIFY keyStateChanged)
    Q_PROPERTY(bool keySaved READ keySaved NOTIFY keyStateChanged)
    Q_PROPERTY(bool canSaveKey READ canSaveKey NOTIFY keyStateChanged)
    Q_PROPERTY(QString keyButtonText READ keyButtonText NOTIFY keyStateChanged)
    Q_PROPERTY(QString keyError READ keyError NOTIFY keyStateChanged)
    Q_PROPERTY(QString storeError READ storeError NOTIFY storeErrorChanged)

public:
    explicit ProviderDetailViewModel(QObject* parent = nullptr);
    ~ProviderDetailViewModel() override;

    AppState* appState() const;
    void setAppState(AppState* state);
    ModelStore* store() const;
    void setStore(ModelStore* store);

    // The record shown, by its id's text. Reads the record and starts loading
    // its key; set it once per form.
    QString providerId() const;
    void setProviderId(const QString& id);
    bool exists() const { return m_record.has_value(); }
    QString typeName() const;
    bool showsBaseURL() const;

    QString displayName() const { return m_record ? m_record->displayName : QString(); }
    void setDisplayName(const QString& name);
    // Empty text stands for no base URL.
    QString baseURL() const { return m_record ? m_record->baseURL.value_or(QString()) : QString(); }
    void setBaseURL(const QString& url);
    QString selectedModel() const { return m_record ? m_record->selectedModel : QString(); }
    void setSelectedModel(const QString& model);
    bool isActive() const { return m_record && m_record->isActive; }
    void setActive(bool active);

    QString apiKey() const { return m_apiKey; }
    // A change of the key text by the user: "Saved" goes away.
    void setApiKey(const QString& key);
    bool keyLoading() const { return m_keyLoading; }
    bool keySaving() const { return m_keySaving; }
    bool keySaved() const { return m_keySaved; }
    bool canSaveKey() const { return !m_apiKey.isEmpty() && !m_keySaving && exists(); }
    // "Saved" or "Save API Key".
    QString keyButtonText() const;
    QString keyError() const { return m_keyError; }
    QString storeError() const { return m_storeError; }

    // Writes the key text exactly as typed. Finishes asynchronously.
    Q_INVOKABLE void saveApiKey();

signals:
    void appStateChanged();
    void providerChanged();
    void displayNameChanged();
    void baseURLChanged();
    void selectedModelChanged();
    void isActiveChanged();
    void apiKeyChanged();
    void keyStateChanged();
    void storeErrorChanged();
    void keyLoadFinished();
    void keySaveFinished(bool ok);

private:
    void readRecord();
    void refreshFromStore();
    void startKeyLoad();
    bool saveRecord();
    void setStoreError(const QString& text);
    void emitFieldChanges(const ProviderConfig& before);

    StoreBinding m_binding;
    QUuid m_id;
    std::optional<ProviderConfig> m_record;
    QString m_apiKey;
    // Counts the user's key edits, so a load or save that finishes after an
    // edit doesn't overwrite it or mark newer text as saved.
    quint64 m_keyEdits = 0;
    bool m_keyLoading = false;
    bool m_keySaving = false;
    bool m_keySaved = false;
    QString m_keyError;
    QString m_storeError;
    int m_savesQueued = 0; // saves waiting behind the store's worker
};
