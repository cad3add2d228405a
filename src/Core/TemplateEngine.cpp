/*
 * Substitutes captured context for the double-brace variables of prompt templates. One fixed table
 * drives it: the scan in fill() matches placeholders against the rows and marks those it met by
 * index, and resolveWithBlocks() walks the same rows to turn the marks into blocks and the
 * screenshot flag. resolve() keeps only the text, while resolveContextIndicators() runs several
 * templates through resolveWithBlocks() and merges what they used. Nothing is kept between calls.
 */
#include "Core/TemplateEngine.h"

#include <QSet>

#include <array>

namespace {

enum class Variable { selectedText, appContext, clipboardContent, ocr, windowContent, transcript, currentDate, screenshot };

struct VariableInfo {
    Variable variable;
    QStringView placeholder;
    QStringView label; // empty: makes no block
};

// Block-making variables first, in the order their blocks are listed.
constexpr std::array<VariableInfo, 8> variables{{
    {Variable::selectedText, u"{{selectedText}}", u"Selected Text"},
    {Variable::appContext, u"{{appContext}}", u"App Context"},
    {Variable::clipboardContent, u"{{clipboardContent}}", u"Clipboard"},
    {Variable::ocr, u"{{ocr}}", u"OCR Text"},
    {Variable::windowContent, u"{{windowContent}}", u"Window Content"},
    {Variable::transcript, u"{{transcript}}", u"Voice Transcript"},
    {Variable::currentDate, u"{{currentDate}}", u""},
    {Variable::screenshot, u"{{screenshot}}", u""},
}};

// An absent optional comes back as nullopt. The date is a plain string, so it counts as present
// even when empty.
std::optional<QString> valueOf(Variable variable, const TemplateContext& c)
{
    switch (variable) {
    case Variable::selectedText: return c.selectedText;
    case Variable::appContext: return c.appContext;
    case Variable::clipboardContent: return c.clipboardContent;
    case Variable::ocr: return c.ocr;
    case Variable::windowContent: return c.windowContent;
    case Variable::transcript: return c.transcript;
    case Variable::currentDate: return c.currentDate;
    // Present but empty: the placeholder vanishes from the text, and only its used mark carries
    // the request for an image further.
    case Variable::screenshot: return QString();
    }
    return std::nullopt;
}

struct Filled {
    QString text;
    // Parallel to the variables table: used[i] tells that the placeholder of row i occurred,
    // whether or not it had a value.
    std::array<bool, variables.size()> used{};
};

// One pass over the template: each variable found is replaced by its value
// (absent: nothing), and the inserted text is never looked at again.
Filled fill(const QString& templateText, const TemplateContext& context)
{
    Filled out;
    out.text.reserve(templateText.size());
    const QStringView source(templateText);
    // Source text before this index is already in the output. In "Hi {{ocr}}!" the match at 3
    // appends "Hi " and the value, then moves the index to 10, which leaves "!" for the final
    // append.
    qsizetype copied = 0;
    qsizetype at = source.indexOf(u"{{");
    while (at >= 0) {
        const QStringView rest = source.mid(at);
        std::size_t match = variables.size();
        for (std::size_t i = 0; i < variables.size(); ++i) {
            if (rest.startsWith(variables[i].placeholder)) {
                match = i;
                break;
            }
        }
        if (match == variables.size()) {
            // Not a variable here; a variable may still start one brace later ("{{{ocr}}").
            at = source.indexOf(u"{{", at + 1);
            continue;
        }
        // The copied index stays put while unknown brace text is passed over, so something like
        // "{{foo}}" goes out here unchanged with the plain text around it.
        out.text.append(source.mid(copied, at - copied));
        if (const std::optional<QString> value = valueOf(variables[match].variable, context))
            out.text.append(*value);
        out.used[match] = true;
        copied = at + variables[match].placeholder.size();
        at = source.indexOf(u"{{", copied);
    }
    out.text.append(source.mid(copied));
    return out;
}

} // namespace

namespace TemplateEngine {

QString resolve(const QString& templateText, const TemplateContext& context)
{
    return fill(templateText, context).text;
}

ResolvedTemplate resolveWithBlocks(const QString& templateText, const TemplateContext& context)
{
    Filled filled = fill(templateText, context);
    ResolvedTemplate result;
    result.text = std::move(filled.text);
    for (std::size_t i = 0; i < variables.size(); ++i) {
        const VariableInfo& info = variables[i];
        // Tested before the label: the screenshot row has an empty label, so the check below would
        // skip it and leave the flag unset.
        if (info.variable == Variable::screenshot) {
            result.includesScreenshot = filled.used[i];
            continue;
        }
        if (info.label.isEmpty() || !filled.used[i])
            continue;
        if (const std::optional<QString> value = valueOf(info.variable, context))
            result.contextBlocks.append(ContextBlock{info.label.toString(), info.placeholder.toString(), *value});
    }
    return result;
}

ResolvedContextIndicators resolveContextIndicators(const QList<std::optional<QString>>& templates,
                                                   const TemplateContext& context)
{
    ResolvedContextIndicators result;
    QSet<QString> seen;
    for (const std::optional<QString>& templateText : templates) {
        if (!templateText || templateText->isEmpty())
            continue;
        const ResolvedTemplate resolved = resolveWithBlocks(*templateText, context);
        for (const ContextBlock& block : resolved.contextBlocks) {
            // All templates are filled from the same context, so a repeated placeholder would
            // bring the same value again and dropping it loses nothing. If the first template uses
            // ocr and the second selectedText and ocr, the result lists ocr, then selectedText.
            if (seen.contains(block.placeholder))
                continue;
            seen.insert(block.placeholder);
            result.contextBlocks.append(block);
        }
        if (resolved.includesScreenshot)
            result.includesScreenshot = true;
    }
    return result;
}

} // namespace TemplateEngine
