/*
 * Turns sensitive values into short texts fit for a log line, keeping only parts such as an error
 * code, a count, a file extension or a host. The functions share no mutable state, and
 * redactingPaths builds its replacements with redactedPathSummary.
 */
#include "Core/Logging/LogRedaction.h"

#include <algorithm>

#include <QDir>
#include <QTextBoundaryFinder>

namespace LogRedaction {

QString errorSummary(const SummarizableError& error)
{
    return errorSummary(error.errorDomain(), error.errorCode());
}

QString errorSummary(const QString& domain, qint64 code)
{
    return domain + QLatin1Char('(') + QString::number(code) + QLatin1Char(')');
}

QString urlErrorSummary(qint64 code)
{
    return QStringLiteral("URLError(") + QString::number(code) + QLatin1Char(')');
}

// Steps through grapheme clusters, so a letter with combining marks counts once. A word is counted
// where a non-space cluster follows a space or the start: "Hi  you" gives characters=7 words=2.
QString transcriptSummary(const QString& transcript)
{
    qsizetype characters = 0;
    qsizetype words = 0;
    bool inWord = false;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, transcript);
    qsizetype start = 0;
    while (start < transcript.size()) {
        qsizetype end = finder.toNextBoundary();
        if (end < 0)
            end = transcript.size();
        ++characters;
        // A cluster is white space when its first code point is; every
        // White_Space code point is in the BMP.
        const bool space = transcript.at(start).isSpace();
        if (!space && !inWord)
            ++words;
        inWord = !space;
        start = end;
    }
    return QStringLiteral("characters=%1 words=%2").arg(characters).arg(words);
}

QString commandLabel(const QString& command)
{
    if (!command.startsWith(QLatin1Char('/')) && !command.startsWith(QLatin1Char('.')))
        return command;
    QStringView path(command);
    // Trailing slashes go first, so "/opt/tool/" gives "tool". A lone "/" shrinks to nothing and
    // ends up as "command".
    while (path.endsWith(u'/'))
        path.chop(1);
    const qsizetype slash = path.lastIndexOf(u'/');
    const QStringView last = slash < 0 ? path : path.mid(slash + 1);
    return last.isEmpty() ? QStringLiteral("command") : last.toString();
}

QString redactedPathSummary(const QString& path)
{
    QString expanded = path;
    if (expanded == QLatin1String("~") || expanded.startsWith(QLatin1String("~/")))
        expanded = QDir::homePath() + expanded.mid(1);
    QStringView view(expanded);
    // Stops at one character so that the root "/" survives; its name is then empty and the
    // extension "none".
    while (view.size() > 1 && view.endsWith(u'/'))
        view.chop(1);
    const QStringView name = view.mid(view.lastIndexOf(u'/') + 1);
    // Only the text after the last dot counts: "a.tar.GZ" gives "gz", and a dot file such as
    // ".profile" gives "profile".
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString extension = dot < 0 ? QStringLiteral("none") : name.mid(dot + 1).toString().toLower();
    return QStringLiteral("path:redacted extension=") + extension;
}

QString redactingPaths(const QString& text, QStringList paths)
{
    // An empty search text would match between all characters. Longest first matters when one path
    // begins another: replacing "/a" before "/a/b.txt" would leave "/b.txt" readable in the
    // result.
    paths.removeAll(QString());
    std::sort(paths.begin(), paths.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    QString out = text;
    for (const QString& path : std::as_const(paths))
        out.replace(path, redactedPathSummary(path));
    return out;
}

// Builds the result from chosen parts instead of removing parts from the original, so user name
// and password are never read. The path itself is kept, in decoded form.
QString redactedURLString(const QUrl& url)
{
    if (!url.isValid())
        return QStringLiteral("redacted-url");
    QString result = url.scheme().isEmpty() ? QStringLiteral("unknown") : url.scheme();
    result += QStringLiteral("://");
    const QString host = url.host();
    if (host.isEmpty())
        result += QStringLiteral("unknown-host");
    else if (host.contains(QLatin1Char(':')))
        result += QLatin1Char('[') + host + QLatin1Char(']'); // IPv6 literal
    else
        result += host;
    // QUrl reports -1 when the URL names no port; a default port is not filled in.
    if (url.port() >= 0)
        result += QLatin1Char(':') + QString::number(url.port());
    const QString path = url.path(QUrl::FullyDecoded);
    result += path.isEmpty() ? QStringLiteral("/") : path;
    if (url.hasQuery())
        result += QStringLiteral("?redacted");
    if (url.hasFragment())
        result += QStringLiteral("#redacted");
    return result;
}

QString redactedURLString(const QString& url)
{
    // Strict parsing rejects malformed text, which then gives "redacted-url", where the tolerant
    // mode would try to repair it.
    return redactedURLString(QUrl(url, QUrl::StrictMode));
}

bool looksSecret(const QString& name, const QString& value)
{
    static const char* const words[] = {"KEY",  "TOKEN",      "SECRET",  "PASS",    "PWD",
                                        "AUTH", "CREDENTIAL", "PRIVATE", "SESSION", "COOKIE"};
    const QString trimmedValue = value.trimmed();
    if (trimmedValue.isEmpty())
        return false; // nothing to hide
    // Words match anywhere in the name and in any letter case, so "x-api-key" is caught by "KEY".
    // The value's own form matters only when the name matches nothing.
    const QString upper = name.trimmed().toUpper();
    for (const char* word : words) {
        if (upper.contains(QLatin1String(word)))
            return true;
    }
    return trimmedValue.startsWith(QLatin1String("Bearer "), Qt::CaseInsensitive)
        || trimmedValue.startsWith(QLatin1String("Basic "), Qt::CaseInsensitive);
}

} // namespace LogRedaction
