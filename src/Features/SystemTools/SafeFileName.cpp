/*
 * Builds a file-name component from free text in a fixed order: characters are replaced one for
 * one, the ends and leading dots are stripped, and only then is the length cut, so the byte budget
 * is spent on characters that stay.
 */
#include "Features/SystemTools/SafeFileName.h"

#include <QTextBoundaryFinder>

namespace {

constexpr qsizetype maxNameBytes = 255;

// The longest prefix of `text` of whole grapheme clusters within `bytes`
// bytes of UTF-8.
QString cutToBytes(const QString& text, qsizetype bytes)
{
    if (text.toUtf8().size() <= bytes)
        return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype fits = 0;
    qsizetype used = 0;
    for (qsizetype at = finder.toNextBoundary(); at != -1; at = finder.toNextBoundary()) {
        // Only the new cluster is encoded and added: with 4 bytes allowed, "aé€" counts 1, 3, then
        // 6, so "aé" is kept.
        used += QStringView(text).mid(fits, at - fits).toUtf8().size();
        if (used > bytes)
            break;
        fits = at;
    }
    return text.left(fits);
}

} // namespace

QString safeFileNameComponent(const QString& title, const QString& suffix, const QString& fallback)
{
    QString name;
    name.reserve(title.size());
    for (const QChar c : title) {
        if (c == QLatin1Char('/'))
            name.append(QLatin1Char('-'));
        else if (c.category() == QChar::Other_Control || c.isNull())
            name.append(QLatin1Char(' '));
        else
            name.append(c);
    }
    name = name.trimmed();
    qsizetype dots = 0;
    while (dots < name.size() && name.at(dots) == QLatin1Char('.'))
        ++dots;
    name = name.mid(dots).trimmed();
    // A suffix ".md" leaves 252 bytes; the last trim removes a space the cut may have bared.
    name = cutToBytes(name, maxNameBytes - suffix.toUtf8().size()).trimmed();
    return name.isEmpty() ? fallback : name;
}
