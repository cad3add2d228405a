#include "Features/SystemTools/DocumentToolSupport.h"
#include "Features/SystemTools/ToolExecutors.h"

// The document export tools. They answer every failure themselves ("Error:
// …"); the PDF printer and the ZIP packer are modules loaded on first use.
void addDocumentToolExecutors(ToolExecutors& executors, const ToolHost&)
{
    executors.insert(QStringLiteral("document_create_pdf"), [](llm::JsonValue input, llm::ToolCallContext) {
        return DocumentToolSupport::executePDF(std::move(input));
    });
    executors.insert(QStringLiteral("document_create_docx"), [](llm::JsonValue input, llm::ToolCallContext) {
        return DocumentToolSupport::executeDOCX(std::move(input));
    });
}
