#pragma once
// The error of the OAuth client. description() is shown to the user; it
// never holds a token, a code, a client secret or a URL's query.
#include <QString>
#include <stdexcept>

namespace llm::oauth {

class OAuthError : public std::runtime_error
{
public:
    enum class Kind {
        Network,       // no answer: the connection failed or timed out
        ServerError,   // the server failed (HTTP 5xx)
        InvalidGrant,  // the server says the grant (code or refresh token) is no longer valid
        InvalidClient, // the server says the client is unknown or not allowed
        Refused,       // any other OAuth error answer (invalid_request, access_denied, ...)
        Metadata,      // discovery found nothing usable, or a check of the metadata failed
        Callback,      // the sign-in's callback was refused
        Provider,      // raised by the client provider (storage, sign-in, configuration)
    };

    OAuthError(Kind kind, const QString& description, QString errorCode = {}, int httpStatus = 0);

    Kind kind() const { return m_kind; }
    const QString& description() const { return m_description; }
    // The "error" member of an OAuth error answer, when there was one.
    const QString& errorCode() const { return m_errorCode; }
    int httpStatus() const { return m_httpStatus; }

private:
    Kind m_kind;
    QString m_description;
    QString m_errorCode;
    int m_httpStatus;
};

} // namespace llm::oauth
