#include "Features/TextCapture/CaptureText.h"

#include <QTextBoundaryFinder>

namespace CaptureText {

int graphemeCount(const QString& text)
{
    if (text.isEmpty())
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

QString cutToGraphemes(const QString& text, int limit)
{
    if (limit <= 0)
        return {};
    if (text.size() <= limit) // never more clusters than code units
        return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    qsizetype pos = 0;
    while (count < limit) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            return text;
        pos = next;
        ++count;
    }
    return pos >= text.size() ? text : text.left(pos);
}

std::optional<QString> normalized(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    QString t = text->trimmed();
    if (t.isEmpty())
        return std::nullopt;
    return t;
}

bool isBlank(const QString& text)
{
    return text.trimmed().isEmpty();
}

QString withoutEmbeddedObjects(const QString& text)
{
    if (!text.contains(QChar(0xFFFC)))
        return text;
    QString out = text;
    out.remove(QChar(0xFFFC));
    return out;
}

} // namespace CaptureText
