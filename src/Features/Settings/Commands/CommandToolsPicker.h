#pragma once

#include "Core/Models/MCPServerConfig.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

class MCPManager;
class SystemToolManager;

// What the command editor's tools picker shows: one section per built-in
// tool category (catalogue order), then one per MCP server (by name,
// case-sensitive), each listing its tools with the command's switch.
namespace CommandToolsPicker {

struct Tool {
    QString name;
    QString description; // empty: no second line
    bool on = false;
};

struct Section {
    QString id;    // "category:<name>" or "server:<uuid>"
    QString title;
    QString icon;  // symbol name (categories)
    bool server = false;
    QString statusColor; // servers: "gray", "orange", "green" or "red"
    QList<Tool> tools;
    int enabledCount = 0;
    bool showsCount = true; // a server shows its count only when it has tools

    QVariantMap toVariant() const;
};

// Every tool name there is: the connected servers' and the built-in ones,
// sorted (a name both offer is listed twice).
QStringList allToolNames(const MCPManager* mcp, const SystemToolManager* system);

QList<Section> sections(const MCPManager* mcp, const SystemToolManager* system, QList<MCPServerConfig> servers,
                        const QSet<QString>& selection);

// The status colour of a server.
QString statusColor(const MCPManager* mcp, const QUuid& serverId);

// The caption under the switch: "<n> tools selected".
QString caption(const QSet<QString>& selection);

} // namespace CommandToolsPicker
