#pragma once

#include "Core/KeychainManager.h"
#include "Core/Models/ProviderConfig.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

class ProvidersViewModel;
class SettingsWork;
Q_MOC_INCLUDE("Features/Settings/Models/ProvidersViewModel.h")

// The add-provider sheet. Every sheet starts afresh (OpenAI selected, all
// fields empty). Choosing another kind puts that kind's default model in the
// model field, clears the base URL (unless the kind is custom) and fills the
// key field with the key stored for the first existing provider of the kind,
// or clears it.
//
// "Add Provider" hands the record, always active, and its key to the store's
// `SettingsWork`, which writes the key under the new record's id and then
// stores the record; the add finishes there also when the sheet or the
// window goes first. A key that does not reach the keychain does not stop
// the provider: it is added without its key and the pane says so. A failed
// store write keeps the sheet open with its error text and adds nothing (a
// key written for a record that could not be stored is removed again).
// While the keychain keeps the add waiting (an unlock prompt nobody
// answers), `cancel` gives it up: nothing is added and no key stays. Text is
// taken as typed, never trimmed.
class AddProviderViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(ProvidersViewModel* providers READ providers WRITE setProviders NOTIFY providersChanged)
    Q_PROPERTY(QVariantList kinds READ kinds CONSTANT)
    Q_PROPERTY(int selectedKind READ selectedKind WRITE setSelectedKind NOTIFY selectedKindChanged)
    Q_PROPERTY(bool showsBaseURL READ showsBaseURL NOTIFY selectedKindChanged)
    Q_PROPERTY(QString modelPlaceholder READ modelPlaceholder NOTIFY selectedKindChanged)
    Q_PROPERTY(QString apiKey READ apiKey WRITE setApiKey NOTIFY apiKeyChanged)
    Q_PROPERTY(QString model READ model WRITE setModel NOTIFY modelChanged)
    Q_PROPERTY(QString baseURL READ baseURL WRITE setBaseURL NOTIFY baseURLChanged)
    Q_PROPERTY(bool isValid READ isValid NOTIFY validityChanged)
    Q_PROPERTY(bool canAdd READ canAdd NOTIFY validityChanged)
    Q_PROPERTY(bool adding READ adding NOTIFY validityChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
    Q_PROPERTY(QString missingText READ missingText NOTIFY validityChanged)
    Q_PROPERTY(QString keyPrefilledFrom READ keyPrefilledFrom NOTIFY keyPrefilledFromChanged)

public:
    explicit AddProviderViewModel(QObject* parent = nullptr);
    ~AddProviderViewModel() override;

    // The pane that receives the new record; also where the existing
    // providers for the key prefill come from.
    ProvidersViewModel* providers() const;
    void setProviders(ProvidersViewModel* providers);

    // One entry per kind in declared order: {name, iconSource, isCustom}.
    QVariantList kinds() const;

    // Index into kinds(); 0 (OpenAI) at first.
    int selectedKind() const { return int(m_type); }
    void setSelectedKind(int index);
    ProviderType selectedType() const { return m_type; }
    void setSelectedType(ProviderType type);

    bool showsBaseURL() const;
    QString modelPlaceholder() const;

    QString apiKey() const { return m_apiKey; }
    void setApiKey(const QString& key);
    QString model() const { return m_model; }
    void setModel(const QString& model);
    QString baseURL() const { return m_baseURL; }
    void setBaseURL(const QString& url);

    // A key (unless the kind is a local server), a base URL for custom, and a
    // model; only empty text counts as missing, spaces are content.
    bool isValid() const;
    bool canAdd() const;
    // An add is under way (it waits on the keychain or the store).
    bool adding() const { return m_pending.has_value(); }
    QString errorText() const { return m_errorText; }
    // What keeps "Add Provider" disabled, in the words of the fields; empty
    // when the form is complete.
    QString missingText() const { return missingFieldsText(m_type, m_apiKey, m_baseURL, m_model); }
    static QString missingFieldsText(ProviderType type, const QString& apiKey, const QString& baseURL,
                                     const QString& model);
    // The name of the provider whose stored key the prefill put in the key
    // field; empty once the user edits the key (or when nothing was filled
    // in). The sheet says so, and the first keystroke replaces that key.
    QString keyPrefilledFrom() const { return m_keyPrefilledFrom; }

    // Confirms the sheet; `added` follows once the provider is stored.
    Q_INVOKABLE void add();
    // Gives up an add that waits on the keychain; nothing is added.
    Q_INVOKABLE void cancel();

signals:
    void providersChanged();
    void selectedKindChanged();
    void apiKeyChanged();
    void modelChanged();
    void baseURLChanged();
    void validityChanged();
    void errorTextChanged();
    void keyPrefilledFromChanged();
    // The key prefill of a kind change has finished (with or without a key).
    void prefillFinished();
    // The new provider is stored and selected; the sheet closes.
    void added(const QString& providerId);
    // Nothing was added; `errorText` says why. The id is the one the record
    // would have had.
    void addFailed(const QString& providerId);

private:
    void kindChanged();
    void finishAdd(bool ok, const QString& reason);
    void setError(const QString& text);
    void setKeyText(const QString& key);
    void setKeyPrefilledFrom(const QString& name);

    QPointer<ProvidersViewModel> m_providers;
    ProviderType m_type = ProviderType::openai;
    QString m_apiKey;
    QString m_model;
    QString m_baseURL;
    // Bumped by each kind change and each key edit: a prefill that comes back
    // after either is dropped.
    quint64 m_keyGeneration = 0;
    // The record an add under way would store.
    std::optional<QUuid> m_pending;
    QPointer<SettingsWork> m_work;
    QString m_errorText;
    QString m_keyPrefilledFrom;
};
