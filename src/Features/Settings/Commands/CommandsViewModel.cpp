/*
 * Lists the stored commands and carries out adding, deleting, exporting and importing them.
 * reload() fills the list: it fetches from the store, lays the pending adds and deletes over the
 * result and hands it to setRows. Writes go to the store as a pair of lambdas, one that writes and
 * one that reports back here, with shared results that outlive the calling method. Export and
 * import each hold a child sheet model, copy the user's choices out of it, close it and only then
 * act. File panels answer later through a callback, which first checks that this object still
 * exists.
 */
#include "Features/Settings/Commands/CommandsViewModel.h"

#include "Core/AppState.h"
#include "Core/Logging/FeatureLogger.h"
#include "Core/Models/RawValueEnum.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/Markdown/SymbolIcons.h"
#include "Features/MCP/MCPManager.h"
#include "Features/SystemTools/SystemToolManager.h"
#include "platform/x11/GlobalShortcuts.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFileInfo>
#include <QFileDialog>
#include <QStandardPaths>

#include <algorithm>
#include <memory>

static const FeatureLogger commandsPaneLog(QStringLiteral("Settings"));

CommandsViewModel::CommandsViewModel(QObject* parent)
    : RecordListModel(parent)
    , m_binding(this, [this] { reload(); })
{
    // A reload follows each commandsChanged from the store, so the methods below needn't patch the
    // rows themselves after a stored write.
    m_binding.follow(&ModelStore::commandsChanged, [this] { reload(); });
}

CommandsViewModel::~CommandsViewModel() = default;

AppState* CommandsViewModel::appState() const
{
    return m_binding.appState();
}

ModelStore* CommandsViewModel::store() const
{
    return m_binding.store();
}

void CommandsViewModel::setAppState(AppState* state)
{
    if (m_binding.setAppState(state))
        emit appStateChanged();
}

void CommandsViewModel::setStore(ModelStore* store)
{
    m_binding.setStore(store);
}

int CommandsViewModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

// The command's own symbol wins if it resolves to a valid URL. An unset or unknown one falls back
// to the symbol for the output mode, so a row isn't left without an icon.
QUrl CommandsViewModel::iconSource(const Command& command)
{
    if (command.icon) {
        const QUrl url = iconUrlForSymbol(*command.icon);
        if (url.isValid())
            return url;
    }
    return iconUrlForSymbol(command.outputMode == OutputMode::replaceText ? QStringLiteral("arrow.left.arrow.right")
                                                                           : QStringLiteral("bubble.left"));
}

// Applies the same validity test as iconSource, so the colour belongs to the symbol that is drawn.
// Changing the fallback rule in one of them means changing it in the other.
QString CommandsViewModel::iconTint(const Command& command)
{
    // A symbol this build doesn't ship shows the output mode's own.
    if (command.icon && iconUrlForSymbol(*command.icon).isValid())
        return QStringLiteral("primary");
    return command.outputMode == OutputMode::replaceText ? QStringLiteral("orange") : QStringLiteral("blue");
}

QVariant CommandsViewModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_rows.size())
        return {};
    const Command& c = m_rows.at(index.row());
    switch (role) {
    case IdRole: return RecordIdentity::uuidText(c.id);
    case Qt::DisplayRole:
    case NameRole: return c.name;
    case IconSourceRole: return iconSource(c);
    case IconTintRole: return iconTint(c);
    // m_selected is an optional, and an empty one compares unequal to any id, so without a
    // selection no row reports true.
    case SelectedRole: return m_selected == c.id;
    }
    return {};
}

QHash<int, QByteArray> CommandsViewModel::roleNames() const
{
    return {{IdRole, "commandId"},
            {NameRole, "name"},
            {IconSourceRole, "iconSource"},
            {IconTintRole, "iconTint"},
            {SelectedRole, "selected"}};
}

int CommandsViewModel::rowOf(const QUuid& id) const
{
    for (int i = 0; i < m_rows.size(); ++i) {
        if (m_rows.at(i).id == id)
            return i;
    }
    return -1;
}

QString CommandsViewModel::selectedCommandId() const
{
    return m_selected ? RecordIdentity::uuidText(*m_selected) : QString();
}

// Only an id that has a row can be selected. Empty text, text that isn't a UUID and an id that
// isn't listed all clear the selection, which is how deleteSelected uses it. Callers that select a
// new command must therefore have it listed first.
void CommandsViewModel::setSelectedCommandId(const QString& text)
{
    std::optional<QUuid> next;
    const QUuid id = QUuid::fromString(text);
    if (!id.isNull() && rowOf(id) >= 0)
        next = id;
    if (next == m_selected)
        return;
    // The old row has to be looked up before m_selected is overwritten. Both rows are then
    // announced, as one loses the highlight and the other gains it; -1 stands for no row and
    // emitRowChanged ignores it.
    const int oldRow = m_selected ? rowOf(*m_selected) : -1;
    m_selected = next;
    emitRowChanged(oldRow);
    emitRowChanged(next ? rowOf(*next) : -1);
    emit selectionChanged();
}

int CommandsViewModel::selectedRow() const
{
    return m_selected ? rowOf(*m_selected) : -1;
}

// Returns a copy, so the caller can go on using the command after a reload has removed or moved
// its row.
std::optional<Command> CommandsViewModel::selectedCommand() const
{
    const int row = selectedRow();
    return row < 0 ? std::nullopt : std::optional<Command>(m_rows.at(row));
}

void CommandsViewModel::emitRowChanged(int row)
{
    if (row >= 0 && row < m_rows.size())
        emit dataChanged(index(row), index(row));
}

void CommandsViewModel::setAlert(const QString& text)
{
    if (m_alertText == text)
        return;
    m_alertText = text;
    emit alertTextChanged();
}

void CommandsViewModel::dismissAlert()
{
    setAlert(QString());
}

void CommandsViewModel::setNotice(const QString& text)
{
    if (m_noticeText == text)
        return;
    m_noticeText = text;
    emit noticeTextChanged();
}

void CommandsViewModel::setError(const QString& text)
{
    if (m_errorText == text)
        return;
    m_errorText = text;
    emit errorTextChanged();
}

void CommandsViewModel::reload()
{
    // Without a store the list is emptied, which also drops the selection through setRows.
    if (!store()) {
        setRows({});
        return;
    }
    StoreError error;
    QList<Command> rows = store()->fetchCommands(&error);
    if (!error.description().isEmpty()) {
        // Keep what is shown; the next change tries again.
        commandsPaneLog.warning([&] { return QStringLiteral("Command list fetch failed: %1").arg(error.description()); });
        return;
    }
    // Adds and deletes still waiting behind the store's worker show as made.
    rows.removeIf([&](const Command& c) { return m_pendingDeletes.contains(c.id); });
    // A pending add is appended only if the fetch didn't return it already, since the write may
    // have landed before its completion ran; without the check the command would be listed twice.
    // One that is also pending deletion stays hidden.
    for (const Command& added : std::as_const(m_pendingAdds)) {
        if (!m_pendingDeletes.contains(added.id)
            && std::none_of(rows.cbegin(), rows.cend(), [&](const Command& c) { return c.id == added.id; }))
            rows.append(added);
    }
    setRows(rows);
}

// Row-level removals, inserts and changes, so the list keeps its delegates
// and scroll position; a change of order resets the model.
void CommandsViewModel::setRows(const QList<Command>& next)
{
    // syncRows edits m_rows in place, so the old count has to be taken first.
    const int oldCount = int(m_rows.size());
    syncRows(m_rows, next);
    // A selected command that is gone takes the selection with it. If it is still there but the
    // number of rows changed, its row may have moved, so selectionChanged is sent again to have
    // selectedRow read afresh.
    if (m_selected && rowOf(*m_selected) < 0) {
        m_selected.reset();
        emit selectionChanged();
    } else if (m_selected && oldCount != m_rows.size()) {
        emit selectionChanged();
    }
    if (oldCount != m_rows.size())
        emit countChanged();
}

// The texts follow the order of allCases, the same order addCommand uses to read its outputMode
// index. A view can therefore pass the position of the chosen entry straight back.
QStringList CommandsViewModel::outputModes()
{
    QStringList out;
    for (OutputMode mode : allCases<OutputMode>())
        out.append(rawValue(mode));
    return out;
}

// --- adding and deleting ---------------------------------------------------------

bool CommandsViewModel::addCommand(const QString& name, const QString& prompt, int outputMode, const QString& icon)
{
    if (!store()) {
        setError(QStringLiteral("The data store is unavailable."));
        return false;
    }
    const auto modes = allCases<OutputMode>();
    // An index outside the list, such as -1 for no choice, falls back to showing the answer in the
    // chat.
    const OutputMode mode =
        outputMode >= 0 && outputMode < int(modes.size()) ? modes[std::size_t(outputMode)] : OutputMode::showInChat;
    Command command(name, prompt, mode);
    if (!icon.isEmpty())
        command.icon = icon;
    // While the store's worker writes (a large answer), the add waits behind
    // it there instead of holding up the interface; the list shows the new
    // command meanwhile.
    auto error = std::make_shared<StoreError>();
    // Both results are held by shared pointers because the lambdas may run after this method has
    // returned.
    auto saved = std::make_shared<bool>(false);
    const bool ranHere = store()->writeInOrder(
        [command, error, saved](ModelStore& writer) { *saved = writer.save(command, error.get()); },
        [self = QPointer<CommandsViewModel>(this), id = command.id, error, saved] {
            // The view model may have been destroyed while the write was waiting. The command is
            // still saved then; only the reporting is skipped.
            if (!self)
                return;
            // The entry goes before the reload below. Otherwise a failed add would be laid over
            // the fetched rows again and stay in the list; this way it disappears and the error
            // text explains why.
            self->m_pendingAdds.removeIf([&](const Command& c) { return c.id == id; });
            if (!*saved) {
                commandsPaneLog.error(
                    [&] { return QStringLiteral("Adding a command failed: %1").arg(error->description()); });
                self->setError(error->description());
            } else {
                commandsPaneLog.info([&] { return QStringLiteral("Command added id=%1").arg(RecordIdentity::uuidText(id)); });
                self->setError(QString());
            }
            self->reload();
        });
    // `saved` can be judged here only if the write has already run. For a queued write it may
    // still be false simply because nothing has happened yet.
    if (ranHere && !*saved)
        return false;
    // The reload puts the waiting command into m_rows, which the selection below depends on.
    if (!ranHere) {
        m_pendingAdds.append(command);
        reload();
    }
    setSelectedCommandId(RecordIdentity::uuidText(command.id));
    // For a queued add, true means accepted and not yet stored. A later failure shows up through
    // the error text and the row's removal.
    return true;
}

void CommandsViewModel::deleteSelected()
{
    const std::optional<Command> command = selectedCommand();
    if (!command)
        return;
    if (command->hotkeyIdentifier) {
        // The shortcut must stop firing before its command goes.
        GlobalShortcuts& shortcuts = m_shortcuts ? *m_shortcuts : GlobalShortcuts::shared();
        shortcuts.declare(*command->hotkeyIdentifier);
        shortcuts.disable(*command->hotkeyIdentifier);
    }
    // The selection is cleared while the row still exists, so that row is told to drop its
    // highlight. The rest of the method works from the copy taken at the top.
    setSelectedCommandId(QString());
    if (!store()) {
        setError(QStringLiteral("The data store is unavailable."));
        return;
    }
    // Behind the store's worker when it writes; the row goes at once.
    auto error = std::make_shared<StoreError>();
    auto deleted = std::make_shared<bool>(false);
    const bool ranHere = store()->writeInOrder(
        [id = command->id, error, deleted](ModelStore& writer) { *deleted = writer.deleteCommand(id, error.get()); },
        [self = QPointer<CommandsViewModel>(this), id = command->id, error, deleted] {
            if (!self)
                return;
            // Lifting the mark before the reload lets the row come back if the delete failed;
            // after a successful one the store no longer returns it.
            self->m_pendingDeletes.remove(id);
            if (!*deleted) {
                commandsPaneLog.error(
                    [&] { return QStringLiteral("Deleting a command failed: %1").arg(error->description()); });
                self->setError(error->description());
            } else {
                commandsPaneLog.info(
                    [&] { return QStringLiteral("Command deleted id=%1").arg(RecordIdentity::uuidText(id)); });
                self->setError(QString());
            }
            self->reload();
        });
    // Until the write has run, a fetch still returns the command. The mark makes reload filter it
    // out.
    if (!ranHere) {
        m_pendingDeletes.insert(command->id);
        reload();
    }
}

// --- export -------------------------------------------------------------------

QList<MCPServerConfig> CommandsViewModel::currentServers() const
{
    if (!store())
        return {};
    StoreError error;
    const QList<MCPServerConfig> servers = store()->fetchMCPServerConfigs(&error);
    // When the fetch fails, the manager's configurations stand in for the stored ones. Without a
    // manager the result is whatever the failed fetch returned.
    if (!error.description().isEmpty()) {
        commandsPaneLog.warning(
            [&] { return QStringLiteral("MCP server list fetch failed: %1").arg(error.description()); });
        if (appState() && appState()->mcpManager())
            return appState()->mcpManager()->serverConfigs();
    }
    return servers;
}

// Builds the bundle from the same inputs as exportCommands, so the fingerprints in the warnings
// fit the servers that leaveOutServers is later asked to drop. The export sheet runs this on every
// change of a tick, and each run with a listed command fetches the servers again.
QList<ServerExportWarning> CommandsViewModel::warningsFor(const QSet<QUuid>& ids) const
{
    QList<Command> chosen;
    for (const Command& c : m_rows) {
        if (ids.contains(c.id))
            chosen.append(c);
    }
    if (chosen.isEmpty())
        return {};
    const SharedCommandBundle bundle = CommandSharing::makeBundle(
        chosen, currentServers(), appState() ? appState()->mcpManager() : nullptr,
        appState() ? appState()->systemToolManager() : nullptr);
    return CommandSharing::exportWarnings(bundle);
}

void CommandsViewModel::openExportSheet()
{
    if (m_rows.isEmpty())
        return;
    QSet<QUuid> initial;
    // With a command selected, only that one starts out ticked; with none selected, all of them
    // do.
    if (m_selected) {
        initial.insert(*m_selected);
    } else {
        for (const Command& c : m_rows)
            initial.insert(c.id);
    }
    // A sheet that is still open is replaced. deleteLater leaves it alive until control returns to
    // the event loop, so code still running on it or a view still bound to it can finish.
    if (m_exportSheet)
        m_exportSheet->deleteLater();
    // The sheet works on its own copy of the rows, so a reload while it is open doesn't change
    // what it lists. The callback reads the current m_rows instead, so a command deleted meanwhile
    // adds no warnings. It is called once during this construction already.
    m_exportSheet = new CommandExportSheetModel(m_rows, initial, [this](const QSet<QUuid>& ids) { return warningsFor(ids); },
                                                this);
    emit exportSheetChanged();
}

void CommandsViewModel::closeExportSheet()
{
    if (!m_exportSheet)
        return;
    m_exportSheet->deleteLater();
    m_exportSheet = nullptr;
    emit exportSheetChanged();
}

void CommandsViewModel::exportSelected()
{
    if (!m_exportSheet)
        return;
    // Both sets are copied out first, because closeExportSheet gives up the sheet and clears the
    // pointer.
    const QSet<QUuid> ids = m_exportSheet->selectedIds();
    const QSet<QString> leftOut = m_exportSheet->leftOutFingerprints();
    closeExportSheet();
    exportCommands(ids, leftOut);
}

QString CommandsViewModel::sanitizedFileName(const QString& name)
{
    static const QString forbidden = QStringLiteral("/:\\?%*|\"<>");
    QString out;
    out.reserve(name.size());
    // Each forbidden character is replaced by one "-", so "a/b: c" becomes "a-b- c". Trimming
    // comes afterwards, and a name that is empty or only spaces gets the fixed default, so the
    // suffix added later has something to follow.
    for (QChar c : name)
        out.append(forbidden.contains(c) ? QChar(u'-') : c);
    out = out.trimmed();
    return out.isEmpty() ? QStringLiteral("Kelm Command") : out;
}

QString CommandsViewModel::exportNotice(qsizetype count, const QString& path)
{
    const QFileInfo file(path);
    // The file name and folder are filled in by one arg call after the others, so a "%4" in a file
    // name is kept as text and not taken for the folder's placeholder.
    return QStringLiteral("Exported %1 command%2 to \u201C%3\u201D in %4.")
        .arg(count)
        .arg(count == 1 ? QString() : QStringLiteral("s"))
        .arg(file.fileName(), QDir::toNativeSeparators(file.absolutePath()));
}

QString CommandsViewModel::exportFileName(const QList<Command>& commands)
{
    if (commands.size() == 1)
        return sanitizedFileName(commands.first().name) + QStringLiteral(".json");
    return QStringLiteral("Kelm Commands.json");
}

void CommandsViewModel::exportCommands(const QSet<QUuid>& ids, const QSet<QString>& leftOutFingerprints)
{
    // The commands are taken in list order, whatever order the set has, and ids that are no longer
    // listed drop out.
    QList<Command> chosen;
    for (const Command& c : m_rows) {
        if (ids.contains(c.id))
            chosen.append(c);
    }
    if (chosen.isEmpty())
        return;
    SharedCommandBundle bundle = CommandSharing::makeBundle(
        chosen, currentServers(), appState() ? appState()->mcpManager() : nullptr,
        appState() ? appState()->systemToolManager() : nullptr);
    CommandSharing::leaveOutServers(bundle, leftOutFingerprints);
    CommandBundleError error;
    const std::optional<QByteArray> bytes = CommandSharing::encodeBundle(bundle, &error);
    // Encoding comes before the file panel, so a bundle that can't be encoded is reported without
    // first asking the user for a place to save it.
    if (!bytes) {
        setAlert(QStringLiteral("Could not export commands: ") + error.description());
        emit exportFinished(false);
        return;
    }
    FilePanelRequest request;
    request.save = true;
    request.acceptLabel = QStringLiteral("Export");
    request.proposedName = exportFileName(chosen);
    QPointer<CommandsViewModel> self(this);
    // An earlier notice is cleared so that it can't be mistaken for the result of this export.
    setNotice(QString());
    const qsizetype count = chosen.size();
    // The encoded bytes travel with the callback, so the file holds the commands as they were when
    // the export began, even if they are edited while the panel is open.
    showFilePanel(request, [self, data = *bytes, count](std::optional<QString> path) {
        if (!self)
            return;
        // A cancelled panel ends the export as not done but raises no alert, unlike a failed
        // write.
        if (!path || path->isEmpty()) {
            emit self->exportFinished(false);
            return;
        }
        CommandBundleError writeError;
        if (!CommandSharing::writeBundleFile(*path, data, &writeError)) {
            self->setAlert(QStringLiteral("Could not export commands: ") + writeError.description());
            emit self->exportFinished(false);
            return;
        }
        self->setNotice(exportNotice(count, *path));
        emit self->exportFinished(true);
    });
}

// --- import -------------------------------------------------------------------

void CommandsViewModel::beginImport()
{
    FilePanelRequest request;
    request.acceptLabel = QStringLiteral("Import");
    QPointer<CommandsViewModel> self(this);
    // Cancelling the panel simply ends the import; there is nothing to undo, as no review exists
    // yet.
    showFilePanel(request, [self](std::optional<QString> path) {
        if (self && path && !path->isEmpty())
            self->importFile(*path);
    });
}

void CommandsViewModel::importFile(const QString& path)
{
    setNotice(QString());
    CommandBundleError error;
    const std::optional<QByteArray> bytes = CommandSharing::readBundleFile(path, &error);
    std::optional<SharedCommandBundle> bundle;
    // Reading and decoding report into the same error, and decoding is tried only if the read gave
    // bytes. The alert below thus tells of whichever step failed.
    if (bytes)
        bundle = CommandSharing::decodeBundle(*bytes, &error);
    if (!bundle) {
        setAlert(QStringLiteral("Could not import commands: ") + error.description());
        return;
    }
    const CommandImportReview review = CommandSharing::makeImportReview(*bundle, currentServers());
    const SystemToolManager* tools = appState() ? appState()->systemToolManager() : nullptr;
    if (m_importReview)
        m_importReview->deleteLater();
    // The names come from the rows as shown, including adds that are still waiting to be stored.
    // They serve the review's notes; applyImport fetches the commands again for the real work.
    QStringList existingNames;
    for (const Command& command : m_rows)
        existingNames.append(command.name);
    m_importReview = new CommandImportReviewModel(review, tools ? tools->allToolNames() : QStringList(),
                                                  existingNames, this);
    emit importReviewChanged();
}

void CommandsViewModel::cancelImport()
{
    if (!m_importReview)
        return;
    m_importReview->deleteLater();
    m_importReview = nullptr;
    emit importReviewChanged();
}

void CommandsViewModel::applyImport()
{
    if (!m_importReview)
        return;
    // The edited review is copied before cancelImport discards the model. From here on the sheet
    // is closed, so failures reach the user as an alert.
    const CommandImportReview review = m_importReview->review();
    cancelImport();
    if (!store()) {
        setAlert(QStringLiteral("Could not apply imported commands: The data store is unavailable."));
        return;
    }
    // The import's transaction waits behind the store's worker when it is
    // writing (a large answer) instead of holding up the interface; the new
    // commands are listed and selected once stored.
    struct Outcome {
        std::optional<QList<Command>> created;
        StoreError error;
    };
    auto outcome = std::make_shared<Outcome>();
    // Read here and passed along, so the writing lambda needn't reach into the application state.
    // The list is used only if that lambda can't fetch the servers itself.
    const QList<MCPServerConfig> knownServers =
        appState() && appState()->mcpManager() ? appState()->mcpManager()->serverConfigs() : QList<MCPServerConfig>();
    store()->writeInOrder(
        [review, knownServers, outcome](ModelStore& writer) {
            // Commands and servers are fetched again inside the write, as either may have changed
            // while the review was open or the import was waiting. If the commands can't be
            // fetched, nothing is applied: `created` stays empty and finishImport reports the
            // error. A failed server fetch is milder and falls back to knownServers.
            const QList<Command> existingCommands = writer.fetchCommands(&outcome->error);
            if (!outcome->error.description().isEmpty())
                return;
            StoreError serversError;
            QList<MCPServerConfig> servers = writer.fetchMCPServerConfigs(&serversError);
            if (!serversError.description().isEmpty()) {
                commandsPaneLog.warning(
                    [&] { return QStringLiteral("MCP server list fetch failed: %1").arg(serversError.description()); });
                servers = knownServers;
            }
            outcome->created = CommandSharing::applyImport(review, writer, existingCommands, servers, &outcome->error);
        },
        [self = QPointer<CommandsViewModel>(this), outcome] {
            if (self)
                self->finishImport(outcome->created, outcome->error);
        });
}

// `created` has two kinds of empty: no list at all means the import failed, while a list without
// entries is a success that added no commands. The latter still announces importApplied(0) and
// goes on to the servers.
void CommandsViewModel::finishImport(const std::optional<QList<Command>>& created, const StoreError& error)
{
    if (!created) {
        setAlert(QStringLiteral("Could not apply imported commands: ") + error.description());
        return;
    }
    if (!created->isEmpty()) {
        // The new command needs a row before it can be selected. The reload is skipped if an
        // earlier one has already brought it in.
        if (rowOf(created->first().id) < 0)
            reload();
        setSelectedCommandId(RecordIdentity::uuidText(created->first().id));
    }
    emit importApplied(int(created->size()));

    // Only now, with everything stored, do servers connect.
    if (!appState() || !appState()->mcpManager())
        return;
    MCPManager* manager = appState()->mcpManager();
    // Fetched after the import so that servers it has just installed are included. The manager is
    // given this list before it is told to reconnect with it.
    const QList<MCPServerConfig> configs = currentServers();
    manager->setServerConfigs(configs);
    // reconnectAll is awaited without blocking. With this object as context, the signal isn't sent
    // if the view model is destroyed before the reconnecting ends.
    QCoro::connect(manager->reconnectAll(configs), this, [this] { emit serversReconnected(); });
}

// --- panels -------------------------------------------------------------------

void CommandsViewModel::showFilePanel(const FilePanelRequest& request, std::function<void(std::optional<QString>)> done)
{
    // A panel function that has been set replaces the dialog entirely and takes over the duty to
    // call `done`.
    if (m_filePanel) {
        m_filePanel(request, std::move(done));
        return;
    }
    // The dialog has no parent and deletes itself on closing, so it can outlive this object. That
    // is why the callers' callbacks hold a QPointer.
    auto* dialog = new QFileDialog();
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->setNameFilter(QStringLiteral("JSON files (*.json)"));
    dialog->setLabelText(QFileDialog::Accept, request.acceptLabel);
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // If the documents folder doesn't exist, the dialog opens in the home folder.
    dialog->setDirectory(QDir(folder).exists() ? folder : QDir::homePath());
    if (request.save) {
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        // A name typed without an extension gets this one, so "notes" is saved as "notes.json".
        dialog->setDefaultSuffix(QStringLiteral("json"));
        dialog->selectFile(request.proposedName);
    } else {
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        dialog->setFileMode(QFileDialog::ExistingFile);
    }
    // finished is sent for accepting and for cancelling alike, so `done` hears of both, with no
    // path in the second case. It has to be attached before the dialog opens.
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
        const QStringList files = dialog->selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty())
            done(files.first());
        else
            done(std::nullopt);
    });
    // open() returns at once, and the answer arrives later through the handler above. Code placed
    // after a showFilePanel call can't count on a file having been chosen.
    dialog->open();
}
