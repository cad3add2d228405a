#include "llm/Error.h"

namespace llm {

QString Error::description() const
{
    if (kind == Kind::Http) {
        if (message.isEmpty())
            return QStringLiteral("HTTP %1").arg(httpStatus);
        return QStringLiteral("%1 (HTTP %2)").arg(message).arg(httpStatus);
    }
    return message;
}

static Error make(Error::Kind kind, QString message)
{
    Error e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
}

Error Error::http(int status, QString message)
{
    Error e = make(Kind::Http, std::move(message));
    e.httpStatus = status;
    return e;
}

Error Error::network(QString message) { return make(Kind::Network, std::move(message)); }
Error Error::provider(QString message) { return make(Kind::Provider, std::move(message)); }
Error Error::invalidResponse(QString message) { return make(Kind::InvalidResponse, std::move(message)); }
Error Error::invalidRequest(QString message) { return make(Kind::InvalidRequest, std::move(message)); }
Error Error::tool(QString message) { return make(Kind::Tool, std::move(message)); }

} // namespace llm
