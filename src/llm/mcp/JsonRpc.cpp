/*
 * Turns JSON text into checked messages and messages back into JSON. parse() handles the text and
 * hands the object to fromJson(), which decides the kind from the members present and builds the
 * message through the same factories that callers use. In the other direction toCompactJson()
 * serialises what toJson() assembles from the fields that belong to the kind.
 */
#include "llm/mcp/JsonRpc.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <cmath>

namespace llm::mcp {

namespace {

// Null, booleans, arrays and objects are refused as ids; fromJson() makes its own exception for
// null in error responses.
bool isValidId(const QJsonValue& id)
{
    if (id.isString())
        return true;
    // Ids are integers in practice; a fraction is allowed by JSON-RPC but
    // discouraged, and still echoed back as it came.
    return id.isDouble() && std::isfinite(id.toDouble());
}

} // namespace

JsonRpcMessage JsonRpcMessage::request(QJsonValue id, QString method, QJsonValue params)
{
    JsonRpcMessage m;
    m.kind = Kind::Request;
    m.id = std::move(id);
    m.method = std::move(method);
    m.params = std::move(params);
    return m;
}

JsonRpcMessage JsonRpcMessage::notification(QString method, QJsonValue params)
{
    JsonRpcMessage m;
    m.kind = Kind::Notification;
    m.method = std::move(method);
    m.params = std::move(params);
    return m;
}

JsonRpcMessage JsonRpcMessage::response(QJsonValue id, QJsonValue result)
{
    JsonRpcMessage m;
    m.kind = Kind::Response;
    m.id = std::move(id);
    m.result = std::move(result);
    return m;
}

JsonRpcMessage JsonRpcMessage::errorResponse(QJsonValue id, int code, QString message, QJsonValue data)
{
    JsonRpcMessage m;
    m.kind = Kind::ErrorResponse;
    m.id = std::move(id);
    m.error = JsonRpcError{code, std::move(message), std::move(data)};
    return m;
}

std::optional<JsonRpcMessage> JsonRpcMessage::parse(const QByteArray& json)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return fromJson(doc.object());
}

std::optional<JsonRpcMessage> JsonRpcMessage::fromJson(const QJsonObject& o)
{
    // A missing member reads as an empty string, and so does the number 2.0, so both are refused
    // here.
    if (o.value(QLatin1String("jsonrpc")).toString() != QLatin1String("2.0"))
        return std::nullopt;

    const QJsonValue method = o.value(QLatin1String("method"));
    const QJsonValue id = o.value(QLatin1String("id"));
    const QJsonValue params = o.value(QLatin1String("params"));
    // The presence of a method decides first: an object with both a method and a result is read as
    // a request or notification and its result is ignored.
    if (!method.isUndefined()) {
        if (!method.isString())
            return std::nullopt;
        if (!params.isUndefined() && !params.isObject() && !params.isArray())
            return std::nullopt;
        // Only an absent id makes a notification. An explicit null is not undefined, so it goes on
        // to isValidId() and the message is refused.
        if (id.isUndefined())
            return notification(method.toString(), params);
        if (!isValidId(id))
            return std::nullopt;
        return request(id, method.toString(), params);
    }

    const bool hasResult = o.contains(QLatin1String("result"));
    const bool hasError = o.contains(QLatin1String("error"));
    // Exactly one of the two must be present; the test is true, and the message refused, when both
    // or neither are.
    if (hasResult == hasError)
        return std::nullopt;
    if (hasResult) {
        if (!isValidId(id))
            return std::nullopt;
        return response(id, o.value(QLatin1String("result")));
    }
    // An error about a request the peer could not read carries a null id.
    if (!isValidId(id) && !id.isNull())
        return std::nullopt;
    const QJsonValue err = o.value(QLatin1String("error"));
    if (!err.isObject())
        return std::nullopt;
    const QJsonObject e = err.toObject();
    const QJsonValue code = e.value(QLatin1String("code"));
    if (!code.isDouble() || !e.value(QLatin1String("message")).isString())
        return std::nullopt;
    // toInt() gives 0 for a number that is not whole, so a code of -32601.5 becomes 0 while -32601
    // is kept.
    return errorResponse(id, code.toInt(), e.value(QLatin1String("message")).toString(),
                         e.value(QLatin1String("data")));
}

QJsonObject JsonRpcMessage::toJson() const
{
    QJsonObject o{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}};
    switch (kind) {
    case Kind::Request:
        // A request is a notification plus an id, hence the fall through to the shared members.
        o.insert(QStringLiteral("id"), id);
        [[fallthrough]];
    case Kind::Notification:
        o.insert(QStringLiteral("method"), method);
        if (!params.isUndefined())
            o.insert(QStringLiteral("params"), params);
        break;
    case Kind::Response:
        o.insert(QStringLiteral("id"), id);
        // Inserting an undefined value would drop the key, and fromJson() refuses a response
        // without a result, so an empty object stands in.
        o.insert(QStringLiteral("result"), result.isUndefined() ? QJsonValue(QJsonObject()) : result);
        break;
    case Kind::ErrorResponse: {
        // An error response must still carry an id member; null is the one non-id value fromJson()
        // accepts there.
        o.insert(QStringLiteral("id"), id.isUndefined() ? QJsonValue(QJsonValue::Null) : id);
        QJsonObject e{{QStringLiteral("code"), error.code}, {QStringLiteral("message"), error.message}};
        if (!error.data.isUndefined())
            e.insert(QStringLiteral("data"), error.data);
        o.insert(QStringLiteral("error"), e);
        break;
    }
    }
    return o;
}

QByteArray JsonRpcMessage::toCompactJson() const
{
    return QJsonDocument(toJson()).toJson(QJsonDocument::Compact);
}

} // namespace llm::mcp
