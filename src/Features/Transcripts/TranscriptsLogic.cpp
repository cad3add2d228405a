/*
 * Holds the stateless rules behind the transcript list: which transcripts pass the filter and the
 * search, and how duration, source and text read in a row. endOfClusters() finds the cut for both
 * collapsedText() and hasMore(), so a row offers more exactly when its text was shortened.
 */
#include "Features/Transcripts/TranscriptsLogic.h"

#include <QTextBoundaryFinder>

#include <cmath>
#include <limits>

namespace TranscriptsLogic {

QString sourceFilterLabel(SourceFilter filter)
{
    switch (filter) {
    case SourceFilter::all:
        return QStringLiteral("All");
    case SourceFilter::voicePaste:
        return QStringLiteral("Voice Paste");
    case SourceFilter::command:
        return QStringLiteral("Command");
    }
    // Reached only by a value outside the enumerators.
    return {};
}

bool isShown(const Transcript& transcript, SourceFilter filter, const QString& search)
{
    switch (filter) {
    case SourceFilter::all:
        break;
    case SourceFilter::voicePaste:
        if (transcript.source != Transcript::voicePasteSource())
            return false;
        break;
    case SourceFilter::command:
        if (transcript.source != Transcript::commandSource())
            return false;
        break;
    }
    // An empty search matches every transcript that passed the source filter.
    return search.isEmpty() || transcript.text.contains(search, Qt::CaseInsensitive);
}

QList<Transcript> filterTranscripts(const QList<Transcript>& transcripts, SourceFilter filter, const QString& search)
{
    QList<Transcript> shown;
    for (const Transcript& transcript : transcripts)
        if (isShown(transcript, filter, search))
            shown.append(transcript);
    return shown;
}

QString formatDuration(double seconds)
{
    const double truncated = std::trunc(seconds);
    // Checked before the cast, since converting NaN or an out-of-range double to an integer is
    // undefined. The upper test is >= because the largest qint64 rounds up to 2^63 as a double,
    // one too many.
    if (!std::isfinite(truncated) || truncated < double(std::numeric_limits<qint64>::min())
        || truncated >= double(std::numeric_limits<qint64>::max()))
        return QStringLiteral("0s");
    const qint64 total = qint64(truncated);
    // 3601 gives "60m 1s", as there is no hours part; negative values fall through to plain
    // seconds.
    if (total > 59)
        return QStringLiteral("%1m %2s").arg(total / 60).arg(total % 60);
    return QStringLiteral("%1s").arg(total);
}

QString sourceLabel(const QString& source)
{
    QString label = source;
    label.replace(QLatin1Char('_'), QLatin1Char(' '));
    // Capitalised word by word: the first letter of each word upper case,
    // the rest lower case.
    bool wordStart = true;
    for (QChar& c : label) {
        if (c.isSpace()) {
            wordStart = true;
            continue;
        }
        // The first character of a word uses up the word start even when it is not a letter, so
        // "2ND" becomes "2nd".
        c = wordStart ? c.toUpper() : c.toLower();
        wordStart = false;
    }
    return label;
}

namespace {

// The position after the first `count` grapheme clusters, or -1 when the
// text has no more than `count`.
qsizetype endOfClusters(const QString& text, int count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int clusters = 0;
    while (finder.toNextBoundary() != -1) {
        // With exactly `count` clusters the boundary found is the text's end, nothing lies beyond
        // it, and the result is -1.
        if (++clusters == count)
            return finder.position() < text.size() ? finder.position() : -1;
    }
    return -1;
}

} // namespace

QString collapsedText(const QString& text)
{
    const qsizetype end = endOfClusters(text, collapsedLength);
    return end < 0 ? text : text.left(end);
}

bool hasMore(const QString& text)
{
    return endOfClusters(text, collapsedLength) >= 0;
}

} // namespace TranscriptsLogic
