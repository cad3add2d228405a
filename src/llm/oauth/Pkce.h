#pragma once
// PKCE (RFC 7636, method S256) and the random "state" of an authorization
// request, both from the system's cryptographic random source.
#include <QByteArray>
#include <QString>

namespace llm::oauth {

struct PkcePair
{
    QString verifier;  // 43 characters of the unreserved set
    QString challenge; // BASE64URL(SHA-256(verifier)), no padding
};

PkcePair generatePkce();
QString pkceChallenge(const QString& verifier);

// 256 random bits, base64url without padding.
QString randomState();

QString base64Url(const QByteArray& bytes);

// Compares two secrets in time that does not depend on where they differ.
bool equalSecrets(const QString& a, const QString& b);

} // namespace llm::oauth
