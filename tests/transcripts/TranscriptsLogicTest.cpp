// The transcripts window's rules: which transcripts a filter and a search
// keep, the duration and source labels, and the collapsed text.
#include "Features/Transcripts/TranscriptsLogic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace TranscriptsLogic;

namespace {

// The duration is a fixed filler, as the tests using this helper look at text and source.
Transcript make(const QString& text, const QString& source)
{
    return Transcript(text, 1, source);
}

// Keeps the list order, so comparing two results checks the order as well as the selection.
QStringList texts(const QList<Transcript>& transcripts)
{
    QStringList out;
    for (const auto& t : transcripts)
        out.append(t.text);
    return out;
}

} // namespace

TEST(TranscriptsFilter, SourceAndSearchBothNarrowAndTheOrderIsKept)
{
    // The rows differ in one respect at a time: letter case of the text, a non-ASCII letter, a
    // source outside the two known ones, and a known source in other casing. The last two are
    // there to show that just the All filter lets them through.
    const QList<Transcript> all{
        make(QStringLiteral("buy milk tomorrow"), Transcript::voicePasteSource()),
        make(QStringLiteral("Summarise the MILK report"), Transcript::commandSource()),
        make(QStringLiteral("Straße gesperrt"), Transcript::voicePasteSource()),
        make(QStringLiteral("milk from a plugin"), QStringLiteral("plugin_dictation")),
        make(QStringLiteral("voice paste in capitals"), QStringLiteral("Voice_Paste")),
    };
    struct Case {
        SourceFilter filter;
        QString search;
        QStringList expected;
    };
    // A row must pass both the filter and the search. "MILK" under All keeps rows one, two and
    // four; under voicePaste only the first is left, as the second is a command and the fourth has
    // an unknown source. " milk " drops "milk from a plugin" because that text has no space before
    // the word, which a trimmed search would have missed.
    const QList<Case> cases{
        {SourceFilter::all, {}, texts(all)},
        {SourceFilter::all, QStringLiteral("MILK"),
         {QStringLiteral("buy milk tomorrow"), QStringLiteral("Summarise the MILK report"), QStringLiteral("milk from a plugin")}},
        {SourceFilter::voicePaste, QStringLiteral("milk"), {QStringLiteral("buy milk tomorrow")}},
        // Another source's word finds nothing under a filter.
        {SourceFilter::command, QStringLiteral("tomorrow"), {}},
        {SourceFilter::command, {}, {QStringLiteral("Summarise the MILK report")}},
        // Sources compare exactly: an unknown source and other casing only under All.
        {SourceFilter::voicePaste, {}, {QStringLiteral("buy milk tomorrow"), QStringLiteral("Straße gesperrt")}},
        // Case folding beyond ASCII.
        {SourceFilter::all, QStringLiteral("STRAßE GESPERRT"), {QStringLiteral("Straße gesperrt")}},
        // The search is not trimmed: one space is a search.
        {SourceFilter::all, QStringLiteral(" "), {QStringLiteral("buy milk tomorrow"), QStringLiteral("Summarise the MILK report"),
                                                  QStringLiteral("Straße gesperrt"), QStringLiteral("milk from a plugin"),
                                                  QStringLiteral("voice paste in capitals")}},
        {SourceFilter::all, QStringLiteral(" milk "), {QStringLiteral("buy milk tomorrow"), QStringLiteral("Summarise the MILK report")}},
    };
    for (const Case& c : cases) {
        // The cases share one EXPECT line, so the trace is what names the filter and search that
        // failed.
        SCOPED_TRACE((sourceFilterLabel(c.filter) + QStringLiteral(" / '") + c.search + QLatin1Char('\'')).toStdString());
        EXPECT_EQ(texts(filterTranscripts(all, c.filter, c.search)), c.expected);
    }
}

TEST(TranscriptsFilter, SpacesOnlyMatchTextsThatHoldASpace)
{
    // The counterpart to the single-space case above, where all five texts hold a space: here a
    // search that was trimmed to nothing would wrongly show the row.
    EXPECT_FALSE(isShown(make(QStringLiteral("oneword"), Transcript::commandSource()), SourceFilter::all, QStringLiteral(" ")));
}

TEST(TranscriptsLabels, DurationsAreWholeSecondsTruncated)
{
    // 59.99 tells truncation from rounding. 125.7 is cut to 125, which is 2 * 60 + 5, and 3601
    // stays in minutes because there is no hour unit. NaN, infinity and 1e300 do not fit an
    // integer, and converting such a double is undefined in C++, so they have to be caught before
    // the conversion.
    const QList<std::pair<double, QString>> cases{
        {0, QStringLiteral("0s")},          {0.4, QStringLiteral("0s")},
        {59.9, QStringLiteral("59s")},      {59.99, QStringLiteral("59s")},
        {60, QStringLiteral("1m 0s")},      {125.7, QStringLiteral("2m 5s")},
        {3601, QStringLiteral("60m 1s")},   {300, QStringLiteral("5m 0s")},
        // Not a duration a recording gives: shown as nothing recorded, never a crash.
        {std::nan(""), QStringLiteral("0s")},
        {std::numeric_limits<double>::infinity(), QStringLiteral("0s")},
        {1e300, QStringLiteral("0s")},
    };
    for (const auto& [seconds, expected] : cases)
        EXPECT_EQ(formatDuration(seconds), expected) << seconds;
}

TEST(TranscriptsLabels, SourcesShowCapitalisedWithSpaces)
{
    // Underscores become spaces, and each word gets a capital first letter with the rest in lower
    // case, so "DICTATION" turns into "Dictation". The "é" shows that this also works outside
    // ASCII, and an empty source gives an empty label.
    const QList<std::pair<QString, QString>> cases{
        {QStringLiteral("voice_paste"), QStringLiteral("Voice Paste")},
        {QStringLiteral("command"), QStringLiteral("Command")},
        {QStringLiteral("plugin_DICTATION_v2"), QStringLiteral("Plugin Dictation V2")},
        {QStringLiteral("élan_vital"), QStringLiteral("Élan Vital")},
        {QString(), QString()},
    };
    for (const auto& [source, expected] : cases)
        EXPECT_EQ(sourceLabel(source), expected) << source.toStdString();
    EXPECT_EQ(sourceFilterLabel(SourceFilter::all), QStringLiteral("All"));
    EXPECT_EQ(sourceFilterLabel(SourceFilter::voicePaste), QStringLiteral("Voice Paste"));
    EXPECT_EQ(sourceFilterLabel(SourceFilter::command), QStringLiteral("Command"));
}

TEST(TranscriptsCollapsed, ShowsTheFirst120CharactersAndSaysWhenThereIsMore)
{
    // 120 and 121 sit on either side of the limit, so an off-by-one in the cut or in hasMore shows
    // up here.
    const QString exactly120(120, QLatin1Char('a'));
    EXPECT_EQ(collapsedText(exactly120), exactly120);
    EXPECT_FALSE(hasMore(exactly120));

    const QString of121 = exactly120 + QLatin1Char('b');
    EXPECT_EQ(collapsedText(of121), exactly120) << "no ellipsis is added";
    EXPECT_TRUE(hasMore(of121));

    EXPECT_EQ(collapsedText(QString()), QString());
    EXPECT_FALSE(hasMore(QString()));
}

TEST(TranscriptsCollapsed, CountsWhatTheUserSeesAsOneCharacter)
{
    // 120 letters each with a combining accent: 240 code units, 120 characters.
    QString accented;
    for (int i = 0; i < 120; ++i)
        accented += QStringLiteral("e\u0301");
    // Counting code units would cut this after 60 letters and report more text.
    EXPECT_EQ(collapsedText(accented), accented);
    EXPECT_FALSE(hasMore(accented));

    // 119 letters, then a family emoji (one character of several code
    // points), then more: the emoji is kept whole as the 120th character.
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    // The emoji is three surrogate pairs and two joiners, 8 code units, so the part to keep is 119
    // + 8 = 127 units long. A cut at 120 units would split the first surrogate pair.
    const QString text = QString(119, QLatin1Char('x')) + family + QStringLiteral("tail");
    EXPECT_EQ(collapsedText(text), QString(119, QLatin1Char('x')) + family);
    EXPECT_TRUE(hasMore(text));
}
