#pragma once

#include "Core/Models/Command.h"
#include "Core/Models/MCPServerConfig.h"
#include "Core/Persistence/StoreError.h"
#include "Features/Settings/Commands/CommandExportSheetModel.h"
#include "Features/Settings/Commands/CommandImportReviewModel.h"
#include "Features/Settings/RecordListModel.h"
#include "Features/Settings/StoreBinding.h"

#include <QAbstractListModel>
#include <QList>
#include <QSet>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <optional>

class AppState;
Q_MOC_INCLUDE("Core/AppState.h")
class GlobalShortcuts;
class ModelStore;

// Where the pane asks the user for a bundle file: a modal open or save panel
// that allows JSON files only. `done` receives the chosen path, or nothing
// when the panel was cancelled.
struct FilePanelRequest {
    bool save = false;
    QString acceptLabel;  // "Import" or "Export"
    QString proposedName; // the save panel's file name
};
using FilePanel = std::function<void(const FilePanelRequest&, std::function<void(std::optional<QString>)> done)>;

// The Commands pane: the saved commands, oldest first, the selection, adding
// and deleting, and the export and import of command bundles with their
// sheets and the one alert that reports a sharing failure.
//
// Follows the store: a change of commands anywhere (the editor, an import,
// the command-authoring tools) refreshes the rows that changed, and every
// change made here goes through the store, so whoever listens to its change
// signal (the command bar's "/" list) sees it at once.
class CommandsViewModel : public RecordListModel {
    Q_OBJECT
    Q_PROPERTY(AppState* appState READ appState WRITE setAppState NOTIFY appStateChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(QString selectedCommandId READ selectedCommandId WRITE setSelectedCommandId NOTIFY selectionChanged)
    Q_PROPERTY(int selectedRow READ selectedRow NOTIFY selectionChanged)
    Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY selectionChanged)
    // The sharing alert's message; empty while no alert is shown.
    Q_PROPERTY(QString alertText READ alertText NOTIFY alertTextChanged)
    // A failed add or delete, shown under the list.
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
    // What the last export wrote, shown under the list until the next
    // export or import; empty for none.
    Q_PROPERTY(QString noticeText READ noticeText NOTIFY noticeTextChanged)
    Q_PROPERTY(CommandExportSheetModel* exportSheet READ exportSheet NOTIFY exportSheetChanged)
    Q_PROPERTY(CommandImportReviewModel* importReview READ importReview NOTIFY importReviewChanged)
    // The output modes' texts, in order (the add sheet's picker).
    Q_PROPERTY(QStringList outputModes READ outputModes CONSTANT)

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        NameRole,
        IconSourceRole,
        IconTintRole, // "primary", "orange" or "blue"
        SelectedRole,
    };
    Q_ENUM(Role)

    explicit CommandsViewModel(QObject* parent = nullptr);
    ~CommandsViewModel() override;

    AppState* appState() const;
    void setAppState(AppState* state);
    ModelStore* store() const;
    void setStore(ModelStore* store);
    // The shortcut component whose names a deleted command's shortcut is
    // disabled in; the process-wide one unless set.
    void setShortcuts(GlobalShortcuts* shortcuts) { m_shortcuts = shortcuts; }
    // The open and save panels; the desktop's file dialog unless set.
    void setFilePanel(FilePanel panel) { m_filePanel = std::move(panel); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return int(m_rows.size()); }
    const QList<Command>& commands() const { return m_rows; }
    int rowOf(const QUuid& id) const;

    QString selectedCommandId() const;
    void setSelectedCommandId(const QString& id);
    Q_INVOKABLE void select(const QString& id) { setSelectedCommandId(id); }
    int selectedRow() const;
    bool hasSelection() const { return selectedRow() >= 0; }
    std::optional<Command> selectedCommand() const;

    static QStringList outputModes();

    QString alertText() const { return m_alertText; }
    Q_INVOKABLE void dismissAlert();
    QString errorText() const { return m_errorText; }
    QString noticeText() const { return m_noticeText; }

    // The add sheet's confirmation: stores the new command as given (the
    // name is not trimmed) and selects it. `outputMode` is the index of the
    // case (replace, show in chat, run in background).
    Q_INVOKABLE bool addCommand(const QString& name, const QString& prompt, int outputMode,
                                const QString& icon = {});
    // Deletes the selected command, disabling its own shortcut first.
    Q_INVOKABLE void deleteSelected();

    // The export sheet, preselecting the selected command or else all.
    Q_INVOKABLE void openExportSheet();
    Q_INVOKABLE void closeExportSheet();
    CommandExportSheetModel* exportSheet() const { return m_exportSheet; }
    // The sheet's Export: builds and encodes the bundle of the ticked
    // commands, then asks where to save it.
    Q_INVOKABLE void exportSelected();
    // The same for any ids, as the sheet would hand them over.
    void exportCommands(const QSet<QUuid>& ids, const QSet<QString>& leftOutFingerprints = {});
    // The file name proposed for a bundle of these commands.
    static QString exportFileName(const QList<Command>& commands);
    static QString sanitizedFileName(const QString& name);
    // "Exported 2 commands to “Kelm Commands.json” in /home/me."
    static QString exportNotice(qsizetype count, const QString& path);

    // Asks for a file, then importFile().
    Q_INVOKABLE void beginImport();
    // Reads and decodes a bundle file and opens its review.
    Q_INVOKABLE void importFile(const QString& path);
    CommandImportReviewModel* importReview() const { return m_importReview; }
    Q_INVOKABLE void cancelImport();
    // The review sheet's Import: applies the review with the user's choices,
    // selects the first new command, then reconnects the MCP servers.
    Q_INVOKABLE void applyImport();

    // What a list row shows for a command.
    static QUrl iconSource(const Command& command);
    static QString iconTint(const Command& command);

signals:
    void appStateChanged();
    void countChanged();
    void selectionChanged();
    void alertTextChanged();
    void errorTextChanged();
    void noticeTextChanged();
    void exportSheetChanged();
    void importReviewChanged();
    // After an export was written (or failed, with the alert set).
    void exportFinished(bool written);
    // After an import was applied, with the number of commands it made.
    void importApplied(int createdCommands);
    // After the MCP servers were reconnected following an import.
    void serversReconnected();

private:
    void reload();
    void setRows(const QList<Command>& rows);
    void setAlert(const QString& text);
    void setError(const QString& text);
    void setNotice(const QString& text);
    void emitRowChanged(int row);
    QList<MCPServerConfig> currentServers() const;
    QList<ServerExportWarning> warningsFor(const QSet<QUuid>& ids) const;
    void finishImport(const std::optional<QList<Command>>& created, const StoreError& error);
    void showFilePanel(const FilePanelRequest& request, std::function<void(std::optional<QString>)> done);

    StoreBinding m_binding;
    GlobalShortcuts* m_shortcuts = nullptr;
    FilePanel m_filePanel;
    QList<Command> m_rows;
    std::optional<QUuid> m_selected;
    // Written behind the store's worker and not stored yet.
    QList<Command> m_pendingAdds;
    QSet<QUuid> m_pendingDeletes;
    QString m_alertText;
    QString m_errorText;
    QString m_noticeText;
    QPointer<CommandExportSheetModel> m_exportSheet;
    QPointer<CommandImportReviewModel> m_importReview;
};
