#pragma once

#include "Core/Models/RawValueEnum.h"
#include "Core/Models/RecordIdentity.h"

#include <QByteArray>
#include <QMap>
#include <QStringList>

#include <optional>

enum class MCPServerType { local, remote };
enum class MCPTransportType { http, sse };

template <>
struct RawValueTable<MCPServerType> {
    static constexpr const char* typeName = "MCPServerType";
    static constexpr std::array<QStringView, 2> rawValues{u"local", u"remote"};
};

template <>
struct RawValueTable<MCPTransportType> {
    static constexpr const char* typeName = "MCPTransportType";
    static constexpr std::array<QStringView, 2> rawValues{u"http", u"sse"};
};

// One configured MCP server: a local child process over standard input and
// output, or a remote endpoint over streamable HTTP or server-sent events.
struct MCPServerConfig {
    QUuid id;
    QString name;
    MCPServerType serverType = MCPServerType::local;
    bool isEnabled = true;
    std::optional<QString> command;        // local: the executable, used as written
    std::optional<QString> arguments;      // local: one command line, see parseCommandLine
    std::optional<QString> environmentVars; // local: lines "NAME=value"
    std::optional<QString> url;            // remote
    std::optional<MCPTransportType> transportType; // remote
    // A stored transport text this version does not know (transportType is
    // then absent); saving writes it back as it was.
    std::optional<QString> unknownTransportText;
    std::optional<QString> headers;        // remote: lines "Name: value"
    bool oauthEnabled = false;
    std::optional<QString> oauthClientId;
    std::optional<QString> oauthScopes;
    std::optional<QString> oauthAuthServerUrl;
    std::optional<QByteArray> toolStatesData; // JSON object: tool name -> true/false
    QDateTime createdAt;

    MCPServerConfig() = default;
    // A new record: fresh id, createdAt now, enabled, no OAuth.
    MCPServerConfig(QString name, MCPServerType type, std::optional<QString> command = std::nullopt,
                    std::optional<QString> arguments = std::nullopt, std::optional<QString> url = std::nullopt,
                    std::optional<MCPTransportType> transportType = std::nullopt);

    // The per-tool switches; a tool without an entry counts as on. Data that
    // is absent or can't be decoded reads as the empty map.
    QMap<QString, bool> toolStates() const;
    // Replaces the whole map.
    void setToolStates(const QMap<QString, bool>& states);

    QStringList parsedArguments() const;
    QMap<QString, QString> parsedEnvironment() const;
    // Header lines; a line whose name is empty or whose name or value holds a
    // control character is left out (and logged), so that pasted text can't
    // add a header of its own.
    QMap<QString, QString> parsedHeaders() const;

    // Splits one command line into words like a shell does with quotes and
    // backslashes, without any expansion. Reads grapheme clusters.
    static QStringList parseCommandLine(const QString& text);
    // Environment lines: "NAME=value", split at the first "=".
    static QMap<QString, QString> parseEnvironmentLines(const QString& text);
    // Header lines: "Name: value", split at the first ":", both sides trimmed.
    static QMap<QString, QString> parseHeaderLines(const QString& text);

    bool hasSameFields(const MCPServerConfig& other) const;

    KELM_RECORD_IDENTITY(MCPServerConfig)
};
KELM_RECORD_TYPEINFO(MCPServerConfig)
