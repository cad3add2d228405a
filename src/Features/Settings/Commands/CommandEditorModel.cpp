#include "Features/Settings/Commands/CommandEditorModel.h"

#include "Core/AppState.h"
#include "Core/Logging/FeatureLogger.h"
#include "Core/Models/RawValueEnum.h"
#include "Core/Persistence/ModelStore.h"

static const FeatureLogger editorLog(QStringLiteral("Settings"));

CommandEditorModel::CommandEditorModel(QObject* parent)
    : QObject(parent)
{
}

AppState* CommandEditorModel::appState() const
{
    return m_appState.data();
}

void CommandEditorModel::setAppState(AppState* state)
{
    if (m_appState == state)
        return;
    m_appState = state;
    setStore(state ? state->modelContainer() : nullptr);
    emit appStateChanged();
}

void CommandEditorModel::setStore(ModelStore* store)
{
    if (m_store == store)
        return;
    if (m_storeConnection)
        disconnect(m_storeConnection);
    m_store = store;
    if (store)
        m_storeConnection = connect(store, &ModelStore::commandsChanged, this, &CommandEditorModel::reload);
    reload();
}

QString CommandEditorModel::commandId() const
{
    return m_id.isNull() ? QString() : RecordIdentity::uuidText(m_id);
}

void CommandEditorModel::setCommandId(const QString& text)
{
    const QUuid id = QUuid::fromString(text);
    if (id == m_id)
        return;
    m_id = id;
    reload();
    emit commandChanged();
}

void CommandEditorModel::reload()
{
    std::optional<Command> next;
    if (m_store && !m_id.isNull())
        next = m_store->fetchCommand(m_id);
    const bool same = next.has_value() == m_command.has_value() && (!next || next->hasSameFields(*m_command));
    if (same)
        return;
    m_command = next;
    emit commandChanged();
}

QString CommandEditorModel::slashName() const
{
    return QLatin1Char('/') + name().toLower().replace(QLatin1Char(' '), QLatin1Char('-'));
}

int CommandEditorModel::outputMode() const
{
    return m_command ? int(m_command->outputMode) : int(OutputMode::showInChat);
}

QStringList CommandEditorModel::outputModes()
{
    QStringList out;
    for (OutputMode mode : allCases<OutputMode>())
        out.append(rawValue(mode));
    return out;
}

template <typename Change>
void CommandEditorModel::change(Change&& apply)
{
    if (!m_command || !m_store)
        return;
    // Changed on a fresh copy, so an edit never writes back stale fields.
    std::optional<Command> fresh = m_store->fetchCommand(m_id);
    if (!fresh)
        return;
    Command updated = *fresh;
    apply(updated);
    if (updated.hasSameFields(*fresh))
        return;
    StoreError error;
    if (!m_store->save(updated, &error)) {
        editorLog.error([&] { return QStringLiteral("Saving a command failed: %1").arg(error.description()); });
        if (m_errorText != error.description()) {
            m_errorText = error.description();
            emit errorTextChanged();
        }
        return;
    }
    if (!m_errorText.isEmpty()) {
        m_errorText.clear();
        emit errorTextChanged();
    }
    reload();
}

void CommandEditorModel::setName(const QString& name)
{
    change([&](Command& c) { c.name = name; });
}

void CommandEditorModel::setPrompt(const QString& prompt)
{
    change([&](Command& c) { c.prompt = prompt; });
}

void CommandEditorModel::setOutputMode(int index)
{
    const auto modes = allCases<OutputMode>();
    if (index < 0 || index >= int(modes.size()))
        return;
    change([&](Command& c) { c.outputMode = modes[std::size_t(index)]; });
}
