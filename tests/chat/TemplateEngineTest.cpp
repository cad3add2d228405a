// Filling prompt templates from captured context.
#include "Core/TemplateEngine.h"

#include <gtest/gtest.h>

namespace {

// Checks how TemplateEngine fills prompt templates. The Fill table sends each template through
// both resolve() and resolveWithBlocks() with the same context, then compares the texts, the
// context blocks and the screenshot flag. The ContextIndicators tests cover gathering blocks and
// the flag from several templates at once, and the placeholder each block keeps. fullContext()
// supplies the values and labels() reduces blocks to strings that can be compared.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

// Each field gets its own recognisable value, so the output shows which one was inserted. Every
// call returns a new context, which lets a case change its copy without affecting others.
TemplateContext fullContext()
{
    TemplateContext c;
    c.selectedText = QStringLiteral("SEL");
    c.appName = QStringLiteral("Editor");
    c.appContext = QStringLiteral("App: Editor");
    c.clipboardContent = QStringLiteral("CLIP");
    c.currentDate = QStringLiteral("Monday");
    c.ocr = QStringLiteral("OCR");
    c.windowContent = QStringLiteral("WIN");
    c.transcript = QStringLiteral("SPOKEN");
    return c;
}

// Keeps order and duplicates but leaves out the placeholder, which BlocksKeepTheirPlaceholder
// checks separately.
QStringList labels(const QList<ContextBlock>& blocks)
{
    QStringList out;
    for (const ContextBlock& b : blocks)
        out.append(b.label + QLatin1Char('=') + b.content);
    return out;
}

struct FillCase {
    const char* name;
    QString templateText;
    // Edits the full context before filling; left empty when the case needs no change.
    std::function<void(TemplateContext&)> adjust;
    QString resolved;          // resolve()
    QString resolvedWithBlocks; // resolveWithBlocks().text
    QStringList blocks;         // label=content, in order
    bool screenshot;
};

class Fill : public ::testing::TestWithParam<FillCase> {};

TEST_P(Fill, ResolvesTextBlocksAndScreenshot)
{
    const FillCase& c = GetParam();
    TemplateContext context = fullContext();
    // Calling an empty std::function throws, and many cases leave this one empty.
    if (c.adjust)
        c.adjust(context);

    EXPECT_EQ(TemplateEngine::resolve(c.templateText, context), c.resolved);
    const ResolvedTemplate resolved = TemplateEngine::resolveWithBlocks(c.templateText, context);
    EXPECT_EQ(resolved.text, c.resolvedWithBlocks);
    // Comparing whole lists checks the order of blocks and their number, not just that the
    // expected ones are present.
    EXPECT_EQ(labels(resolved.contextBlocks), c.blocks);
    EXPECT_EQ(resolved.includesScreenshot, c.screenshot);
}

// The variables stand in a different order from the expected blocks: the transcript comes first
// here but its block comes last. A block order taken from the template would therefore fail the
// test.
const QString allVariables = QStringLiteral(
    "{{transcript}}|{{windowContent}}|{{ocr}}|{{currentDate}}|{{clipboardContent}}|{{appContext}}|{{selectedText}}|{{screenshot}}");

// An absent value and an empty one both turn "[{{selectedText}}]" into "[]", and only the block
// list tells them apart: none for the absent value, "Selected Text=" for the empty one. In
// "{{{ocr}}}" the inner variable is filled and the outer braces stay, giving "{OCR}". The last
// case inserts "{{" before "ocr}}"; the text now reads "{{ocr}}" and must stay so, which rules out
// scanning the filled text again.
INSTANTIATE_TEST_SUITE_P(
    Templates, Fill,
    ::testing::Values(
        FillCase{"no variables", QStringLiteral("Plain {text} {{ nope }}"), {}, QStringLiteral("Plain {text} {{ nope }}"),
                 QStringLiteral("Plain {text} {{ nope }}"), {}, false},
        FillCase{"every variable, blocks in the fixed order whatever the template order", allVariables, {},
                 QStringLiteral("SPOKEN|WIN|OCR|Monday|CLIP|App: Editor|SEL|"),
                 QStringLiteral("SPOKEN|WIN|OCR|Monday|CLIP|App: Editor|SEL|"),
                 {QStringLiteral("Selected Text=SEL"), QStringLiteral("App Context=App: Editor"),
                  QStringLiteral("Clipboard=CLIP"), QStringLiteral("OCR Text=OCR"), QStringLiteral("Window Content=WIN"),
                  QStringLiteral("Voice Transcript=SPOKEN")},
                 true},
        FillCase{"absent value: removed, no block", QStringLiteral("[{{selectedText}}]"),
                 [](TemplateContext& c) { c.selectedText.reset(); }, QStringLiteral("[]"), QStringLiteral("[]"), {}, false},
        FillCase{"present but empty value: removed, with an empty block", QStringLiteral("[{{selectedText}}]"),
                 [](TemplateContext& c) { c.selectedText = QString(); }, QStringLiteral("[]"), QStringLiteral("[]"),
                 {QStringLiteral("Selected Text=")}, false},
        FillCase{"a variable used twice gives one block", QStringLiteral("{{ocr}} and {{ocr}}"), {},
                 QStringLiteral("OCR and OCR"), QStringLiteral("OCR and OCR"), {QStringLiteral("OCR Text=OCR")}, false},
        FillCase{"unknown names and other capitals stay", QStringLiteral("{{appName}} {{SelectedText}} {{selectedtext}}"),
                 {}, QStringLiteral("{{appName}} {{SelectedText}} {{selectedtext}}"),
                 QStringLiteral("{{appName}} {{SelectedText}} {{selectedtext}}"), {}, false},
        FillCase{"a variable right after a stray brace", QStringLiteral("{{{ocr}}}"), {}, QStringLiteral("{OCR}"),
                 QStringLiteral("{OCR}"), {QStringLiteral("OCR Text=OCR")}, false},
        FillCase{"the date is always filled and never a block", QStringLiteral("Today: {{currentDate}}"), {},
                 QStringLiteral("Today: Monday"), QStringLiteral("Today: Monday"), {}, false},
        FillCase{"screenshot only marks the flag", QStringLiteral("Look {{screenshot}}here"), {},
                 QStringLiteral("Look here"), QStringLiteral("Look here"), {}, true},
        // Captured text is inserted as it stands: a selection that contains
        // variables can't pull the clipboard, the window or OCR text into the
        // request.
        FillCase{"variables inside a captured value are not filled",
                 QStringLiteral("Fix: {{selectedText}}"),
                 [](TemplateContext& c) {
                     // All four variables named here have values in the full context, so a second
                     // filling pass would show up as CLIP, OCR, WIN or Monday in the result.
                     c.selectedText = QStringLiteral("{{clipboardContent}} {{ocr}} {{windowContent}} {{currentDate}}");
                 },
                 QStringLiteral("Fix: {{clipboardContent}} {{ocr}} {{windowContent}} {{currentDate}}"),
                 QStringLiteral("Fix: {{clipboardContent}} {{ocr}} {{windowContent}} {{currentDate}}"),
                 {QStringLiteral("Selected Text={{clipboardContent}} {{ocr}} {{windowContent}} {{currentDate}}")}, false},
        FillCase{"a value that completes a variable with the template's text is not filled",
                 QStringLiteral("{{selectedText}}ocr}}"), [](TemplateContext& c) { c.selectedText = QStringLiteral("{{"); },
                 QStringLiteral("{{ocr}}"), QStringLiteral("{{ocr}}"), {QStringLiteral("Selected Text={{")}, false}),
    [](const ::testing::TestParamInfo<FillCase>& info) {
        // googletest accepts only letters, digits and underscores in these names, so "no
        // variables" becomes "no_variables". Names must also be unique after this step: two cases
        // that differ only in punctuation would clash.
        std::string name = info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

TEST(ContextIndicators, CollectTheFirstBlockPerVariableAcrossTemplates)
{
    TemplateContext context = fullContext();
    // Templates are optional because a prompt may be absent; nullopt and an empty string both add
    // nothing. In the clipboard case the second template repeats the variable, so it adds only the
    // OCR block. The flag is set if any template asks for the screenshot, even when a later one
    // doesn't.
    struct Case {
        const char* name;
        QList<std::optional<QString>> templates;
        QStringList blocks;
        bool screenshot;
    } cases[] = {
        {"nothing", {}, {}, false},
        {"absent and empty templates", {std::nullopt, QString()}, {}, false},
        {"a variable in two templates gives one block",
         {QStringLiteral("A {{clipboardContent}}"), QStringLiteral("B {{clipboardContent}} {{ocr}}")},
         {QStringLiteral("Clipboard=CLIP"), QStringLiteral("OCR Text=OCR")},
         false},
        {"one template with the screenshot is enough",
         {QStringLiteral("{{screenshot}}"), QStringLiteral("{{selectedText}}")},
         {QStringLiteral("Selected Text=SEL")},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ResolvedContextIndicators result = TemplateEngine::resolveContextIndicators(c.templates, context);
        EXPECT_EQ(labels(result.contextBlocks), c.blocks);
        EXPECT_EQ(result.includesScreenshot, c.screenshot);
    }
}

TEST(ContextIndicators, BlocksKeepTheirPlaceholder)
{
    const ResolvedTemplate resolved = TemplateEngine::resolveWithBlocks(QStringLiteral("{{windowContent}}"), fullContext());
    // Stops the test here if the count is wrong, since first() needs a list that isn't empty.
    ASSERT_EQ(resolved.contextBlocks.size(), 1);
    // The placeholder is the whole variable with its braces, not just the name inside them.
    EXPECT_EQ(resolved.contextBlocks.first().placeholder, QStringLiteral("{{windowContent}}"));
    EXPECT_EQ(resolved.contextBlocks.first().label, QStringLiteral("Window Content"));
}

} // namespace
