/*
 * Turns the feed's bytes into an entry and ranks two version strings. Both go through
 * versionNumber(), so a version that parse() accepts can also be compared. Parsing stops at the
 * first failed test and puts the reason in `error` if the caller passed one.
 */
#include "Features/Updates/UpdateFeed.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QVersionNumber>

namespace {

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

std::optional<QVersionNumber> versionNumber(const QString& text)
{
    // Nine digits at most keep each segment within an int: 999999999 fits, while ten digits might
    // not.
    static const QRegularExpression pattern(QStringLiteral("^v?(\\d{1,9}(?:\\.\\d{1,9}){0,3})$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    // QVersionNumber ranks 1.2.0 above 1.2 unless trailing zeros are dropped first.
    return QVersionNumber::fromString(match.captured(1)).normalized();
}

} // namespace

namespace UpdateFeed {

std::optional<Entry> parse(const QByteArray& json, QString* error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        setError(error, QStringLiteral("The update feed is not a JSON object."));
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    const QString version = object.value(QStringLiteral("version")).toString();
    // A missing or non-string member reads as an empty string, which the pattern rejects as well.
    if (!versionNumber(version)) {
        setError(error, QStringLiteral("The update feed names no valid version."));
        return std::nullopt;
    }
    const QUrl page(object.value(QStringLiteral("url")).toString(), QUrl::StrictMode);
    const QString scheme = page.scheme();
    if (!page.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")) || page.host().isEmpty()) {
        setError(error, QStringLiteral("The update feed names no valid download page."));
        return std::nullopt;
    }
    return Entry{version, page};
}

std::optional<int> compareVersions(const QString& a, const QString& b)
{
    const std::optional<QVersionNumber> va = versionNumber(a);
    const std::optional<QVersionNumber> vb = versionNumber(b);
    if (!va || !vb)
        return std::nullopt;
    const int c = QVersionNumber::compare(*va, *vb);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

} // namespace UpdateFeed
