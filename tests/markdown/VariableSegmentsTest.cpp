// VariableAwareText: which parts of a prompt become chips.
#include "MarkdownTestSupport.h"

#include "Features/Markdown/VariableAwareTextModel.h"
#include "Features/Markdown/VariableSegments.h"

#include <QSignalSpy>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

// A segment list in one line: text runs in quotes, chips as [symbol|label].
QString describeSegments(const QList<VariableSegment>& segments)
{
    // Texts go in unescaped, so a line break in a segment is a line break in the result, and no
    // segments at all give an empty string.
    QStringList parts;
    for (int i = 0; i < segments.size(); ++i) {
        const VariableSegment& s = segments.at(i);
        // Checked here for the benefit of every case: ids count up from 0 in the order of the
        // segments.
        EXPECT_EQ(s.id, i);
        if (s.kind == VariableSegment::Kind::Text)
            parts.append(QLatin1Char('"') + s.text + QLatin1Char('"'));
        else
            parts.append(QStringLiteral("[%1|%2]").arg(s.symbol, s.label));
    }
    return parts.join(QLatin1Char(' '));
}

// One row of the table below. The name becomes part of the gtest name, so it must be unique and
// made of letters, digits and underscores only. The expected text is in the form
// describeSegments() writes.
struct SegmentCase {
    const char* name;
    const char* text;
    const char* expected;
};

// Without this gtest would print a case as raw bytes. It sits in the same namespace as
// SegmentCase, which is how gtest finds it.
void PrintTo(const SegmentCase& c, std::ostream* os) { *os << c.name; }

class Segments : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(Segments, SplitsAtDoubleBraceTokens)
{
    // Both sides are decoded as UTF-8, since some cases hold letters outside ASCII.
    EXPECT_EQ(describeSegments(VariableSegments::segments(QString::fromUtf8(GetParam().text))),
              QString::fromUtf8(GetParam().expected));
}

// The cases together fix the rule: two braces, one or more word characters, two braces. A known
// name gives its own symbol and label; an unknown one gives a question mark and keeps its braces
// in the label. Anything else stays text, character for character. With three opening braces the
// token starts at the second, so the first remains as text. Chips that touch have no empty text
// segment between them.
INSTANTIATE_TEST_SUITE_P(
    Markdown, Segments,
    ::testing::Values(
        SegmentCase{"empty", "", ""},
        SegmentCase{"plain_text_unchanged", "**not markdown** # here", "\"**not markdown** # here\""},
        SegmentCase{"every_known_token",
                    "{{selectedText}}{{clipboardContent}}{{screenshot}}{{ocr}}{{windowContent}}{{currentDate}}{{transcript}}",
                    "[text.cursor|Selected Text] [doc.on.clipboard|Clipboard] [camera.viewfinder|Screenshot] [eye|OCR] "
                    "[macwindow|Window Content] [calendar|Date & Time] [mic|Voice Transcript]"},
        SegmentCase{"text_around_a_chip", "Fix: {{selectedText}} now", "\"Fix: \" [text.cursor|Selected Text] \" now\""},
        SegmentCase{"app_context_is_unknown", "{{appContext}}", "[questionmark.circle|{{appContext}}]"},
        SegmentCase{"unknown_token", "a {{foo_bar1}} b", "\"a \" [questionmark.circle|{{foo_bar1}}] \" b\""},
        SegmentCase{"case_matters", "{{SelectedText}}", "[questionmark.circle|{{SelectedText}}]"},
        SegmentCase{"spaces_inside_braces_are_text", "{{ selectedText }}", "\"{{ selectedText }}\""},
        SegmentCase{"empty_braces_are_text", "{{}}", "\"{{}}\""},
        SegmentCase{"single_braces_are_text", "{selectedText}", "\"{selectedText}\""},
        SegmentCase{"three_opening_braces", "{{{selectedText}}", "\"{\" [text.cursor|Selected Text]"},
        SegmentCase{"three_closing_braces", "{{selectedText}}}", "[text.cursor|Selected Text] \"}\""},
        SegmentCase{"hyphen_is_not_a_word_character", "{{selected-text}}", "\"{{selected-text}}\""},
        SegmentCase{"unicode_word_characters", "{{données}}", "[questionmark.circle|{{données}}]"},
        SegmentCase{"line_breaks_kept", "a\n{{ocr}}\n\nb", "\"a\n\" [eye|OCR] \"\n\nb\""}),
    [](const ::testing::TestParamInfo<SegmentCase>& info) { return std::string(info.param.name); });

TEST(VariableRichText, EscapesTextAndDrawsChipsWithTintedSymbols)
{
    VariableSegments::RichTextStyle style;
    style.accent = QColor(QStringLiteral("#ff0000"));
    // With a font of 20 pixels the chip's symbol is asked for at size 17, which the URL checked
    // below carries.
    style.fontPixelSize = 20;
    const QString rich = VariableSegments::richText(
        VariableSegments::segments(QStringLiteral("<b>x</b> &  {{selectedText}}")), style);
    // Both spaces after the ampersand must survive. HTML would fold them into one without the
    // pre-wrap style checked next.
    EXPECT_TRUE(rich.contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt; &amp;  "))) << rich.toStdString();
    EXPECT_TRUE(rich.contains(QStringLiteral("white-space:pre-wrap")));
    // The "#" of the colour is written as %23, as a bare one would begin the URL's fragment. The
    // first ff after it is the alpha. The URL stands inside HTML, hence "&amp;" between its
    // parameters.
    EXPECT_TRUE(rich.contains(QStringLiteral("image://kelmsymbol/text.cursor?color=%23ffff0000&amp;size=17"))) << rich.toStdString();
    EXPECT_TRUE(rich.contains(QStringLiteral("color:#ff0000")));
    EXPECT_TRUE(rich.contains(QStringLiteral("Selected Text")));
    // What a reader sees: the text verbatim, then the chip's label after a space.
    EXPECT_EQ(plainOfRichText(rich).remove(QChar::ObjectReplacementCharacter), QStringLiteral("<b>x</b> &   Selected Text"));
}

TEST(VariableRichText, LabelOfAnUnknownTokenIsEscaped)
{
    // A style with nothing set is enough: the symbol and the label come from the segment.
    const QString rich = VariableSegments::richText(VariableSegments::segments(QStringLiteral("{{a}}")), {});
    EXPECT_TRUE(rich.contains(QStringLiteral("{{a}}")));
    EXPECT_TRUE(rich.contains(QStringLiteral("questionmark.circle")));
}

TEST(VariableAwareTextModel, ExposesSegmentsAndFollowsText)
{
    VariableAwareTextModel model;
    QSignalSpy richSpy(&model, &VariableAwareTextModel::richTextChanged);
    model.setText(QStringLiteral("Use {{ocr}} here"));
    // The three rows are "Use ", the chip and " here". The test stops if the count is wrong,
    // because rows 1 and 2 are read next.
    ASSERT_EQ(model.count(), 3);
    EXPECT_EQ(model.data(model.index(1), VariableAwareTextModel::KindRole).toString(), QStringLiteral("variable"));
    EXPECT_EQ(model.data(model.index(1), VariableAwareTextModel::LabelRole).toString(), QStringLiteral("OCR"));
    EXPECT_EQ(model.data(model.index(1), VariableAwareTextModel::IconUrlRole).toUrl(),
              QUrl(QStringLiteral("qrc:/Resources/icons/eye.svg")));
    EXPECT_EQ(model.data(model.index(2), VariableAwareTextModel::TextRole).toString(), QStringLiteral(" here"));
    EXPECT_EQ(richSpy.size(), 1);

    // The same text again must not signal, or views bound to the rich text would lay it out for
    // nothing.
    model.setText(QStringLiteral("Use {{ocr}} here"));
    EXPECT_EQ(richSpy.size(), 1);
    // An empty text leaves neither a row nor leftover markup from the text before.
    model.setText(QString());
    EXPECT_EQ(model.count(), 0);
    EXPECT_TRUE(model.richText().isEmpty());
}

}
