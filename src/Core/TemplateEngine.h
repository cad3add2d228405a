#pragma once

#include "Core/Models/MessageContent.h"

#include <QList>
#include <QString>

#include <optional>

// The context captured from the application that was in front when a request
// began, as the prompt variables see it. Built by its callers field by field.
struct TemplateContext {
    std::optional<QString> selectedText;
    std::optional<QString> appName; // no variable stands for it
    std::optional<QString> appContext;
    std::optional<QString> clipboardContent;
    QString currentDate; // display text, formatted by the caller
    std::optional<QString> ocr;
    std::optional<QString> windowContent;
    std::optional<QString> transcript;
};

// A template filled in, with a block per variable that was filled from a
// present value, in the fixed variable order.
struct ResolvedTemplate {
    QString text;
    QList<ContextBlock> contextBlocks;
    bool includesScreenshot = false;
};

// What a turn's templates use: at most one block per variable (the first
// found, in template order) and whether any of them asks for the screenshot.
struct ResolvedContextIndicators {
    QList<ContextBlock> contextBlocks;
    bool includesScreenshot = false;
};

// Fills the double-brace variables of prompt templates ("{{selectedText}}",
// "{{appContext}}", "{{clipboardContent}}", "{{currentDate}}", "{{ocr}}",
// "{{windowContent}}", "{{transcript}}", "{{screenshot}}"). Variables match
// exactly, case included; any other double-brace text stays as it is.
//
// Each template is filled in one pass over the template alone: a value is
// inserted as it stands and never scanned for variables, so captured text
// (another application's selection, a page, the clipboard) can't pull other
// context into a request by containing "{{clipboardContent}}".
//
// Pure functions; safe on any thread.
namespace TemplateEngine {

// Every variable replaced by its value; absent values and "{{screenshot}}"
// by the empty text.
QString resolve(const QString& templateText, const TemplateContext& context);

// As resolve(), and a block for each block-making variable the template uses
// whose value is present (also when empty); "{{currentDate}}" and
// "{{screenshot}}" make no block.
ResolvedTemplate resolveWithBlocks(const QString& templateText, const TemplateContext& context);

// The blocks and the screenshot flag of several templates; absent and empty
// templates are skipped.
ResolvedContextIndicators resolveContextIndicators(const QList<std::optional<QString>>& templates,
                                                   const TemplateContext& context);

} // namespace TemplateEngine
