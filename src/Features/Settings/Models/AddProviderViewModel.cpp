/*
 * Holds the text of a form for a new provider and turns it into a stored record. A change of kind
 * resets the fields and starts a keychain load whose answer counts only while the generation
 * number it captured is still current. Adding puts the new record's id in m_pending, which marks
 * the add as under way, and hands record and key to SettingsWork. Its signals lead back to
 * finishAdd only when they carry that id, so the id has to be set before the work starts.
 */
#include "Features/Settings/Models/AddProviderViewModel.h"

#include "Core/Logging/FeatureLogger.h"
#include "Core/Models/RawValueEnum.h"
#include "Features/Settings/Models/ProviderKinds.h"
#include "Features/Settings/Models/ProvidersViewModel.h"
#include "Features/Settings/SettingsWork.h"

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
    return isValid() && !adding() && !m_providers.isNull();
}

void AddProviderViewModel::setProviders(ProvidersViewModel* providers)
{
    if (m_providers == providers)
        return;
    m_providers = providers;
    emit providersChanged();
    // canAdd depends on a pane being set, so its readers have to be told as well.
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
    // An index that maps to no type leaves the selection as it is.
    if (const std::optional<ProviderType> type = ProviderKinds::fromIndex(index))
        setSelectedType(*type);
}

void AddProviderViewModel::setSelectedType(ProviderType type)
{
    // Choosing the selected kind again keeps what was typed. On a fresh sheet OpenAI is already
    // selected, so choosing it fills in nothing. During an add the kind stays fixed.
    if (m_type == type || adding())
        return;
    m_type = type;
    emit selectedKindChanged();
    kindChanged();
    // What the form needs depends on the kind, also when no field changed.
    emit validityChanged();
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
    setKeyPrefilledFrom(QString());
    setKeyText(key);
}

void AddProviderViewModel::setKeyPrefilledFrom(const QString& name)
{
    if (m_keyPrefilledFrom == name)
        return;
    m_keyPrefilledFrom = name;
    emit keyPrefilledFromChanged();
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

// Collects every gap in one sentence. A kind with a base URL, a key typed and the other two fields
// empty gives "To add this provider, fill in: Base URL, Model ID."
QString AddProviderViewModel::missingFieldsText(ProviderType type, const QString& apiKey, const QString& baseURL,
                                                const QString& model)
{
    QStringList missing;
    if (ProviderKinds::usesBaseURL(type) && baseURL.isEmpty())
        missing << QStringLiteral("Base URL");
    if (apiKey.isEmpty() && ProviderKinds::needsApiKey(type)) {
        // A local OpenAI-compatible server often checks no key at all, but
        // the request still carries one.
        missing << (ProviderKinds::usesBaseURL(type) ? QStringLiteral("API Key (any text if the server needs none)")
                                                     : QStringLiteral("API Key"));
    }
    if (model.isEmpty())
        missing << QStringLiteral("Model ID");
    if (missing.isEmpty())
        return {};
    return QStringLiteral("To add this provider, fill in: %1.").arg(missing.join(QStringLiteral(", ")));
}

// Makes the same three tests as missingFieldsText. Change both together, or the button could be
// disabled with no reason shown.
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

void AddProviderViewModel::kindChanged()
{
    setError(QString());
    setModel(ProviderKinds::defaultModel(m_type));
    if (!ProviderKinds::usesBaseURL(m_type))
        setBaseURL(QString());

    // The key of the first existing provider of this kind, in store order.
    const quint64 generation = ++m_keyGeneration;
    std::optional<QUuid> source;
    QString sourceName;
    if (m_providers) {
        for (const ProviderConfig& p : m_providers->providers()) {
            if (p.providerType == m_type) {
                source = p.id;
                sourceName = p.displayName.isEmpty() ? rawValue(p.providerType) : p.displayName;
                break;
            }
        }
    }
    // The field is emptied before the load, so the previous kind's key can't be added under the
    // new kind meanwhile. setApiKey would not do here: it bumps m_keyGeneration, so a load that
    // captured 3 would come back to 4 and drop its own result.
    setKeyPrefilledFrom(QString());
    setKeyText(QString());
    if (!source) {
        emit prefillFinished();
        return;
    }
    QCoro::connect(KeychainManager::load(RecordIdentity::uuidText(*source)), this,
                   [this, generation, sourceName](const std::optional<QString>& stored) {
                       // An add begun during the load has already taken its key from the form, so
                       // a late answer must not change the field.
                       if (generation == m_keyGeneration && !adding()) {
                           const QString key = stored.value_or(QString());
                           setKeyText(key);
                           setKeyPrefilledFrom(key.isEmpty() ? QString() : sourceName);
                       }
                       // Sent for a dropped answer too: two quick kind changes can bring two of
                       // these signals.
                       emit prefillFinished();
                   });
}

void AddProviderViewModel::add()
{
    if (!canAdd())
        return;
    SettingsWork* work = m_providers->work();
    if (!work) {
        setError(QStringLiteral("The data store is unavailable."));
        return;
    }
    setError(QString());

    const std::optional<QString> baseURL =
        ProviderKinds::usesBaseURL(m_type) && !m_baseURL.isEmpty() ? std::optional<QString>(m_baseURL) : std::nullopt;
    const ProviderConfig record(m_type, rawValue(m_type), m_model, baseURL, /*isActive*/ true);
    // Set before addProvider is called, so an answer that comes during that call still finds its
    // id. It also makes canAdd false, which turns away a second add.
    m_pending = record.id;
    emit validityChanged();
    // Connected once per work object, so a retry after a failure adds no second pair of
    // connections. A different work object first loses the old one's.
    if (m_work != work) {
        if (m_work)
            disconnect(m_work, nullptr, this, nullptr);
        m_work = work;
        connect(work, &SettingsWork::providerAdded, this, [this](const QUuid& id) {
            // An empty m_pending equals no id, so answers to a cancelled add or to another form's
            // add are passed over.
            if (m_pending == id)
                finishAdd(true, QString());
        });
        connect(work, &SettingsWork::providerAddFailed, this, [this](const QUuid& id, const QString& reason) {
            if (m_pending == id)
                finishAdd(false, reason);
        });
    }
    work->addProvider(record, m_apiKey);
}

void AddProviderViewModel::cancel()
{
    if (!m_pending || !m_work)
        return;
    m_work->cancelAdd(*m_pending);
    // An answer that arrives from here on matches no pending id and is ignored.
    m_pending.reset();
    emit validityChanged();
}

// Needs m_pending to be set; both callers check this by comparing ids. The id is copied out first,
// and m_pending is cleared before the result signals, so their listeners already see the add as
// over.
void AddProviderViewModel::finishAdd(bool ok, const QString& reason)
{
    const QString id = RecordIdentity::uuidText(*m_pending);
    m_pending.reset();
    emit validityChanged();
    if (!ok) {
        setError(reason.isEmpty() ? QStringLiteral("The data store is unavailable.") : reason);
        emit addFailed(id);
        return;
    }
    // The pane may have been destroyed during the add. Selecting comes before the signal, so a
    // listener that closes the sheet finds the new provider already selected.
    if (m_providers)
        m_providers->selectStored(QUuid(id));
    emit added(id);
}
