#include "Features/Settings/Commands/CommandImportReviewModel.h"

#include "Core/Models/RawValueEnum.h"

#include <QSet>
#include <QVariantMap>

namespace {

const QString kShell = QStringLiteral("shell");

QString commandLine(const SharedMCPServer& server)
{
    QStringList parts;
    if (server.command && !server.command->isEmpty())
        parts.append(*server.command);
    if (server.arguments && !server.arguments->isEmpty())
        parts.append(*server.arguments);
    return parts.join(QLatin1Char(' '));
}

} // namespace

CommandImportReviewModel::CommandImportReviewModel(CommandImportReview review, QStringList builtInToolNames,
                                                   QObject* parent)
    : QObject(parent)
    , m_review(std::move(review))
{
    const QSet<QString> builtIn(builtInToolNames.cbegin(), builtInToolNames.cend());
    for (const SharedCommand& command : m_review.bundle.commands) {
        QStringList builtInListed;
        bool shell = false;
        if (command.toolsEnabled && command.enabledToolNames) {
            for (const QString& name : *command.enabledToolNames) {
                // "shell" runs command lines; it is called out even when this
                // build's registry doesn't list it yet.
                if (name == kShell)
                    shell = true;
                if ((builtIn.contains(name) || name == kShell) && !builtInListed.contains(name))
                    builtInListed.append(name);
            }
        }
        m_commands.append(QVariantMap{
            {QStringLiteral("name"), command.name},
            {QStringLiteral("toolsLine"), toolsLine(command)},
            {QStringLiteral("builtInTools"), builtInListed.join(QStringLiteral(", "))},
            {QStringLiteral("runsShell"), shell},
        });
    }
}

QString CommandImportReviewModel::toolsLine(const SharedCommand& command)
{
    if (!command.toolsEnabled)
        return {};
    const qsizetype n = command.enabledToolNames ? command.enabledToolNames->size() : 0;
    return QStringLiteral("%1 tool%2 included").arg(n).arg(n == 1 ? QString() : QStringLiteral("s"));
}

QVariantList CommandImportReviewModel::servers() const
{
    QVariantList list;
    for (const CommandImportReview::ServerDecision& d : m_review.serverDecisions) {
        const SharedMCPServer& s = d.server;
        const bool installed = d.existingServerID.has_value();
        QString hint;
        if (!installed) {
            QStringList lines;
            if (!d.fingerprintMatches) {
                lines.append(QStringLiteral("This entry claims to be another server than its command line or URL "
                                            "says; it is treated as a new server."));
            }
            lines.append(QStringLiteral("Install this server and enable the required tools for imported commands."));
            if (s.serverType == MCPServerType::local)
                lines.append(QStringLiteral("Kelm runs the program above when the import is applied."));
            hint = lines.join(QLatin1Char(' '));
        } else if (!d.existingServerEnabled) {
            hint = QStringLiteral("The installed server is switched off; it stays off unless you enable it.");
        }
        QString transport;
        if (s.serverType == MCPServerType::remote)
            transport = s.transportType == MCPTransportType::sse ? QStringLiteral("SSE") : QStringLiteral("HTTP");
        list.append(QVariantMap{
            {QStringLiteral("name"), s.name},
            {QStringLiteral("requiredTools"), s.requiredToolNames.join(QStringLiteral(", "))},
            {QStringLiteral("kind"), rawValue(s.serverType)},
            {QStringLiteral("commandLine"), commandLine(s)},
            {QStringLiteral("url"), s.url.value_or(QString())},
            {QStringLiteral("transport"), transport},
            {QStringLiteral("oauth"), s.oauthEnabled},
            {QStringLiteral("installed"), installed},
            {QStringLiteral("installedEnabled"), installed && d.existingServerEnabled},
            {QStringLiteral("shouldInstall"), d.shouldInstall},
            {QStringLiteral("enableExisting"), d.enableExisting},
            {QStringLiteral("fingerprintMatches"), d.fingerprintMatches},
            {QStringLiteral("hint"), hint},
        });
    }
    return list;
}

void CommandImportReviewModel::setShouldInstall(int index, bool install)
{
    if (index < 0 || index >= m_review.serverDecisions.size())
        return;
    auto& d = m_review.serverDecisions[index];
    if (d.existingServerID || d.shouldInstall == install)
        return;
    d.shouldInstall = install;
    emit serversChanged();
}

void CommandImportReviewModel::setEnableExisting(int index, bool enable)
{
    if (index < 0 || index >= m_review.serverDecisions.size())
        return;
    auto& d = m_review.serverDecisions[index];
    if (!d.existingServerID || d.existingServerEnabled || d.enableExisting == enable)
        return;
    d.enableExisting = enable;
    emit serversChanged();
}

CommandImportReview CommandImportReviewModel::review() const
{
    CommandImportReview copy = m_review;
    copy.id = QUuid::createUuid();
    return copy;
}
