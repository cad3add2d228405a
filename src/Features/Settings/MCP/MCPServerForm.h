#pragma once

#include "Core/Models/MCPServerConfig.h"
#include "Features/MCP/MCPConnectionStatus.h"

#include <QList>
#include <QString>

#include <optional>

// The rules of the MCP settings that need no view: the add form's duplicate
// and completeness tests and the record it builds, the texts of a server's
// type and status, and the masking of secret-looking environment and header
// values.
namespace MCPServerForm {

// `text` without the spaces and tabs at either end; line breaks there stay.
QString trimSpacesAndTabs(const QString& text);

// Whether a new server with this name (or, for a remote one, this URL)
// would repeat a stored one. The typed text is trimmed of spaces and tabs and
// lower-cased; the stored text is lower-cased only.
bool isDuplicate(const QString& name, const QString& url, MCPServerType type, const QList<MCPServerConfig>& existing);

// A name, no duplicate, and a command (local) or a URL (remote); text counts
// exactly as typed.
bool isValid(const QString& name, const QString& command, const QString& url, MCPServerType type,
             const QList<MCPServerConfig>& existing);

// The new record, enabled, without OAuth, environment, headers or tool
// switches: only the chosen type's fields are kept, as typed; empty
// arguments are none.
MCPServerConfig buildRecord(const QString& name, MCPServerType type, const QString& command, const QString& arguments,
                            const QString& url, MCPTransportType transport);

// "Local (stdio)" or "Remote (HTTP)" (also for a server-sent-events server).
QString typeLabel(MCPServerType type);

// "disconnected", "connecting", "connected" or "error": what the status dots
// colour by. No status counts as disconnected.
QString statusKey(const std::optional<MCPConnectionStatus>& status);
// "Disconnected", "Connecting...", "Connected" or "Error: " and the failure.
QString statusText(const std::optional<MCPConnectionStatus>& status);

// Lines "NAME=value" (environment) or "Name: value" (headers) with each
// secret-looking value replaced by a fixed mask that gives away nothing of
// its length; every other line is shown as written.
QString maskEnvironment(const QString& text);
QString maskHeaders(const QString& text);
bool environmentHasSecrets(const QString& text);
bool headersHasSecrets(const QString& text);

// The mask that stands for a hidden value.
inline constexpr QStringView maskText = u"\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

} // namespace MCPServerForm
