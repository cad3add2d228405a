/*
 * Turns a decoded bundle into rows for review and records which servers the user wants installed
 * or enabled. The review model computes the command rows once, in its constructor, while server
 * rows are worked out from the decisions each time data is asked for. A third model places both
 * lists end to end under one set of role ids and passes server changes on with shifted row
 * numbers. The two setters edit the decisions in place, and review() copies them out for the
 * import.
 */
#include "Features/Settings/Commands/CommandImportReviewModel.h"

#include "Core/Models/RawValueEnum.h"
#include "Core/Text/ControlCharacters.h"

#include <QSet>
#include <QVariantMap>

namespace {

const QString kShell = QStringLiteral("shell");

// Text from the file, shown so that nothing in it hides or reorders what
// the user reads (a line break, a right-to-left override).
QString shown(const QString& text)
{
    return ControlCharacters::shownVisibly(text);
}

// Parts that are unset or empty are skipped, so a server with only a command gets no trailing
// space and one with neither gives an empty text. The escaping runs on the joined line, which
// covers the arguments as well as the command.
QString commandLine(const SharedMCPServer& server)
{
    QStringList parts;
    if (server.command && !server.command->isEmpty())
        parts.append(*server.command);
    if (server.arguments && !server.arguments->isEmpty())
        parts.append(*server.arguments);
    return shown(parts.join(QLatin1Char(' ')));
}

// Every row of a list model as a map keyed by its role names.
QVariantList rowsAsMaps(const QAbstractItemModel& model)
{
    QVariantList list;
    const QHash<int, QByteArray> roles = model.roleNames();
    // This asks for every role of every row at once, unlike a view that fetches only what it
    // shows, so its cost grows with the whole bundle.
    for (int row = 0; row < model.rowCount(); ++row) {
        QVariantMap map;
        for (auto it = roles.cbegin(); it != roles.cend(); ++it)
            map.insert(QString::fromLatin1(it.value()), model.data(model.index(row, 0), it.key()));
        list.append(map);
    }
    return list;
}

} // namespace

// --- commands -------------------------------------------------------------------

CommandImportCommandRows::CommandImportCommandRows(QList<Row> rows, QObject* parent)
    : QAbstractListModel(parent)
    , m_rows(std::move(rows))
{
}

int CommandImportCommandRows::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QHash<int, QByteArray> CommandImportCommandRows::roleNames() const
{
    return {{NameRole, "name"},
            {ToolsLineRole, "toolsLine"},
            {BuiltInToolsRole, "builtInTools"},
            {RunsShellRole, "runsShell"},
            {NameNoteRole, "nameNote"}};
}

QVariant CommandImportCommandRows::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_rows.size())
        return {};
    const Row& row = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case NameRole: return row.name;
    case ToolsLineRole: return row.toolsLine;
    case BuiltInToolsRole: return row.builtInTools;
    case RunsShellRole: return row.runsShell;
    case NameNoteRole: return row.nameNote;
    }
    return {};
}

// --- the whole list -------------------------------------------------------------

CommandImportReviewRows::CommandImportReviewRows(QAbstractListModel* commands, CommandImportReviewModel* servers,
                                                 QObject* parent)
    : QAbstractListModel(parent)
    , m_commands(commands)
    , m_servers(servers)
{
    m_roleNames.insert(kindRole, "rowKind");
    m_roleNames.insert(ownIndexRole, "ownIndex");
    QHash<QByteArray, int> byName;
    // Gives each role name one id in this model and notes which source role stands behind it. A
    // name both sources use gets a single id: "name" is added by the commands, and the servers'
    // pass finds it in byName and only adds its own mapping.
    auto take = [&](const QHash<int, QByteArray>& names, QHash<int, int>& sourceRoles) {
        for (auto it = names.cbegin(); it != names.cend(); ++it) {
            int role = byName.value(it.value(), -1);
            if (role < 0) {
                // The new id follows from how many names are known. The first gets ownIndexRole +
                // 1, the second ownIndexRole + 2, so ids neither collide with the two fixed roles
                // nor repeat. Which name gets which id depends on the hash's iteration order, so
                // callers should find roles by name and not by number.
                role = ownIndexRole + 1 + int(byName.size());
                byName.insert(it.value(), role);
                m_roleNames.insert(role, it.value());
            }
            sourceRoles.insert(role, it.key());
        }
    };
    take(commands->roleNames(), m_commandRoles);
    take(servers->roleNames(), m_serverRoles);
    // Only the servers are followed, since the command rows have no setter and stay as built.
    connect(servers, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& from, const QModelIndex& to, const QList<int>& sourceRoles) {
                // The source's role ids mean nothing to this model's views, so they are translated
                // back through m_serverRoles. A source signal with no roles gives an empty list
                // here too, which Qt reads as all roles changed.
                QList<int> roles;
                for (auto it = m_serverRoles.cbegin(); it != m_serverRoles.cend(); ++it) {
                    if (sourceRoles.contains(it.value()))
                        roles.append(it.key());
                }
                // Servers come after the commands: with 3 commands, server row 1 is row 4 here.
                const int offset = m_commands->rowCount();
                emit dataChanged(index(offset + from.row()), index(offset + to.row()), roles);
            });
}

int CommandImportReviewRows::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_commands->rowCount() + m_servers->rowCount();
}

QHash<int, QByteArray> CommandImportReviewRows::roleNames() const
{
    return m_roleNames;
}

QVariant CommandImportReviewRows::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return {};
    const int commands = m_commands->rowCount();
    // With 3 commands, rows 0 to 2 are commands and row 3 is the first server, whose ownIndex is 3
    // - 3 = 0. That own index is what setShouldInstall and setEnableExisting expect, not the row
    // in this list.
    const bool server = index.row() >= commands;
    if (role == kindRole)
        return server ? QStringLiteral("server") : QStringLiteral("command");
    if (role == ownIndexRole)
        return server ? index.row() - commands : index.row();
    const QHash<int, int>& sourceRoles = server ? m_serverRoles : m_commandRoles;
    const auto it = sourceRoles.constFind(role);
    if (it == sourceRoles.cend()) {
        // A role of the other kind: empty, of the type the row's required
        // property of that name takes.
        static const QSet<QByteArray> flags{"runsShell", "oauth", "installed", "installedEnabled", "shouldInstall",
                                            "enableExisting", "fingerprintMatches"};
        // A new bool role in either source has to be added to this set as well, or rows of the
        // other kind return a string where a bool is wanted.
        return flags.contains(m_roleNames.value(role)) ? QVariant(false) : QVariant(QString());
    }
    if (server)
        return m_servers->data(m_servers->index(index.row() - commands), it.value());
    return m_commands->data(m_commands->index(index.row()), it.value());
}

// --- the review -----------------------------------------------------------------

CommandImportReviewModel::CommandImportReviewModel(CommandImportReview review, QStringList builtInToolNames,
                                                   QStringList existingCommandNames, QObject* parent)
    : QAbstractListModel(parent)
    , m_review(std::move(review))
{
    const QSet<QString> builtIn(builtInToolNames.cbegin(), builtInToolNames.cend());
    // Names are stored in composed form, so an "é" written as one character matches one written as
    // "e" plus a combining accent. The lookup further down normalizes the imported name the same
    // way.
    QSet<QString> stored;
    for (const QString& name : existingCommandNames)
        stored.insert(name.normalized(QString::NormalizationForm_C));
    // The names the import would give are worked out for the whole bundle in one call and read by
    // index below, so this list has to run parallel to the bundle's commands.
    const QStringList importedNames = CommandSharing::importedCommandNames(m_review.bundle.commands, existingCommandNames);
    QList<CommandImportCommandRows::Row> rows;
    rows.reserve(m_review.bundle.commands.size());
    for (qsizetype i = 0; i < m_review.bundle.commands.size(); ++i) {
        const SharedCommand& command = m_review.bundle.commands.at(i);
        QStringList builtInListed;
        bool shell = false;
        // With the tools switched off, or no list of names given, the command reports no built-in
        // tools and no shell.
        if (command.toolsEnabled && command.enabledToolNames) {
            for (const QString& name : *command.enabledToolNames) {
                // "shell" runs command lines; it is called out even when this
                // build's registry doesn't list it yet.
                if (name == kShell)
                    shell = true;
                // A name listed twice in the bundle is shown once. The tool names keep the order
                // they have in the bundle.
                if ((builtIn.contains(name) || name == kShell) && !builtInListed.contains(name))
                    builtInListed.append(name);
            }
        }
        const QString trimmed = command.name.trimmed();
        rows.append({shown(command.name), toolsLine(command), shown(builtInListed.join(QStringLiteral(", "))), shell,
                     nameNote(command.name, importedNames.at(i),
                              stored.contains(trimmed.normalized(QString::NormalizationForm_C)))});
    }
    // The order matters: the combined list asks both sources for their role names in its
    // constructor, so the command rows must exist by then. This object can be passed as the other
    // source because m_review is already set and roleNames needs nothing further.
    m_commandRows = new CommandImportCommandRows(std::move(rows), this);
    m_reviewRows = new CommandImportReviewRows(m_commandRows, this, this);
}

QVariantList CommandImportReviewModel::commands() const
{
    return rowsAsMaps(*m_commandRows);
}

// The checks run from the most specific case down. A proposed " Fix " imported as "Fix" gives no
// note, since only the surrounding spaces differ. If "Fix" becomes another name, a stored command
// is named as the cause when there is one, even if an earlier command in the bundle has the same
// name; otherwise the bundle itself is the cause.
QString CommandImportReviewModel::nameNote(const QString& proposed, const QString& importedName,
                                           bool takenByStoredCommand)
{
    const QString trimmed = proposed.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("This command has no name; it is added as \u201C%1\u201D.").arg(importedName);
    if (importedName == trimmed)
        return {};
    // Both names go into one arg call, which fills the placeholders in a single pass. Chained
    // calls would let a "%2" inside the first name be replaced by the second.
    if (takenByStoredCommand) {
        return QStringLiteral("You already have a command named \u201C%1\u201D. It stays as it is; this one is added "
                              "as \u201C%2\u201D.")
            .arg(shown(trimmed), shown(importedName));
    }
    return QStringLiteral("Another command in this file is also named \u201C%1\u201D; this one is added as "
                          "\u201C%2\u201D.")
        .arg(shown(trimmed), shown(importedName));
}

// Tools switched on without a list count as zero, giving "0 tools included"; a list of one gives
// "1 tool included". The count covers every listed name, built-in or not, and repeated names too.
QString CommandImportReviewModel::toolsLine(const SharedCommand& command)
{
    if (!command.toolsEnabled)
        return {};
    const qsizetype n = command.enabledToolNames ? command.enabledToolNames->size() : 0;
    return QStringLiteral("%1 tool%2 included").arg(n).arg(n == 1 ? QString() : QStringLiteral("s"));
}

int CommandImportReviewModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_review.serverDecisions.size());
}

QHash<int, QByteArray> CommandImportReviewModel::roleNames() const
{
    return {{NameRole, "name"},
            {RequiredToolsRole, "requiredTools"},
            {KindRole, "kind"},
            {CommandLineRole, "commandLine"},
            {UrlRole, "url"},
            {TransportRole, "transport"},
            {OAuthRole, "oauth"},
            {InstalledRole, "installed"},
            {InstalledEnabledRole, "installedEnabled"},
            {ShouldInstallRole, "shouldInstall"},
            {EnableExistingRole, "enableExisting"},
            {FingerprintMatchesRole, "fingerprintMatches"},
            {RefusalRole, "refusal"},
            {HintRole, "hint"}};
}

QVariant CommandImportReviewModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_review.serverDecisions.size())
        return {};
    const CommandImportReview::ServerDecision& d = m_review.serverDecisions.at(index.row());
    const SharedMCPServer& s = d.server;
    // Whether a server is installed is read from the presence of an existing id, the same test the
    // two setters use to decide which tick applies.
    const bool installed = d.existingServerID.has_value();
    switch (role) {
    case Qt::DisplayRole:
    case NameRole: return shown(s.name);
    case RequiredToolsRole: return shown(s.requiredToolNames.join(QStringLiteral(", ")));
    case KindRole: return rawValue(s.serverType);
    case CommandLineRole: return commandLine(s);
    // Someone else's password is never shown, though the server is refused.
    case UrlRole: return shown(CommandSharing::urlWithoutUserInfo(s.url.value_or(QString())));
    // Transport is empty for a local server. For a remote one, anything other than SSE reads as
    // HTTP.
    case TransportRole:
        if (s.serverType != MCPServerType::remote)
            return QString();
        return s.transportType == MCPTransportType::sse ? QStringLiteral("SSE") : QStringLiteral("HTTP");
    case OAuthRole: return s.oauthEnabled;
    case InstalledRole: return installed;
    case InstalledEnabledRole: return installed && d.existingServerEnabled;
    case ShouldInstallRole: return d.shouldInstall;
    case EnableExistingRole: return d.enableExisting;
    case FingerprintMatchesRole: return d.fingerprintMatches;
    case RefusalRole: return d.refusal;
    // The first case that fits decides. An installed server gets at most the note that it is
    // switched off, and a refused one gets its refusal. A new local server whose fingerprint
    // doesn't match gets three sentences: the mismatch, the install offer and the note that its
    // program is run. A new remote one that matches gets the install offer alone.
    case HintRole: {
        if (installed) {
            return d.existingServerEnabled
                       ? QString()
                       : QStringLiteral("The installed server is switched off; it stays off unless you enable it.");
        }
        if (!d.refusal.isEmpty())
            return d.refusal;
        QStringList lines;
        if (!d.fingerprintMatches) {
            lines.append(QStringLiteral("This entry claims to be another server than its command line or URL "
                                        "says; it is treated as a new server."));
        }
        lines.append(QStringLiteral("Install this server and enable the required tools for imported commands."));
        if (s.serverType == MCPServerType::local)
            lines.append(QStringLiteral("Kelm runs the program above when the import is applied."));
        return lines.join(QLatin1Char(' '));
    }
    }
    return {};
}

QVariantList CommandImportReviewModel::servers() const
{
    return rowsAsMaps(*this);
}

// The index counts servers, not rows of the combined list. A server that is already installed or
// was refused keeps its decision, whatever the caller passes, so the rule holds even if a view
// shows the tick by mistake.
void CommandImportReviewModel::setShouldInstall(int index, bool install)
{
    if (index < 0 || index >= m_review.serverDecisions.size())
        return;
    auto& d = m_review.serverDecisions[index];
    if (d.existingServerID || !d.refusal.isEmpty() || d.shouldInstall == install)
        return;
    d.shouldInstall = install;
    emit dataChanged(this->index(index), this->index(index), {ShouldInstallRole});
}

// The counterpart for servers that exist but are switched off. As setShouldInstall requires that
// no existing id is present and this requires one, a decision can be changed by just one of the
// two.
void CommandImportReviewModel::setEnableExisting(int index, bool enable)
{
    if (index < 0 || index >= m_review.serverDecisions.size())
        return;
    auto& d = m_review.serverDecisions[index];
    if (!d.existingServerID || d.existingServerEnabled || d.enableExisting == enable)
        return;
    d.enableExisting = enable;
    // The parameter hides the index() method, hence `this->`. The combined list relies on this
    // signal to update its own row.
    emit dataChanged(this->index(index), this->index(index), {EnableExistingRole});
}

// The fresh id goes on the copy, so m_review and original() keep theirs, and two calls return
// reviews with different ids.
CommandImportReview CommandImportReviewModel::review() const
{
    CommandImportReview copy = m_review;
    copy.id = QUuid::createUuid();
    return copy;
}
