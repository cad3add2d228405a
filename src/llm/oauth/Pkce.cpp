/*
 * Makes the random verifier and state of a sign-in, derives the challenge from the verifier's
 * text, and compares secrets without stopping at the first difference.
 */
#include "llm/oauth/Pkce.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

namespace llm::oauth {

namespace {

// count must be a multiple of 4, since the generator fills whole 32-bit words; 32 bytes are 8
// words.
QByteArray randomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    // system(): the operating system's cryptographic source.
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(bytes.data()),
                                         reinterpret_cast<quint32*>(bytes.data() + count));
    return bytes;
}

} // namespace

QString base64Url(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString pkceChallenge(const QString& verifier)
{
    return base64Url(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256));
}

PkcePair generatePkce()
{
    PkcePair pair;
    // 32 bytes are 256 bits, at 6 bits a character 43 characters once the padding is dropped.
    pair.verifier = base64Url(randomBytes(32));
    pair.challenge = pkceChallenge(pair.verifier);
    return pair;
}

QString randomState()
{
    return base64Url(randomBytes(32));
}

bool equalSecrets(const QString& a, const QString& b)
{
    const QByteArray x = a.toUtf8();
    const QByteArray y = b.toUtf8();
    if (x.size() != y.size())
        return false;
    // Gathers the differing bits of all bytes, so the loop runs equally long wherever they differ.
    unsigned char difference = 0;
    for (qsizetype i = 0; i < x.size(); ++i)
        difference |= static_cast<unsigned char>(x.at(i) ^ y.at(i));
    return difference == 0;
}

} // namespace llm::oauth
