#pragma once

#include "Core/Logging/LogRedaction.h"
#include "Core/Models/Command.h"
#include "Core/Models/MCPServerConfig.h"
#include "Core/Persistence/StoreError.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

class MCPManager;
class ModelStore;
class SystemToolManager;

// One command as a bundle carries it: no hotkey, provider or creation date.
struct SharedCommand {
    QUuid id; // the command's id at export; never stored by an import
    QString name;
    QString prompt;
    OutputMode outputMode = OutputMode::showInChat;
    std::optional<QString> icon;
    std::optional<double> temperature;
    std::optional<qint64> maxOutputTokens;
    std::optional<double> topP;
    std::optional<qint64> topK;
    std::optional<double> frequencyPenalty;
    std::optional<double> presencePenalty;
    bool toolsEnabled = false;
    std::optional<QStringList> enabledToolNames; // sorted; absent when tools are off
    QStringList mcpServerFingerprints;           // sorted

    bool operator==(const SharedCommand&) const = default;
};

// One MCP server as a bundle carries it: what it connects to, never its
// environment lines, header lines, tool switches or anything of the keychain.
struct SharedMCPServer {
    QString id; // the server fingerprint of the exported configuration
    QString name;
    MCPServerType serverType = MCPServerType::local;
    std::optional<QString> command;
    std::optional<QString> arguments;
    std::optional<QString> url;
    std::optional<MCPTransportType> transportType;
    bool oauthEnabled = false;
    std::optional<QString> oauthClientId;
    std::optional<QString> oauthScopes;
    std::optional<QString> oauthAuthServerUrl;
    QStringList requiredToolNames; // sorted

    bool operator==(const SharedMCPServer&) const = default;
};
size_t qHash(const SharedMCPServer& server, size_t seed = 0);

// A command bundle file's content.
struct SharedCommandBundle {
    QString format;
    qint64 version = 0;
    QDateTime exportedAt; // UTC, whole seconds
    QList<SharedCommand> commands;
    QList<SharedMCPServer> mcpServers; // sorted by name

    bool operator==(const SharedCommandBundle&) const = default;
};

// A decoded bundle with one decision per bundle server, as the import sheet
// shows it and the apply step takes it back.
struct CommandImportReview {
    struct ServerDecision {
        QString id; // the fingerprint as written in the file
        SharedMCPServer server;
        // The installed configuration with that fingerprint when the review
        // was made; never set for an entry whose fingerprint is not its own.
        std::optional<QUuid> existingServerID;
        // Whether to install a server that has no installed match. Starts
        // false for every new server, local or remote: a program runs, and a
        // service (perhaps on this computer or its network) is reached, only
        // once the user has seen its command line or URL and ticked it.
        bool shouldInstall = false;
        // Why the entry can never be installed (installRefusal), shown in its
        // place; empty when it can.
        QString refusal;
        // False when the file's fingerprint differs from the one worked out
        // of the entry's own fields: the entry is then a new server, whatever
        // installed server it names.
        bool fingerprintMatches = true;
        // The matched configuration is switched on; a switched-off one stays
        // off unless `enableExisting` is ticked.
        bool existingServerEnabled = true;
        bool enableExisting = false;
    };

    QUuid id;
    SharedCommandBundle bundle;
    QList<ServerDecision> serverDecisions; // one per bundle server, in order
};

// Why a bundle could not be read or written.
class CommandBundleError : public SummarizableError {
public:
    enum class Kind {
        unreadable,    // the file could not be read
        tooLarge,      // larger than maxFileBytes
        notJSON,       // not strict JSON
        invalidBundle, // JSON, but not a command bundle
        newerVersion,  // written by a newer Kelm
        notEncodable,  // a value JSON can't hold (a real that is not finite)
        unwritable,    // the file could not be written
    };

    CommandBundleError() = default;
    CommandBundleError(Kind kind, QString description)
        : m_kind(kind)
        , m_description(std::move(description))
    {
    }

    Kind kind() const { return m_kind; }
    QString description() const { return m_description; }
    bool isSet() const { return !m_description.isEmpty(); }

    QString errorDomain() const override { return QStringLiteral("Kelm.CommandBundleError"); }
    int errorCode() const override { return static_cast<int>(m_kind); }

private:
    Kind m_kind = Kind::invalidBundle;
    QString m_description;
};

// A bundle server whose definition may carry a secret.
struct ServerExportWarning {
    QString fingerprint;
    QString name;
    QStringList reasons; // short phrases: "its URL holds a user name or password", ...
};

// Building, reading, reviewing and applying command bundles: JSON files that
// carry commands with the definitions of the MCP servers whose tools they
// use. Stateless; main thread (it reads the tool registries in place).
namespace CommandSharing {

inline const QString formatTag = QStringLiteral("kelm.command-bundle");
inline constexpr qint64 currentVersion = 1;
// Files larger than this are refused unread.
inline constexpr qint64 maxFileBytes = 5 * 1024 * 1024;
// A bundle that lists more servers than this is refused.
inline constexpr qsizetype maxServers = 200;

// The bundle of `commands` (in that order) with the servers among
// `mcpServers` whose tools they use. Either registry may be absent: the
// tools it would have listed are then left out.
SharedCommandBundle makeBundle(const QList<Command>& commands, const QList<MCPServerConfig>& mcpServers,
                               const MCPManager* mcpManager, const SystemToolManager* systemToolManager,
                               const QDateTime& exportedAt = QDateTime::currentDateTimeUtc());

// Servers of a bundle whose URL holds credentials or a query, or whose
// command line looks like it holds a key or token, in bundle order.
QList<ServerExportWarning> exportWarnings(const SharedCommandBundle& bundle);
// Drops the servers with these fingerprints, and the commands' references
// to them. Nothing else changes.
void leaveOutServers(SharedCommandBundle& bundle, const QSet<QString>& fingerprints);

// Pretty-printed JSON with sorted keys. Fails on a real that is not finite.
std::optional<QByteArray> encodeBundle(const SharedCommandBundle& bundle, CommandBundleError* error = nullptr);
// Strict JSON only (no duplicate keys, no raw control characters, no lone
// surrogates); a version newer than this Kelm reads is refused.
std::optional<SharedCommandBundle> decodeBundle(const QByteArray& bytes, CommandBundleError* error = nullptr);

// Matches the bundle's servers with `existingServers` by fingerprint; the
// first installed configuration of a fingerprint wins. No new server starts
// ticked.
CommandImportReview makeImportReview(const SharedCommandBundle& bundle, const QList<MCPServerConfig>& existingServers);

// Stores the servers the review installs (and switches on the tools the
// commands need on matched ones) and the bundle's commands under names
// unique among `existingCommands`, all in one transaction. Nothing is
// written when it fails. Returns the created commands in bundle order.
std::optional<QList<Command>> applyImport(const CommandImportReview& review, ModelStore& store,
                                          const QList<Command>& existingCommands,
                                          const QList<MCPServerConfig>& existingServers, StoreError* error = nullptr);

// Why a bundle's remote server is never installed from a file, empty when it
// may be: a URL (the server's or its sign-in server's) that is not http or
// https (a "file:" URL, say), or that carries a user name or password.
QString installRefusal(const SharedMCPServer& server);

// The URL as written, less any user name and password, for showing a URL
// that came from someone else's file.
QString urlWithoutUserInfo(const QString& url);

// What a configuration connects to, whatever its name and id.
QString fingerprint(const MCPServerConfig& config);
// The same for a bundle entry's own fields (its `id` is not read).
QString fingerprint(const SharedMCPServer& server);
// Lower-case scheme and host, no fragment, no final "/" of a longer path.
QString normalizedURLString(const std::optional<QString>& url);

// The name each of `commands` is stored under when imported beside commands
// named `existingNames`, in bundle order (uniqueCommandName over a set that
// grows as it goes).
QStringList importedCommandNames(const QList<SharedCommand>& commands, const QStringList& existingNames);

// The trimmed name ("Imported Command" when blank), else that name followed
// by " 2", " 3", ... until it is not in `usedNames`, which holds names in
// canonical composed form (NFC) so that canonically equivalent names clash;
// the result's composed form is added to it. Letter case counts.
QString uniqueCommandName(const QString& proposed, QSet<QString>& usedNames);

// Reading and writing bundle files: reads at most maxFileBytes, writes
// atomically (a failed write leaves no partial file).
std::optional<QByteArray> readBundleFile(const QString& path, CommandBundleError* error = nullptr);
bool writeBundleFile(const QString& path, const QByteArray& bytes, CommandBundleError* error = nullptr);

} // namespace CommandSharing
