/*
 * Keeps a working copy of one stored command for a settings form and turns edits of its fields
 * into store writes. Setters pass a small lambda to change(), which applies it to a freshly read
 * record and, when the write has to wait, to the shown copy as well. Store signals come back
 * through reload() and show(), which replace m_command and emit the notifications. m_savesQueued
 * links the two directions: while it is above zero, reload() keeps the shown copy of the same
 * command. Shortcut keys live in GlobalShortcuts; the record holds the identifier they are filed
 * under.
 */
#include "Features/Settings/Commands/CommandEditorModel.h"

#include "Core/AppState.h"
#include "Core/Logging/FeatureLogger.h"
#include "Core/Models/RawValueEnum.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/Commands/CommandFields.h"
#include "Features/Commands/CommandToolSelection.h"
#include "Features/HotkeyManager/HotkeyManager.h"
#include "Features/HotkeyManager/ShortcutRecording.h"
#include "Features/MCP/MCPManager.h"
#include "Features/SystemTools/SystemToolManager.h"
#include "platform/x11/GlobalShortcuts.h"
#include "platform/x11/KeySymbols.h"

#include <QKeySequence>
#include <QPointer>

#include <algorithm>
#include <cmath>
#include <memory>

static const FeatureLogger editorLog(QStringLiteral("Settings"));

CommandEditorModel::CommandEditorModel(QObject* parent)
    : QObject(parent)
    , m_binding(this, [this] {
        // Providers load first, so that the providersChanged emitted from show() finds the new
        // list when providerIndex() looks up the command's provider.
        reloadProviders();
        reload();
    })
{
    m_binding.follow(&ModelStore::commandsChanged, [this] { reload(); });
    m_binding.follow(&ModelStore::providerConfigsChanged, [this] { reloadProviders(); });
    m_binding.follow(&ModelStore::mcpServerConfigsChanged, [this] { reloadTools(); });
}

CommandEditorModel::~CommandEditorModel()
{
    // A form closed while its recorder listened gives the keys back.
    setRecording(false);
}

void CommandEditorModel::setRecording(bool recording)
{
    // Repeated calls with the same value stop here, so the destructor can call this without
    // resuming shortcuts that this model never paused.
    if (m_recording == recording)
        return;
    m_recording = recording;
    shortcuts().setPaused(recording);
}

AppState* CommandEditorModel::appState() const
{
    return m_binding.appState();
}

void CommandEditorModel::setAppState(AppState* state)
{
    if (appState() == state)
        return;
    // The tool lists follow the new state's managers.
    for (const auto& connection : std::as_const(m_toolConnections))
        disconnect(connection);
    // These connections are tracked by hand because their receiver is this model, which can
    // outlive its link to a state. Without the disconnect, the old managers would go on triggering
    // reloadTools().
    m_toolConnections.clear();
    if (state) {
        if (MCPManager* mcp = state->mcpManager()) {
            m_toolConnections.append(
                connect(mcp, &MCPManager::connectionStatusChanged, this, &CommandEditorModel::reloadTools));
            m_toolConnections.append(
                connect(mcp, &MCPManager::serverToolsChanged, this, &CommandEditorModel::reloadTools));
        }
        if (SystemToolManager* system = state->systemToolManager())
            m_toolConnections.append(
                connect(system, &SystemToolManager::toolStatesChanged, this, &CommandEditorModel::reloadTools));
    }
    m_binding.setAppState(state);
    emit appStateChanged();
}

void CommandEditorModel::setStore(ModelStore* store)
{
    m_binding.setStore(store);
}

QString CommandEditorModel::commandId() const
{
    return m_id.isNull() ? QString() : RecordIdentity::uuidText(m_id);
}

void CommandEditorModel::setCommandId(const QString& text)
{
    // Text that is no UUID parses to the null id, which reload() treats as no command, so the form
    // empties.
    const QUuid id = QUuid::fromString(text);
    if (id == m_id)
        return;
    m_id = id;
    m_expandedSections.clear();
    reload();
    // show() emits nothing when the form was empty and the new id isn't found either, yet
    // commandId has changed and shares this signal.
    emit commandChanged();
    emit expandedToolSectionsChanged();
}

void CommandEditorModel::reload()
{
    // Edits still on their way to the store are newer than its record.
    if (m_savesQueued > 0 && m_command && m_command->id == m_id) {
        reloadTools();
        return;
    }
    std::optional<Command> next;
    if (store() && !m_id.isNull())
        next = store()->fetchCommand(m_id);
    show(next);
}

void CommandEditorModel::show(const std::optional<Command>& next)
{
    // Two empty values count as the same, as do two records with equal fields. Skipping the
    // signals then keeps a store notification from refreshing form fields that haven't changed.
    const bool same = next.has_value() == m_command.has_value() && (!next || next->hasSameFields(*m_command));
    if (same) {
        reloadTools();
        return;
    }
    // Compared before m_command is replaced, but acted on after it, since checkShortcut() reads
    // the identifier from m_command. An edit of the name or prompt alone leaves the current
    // shortcut message standing.
    const bool hotkeyChanged = !m_command || !next || m_command->hotkeyIdentifier != next->hotkeyIdentifier;
    m_command = next;
    emit commandChanged();
    // providerIndex depends on the command as well as on the provider list, and notifies through
    // this signal.
    emit providersChanged();
    if (hotkeyChanged)
        checkShortcut();
    reloadTools();
}

void CommandEditorModel::reloadProviders()
{
    m_providers = store() ? store()->fetchProviderConfigs() : QList<ProviderConfig>();
    emit providersChanged();
}

void CommandEditorModel::reloadTools()
{
    MCPManager* mcp = appState() ? appState()->mcpManager() : nullptr;
    SystemToolManager* system = appState() ? appState()->systemToolManager() : nullptr;
    // The names must be refreshed before the sections are built, because toolSelection() resolves
    // the command's stored list against m_allToolNames.
    m_allToolNames = CommandToolsPicker::allToolNames(mcp, system);
    const QList<MCPServerConfig> servers = store() ? store()->fetchMCPServerConfigs() : QList<MCPServerConfig>();
    m_sections = CommandToolsPicker::sections(mcp, system, servers, toolSelection());
    emit toolsChanged();
}

// Applies one edit to the stored record. The function may run twice, once on the writer's copy and
// once on the shown copy, and possibly after this call has returned. It should therefore capture
// values rather than this model's state, and give the same result on each copy. A true result
// means saved, already up to date, or queued; a queued write can still fail later and then reports
// through errorText.
bool CommandEditorModel::change(const std::function<void(Command&)>& apply)
{
    if (!m_command || !store())
        return false;
    // The edit is made on the record as the store holds it when the write
    // runs, so it never writes back stale fields; while the store's worker
    // writes (a large answer) it waits behind it there instead of holding
    // up the interface, and the form shows it meanwhile.
    struct Outcome {
        bool found = false;
        bool saved = false;
        bool unchanged = false;
        StoreError error;
    };
    // Shared by both callbacks and this function, since a queued write finishes after this stack
    // frame is gone.
    auto outcome = std::make_shared<Outcome>();
    // Raised before the write starts, so a store signal that arrives during it doesn't make
    // reload() replace the shown copy. The completion callback lowers it again.
    ++m_savesQueued;
    const bool ranHere = store()->writeInOrder(
        [id = m_id, apply, outcome](ModelStore& writer) {
            std::optional<Command> fresh = writer.fetchCommand(id, &outcome->error);
            if (!fresh)
                return;
            outcome->found = true;
            Command updated = *fresh;
            apply(updated);
            outcome->unchanged = updated.hasSameFields(*fresh);
            outcome->saved = outcome->unchanged || writer.save(updated, &outcome->error);
        },
        [self = QPointer<CommandEditorModel>(this), outcome] {
            // The form may have been closed while the write waited; the write itself needs nothing
            // from the model.
            if (!self)
                return;
            --self->m_savesQueued;
            const QString reason = outcome->error.description();
            if (!outcome->found) {
                // A record that is missing without a read error was deleted. No message is shown
                // for that, and the reload below empties the form.
                if (!reason.isEmpty()) {
                    editorLog.error([&] { return QStringLiteral("Reading a command failed: %1").arg(reason); });
                    self->setErrorText(reason);
                }
            } else if (!outcome->saved) {
                editorLog.error([&] { return QStringLiteral("Saving a command failed: %1").arg(reason); });
                self->setErrorText(reason);
                return; // what was typed stays shown beside the reason
            } else if (!outcome->unchanged) {
                self->setErrorText({});
            }
            // Only the last waiting edit reloads. With two queued, the first completion leaves the
            // count at 1 and keeps the form as it is, as the store doesn't have the second edit
            // yet; the second brings it to 0 and fetches the record.
            if (self->m_savesQueued == 0 && !(outcome->found && outcome->unchanged))
                self->reload();
        });
    if (ranHere)
        return outcome->found && outcome->saved;
    // The write is still waiting, so the edit is applied to a copy and passed through show(),
    // which compares it with m_command and emits the usual signals.
    Command shown = *m_command;
    apply(shown);
    show(shown);
    return true;
}

void CommandEditorModel::setErrorText(const QString& text)
{
    if (m_errorText == text)
        return;
    m_errorText = text;
    emit errorTextChanged();
}

// --- name, icon, prompt, output ----------------------------------------------

void CommandEditorModel::setName(const QString& name)
{
    change([name](Command& c) { c.name = name; });
}

QString CommandEditorModel::slashName() const
{
    return CommandFields::slashName(name());
}

void CommandEditorModel::setIcon(const QString& icon)
{
    change([icon](Command& c) {
        // An empty string is stored as unset, so having no icon has one form in the record; icon()
        // turns it back into an empty string.
        if (icon.isEmpty())
            c.icon.reset();
        else
            c.icon = icon;
    });
}

void CommandEditorModel::setPrompt(const QString& prompt)
{
    change([prompt](Command& c) { c.prompt = prompt; });
}

int CommandEditorModel::outputMode() const
{
    // The enum's number is used as the list index here, while setOutputMode() goes through
    // allCases(). The two agree only as long as the enum values count up from 0 in the order of
    // allCases().
    return m_command ? int(m_command->outputMode) : int(OutputMode::showInChat);
}

QStringList CommandEditorModel::outputModes()
{
    QStringList out;
    for (OutputMode mode : allCases<OutputMode>())
        out.append(rawValue(mode));
    return out;
}

void CommandEditorModel::setOutputMode(int index)
{
    const auto modes = allCases<OutputMode>();
    if (index < 0 || index >= int(modes.size()))
        return;
    change([mode = modes[std::size_t(index)]](Command& c) { c.outputMode = mode; });
}

// --- shortcut ----------------------------------------------------------------

QString CommandEditorModel::hotkeyIdentifier() const
{
    return m_command ? m_command->hotkeyIdentifier.value_or(QString()) : QString();
}

GlobalShortcuts& CommandEditorModel::shortcuts() const
{
    if (appState() && appState()->hotkeyManager())
        return appState()->hotkeyManager()->shortcuts();
    return GlobalShortcuts::shared();
}

void CommandEditorModel::registerHotkey()
{
    if (!appState() || !appState()->hotkeyManager() || !m_command)
        return;
    appState()->hotkeyManager()->registerCommandHotkey(*m_command);
}

void CommandEditorModel::addHotkey()
{
    if (!m_command)
        return;
    // The identifier is derived from the command's id, so adding a hotkey again yields the same
    // name and finds any keys already filed under it.
    const QString identifier = Command::hotkeyIdentifierFor(m_command->id);
    if (!change([identifier](Command& c) { c.hotkeyIdentifier = identifier; }))
        return;
    // Comes after the edit because it hands over m_command, which must already carry the
    // identifier.
    registerHotkey();
    checkShortcut();
}

bool CommandEditorModel::recordShortcut(int key, int modifiers)
{
    const QString identifier = hotkeyIdentifier();
    if (identifier.isEmpty())
        return false;
    const RecordedKeys recorded = ShortcutRecording::interpret(key, modifiers);
    if (recorded.kind == RecordedKeys::Kind::keepListening)
        return false;
    // Refused keys never reach setShortcut(), so the earlier binding stays. The result is true
    // because the press has been dealt with and there is a message to show.
    if (recorded.kind == RecordedKeys::Kind::refused) {
        m_shortcutMessage = recorded.message;
        emit shortcutChanged();
        return true;
    }
    // Taken from the pressed keys, because after a refused change a lookup by identifier would
    // name the old ones.
    const QString label = KeySymbols::label(recorded.keys);
    // The keys are grabbed again first, so the change is checked against
    // what holds them.
    setRecording(false);
    const GlobalShortcuts::Change change = shortcuts().setShortcut(identifier, recorded.keys);
    registerHotkey();
    // This sets the message for the binding now in force and overwrites whatever was there, so it
    // has to run before the branches below put in the reason for a refusal.
    checkShortcut();
    // A refused change leaves the old keys; the message names the new ones.
    if (change == GlobalShortcuts::Change::heldByAnotherProgram) {
        m_shortcutMessage = ShortcutRecording::heldByAnotherProgramMessage(label, commandPurpose());
        editorLog.warning([&] {
            return QStringLiteral("Command shortcut held by another program identifier=%1").arg(identifier);
        });
        emit shortcutChanged();
    } else if (change == GlobalShortcuts::Change::keyNotOnKeyboard) {
        m_shortcutMessage = ShortcutRecording::notOnKeyboardMessage(label);
        emit shortcutChanged();
    } else if (change == GlobalShortcuts::Change::heldByKelm) {
        // One press runs one action: the other shortcut or command keeps them.
        m_shortcutMessage = ShortcutRecording::heldByKelmMessageFor(
            label, shortcuts().holderOf(recorded.keys, identifier), store());
        emit shortcutChanged();
    }
    return true;
}

// Stores an empty key sequence under the identifier. The command keeps its identifier, so new keys
// can be recorded without adding the hotkey again.
void CommandEditorModel::clearShortcut()
{
    const QString identifier = hotkeyIdentifier();
    if (identifier.isEmpty())
        return;
    shortcuts().setShortcut(identifier, QKeySequence());
    registerHotkey();
    checkShortcut();
}

QString CommandEditorModel::shortcutLabel() const
{
    const QString identifier = hotkeyIdentifier();
    return identifier.isEmpty() ? QString() : shortcuts().label(identifier);
}

QString CommandEditorModel::commandPurpose() const
{
    return QStringLiteral("run the command \u201C%1\u201D").arg(name());
}

void CommandEditorModel::checkShortcut()
{
    const QString identifier = hotkeyIdentifier();
    QString message;
    // A grab by another program is reported ahead of a clash with one of our own shortcuts. With
    // no identifier both tests are skipped and the message is cleared.
    if (!identifier.isEmpty() && shortcuts().isHeldByAnotherProgram(identifier)) {
        message = ShortcutRecording::heldByAnotherProgramMessage(shortcuts().label(identifier), commandPurpose());
        editorLog.warning([&] { return QStringLiteral("Command shortcut held by another program identifier=%1")
                                           .arg(identifier); });
    } else if (const QString holder = identifier.isEmpty() ? QString() : shortcuts().shadowedBy(identifier);
               !holder.isEmpty()) {
        // Keys stored twice before: the other shortcut takes the press.
        message = ShortcutRecording::heldByKelmMessageFor(shortcuts().label(identifier), holder, store());
    }
    m_shortcutMessage = message;
    emit shortcutChanged();
}

// --- provider ------------------------------------------------------------------

QStringList CommandEditorModel::providerNames() const
{
    QStringList out{QStringLiteral("Default (active)")};
    for (const ProviderConfig& provider : m_providers)
        out.append(provider.displayName);
    return out;
}

int CommandEditorModel::providerIndex() const
{
    if (!m_command || !m_command->providerConfigID)
        return 0;
    for (qsizetype i = 0; i < m_providers.size(); ++i)
        if (m_providers[i].id == *m_command->providerConfigID)
            return int(i + 1);
    return -1; // deleted: the id stays until the user picks an entry
}

void CommandEditorModel::setProviderIndex(int index)
{
    // The upper bound is inclusive because the default entry makes the list one longer than
    // m_providers. An index of -1, which providerIndex() gives for a deleted provider, is ignored,
    // so the stored id isn't overwritten.
    if (index < 0 || index > m_providers.size())
        return;
    // The id is looked up now rather than in the edit, since the provider list may have changed by
    // the time a queued write runs.
    const std::optional<QUuid> id = index == 0 ? std::nullopt : std::optional(m_providers[index - 1].id);
    change([id](Command& c) { c.providerConfigID = id; });
}

// --- sampling ------------------------------------------------------------------

namespace {

// A slider's value on its step, without the binary noise of 3 * 0.1.
double onStep(double value, double step, double low, double high)
{
    // For 0.33 on a step of 0.05, 6.6 rounds to 7 steps, giving 0.35000000000000003, and the
    // second rounding makes it 0.35. Rounding to hundredths suits steps of 0.1 and 0.05; a finer
    // step such as 0.005 would be lost. Values outside the range land on its nearest end.
    const double stepped = std::round(std::clamp(value, low, high) / step) * step;
    return std::round(stepped * 100.0) / 100.0;
}

} // namespace

void CommandEditorModel::setTemperature(double value)
{
    change([value](Command& c) { c.temperature = onStep(value, 0.1, 0.0, 2.0); });
}

void CommandEditorModel::setTopP(double value)
{
    change([value](Command& c) { c.topP = onStep(value, 0.05, 0.0, 1.0); });
}

void CommandEditorModel::setFrequencyPenalty(double value)
{
    change([value](Command& c) { c.frequencyPenalty = onStep(value, 0.1, -1.0, 1.0); });
}

void CommandEditorModel::setPresencePenalty(double value)
{
    change([value](Command& c) { c.presencePenalty = onStep(value, 0.1, -1.0, 1.0); });
}

QString CommandEditorModel::temperatureText() const
{
    return CommandFields::sliderText(temperature(), 1);
}

QString CommandEditorModel::topPText() const
{
    // Passes 2 where the other sliders pass 1, as this one moves in steps of 0.05.
    return CommandFields::sliderText(topP(), 2);
}

QString CommandEditorModel::frequencyPenaltyText() const
{
    return CommandFields::sliderText(frequencyPenalty(), 1);
}

QString CommandEditorModel::presencePenaltyText() const
{
    return CommandFields::sliderText(presencePenalty(), 1);
}

void CommandEditorModel::setMaxTokensText(const QString& text)
{
    const bool textChanged = text != m_maxTokensText;
    m_maxTokensText = text;
    const std::optional<qint64> value = CommandFields::parseInteger(text);
    QString error;
    // For "0" or "-5" the edit is skipped, so the stored limit stays while the field keeps the
    // typed text beside the error. Text that yields no number goes to the other branch and stores
    // unset.
    if (value && *value <= 0)
        error = QStringLiteral("Maximum output tokens must be above 0.");
    else
        change([value](Command& c) { c.maxOutputTokens = value; });
    if (textChanged || error != m_maxTokensError) {
        m_maxTokensError = error;
        emit maxTokensTextChanged();
    }
}

void CommandEditorModel::reloadMaxTokensText()
{
    const QString text = m_command && m_command->maxOutputTokens ? QString::number(*m_command->maxOutputTokens)
                                                                  : QString();
    // A leftover error forces the refresh even when the text already matches the record.
    if (text == m_maxTokensText && m_maxTokensError.isEmpty())
        return;
    m_maxTokensText = text;
    m_maxTokensError.clear();
    emit maxTokensTextChanged();
}

QString CommandEditorModel::topKText() const
{
    return m_command && m_command->topK ? QString::number(*m_command->topK) : QString();
}

void CommandEditorModel::setTopKText(const QString& text)
{
    const std::optional<qint64> value = CommandFields::parseInteger(text);
    change([value](Command& c) { c.topK = value; });
    // The field shows the record again, also when nothing was stored.
    emit commandChanged();
}

// --- tools ---------------------------------------------------------------------

void CommandEditorModel::setToolsEnabled(bool on)
{
    change([on](Command& c) { c.toolsEnabled = on; });
}

QSet<QString> CommandEditorModel::toolSelection() const
{
    return CommandToolSelection::read(m_command ? m_command->enabledToolNames : std::nullopt, m_allToolNames);
}

QString CommandEditorModel::toolsCaption() const
{
    return CommandToolsPicker::caption(toolSelection());
}

QVariantList CommandEditorModel::toolSections() const
{
    QVariantList out;
    for (const auto& section : m_sections)
        out.append(section.toVariant());
    return out;
}

void CommandEditorModel::setToolEnabled(const QString& name, bool on)
{
    // With no tool names loaded there is nothing to resolve the stored list against, so it is left
    // alone.
    if (m_allToolNames.isEmpty())
        return;
    // Copied so that a queued edit works with the names the user saw, even if reloadTools()
    // replaces the list meanwhile.
    const QStringList all = m_allToolNames;
    change([all, name, on](Command& c) {
        c.enabledToolNames = CommandToolSelection::toggle(c.enabledToolNames, all, name, on);
    });
    // A save that fails or changes nothing triggers no reload, so this emits toolsChanged and the
    // switch returns to the selection held in m_command.
    reloadTools();
}

void CommandEditorModel::toggleToolSection(const QString& sectionId)
{
    // remove() reports whether the id was present: an open section closes, and one that wasn't in
    // the set is added.
    if (!m_expandedSections.remove(sectionId))
        m_expandedSections.insert(sectionId);
    emit expandedToolSectionsChanged();
}

QStringList CommandEditorModel::expandedToolSections() const
{
    QStringList ids(m_expandedSections.begin(), m_expandedSections.end());
    // A QSet has no fixed iteration order; sorting gives the view the same list for the same open
    // sections.
    ids.sort();
    return ids;
}
