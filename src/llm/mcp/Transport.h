#pragma once
// What the MCP client needs of a connection to one server. Kelm's stdio
// transport and the HTTP transports implement it.
//
// The client sets the three callbacks before it calls start(), then sends
// and finally closes. Everything happens on the Qt main thread, callbacks
// included. A transport is started at most once.
#include "llm/mcp/ClientError.h"
#include "llm/mcp/JsonRpc.h"

#include <QCoro/QCoroTask>
#include <functional>

namespace llm::mcp {

class Transport
{
public:
    virtual ~Transport() = default;

    // Opens the connection. Throws ClientError when it can't.
    virtual QCoro::Task<void> start() = 0;
    // Hands one message to the server. Throws ClientError when the transport
    // is not connected or the message could not be delivered.
    virtual QCoro::Task<void> send(JsonRpcMessage message) = 0;
    // Ends the connection and releases what it holds. Never throws; closing
    // twice, or before start(), is harmless. Does not call onclose itself
    // unless the transport's own end of the connection reports it.
    virtual QCoro::Task<void> close() = 0;

    // The version agreed in the initialisation, for transports that must
    // repeat it (HTTP headers). Called before any other request, and again
    // after the initialisation of a new session.
    virtual void setProtocolVersion(const QString& version) { Q_UNUSED(version); }

    // The connection ended (the server went away or close() finished it).
    // A callback must not destroy the transport while it runs.
    std::function<void()> onclose;
    // Something went wrong that no single request owns, e.g. the server
    // wrote something the transport could not frame.
    std::function<void(const ClientError&)> onerror;
    // One message from the server.
    std::function<void(const JsonRpcMessage&)> onmessage;
};

} // namespace llm::mcp
