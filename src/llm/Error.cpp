/*
 * Builds errors through one small helper and turns them into user-facing text, where HTTP errors
 * add their status and any wait the server asked for.
 */
#include "llm/Error.h"

#include <algorithm>

namespace llm {

QString Error::waitText(qint64 seconds)
{
    // A negative wait reads as 0 seconds.
    seconds = std::max<qint64>(0, seconds);
    if (seconds < 120)
        return seconds == 1 ? QStringLiteral("1 second") : QStringLiteral("%1 seconds").arg(seconds);
    // Rounds up: 120 s gives 2 minutes, 121 s gives 3. Minutes and hours start at two, so neither
    // needs a singular form.
    const qint64 minutes = (seconds + 59) / 60;
    if (minutes < 120)
        return QStringLiteral("%1 minutes").arg(minutes);
    // Works on the minutes already rounded up: 7201 s is 121 minutes and so 3 hours.
    return QStringLiteral("%1 hours").arg((minutes + 59) / 60);
}

QString Error::description() const
{
    if (kind == Kind::Http) {
        // Without a message the status stands alone, as in "HTTP 503".
        QString text = message.isEmpty() ? QStringLiteral("HTTP %1").arg(httpStatus)
                                         : QStringLiteral("%1 (HTTP %2)").arg(message).arg(httpStatus);
        if (retryAfterSeconds)
            text += QStringLiteral(". The server asked to wait %1 before trying again.").arg(waitText(*retryAfterSeconds));
        return text;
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
