/*
 * Builds the tools picker's content from the two tool managers and a set of selected tool names.
 * sections() collects the tools by category and by server, marks each one by looking its name up
 * in the selection and keeps the enabled count as it goes; toVariant() then turns a section into a
 * map for the view. Nothing is cached here, so a change of selection or connection shows only
 * after the sections are built again. Either manager may be null, which just drops its part.
 */
#include "Features/Settings/Commands/CommandToolsPicker.h"

#include "Core/Models/RecordIdentity.h"
#include "Features/Commands/CommandToolSelection.h"
#include "Features/Commands/IconCatalogue.h"
#include "Features/MCP/MCPManager.h"
#include "Features/SystemTools/SystemToolManager.h"

#include <QVariantList>

#include <algorithm>

namespace CommandToolsPicker {

QVariantMap Section::toVariant() const
{
    QVariantList toolList;
    for (const Tool& tool : tools)
        toolList.append(QVariantMap{{QStringLiteral("name"), tool.name},
                                    {QStringLiteral("description"), tool.description},
                                    {QStringLiteral("on"), tool.on}});
    // The count relies on enabledCount having been kept in step with the tools: two of five
    // switched on gives "2/5". An empty icon name skips the catalogue lookup.
    return QVariantMap{
        {QStringLiteral("id"), id},
        {QStringLiteral("title"), title},
        {QStringLiteral("icon"), icon.isEmpty() ? QString() : IconCatalogue::symbolSource(icon)},
        {QStringLiteral("server"), server},
        {QStringLiteral("statusColor"), statusColor},
        {QStringLiteral("tools"), toolList},
        {QStringLiteral("count"), showsCount ? QStringLiteral("%1/%2").arg(enabledCount).arg(tools.size()) : QString()},
    };
}

QStringList allToolNames(const MCPManager* mcp, const SystemToolManager* system)
{
    QStringList out;
    if (mcp)
        out += mcp->allToolNames();
    if (system)
        out += system->allToolNames();
    // The comparison is by character code, so names starting with a capital come before those in
    // lower case.
    std::sort(out.begin(), out.end());
    return out;
}

// Gray covers three cases: no manager, a server the manager has no status for, and one that is
// disconnected.
QString statusColor(const MCPManager* mcp, const QUuid& serverId)
{
    const std::optional<MCPConnectionStatus> status = mcp ? mcp->connectionStatus(serverId) : std::nullopt;
    if (!status)
        return QStringLiteral("gray");
    switch (status->state) {
    case MCPConnectionStatus::State::connecting:
        return QStringLiteral("orange");
    case MCPConnectionStatus::State::connected:
        return QStringLiteral("green");
    case MCPConnectionStatus::State::error:
        return QStringLiteral("red");
    case MCPConnectionStatus::State::disconnected:
        break;
    }
    return QStringLiteral("gray");
}

QList<Section> sections(const MCPManager* mcp, const SystemToolManager* system, QList<MCPServerConfig> servers,
                        const QSet<QString>& selection)
{
    QList<Section> out;
    if (system) {
        for (const QString& category : system->categories()) {
            Section section;
            section.id = QStringLiteral("category:") + category;
            section.title = category;
            section.icon = CommandToolSelection::iconForCategory(category);
            for (const auto& tool : system->tools(category)) {
                // Tools are matched by name alone, so a name offered by a category and also by a
                // server shows as on in both sections.
                const bool on = selection.contains(tool.name);
                section.tools.append(Tool{tool.name, tool.description, on});
                section.enabledCount += on ? 1 : 0;
            }
            out.append(section);
        }
    }
    if (mcp) {
        // The list was passed by value, so sorting leaves the caller's order alone. Servers with
        // equal names keep the order they came in, which stops them from swapping places between
        // calls.
        std::stable_sort(servers.begin(), servers.end(), [](const MCPServerConfig& a, const MCPServerConfig& b) {
            return QString::compare(a.name, b.name, Qt::CaseSensitive) < 0;
        });
        for (const MCPServerConfig& server : servers) {
            Section section;
            section.id = QStringLiteral("server:") + RecordIdentity::uuidText(server.id);
            section.title = server.name;
            section.server = true;
            section.statusColor = statusColor(mcp, server.id);
            for (const auto& tool : mcp->tools(server.id)) {
                const bool on = selection.contains(tool.name);
                section.tools.append(Tool{tool.name, tool.description.value_or(QString()), on});
                section.enabledCount += on ? 1 : 0;
            }
            // A server without tools still gets its section, so its status colour stays visible,
            // but no "0/0" beside it.
            section.showsCount = !section.tools.isEmpty();
            out.append(section);
        }
    }
    return out;
}

// Counts the names in the selection, including those that no section lists at the moment.
QString caption(const QSet<QString>& selection)
{
    return QStringLiteral("%1 tools selected").arg(selection.size());
}

} // namespace CommandToolsPicker
