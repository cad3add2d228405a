#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

// Kelm's error types report a stable domain text and a code per case, so a
// log line can name an error without its text, user data or causes.
class SummarizableError {
public:
    virtual ~SummarizableError() = default;
    // e.g. "Kelm.AIProviderError"
    virtual QString errorDomain() const = 0;
    // The case's number, stable across releases.
    virtual int errorCode() const = 0;
};

// Short, loggable summaries of sensitive values. Stateless; safe on any thread.
namespace LogRedaction {

// "Domain(code)".
QString errorSummary(const SummarizableError& error);
QString errorSummary(const QString& domain, qint64 code);
// A network-loading error: "URLError(code)".
QString urlErrorSummary(qint64 code);

// "characters=N words=M": grapheme clusters, and runs without white space.
QString transcriptSummary(const QString& transcript);

// A program path ("/…" or "./…") gives its last component ("command" when
// that is empty); anything else comes back unchanged.
QString commandLabel(const QString& command);

// "path:redacted extension=<lower-case extension or none>".
QString redactedPathSummary(const QString& path);

// `text` with every occurrence of each path (longest first) replaced by its
// redactedPathSummary(): an error text that names a file, made loggable.
QString redactingPaths(const QString& text, QStringList paths);

// scheme://host[:port]/path, with "?redacted" and "#redacted" in place of a
// query and a fragment; never the user name or password. "redacted-url" when
// the text is no URL.
QString redactedURLString(const QUrl& url);
QString redactedURLString(const QString& url);

// Whether a named value (an environment variable, an HTTP header) is a
// secret: names that speak of keys, tokens, secrets, passwords, credentials,
// sessions, cookies or authorization; values that are an HTTP credential
// ("Bearer …", "Basic …"). An empty value is none.
bool looksSecret(const QString& name, const QString& value);

} // namespace LogRedaction

// Qt Network's error codes, where the caller has Qt Network.
#if defined(QT_NETWORK_LIB)
#include <QNetworkReply>
namespace LogRedaction {
inline QString errorSummary(QNetworkReply::NetworkError error)
{
    return urlErrorSummary(static_cast<qint64>(error));
}
} // namespace LogRedaction
#endif
