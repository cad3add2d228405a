#include "Features/Settings/General/GeneralSettingsViewModel.h"

#include "Core/AppState.h"
#include "Core/Logging/AppLogger.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/Markdown/VariableSegments.h"
#include "Features/SpeechToText/SpeechToTextManager.h"
#include "platform/files/FileManager.h"

#include <QVariantMap>

std::optional<GeneralSettingsViewModel::PromptEditorTarget>
GeneralSettingsViewModel::promptEditorTarget(const QString& rawValue)
{
    if (rawValue == QLatin1String("system"))
        return PromptEditorTarget::system;
    if (rawValue == QLatin1String("defaultCommandBar"))
        return PromptEditorTarget::defaultCommandBar;
    return std::nullopt;
}

QString GeneralSettingsViewModel::rawValue(PromptEditorTarget target)
{
    return target == PromptEditorTarget::system ? QStringLiteral("system") : QStringLiteral("defaultCommandBar");
}

GeneralSettingsViewModel::GeneralSettingsViewModel(QObject* parent)
    : QObject(parent)
    , m_folderOpener([](const QString& folder) { FileManager::showFolder(folder); })
{
}

GeneralSettingsViewModel::~GeneralSettingsViewModel() = default;

AppState* GeneralSettingsViewModel::appState() const
{
    return m_appState.data();
}

void GeneralSettingsViewModel::setAppState(AppState* state)
{
    if (m_appState == state)
        return;
    m_appState = state;
    m_settings.reset();
    m_lastSaveFailed = false;
    emit appStateChanged();
    emit editedPromptChanged();
}

std::optional<AppSettings> GeneralSettingsViewModel::editableSettings()
{
    ModelStore* store = m_appState ? m_appState->modelContainer() : nullptr;
    if (!store)
        return m_settings;
    StoreError error;
    std::optional<AppSettings> stored = store->fetchSettings(&error);
    if (!error.description().isEmpty())
        return m_settings;
    if (stored) {
        // A record whose last save failed keeps its newer fields.
        if (!(m_lastSaveFailed && m_settings && m_settings->id == stored->id))
            m_settings = std::move(stored);
        return m_settings;
    }
    if (!m_settings) {
        m_settings = AppSettings::makeDefault();
        save(*m_settings);
    } else if (m_lastSaveFailed) {
        save(*m_settings);
    }
    return m_settings;
}

AppSettings GeneralSettingsViewModel::settings()
{
    if (std::optional<AppSettings> s = editableSettings())
        return *s;
    static const AppSettings defaults = AppSettings::makeDefault();
    return defaults;
}

void GeneralSettingsViewModel::save(const AppSettings& settings)
{
    ModelStore* store = m_appState ? m_appState->modelContainer() : nullptr;
    // A failed save is ignored: the value stays in the record in memory.
    m_lastSaveFailed = !store || !store->save(settings);
}

QString GeneralSettingsViewModel::promptText(PromptEditorTarget target)
{
    const AppSettings s = settings();
    if (target == PromptEditorTarget::system)
        return s.globalSystemPrompt;
    return s.defaultCommandBarPrompt.value_or(AppSettings::defaultCommandBarPromptText());
}

void GeneralSettingsViewModel::setPromptText(PromptEditorTarget target, const QString& text)
{
    std::optional<AppSettings> s = editableSettings();
    if (!s)
        return;
    if (target == PromptEditorTarget::system)
        s->globalSystemPrompt = text;
    else
        s->defaultCommandBarPrompt = text;
    m_settings = s;
    save(*s);
    if (m_target == target)
        emit editedPromptChanged();
}

QString GeneralSettingsViewModel::promptEditorTargetText() const
{
    return m_target ? rawValue(*m_target) : QString();
}

QString GeneralSettingsViewModel::editedPrompt()
{
    return m_target ? promptText(*m_target) : QString();
}

void GeneralSettingsViewModel::setEditedPrompt(const QString& text)
{
    if (m_target && text != editedPrompt())
        setPromptText(*m_target, text);
}

QVariantList GeneralSettingsViewModel::contextVariables() const
{
    QVariantList list;
    for (const VariableChip& chip : VariableSegments::chipTable())
        list << QVariantMap{{QStringLiteral("token"), chip.token}, {QStringLiteral("label"), chip.label}};
    return list;
}

QString GeneralSettingsViewModel::logsPath() const
{
    return AppLogger::logsDirectory();
}

void GeneralSettingsViewModel::openPromptEditor(const QString& rawTarget)
{
    const std::optional<PromptEditorTarget> target = promptEditorTarget(rawTarget);
    if (!target || m_target == target)
        return;
    m_target = target;
    emit promptEditorTargetChanged();
    emit editedPromptChanged();
}

void GeneralSettingsViewModel::closePromptEditor()
{
    if (!m_target)
        return;
    m_target.reset();
    emit promptEditorTargetChanged();
    emit editedPromptChanged();
}

void GeneralSettingsViewModel::appear()
{
    SpeechToTextManager* manager = m_appState ? m_appState->sttManager() : nullptr;
    const AppSettings s = settings();
    if (!manager)
        return;
    manager->setSelectedInputDeviceUID(s.selectedSTTMicrophoneID.isEmpty() ? std::nullopt
                                                                            : std::optional(s.selectedSTTMicrophoneID));
    manager->configure(s.selectedSTTModel(), s.selectedWhisperVariant(), true);
}

void GeneralSettingsViewModel::openLogsFolder()
{
    AppLogger::prepare();
    if (m_folderOpener)
        m_folderOpener(AppLogger::logsDirectory());
}
