/*
 * Holds the state behind the general settings pane: the settings record, the global shortcuts, the
 * prompt being edited and the microphone list. Reads go through settings and edits through
 * changeSettings; both start at editableSettings, which decides between the stored record and the
 * copy in memory, while save queues the write with the store. setShown starts and stops the
 * periodic refresh, and shortcut changes go to whichever GlobalShortcuts object shortcuts picks.
 * An app state with a store has to be set before stored settings can be read.
 */
#include "Features/Settings/General/GeneralSettingsViewModel.h"

#include "Core/AppState.h"
#include "Core/Logging/AppLogger.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/HotkeyManager/HotkeyManager.h"
#include "Features/HotkeyManager/ShortcutRecording.h"
#include "Features/Markdown/VariableSegments.h"
#include "Features/Settings/General/PermissionsSection.h"
#include "Features/Settings/General/SpeechToTextSection.h"
#include "Features/SpeechToText/SpeechToTextManager.h"
#include "platform/files/FileManager.h"
#include "platform/x11/GlobalShortcuts.h"
#include "platform/x11/KeySymbols.h"

#include <QVariantMap>

// The inverse of rawValue; the strings in the two must stay the same. Any other string gives
// nullopt, which openPromptEditor ignores.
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
    , m_microphoneLister([] { return listAudioInputDevices(); })
    , m_speech(new SpeechToTextSection(*this))
    , m_permissions(new PermissionsSection({}, this))
{
    // The section was built with empty checks; going through the setter also puts in the
    // microphone count that uses this object's list.
    setPermissionChecks(PermissionChecks::system());
    m_refreshTimer.setInterval(permissionRefreshMs);
    connect(&m_refreshTimer, &QTimer::timeout, this, &GeneralSettingsViewModel::refresh);
}

GeneralSettingsViewModel::~GeneralSettingsViewModel()
{
    // A window closed while its recorder listened gives the keys back.
    setRecording(false);
}

AppState* GeneralSettingsViewModel::appState() const
{
    return m_appState.data();
}

void GeneralSettingsViewModel::setAppState(AppState* state)
{
    if (m_appState == state)
        return;
    m_appState = state;
    // The cached record came from the previous state. Dropping it, and the failure flag with it,
    // makes the next read take the new store's record instead of preferring this one.
    m_settings.reset();
    m_lastSaveFailed = false;
    for (const QMetaObject::Connection& c : std::exchange(m_managerConnections, {}))
        disconnect(c);
    if (SpeechToTextManager* manager = speechManager()) {
        // The speech section redraws from the manager's state as it changes.
        for (auto signal : {&SpeechToTextManager::modelStatusChanged, &SpeechToTextManager::isRecordingChanged,
                            &SpeechToTextManager::isTranscribingChanged,
                            &SpeechToTextManager::selectedInputDeviceUIDChanged,
                            &SpeechToTextManager::selectionChanged})
            m_managerConnections << connect(manager, signal, m_speech, &SpeechToTextSection::notifyChanged);
    }
    // These values are worked out from the app state on each read, so whoever shows them must read
    // again.
    emit appStateChanged();
    emit editedPromptChanged();
    emit shortcutsChanged();
    m_speech->notifyChanged();
}

// Null without an app state, so callers test the result before use.
SpeechToTextManager* GeneralSettingsViewModel::speechManager() const
{
    return m_appState ? m_appState->sttManager() : nullptr;
}

void GeneralSettingsViewModel::setMicrophoneLister(std::function<QList<AudioInputDevice>()> lister)
{
    m_microphoneLister = std::move(lister);
}

void GeneralSettingsViewModel::setPermissionChecks(PermissionChecks checks)
{
    // The rows count the pane's own list, listed afresh.
    checks.microphoneCount = [this] {
        listMicrophones();
        return int(m_microphones.size());
    };
    m_permissions->setChecks(std::move(checks));
}

// The section is told only when the list differs from the last one. Without a lister the list is
// empty.
void GeneralSettingsViewModel::listMicrophones()
{
    QList<AudioInputDevice> list = m_microphoneLister ? m_microphoneLister() : QList<AudioInputDevice>();
    if (list == m_microphones)
        return;
    m_microphones = std::move(list);
    m_speech->notifyChanged();
}

void GeneralSettingsViewModel::setShown(bool shown)
{
    if (m_shown == shown)
        return;
    m_shown = shown;
    // Done for both directions: a hidden pane no longer hears the shortcuts, and a shown one never
    // ends up connected twice.
    for (const QMetaObject::Connection& c : std::exchange(m_shortcutConnections, {}))
        disconnect(c);
    if (shown) {
        appear();
        m_permissions->refresh(true); // the microphone is tried once per showing
        m_refreshTimer.start();
        // Keys another program held may be free by now; the messages follow
        // the shortcuts while the pane is shown.
        GlobalShortcuts& keys = shortcuts();
        for (auto signal : {&GlobalShortcuts::heldByAnotherProgram, &GlobalShortcuts::grabbedAfterHeld})
            m_shortcutConnections << connect(&keys, signal, this, &GeneralSettingsViewModel::shortcutsChanged);
        // Comes after the connections, so that signals raised by the retry reach the pane.
        keys.retryHeld();
        emit shortcutsChanged();
    } else {
        m_refreshTimer.stop();
    }
    emit shownChanged();
}

void GeneralSettingsViewModel::refresh()
{
    m_permissions->refresh(); // lists the microphones too
    m_speech->notifyChanged();
}

// Edits a copy, puts it in memory, then saves it, so a read straight after sees the new value even
// while the write waits. False means there was no record to change; true doesn't say that the
// write succeeded.
bool GeneralSettingsViewModel::changeSettings(const std::function<void(AppSettings&)>& change)
{
    std::optional<AppSettings> s = editableSettings();
    if (!s)
        return false;
    change(*s);
    m_settings = s;
    save(*s);
    m_speech->notifyChanged();
    return true;
}

// --- shortcuts -----------------------------------------------------------------

void GeneralSettingsViewModel::setShortcuts(GlobalShortcuts* shortcuts)
{
    m_shortcuts = shortcuts;
    emit shortcutsChanged();
}

// A set object comes first, then the hotkey manager's, then the shared one. The choice is made on
// each call, so it can change with the app state.
GlobalShortcuts& GeneralSettingsViewModel::shortcuts() const
{
    if (m_shortcuts)
        return *m_shortcuts;
    if (m_appState && m_appState->hotkeyManager())
        return m_appState->hotkeyManager()->shortcuts();
    return GlobalShortcuts::shared();
}

QVariantMap GeneralSettingsViewModel::shortcutLabels() const
{
    QVariantMap labels;
    for (const QString& name : shortcutNames)
        labels.insert(name, shortcuts().label(name));
    return labels;
}

QVariantMap GeneralSettingsViewModel::shortcutMessages() const
{
    QVariantMap messages;
    for (const QString& name : shortcutNames) {
        // A refusal from the last recording goes before the held state. Names with nothing to
        // report still get an entry, an empty string.
        QString message = m_shortcutErrors.value(name);
        if (message.isEmpty() && shortcuts().isHeldByAnotherProgram(name))
            message = ShortcutRecording::heldByAnotherProgramMessage(shortcuts().label(name));
        messages.insert(name, message);
    }
    return messages;
}

void GeneralSettingsViewModel::setRecording(bool recording)
{
    if (m_recording == recording)
        return;
    m_recording = recording;
    // A new try: what refused the last keys is said no longer.
    if (recording && !m_shortcutErrors.isEmpty()) {
        m_shortcutErrors.clear();
        emit shortcutsChanged();
    }
    // Paused for as long as the recorder listens, and resumed when it stops. Stopping leaves the
    // error messages alone, so a refusal stays readable afterwards.
    shortcuts().setPaused(recording);
}

// Returns true when the recorder is finished with this press, whether the keys were taken or
// refused, and false when it should wait for more. An unknown name also ends it, with nothing
// changed.
bool GeneralSettingsViewModel::recordShortcut(const QString& name, int key, int modifiers)
{
    if (!shortcutNames.contains(name))
        return true;
    const RecordedKeys recorded = ShortcutRecording::interpret(key, modifiers);
    switch (recorded.kind) {
    case RecordedKeys::Kind::keepListening:
        return false;
    case RecordedKeys::Kind::refused:
        m_shortcutErrors.insert(name, recorded.message);
        emit shortcutsChanged();
        return true;
    case RecordedKeys::Kind::keys:
        break;
    }
    const QString label = KeySymbols::label(recorded.keys);
    ModelStore* store = m_appState ? m_appState->modelContainer() : nullptr;
    // One press runs one action: keys that the other shortcut or a
    // command has are refused, naming what has them.
    if (const QString holder = shortcuts().holderOf(recorded.keys, name); !holder.isEmpty()) {
        m_shortcutErrors.insert(name, ShortcutRecording::heldByKelmMessageFor(label, holder, store));
        emit shortcutsChanged();
        return true;
    }
    // The old keys are taken back first, so that a change that can't be
    // grabbed leaves them working.
    setRecording(false);
    // Only a successful change removes the old message; the other outcomes replace it with their
    // own reason.
    switch (shortcuts().setShortcut(name, recorded.keys)) {
    case GlobalShortcuts::Change::changed:
        m_shortcutErrors.remove(name);
        break;
    case GlobalShortcuts::Change::heldByAnotherProgram:
        m_shortcutErrors.insert(name, ShortcutRecording::heldByAnotherProgramMessage(label));
        break;
    case GlobalShortcuts::Change::keyNotOnKeyboard:
        m_shortcutErrors.insert(name, ShortcutRecording::notOnKeyboardMessage(label));
        break;
    // The check above found no holder, so the holder is looked up again for this message.
    case GlobalShortcuts::Change::heldByKelm:
        m_shortcutErrors.insert(name, ShortcutRecording::heldByKelmMessageFor(
                                          label, shortcuts().holderOf(recorded.keys, name), store));
        break;
    }
    emit shortcutsChanged();
    return true;
}

void GeneralSettingsViewModel::clearShortcut(const QString& name)
{
    if (!shortcutNames.contains(name))
        return;
    // The empty sequence stands for no keys. A message about keys tried earlier goes too, since it
    // no longer applies.
    shortcuts().setShortcut(name, QKeySequence());
    m_shortcutErrors.remove(name);
    emit shortcutsChanged();
}

// Gives the record to read or edit, fetched from the store on each call. Without a store, or when
// the fetch fails, it falls back to the copy in memory, which may be nullopt.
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
        // A record whose last save failed, or waits behind a long write,
        // keeps its newer fields.
        if (!((m_lastSaveFailed || m_savesQueued > 0) && m_settings && m_settings->id == stored->id))
            m_settings = std::move(stored);
        return m_settings;
    }
    // The store has no record yet. The first call makes the default and saves it; later calls find
    // it in memory and save again only if that write failed, so a waiting write isn't queued
    // twice.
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
    // A fallback for reading only: it is neither cached nor saved, and changeSettings refuses to
    // edit in this case.
    static const AppSettings defaults = AppSettings::makeDefault();
    return defaults;
}

void GeneralSettingsViewModel::save(const AppSettings& settings)
{
    ModelStore* store = m_appState ? m_appState->modelContainer() : nullptr;
    if (!store) {
        // Counts as a failure, so that editableSettings keeps this copy over a stored one with the
        // same id.
        m_lastSaveFailed = true;
        return;
    }
    // A failed save is ignored: the value stays in the record in memory.
    // While the store's worker writes (a large answer), the save waits
    // behind it there instead of holding up the interface.
    auto saved = std::make_shared<bool>(false);
    // A count and not a flag, as several saves can wait: with two queued, the first to finish
    // leaves 1 and the copy in memory still wins.
    ++m_savesQueued;
    // The record is captured by value because m_settings may change before the write runs. The
    // shared bool carries the result from the write to the callback below, which may outlive this
    // object and so checks its pointer first.
    store->writeInOrder([settings, saved](ModelStore& writer) { *saved = writer.save(settings); },
                        [self = QPointer<GeneralSettingsViewModel>(this), saved] {
                            if (!self)
                                return;
                            --self->m_savesQueued;
                            self->m_lastSaveFailed = !*saved;
                        });
}

QString GeneralSettingsViewModel::promptText(PromptEditorTarget target)
{
    const AppSettings s = settings();
    if (target == PromptEditorTarget::system)
        return s.globalSystemPrompt;
    // Only an unset prompt gives the built-in text; one the user emptied stays empty.
    return s.defaultCommandBarPrompt.value_or(AppSettings::defaultCommandBarPromptText());
}

void GeneralSettingsViewModel::setPromptText(PromptEditorTarget target, const QString& text)
{
    const bool changed = changeSettings([&](AppSettings& s) {
        if (target == PromptEditorTarget::system)
            s.globalSystemPrompt = text;
        else
            s.defaultCommandBarPrompt = text;
    });
    // The other prompt can be written while an editor is open; the editor's text hasn't changed
    // then, so nothing is signalled.
    if (changed && m_target == target)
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
    // Text equal to the current prompt is dropped, so an editor handing back what it was just
    // given causes no further save or signal.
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
    // The edited prompt depends on the target, so both signals are needed, and m_target is set
    // before either so that listeners read the new prompt.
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
    listMicrophones();
    SpeechToTextManager* manager = speechManager();
    // Read before the manager is checked, so an empty store gets its default record even when
    // there is no speech manager.
    const AppSettings s = settings();
    if (!manager)
        return;
    // An empty id in the record means no chosen microphone, which the manager takes as nullopt.
    manager->setSelectedInputDeviceUID(s.selectedSTTMicrophoneID.isEmpty() ? std::nullopt
                                                                            : std::optional(s.selectedSTTMicrophoneID));
    manager->configure(s.selectedSTTModel(), s.selectedWhisperVariant(), true);
    m_speech->notifyChanged();
    emit shortcutsChanged();
}

void GeneralSettingsViewModel::openLogsFolder()
{
    AppLogger::prepare();
    if (m_folderOpener)
        m_folderOpener(AppLogger::logsDirectory());
}
