#pragma once

#include "Features/Commands/CommandSharing.h"

#include <QAbstractListModel>
#include <QStringList>
#include <QVariantList>

// The import review sheet's state: what a decoded bundle holds and the
// user's choices, server by server. Only the install and enable ticks change;
// review() hands back a new review (fresh id) with them.
//
// Everything that can start a program or offer a tool is spelt out: each
// server's exact command line (or URL and transport), and each command's
// built-in tools, "shell" called out because a listed tool is offered
// whatever its switch says.
//
// The bundle's commands, one row each, for a list that makes only the rows
// it shows: a bundle may hold tens of thousands.
class CommandImportCommandRows : public QAbstractListModel {
    Q_OBJECT

public:
    // name (as shown: hidden characters written out), toolsLine (empty when
    // tools are off), builtInTools (text, empty for none), runsShell, and
    // nameNote: what happens to a name already taken (empty when it isn't).
    enum Role {
        NameRole = Qt::UserRole + 1,
        ToolsLineRole,
        BuiltInToolsRole,
        RunsShellRole,
        NameNoteRole,
    };

    struct Row {
        QString name;
        QString toolsLine;
        QString builtInTools;
        bool runsShell = false;
        QString nameNote;
    };

    explicit CommandImportCommandRows(QList<Row> rows, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    QList<Row> m_rows;
};

class CommandImportReviewModel;

// The review's whole list: the commands, then the servers, for one list that
// makes only the rows it shows (a server's row is a card of a dozen items,
// a bundle may list 200). `rowKind` is "command" or "server", `ownIndex`
// the row's index among those of its kind; a row has the
// roles of its kind by their names (`name` for both), the others empty. A
// server's tick changes only its own row.
class CommandImportReviewRows : public QAbstractListModel {
    Q_OBJECT

public:
    CommandImportReviewRows(QAbstractListModel* commands, CommandImportReviewModel* servers, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    static constexpr int kindRole = Qt::UserRole + 1;
    static constexpr int ownIndexRole = Qt::UserRole + 2;   // the row's index among those of its kind
    // Role ids of the two sources by this model's own ids.
    QHash<int, int> m_commandRoles;
    QHash<int, int> m_serverRoles;
    QHash<int, QByteArray> m_roleNames;
    QAbstractListModel* m_commands;
    CommandImportReviewModel* m_servers;
};

// The rows are the server decisions; a tick changes only its own row.
class CommandImportReviewModel : public QAbstractListModel {
    Q_OBJECT
    // The commands, as a list model (CommandImportCommandRows).
    Q_PROPERTY(QAbstractListModel* commandRows READ commandRows CONSTANT)
    // The commands, then the servers (CommandImportReviewRows).
    Q_PROPERTY(QAbstractListModel* reviewRows READ reviewRows CONSTANT)
    Q_PROPERTY(bool hasServers READ hasServers CONSTANT)

public:
    // A server row: name, requiredTools, kind ("local" or "remote"),
    // commandLine, url, transport, oauth, installed, installedEnabled,
    // shouldInstall, enableExisting, fingerprintMatches, refusal (why it can't
    // be installed, empty when it can; such a row has no install tick), hint
    // (the text under the card, empty for none).
    enum Role {
        NameRole = Qt::UserRole + 1,
        RequiredToolsRole,
        KindRole,
        CommandLineRole,
        UrlRole,
        TransportRole,
        OAuthRole,
        InstalledRole,
        InstalledEnabledRole,
        ShouldInstallRole,
        EnableExistingRole,
        FingerprintMatchesRole,
        RefusalRole,
        HintRole,
    };

    // `builtInToolNames`: the names the built-in tool registry knows;
    // `existingCommandNames`: the stored commands' names, which an imported
    // command never takes.
    CommandImportReviewModel(CommandImportReview review, QStringList builtInToolNames,
                             QStringList existingCommandNames = {}, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QAbstractListModel* commandRows() const { return m_commandRows; }
    QAbstractListModel* reviewRows() const { return m_reviewRows; }
    // Every command row as a map keyed by the role names.
    QVariantList commands() const;
    // Every server row as a map keyed by the role names.
    QVariantList servers() const;
    bool hasServers() const { return !m_review.serverDecisions.isEmpty(); }

    Q_INVOKABLE void setShouldInstall(int index, bool install);
    Q_INVOKABLE void setEnableExisting(int index, bool enable);

    // The review to apply: the bundle, the edited decisions, a fresh id.
    CommandImportReview review() const;
    const CommandImportReview& original() const { return m_review; }

    // The line under a command's name: "3 tools included" (absent when its
    // tools are off).
    static QString toolsLine(const SharedCommand& command);
    // What the review says of a command whose name is taken, by a stored
    // command or by one before it in the bundle; empty when the name is
    // stored as it is.
    static QString nameNote(const QString& proposed, const QString& importedName, bool takenByStoredCommand);

private:
    CommandImportReview m_review;
    CommandImportCommandRows* m_commandRows = nullptr;
    CommandImportReviewRows* m_reviewRows = nullptr;
};
