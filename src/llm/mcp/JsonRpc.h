#pragma once
// JSON-RPC 2.0 messages as MCP exchanges them: one JSON object each, never
// a batch. Ids are numbers or strings; a message keeps whatever the peer
// sent, and answers echo it back unchanged.
#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <optional>

namespace llm::mcp {

// Error codes that JSON-RPC 2.0 reserves.
namespace rpc {
inline constexpr int parseError = -32700;
inline constexpr int invalidRequest = -32600;
inline constexpr int methodNotFound = -32601;
inline constexpr int invalidParams = -32602;
inline constexpr int internalError = -32603;
} // namespace rpc

struct JsonRpcError
{
    int code = 0;
    QString message;
    QJsonValue data; // undefined when absent
};

struct JsonRpcMessage
{
    enum class Kind { Request, Notification, Response, ErrorResponse };

    Kind kind = Kind::Notification;
    QJsonValue id;        // Request, Response, ErrorResponse (null when the peer could not tell)
    QString method;       // Request, Notification
    QJsonValue params;    // Request, Notification: undefined when absent
    QJsonValue result;    // Response
    JsonRpcError error;   // ErrorResponse

    static JsonRpcMessage request(QJsonValue id, QString method, QJsonValue params = QJsonValue::Undefined);
    static JsonRpcMessage notification(QString method, QJsonValue params = QJsonValue::Undefined);
    static JsonRpcMessage response(QJsonValue id, QJsonValue result);
    static JsonRpcMessage errorResponse(QJsonValue id, int code, QString message, QJsonValue data = QJsonValue::Undefined);

    // Reads one message from its JSON text (surrounding white space allowed).
    // Nothing for anything that is not a JSON-RPC 2.0 request, notification,
    // result or error response.
    static std::optional<JsonRpcMessage> parse(const QByteArray& json);
    static std::optional<JsonRpcMessage> fromJson(const QJsonObject& object);

    QJsonObject toJson() const;
    // Compact JSON: one line, no line breaks anywhere inside.
    QByteArray toCompactJson() const;
};

} // namespace llm::mcp
