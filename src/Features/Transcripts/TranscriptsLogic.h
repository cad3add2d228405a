#pragma once

#include "Core/Models/Transcript.h"

#include <QList>
#include <QString>

// What the transcripts window shows of the stored transcripts: the source
// filter, the search, and the texts of one row.
namespace TranscriptsLogic {

enum class SourceFilter { all, voicePaste, command };

// "All", "Voice Paste", "Command": the picker's segments, in this order.
QString sourceFilterLabel(SourceFilter filter);

// Whether a transcript is listed under `filter` with `search` typed: the
// source compared exactly, the text searched case-insensitively (beyond
// ASCII) and untrimmed, so one space is a search like any other.
bool isShown(const Transcript& transcript, SourceFilter filter, const QString& search);

// The shown transcripts, in the given order.
QList<Transcript> filterTranscripts(const QList<Transcript>& transcripts, SourceFilter filter, const QString& search);

// Whole seconds, truncated: "59s", "1m 0s", "60m 1s". A value that is not a
// finite number of seconds a whole number can hold shows as "0s".
QString formatDuration(double seconds);

// The source as a label: "_" becomes a space and every word starts upper
// case ("voice_paste" → "Voice Paste").
QString sourceLabel(const QString& source);

// A collapsed row shows this many user-perceived characters of the text.
inline constexpr int collapsedLength = 120;

// The first `collapsedLength` user-perceived characters (a combining accent
// or an emoji sequence is never cut in two); no ellipsis is added.
QString collapsedText(const QString& text);

// Whether the text is longer than a collapsed row shows ("Show more...").
bool hasMore(const QString& text);

} // namespace TranscriptsLogic
