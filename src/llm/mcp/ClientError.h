#pragma once
// The error of the MCP client and its transports. description() is the text a
// user is shown; it never holds a header value, an environment value or a
// URL's query, user info or fragment.
#include <QString>
#include <stdexcept>

namespace llm::mcp {

class ClientError : public std::runtime_error
{
public:
    enum class Kind {
        Transport,  // the transport could not start, send or keep the connection
        Closed,     // the connection ended while a request waited
        Timeout,    // the server did not answer in time
        Cancelled,  // the caller cancelled the request
        Protocol,   // the server broke the protocol or speaks a version we don't
        Server,     // the server answered with a JSON-RPC error
        Config,     // the connection could not be set up from its settings
        Authorization, // the server wants credentials the client has not got
        SessionExpired, // the server no longer knows the session; a new initialisation starts another
    };

    ClientError(Kind kind, const QString& description, int rpcCode = 0);
    // A transport used before it connected or after it closed.
    static ClientError notConnected();
    // The connection ended while a request waited.
    static ClientError closed();

    Kind kind() const { return m_kind; }
    const QString& description() const { return m_description; }
    // Server errors only: the JSON-RPC error code.
    int rpcCode() const { return m_rpcCode; }

private:
    Kind m_kind;
    QString m_description;
    int m_rpcCode;
};

} // namespace llm::mcp
