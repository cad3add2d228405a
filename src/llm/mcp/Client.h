#pragma once
// An MCP client over any Transport: the initialisation handshake, tool
// listing and tool calls, notifications both ways, cancellation and time
// limits. Main-thread only, like the rest of the library.
//
//   llm::mcp::ClientOptions options;
//   options.clientInfo = {QStringLiteral("my-client"), QStringLiteral("1.0.0")};
//   options.requestTimeout = std::chrono::seconds(30);
//   std::shared_ptr<llm::mcp::Client> client =
//       co_await llm::mcp::Client::connect(std::move(transport), options); // throws ClientError
//   llm::ToolMap tools = co_await client->tools();     // ready for llm::AgentSettings::tools
//   co_await client->close();
//
// A tool from tools() calls the server through its client for as long as
// that client lives; afterwards it fails. A call whose CancelToken fires, or
// whose time limit passes, fails at once and the server is told with
// notifications/cancelled.
#include "llm/CancelToken.h"
#include "llm/Tool.h"
#include "llm/mcp/ClientError.h"
#include "llm/mcp/JsonRpc.h"
#include "llm/mcp/Transport.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QCoro/QCoroTask>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace llm::mcp {

// The version this client asks for, and the older ones it accepts when a
// server answers with one of them.
QString latestProtocolVersion();
QStringList supportedProtocolVersions();

struct Implementation
{
    QString name;
    QString version;
};

struct ServerInfo
{
    QString protocolVersion;
    Implementation implementation;
    QJsonObject capabilities;
    QString instructions;
};

struct CallToolResult
{
    QJsonArray content;
    QJsonValue structuredContent; // undefined when absent, or from a server before 2025-06-18
    bool isError = false;
    QJsonObject raw;              // the result as the server sent it
};

// What a tool result gives the model: the text items joined by line feeds
// when there is nothing but text, else the content items as JSON (images and
// resources as the server sent them); with no content, the structured
// content when there is one.
JsonValue toolOutput(const CallToolResult& result);
// The text of an error result, for the tool-error the model sees.
QString toolErrorText(const CallToolResult& result);

struct ClientOptions
{
    Implementation clientInfo;
    QJsonObject capabilities; // empty: the client offers nothing beyond the basics
    // Problems no request owns: unreadable messages, answers to unknown
    // requests, transport errors.
    std::function<void(const ClientError&)> onUncaughtError;
    // Time limit of the initialize request; none waits for ever.
    std::optional<std::chrono::milliseconds> requestTimeout;
};

struct RequestOptions
{
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<CancelToken> cancel;
};

namespace detail {
struct PendingRequest;
struct SessionRenewal;
}

class Client : public QObject, public std::enable_shared_from_this<Client>
{
    Q_OBJECT
public:
    // Starts the transport and runs the initialisation. Throws ClientError;
    // on failure the transport has been closed.
    static QCoro::Task<std::shared_ptr<Client>> connect(std::shared_ptr<Transport> transport, ClientOptions options);
    ~Client() override;

    const ServerInfo& serverInfo() const { return m_serverInfo; }
    bool isConnected() const { return m_connected; }

    // One request; the result, or ClientError.
    QCoro::Task<QJsonValue> request(QString method, QJsonValue params = QJsonValue::Undefined,
                                    RequestOptions options = {});
    QCoro::Task<void> notify(QString method, QJsonValue params = QJsonValue::Undefined);

    // Every page of tools/list; the time limit applies to each page. A list
    // longer than maxToolPages pages or maxListedTools tools is refused
    // (ClientError, Protocol).
    QCoro::Task<ToolMap> tools(RequestOptions options = {});
    static constexpr int maxToolPages = 100;
    static constexpr int maxListedTools = 10000;
    QCoro::Task<CallToolResult> callTool(QString name, QJsonObject arguments, RequestOptions options = {});

    // Closes the transport; requests still waiting fail. Never throws.
    QCoro::Task<void> close();

    // A notification from the server.
    std::function<void(const JsonRpcMessage&)> onNotification;
    // The connection ended without close(): the reason (the transport's last
    // error, else "Connection closed"). Called once; may release the client.
    std::function<void(const ClientError&)> onclose;
    // The server no longer knew the session (the reason) and a new one has
    // begun; the requests it refused were sent again.
    std::function<void(const ClientError&)> onSessionRenewed;

private:
    Client(std::shared_ptr<Transport> transport, ClientOptions options);
    void attach();
    void handleMessage(const JsonRpcMessage& message);
    void handleClose();
    void answer(const JsonRpcMessage& request);
    void settle(qint64 id, std::optional<QJsonValue> result, std::optional<ClientError> error);
    void abandon(qint64 id, const QString& method, const ClientError& error);
    void failAll(const ClientError& error);
    void sendDetached(JsonRpcMessage message, std::optional<qint64> pendingId);
    void uncaught(const ClientError& error) const;
    // initialize, then notifications/initialized.
    static QCoro::Task<void> handshake(QPointer<Client> self);
    // Begins a new session after `expiredSession` was refused, or waits for
    // the one under way; the failure that ended the connection, if it did.
    static QCoro::Task<std::optional<ClientError>> renewSession(QPointer<Client> self, int expiredSession,
                                                               ClientError reason);
    // Closes the transport, which ends the connection with `reason`.
    void endConnection(const ClientError& reason);

    std::shared_ptr<Transport> m_transport;
    ClientOptions m_options;
    ServerInfo m_serverInfo;
    bool m_connected = false;
    bool m_closing = false;
    qint64 m_nextId = 0;
    QHash<qint64, std::shared_ptr<detail::PendingRequest>> m_pending;
    QSet<qint64> m_abandoned; // timed out or cancelled: a late answer is no surprise
    std::optional<ClientError> m_lastTransportError;
    int m_session = 0; // counts the sessions begun after the first
    std::shared_ptr<detail::SessionRenewal> m_renewal; // the new session under way
};

} // namespace llm::mcp
