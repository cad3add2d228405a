#pragma once
// The one error type of the library. Its texts never hold a request header
// or an API key: provider messages are scrubbed of the key before they get
// here, and network messages carry no URL query or user info.
#include <QString>

#include <optional>

namespace llm {

struct Error
{
    enum class Kind {
        Http,            // the provider answered with an HTTP error status
        Network,         // the connection failed or broke
        Provider,        // the provider reported an error inside the stream
        InvalidResponse, // the stream was malformed or ended too early
        InvalidRequest,  // the request could not be made (bad base URL, no model id)
        Tool,            // a tool failed; reported as a tool-error part
    };

    Kind kind = Kind::Network;
    int httpStatus = 0;  // Http only
    QString message;     // the provider's own message where there is one
    // Http only: the wait the server asked for (Retry-After) when it was too
    // long to wait for before failing.
    std::optional<qint64> retryAfterSeconds;

    // The text shown to a user: the message, with the HTTP status for Http
    // and the server's requested wait when there is one.
    QString description() const;

    // "45 seconds", "12 minutes", "3 hours": a wait as a person reads it,
    // rounded up.
    static QString waitText(qint64 seconds);

    static Error http(int status, QString message);
    static Error network(QString message);
    static Error provider(QString message);
    static Error invalidResponse(QString message);
    static Error invalidRequest(QString message);
    static Error tool(QString message);
};

} // namespace llm
