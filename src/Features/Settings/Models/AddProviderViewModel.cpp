#include "Features/Settings/Models/AddProviderViewModel.h"

#include "Core/Logging/FeatureLogger.h"
#include "Core/Models/RawValueEnum.h"
#include "Features/Settings/Models/ProviderKinds.h"
#include "Features/Settings/Models/ProvidersViewModel.h"

#include <QCoro/QCoroTask>
#include <QVariantMap>

static const FeatureLogger addLog(QStringLiteral("Settings"));

AddProviderViewModel::AddProviderViewModel(QObject* parent)
    : QObject(parent)
{
}

AddProviderViewModel::~AddProviderViewModel() = default;

ProvidersViewModel* AddProviderViewModel::providers() const
{
    return m_providers.data();
}

bool AddProviderViewModel::canAdd() const
{
    return isValid() && !m_adding && !m_providers.isNull();
}

void AddProviderViewModel::setProviders(ProvidersViewModel* providers)
{
    if (m_providers == providers)
        return;
    m_providers = providers;
    emit providersChanged();
    emit validityChanged();
}

QVariantList AddProviderViewModel::kinds() const
{
    QVariantList list;
    for (ProviderType type : ProviderKinds::all()) {
        list.append(QVariantMap{
            {QStringLiteral("name"), rawValue(type)},
            {QStringLiteral("iconSource"), ProviderKinds::iconSource(type)},
            {QStringLiteral("isCustom"), type == ProviderType::custom},
        });
    }
    return list;
}

void AddProviderViewModel::setSelectedKind(int index)
{
    if (const std::optional<ProviderType> type = ProviderKinds::fromIndex(index))
        setSelectedType(*type);
}

void AddProviderViewModel::setSelectedType(ProviderType type)
{
    if (m_type == type || m_adding)
        return;
    m_type = type;
    emit selectedKindChanged();
    kindChanged();
}

bool AddProviderViewModel::showsBaseURL() const
{
    return ProviderKinds::usesBaseURL(m_type);
}

QString AddProviderViewModel::modelPlaceholder() const
{
    return ProviderKinds::defaultModel(m_type);
}

void AddProviderViewModel::setApiKey(const QString& key)
{
    // Typing wins over a prefill still on its way.
    ++m_keyGeneration;
    setKeyText(key);
}

void AddProviderViewModel::setKeyText(const QString& key)
{
    if (m_apiKey == key)
        return;
    m_apiKey = key;
    emit apiKeyChanged();
    emit validityChanged();
}

void AddProviderViewModel::setModel(const QString& model)
{
    if (m_model == model)
        return;
    m_model = model;
    emit modelChanged();
    emit validityChanged();
}

void AddProviderViewModel::setBaseURL(const QString& url)
{
    if (m_baseURL == url)
        return;
    m_baseURL = url;
    emit baseURLChanged();
    emit validityChanged();
}

bool AddProviderViewModel::isValid() const
{
    if (m_apiKey.isEmpty() && ProviderKinds::needsApiKey(m_type))
        return false;
    if (ProviderKinds::usesBaseURL(m_type) && m_baseURL.isEmpty())
        return false;
    return !m_model.isEmpty();
}

void AddProviderViewModel::setError(const QString& text)
{
    if (m_errorText == text)
        return;
    m_errorText = text;
    emit errorTextChanged();
}

void AddProviderViewModel::setAdding(bool adding)
{
    if (m_adding == adding)
        return;
    m_adding = adding;
    emit validityChanged();
}

void AddProviderViewModel::kindChanged()
{
    setError(QString());
    setModel(ProviderKinds::defaultModel(m_type));
    if (!ProviderKinds::usesBaseURL(m_type))
        setBaseURL(QString());

    // The key of the first existing provider of this kind, in store order.
    const quint64 generation = ++m_keyGeneration;
    std::optional<QUuid> source;
    if (m_providers) {
        for (const ProviderConfig& p : m_providers->providers()) {
            if (p.providerType == m_type) {
                source = p.id;
                break;
            }
        }
    }
    setKeyText(QString());
    if (!source) {
        emit prefillFinished();
        return;
    }
    QCoro::connect(KeychainManager::load(RecordIdentity::uuidText(*source)), this,
                   [this, generation](const std::optional<QString>& stored) {
                       if (generation == m_keyGeneration && !m_adding)
                           setKeyText(stored.value_or(QString()));
                       emit prefillFinished();
                   });
}

void AddProviderViewModel::add()
{
    if (!canAdd())
        return;
    setError(QString());
    setAdding(true);

    const std::optional<QString> baseURL =
        ProviderKinds::usesBaseURL(m_type) && !m_baseURL.isEmpty() ? std::optional<QString>(m_baseURL) : std::nullopt;
    const ProviderConfig record(m_type, rawValue(m_type), m_model, baseURL, /*isActive*/ true);

    // Local servers with no key get the empty text stored like any other
    // value, so every provider has its item.
    QCoro::connect(KeychainManager::save(RecordIdentity::uuidText(record.id), m_apiKey), this,
                   [this, record](const std::optional<KeychainError>& error) { finishAdd(record, error); });
}

void AddProviderViewModel::finishAdd(const ProviderConfig& record, const std::optional<KeychainError>& error)
{
    // A key that did not reach the keychain does not stop the provider: it is
    // added without one, and the pane says so.
    if (!m_providers || !m_providers->addProvider(record)) {
        // No record to go with the key: take the key back out.
        const QString key = RecordIdentity::uuidText(record.id);
        if (!error)
            QCoro::connect(KeychainManager::remove(key), this, [](const std::optional<KeychainError>&) {});
        setAdding(false);
        setError(m_providers && !m_providers->errorText().isEmpty() ? m_providers->errorText()
                                                                    : QStringLiteral("The data store is unavailable."));
        emit addFailed(RecordIdentity::uuidText(record.id));
        return;
    }
    if (error)
        m_providers->reportKeyNotSaved(record, *error);
    setAdding(false);
    emit added(RecordIdentity::uuidText(record.id));
}
