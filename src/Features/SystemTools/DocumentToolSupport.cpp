/*
 * Turns the HTML content of a tool call into a PDF or DOCX file and answers with one line of text.
 * Both formats take the same path: wrap the content in the page template, resolve the output path,
 * create its folders, convert, write the bytes, and open the file if asked. Each step reports
 * trouble by throwing, and the two executors turn that into an "Error: " answer. The PDF is
 * rendered from the calling thread once its module is loaded, while the whole DOCX conversion and
 * its write run on a worker.
 */
#include "Features/SystemTools/DocumentToolSupport.h"

#include "Core/Logging/FeatureLogger.h"
#include "Core/Logging/LogRedaction.h"
#include "Core/Modules/Modules.h"
#include "Features/SystemTools/BlockingWork.h"
#include "Features/SystemTools/DocumentEngines.h"
#include "Features/SystemTools/DocxWriter.h"
#include "Features/SystemTools/FileToolSupport.h"
#include "Features/SystemTools/ToolArguments.h"
#include "platform/process/UserLaunch.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QUrl>

#include <filesystem>
#include <system_error>

namespace {

const FeatureLogger documentLog(QStringLiteral("DocumentTool"));

// The page is plain concatenation: pieceA, title, pieceB, heading and content, pieceC. This piece
// ends inside an open title element, so whatever follows it must be escaped already.
const QString pieceA = QStringLiteral("<!doctype html>\n"
                                      "<html>\n"
                                      "<head>\n"
                                      "  <meta charset=\"utf-8\">\n"
                                      "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                                      "  <title>");

// Closes the title that pieceA opened and opens the div that pieceC closes, so the pieces only
// make a valid page together and in this order.
const QString pieceB = QStringLiteral("</title>\n"
                                      "  <style>\n"
                                      "    @page {\n"
                                      "      size: Letter;\n"
                                      "      margin: 54pt;\n"
                                      "    }\n"
                                      "    :root {\n"
                                      "      color-scheme: light;\n"
                                      "    }\n"
                                      "    * {\n"
                                      "      box-sizing: border-box;\n"
                                      "    }\n"
                                      "    body {\n"
                                      "      margin: 0;\n"
                                      "      color: #111827;\n"
                                      "      font: 12pt/1.5 -apple-system, BlinkMacSystemFont, \"Segoe UI\", sans-serif;\n"
                                      "      -webkit-print-color-adjust: exact;\n"
                                      "    }\n"
                                      "    h1, h2, h3, h4, h5, h6 {\n"
                                      "      color: #0f172a;\n"
                                      "      line-height: 1.2;\n"
                                      "      margin: 0 0 12pt;\n"
                                      "    }\n"
                                      "    h1 {\n"
                                      "      font-size: 24pt;\n"
                                      "      margin-bottom: 18pt;\n"
                                      "    }\n"
                                      "    p, ul, ol, table, blockquote {\n"
                                      "      margin: 0 0 12pt;\n"
                                      "    }\n"
                                      "    table {\n"
                                      "      width: 100%;\n"
                                      "      border-collapse: collapse;\n"
                                      "    }\n"
                                      "    th, td {\n"
                                      "      border-bottom: 1px solid #d1d5db;\n"
                                      "      padding: 8pt 0;\n"
                                      "      text-align: left;\n"
                                      "      vertical-align: top;\n"
                                      "    }\n"
                                      "    th {\n"
                                      "      font-size: 10pt;\n"
                                      "      letter-spacing: 0.04em;\n"
                                      "      text-transform: uppercase;\n"
                                      "      color: #475569;\n"
                                      "    }\n"
                                      "    .document-shell {\n"
                                      "      width: 100%;\n"
                                      "    }\n"
                                      "  </style>\n"
                                      "</head>\n"
                                      "<body>\n"
                                      "  <div class=\"document-shell\">\n"
                                      "    ");

const QString pieceC = QStringLiteral("\n  </div>\n</body>\n</html>");

QString escapedTitle(const QString& title)
{
    // The ampersand goes first. Replaced later, it would hit the entities made by the other lines:
    // "<" would become "&lt;" and then "&amp;lt;". In this order "R&D <1>" gives "R&amp;D
    // &lt;1&gt;".
    QString escaped = title;
    escaped.replace(u'&', QLatin1String("&amp;"));
    escaped.replace(u'<', QLatin1String("&lt;"));
    escaped.replace(u'>', QLatin1String("&gt;"));
    escaped.replace(u'"', QLatin1String("&quot;"));
    escaped.replace(u'\'', QLatin1String("&#39;"));
    return escaped;
}

// The extension of a file name: after its last dot, when that dot is neither
// the first character (".bashrc" has none) nor the last.
QString extensionOf(const QString& fileName)
{
    // "report.v2.docx" gives "docx". No dot at all gives -1, which the same test as a leading dot
    // covers, so "report", ".bashrc" and "report." all give an empty text.
    const qsizetype dot = fileName.lastIndexOf(u'.');
    if (dot <= 0 || dot == fileName.size() - 1)
        return {};
    return fileName.mid(dot + 1);
}

QString flagText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

void openFile(const QString& path)
{
    // The outcome is not checked: the file is written either way.
    UserLaunch::openUrl(QUrl::fromLocalFile(path));
}

} // namespace

DocumentToolError DocumentToolError::invalidPath(const QString& path)
{
    return DocumentToolError(QStringLiteral("Invalid output path: ") + path);
}

DocumentToolError DocumentToolError::emptyContent()
{
    return DocumentToolError(QStringLiteral("Document content cannot be empty."));
}

DocumentToolError DocumentToolError::wouldOverwrite(const QString& path, const QString& extension)
{
    // The three values go in with a single arg call, which replaces all the markers in one pass.
    // Chained calls would also replace a "%2" that happened to stand in the path.
    return DocumentToolError(QStringLiteral("A file that is not a %1 document already exists at %2; choose a path "
                                            "ending in .%3.")
                                 .arg(extension.toUpper(), path, extension));
}

DocumentToolError DocumentToolError::failed(const QString& description)
{
    return DocumentToolError(description);
}

namespace DocumentToolSupport {

QString wrappedHTMLDocument(const QString& content, const std::optional<QString>& title)
{
    // Only white space counts as blank here. Markup without text, such as "<p></p>", passes; with
    // no title beside it, docxBytes refuses it later because no characters are kept.
    const QString trimmed = content.trimmed();
    if (trimmed.isEmpty())
        throw DocumentToolError::emptyContent();
    // A missing title and a blank one both end as an empty text: the page title becomes "Document"
    // and no heading is written.
    const QString escaped = escapedTitle(title.value_or(QString()).trimmed());
    const QString header =
        escaped.isEmpty() ? QString() : QStringLiteral("<header><h1>") + escaped + QStringLiteral("</h1></header>");
    return pieceA + (escaped.isEmpty() ? QStringLiteral("Document") : escaped) + pieceB + header
           + QStringLiteral("\n    ") + trimmed + pieceC;
}

QString outputPath(const QString& path, const QString& extension)
{
    // Only "~" alone or "~/" at the start is expanded; "~bob/x" stays a relative path. mid(1)
    // drops just the tilde, so the slash after it still separates the home folder from the rest.
    QString expanded = path;
    if (expanded == QLatin1String("~") || expanded.startsWith(QLatin1String("~/")))
        expanded = QDir::homePath() + expanded.mid(1);
    // Trimming serves this test only: spaces in a path that isn't blank are kept. The error quotes
    // the path as the caller gave it, not the expanded one.
    if (expanded.trimmed().isEmpty())
        throw DocumentToolError::invalidPath(path);
    QString absolute = QFileInfo(expanded).absoluteFilePath();
    // A name that ends in "/" names a folder, not a file.
    if (expanded.endsWith(u'/'))
        throw DocumentToolError::invalidPath(path);

    // With "pdf" asked for, "report" becomes "report.pdf", "report.PDF" stays as it is, and
    // "notes.txt" is kept if no such file exists but refused if one does. A file that already has
    // the right extension is no obstacle.
    const QString existingExtension = extensionOf(QFileInfo(absolute).fileName());
    if (existingExtension.isEmpty())
        return absolute + u'.' + extension;
    if (existingExtension.compare(extension, Qt::CaseInsensitive) != 0 && QFileInfo::exists(absolute))
        throw DocumentToolError::wouldOverwrite(absolute, extension);
    return absolute;
}

void createParentFolders(const QString& filePath)
{
    // The error_code overload keeps a failure from surfacing as a filesystem_error, so the user
    // gets a text that names the folder. Folders that exist already are no error.
    std::error_code error;
    const std::filesystem::path parent = std::filesystem::path(filePath.toStdString()).parent_path();
    std::filesystem::create_directories(parent, error);
    if (error)
        throw DocumentToolError::failed(QStringLiteral("Could not create the folder %1: %2")
                                            .arg(QString::fromStdString(parent.string()),
                                                 QString::fromLocal8Bit(error.message().c_str())));
}

// The parameters are taken by value because a coroutine outlives the call expression: references
// to a caller's temporaries could dangle after the first suspension.
QCoro::Task<QString> createPDF(QString path, QString content, std::optional<QString> title, bool openAfter)
{
    // The log gets a redacted summary of the path, here and at the end, and nothing of the title
    // or the content.
    documentLog.notice([&] {
        return QStringLiteral("Creating PDF output=%1 openAfter=%2")
            .arg(LogRedaction::redactedPathSummary(path), flagText(openAfter));
    });
    // The content is checked before any folder is made.
    const QString page = wrappedHTMLDocument(content, title);
    // The path is resolved before any folder is created and before the module is loaded, so a
    // refused path leaves no folder behind and costs no loading time.
    const QString target = outputPath(path, QStringLiteral("pdf"));
    createParentFolders(target);

    HtmlPdfRenderer* renderer = nullptr;
    if (Modules::isLoaded("pdf")) {
        renderer = Modules::load<HtmlPdfRenderer>("pdf");
    } else {
        // The first use loads Qt WebEngine's libraries (Chromium among
        // them), seconds of work that the interface need not wait for.
        QFuture<HtmlPdfRenderer*> loading =
            QtConcurrent::run([] { return Modules::load<HtmlPdfRenderer>("pdf"); });
        // The coroutine is suspended here while the worker loads the module, and the event loop
        // keeps running. Only the loading leaves this thread: renderPdf may be called on the main
        // thread alone.
        renderer = co_await loading;
    }
    // Covers both branches above: a null pointer means that the module could not be loaded, and
    // lastError supplies the reason for the text.
    if (!renderer)
        throw DocumentToolError::failed(QStringLiteral("PDF export is unavailable: %1").arg(Modules::lastError("pdf")));
    // The task is held in a named local, so it lives in this coroutine's frame until the await is
    // over.
    auto rendering = renderer->renderPdf(page);
    const QByteArray pdf = co_await rendering;

    // Reached only with the finished bytes in hand: if rendering throws, a file already at the
    // target is left untouched.
    FileToolSupport::writeBytesAtomically(target, pdf);
    if (openAfter)
        openFile(target);
    documentLog.notice([&] {
        return QStringLiteral("Created PDF output=%1 openAfter=%2")
            .arg(LogRedaction::redactedPathSummary(target), flagText(openAfter));
    });
    // The answer carries the resolved path, not the one given, so the reader learns about an added
    // extension: "report" is answered with an absolute path ending in "report.pdf".
    co_return QStringLiteral("Created PDF at ") + target;
}

// Asks for the packer first, so a missing module is reported before any conversion work is done.
// It writes no file itself: the bytes go back to the caller.
QByteArray docxBytes(const QString& page)
{
    auto* packer = Modules::load<ZipPacker>("zip");
    if (!packer)
        throw DocumentToolError::failed(QStringLiteral("DOCX export is unavailable: %1").arg(Modules::lastError("zip")));
    qsizetype kept = 0;
    const QList<std::pair<QString, QByteArray>> parts = DocxWriter::packageParts(page, &kept);
    // Qt's reader drops what it can't place without a word; a file that
    // lost the text is no success.
    const qsizetype visible = DocxWriter::visibleCharacters(page);
    // This test is needed beside the next one: for a page with no visible text both counts are 0,
    // and 0 * 2 < 0 is false.
    if (kept == 0)
        throw DocumentToolError::failed(
            QStringLiteral("The DOCX would hold no text: none of the content's text could be converted, so no file "
                           "was written."));
    // At least half of the text must survive. With 100 visible characters, 50 kept ones pass and
    // 49 are refused. Both counts leave out white space, so they can be compared.
    if (kept * 2 < visible)
        throw DocumentToolError::failed(
            QStringLiteral("The DOCX would be cut short: it would hold %1 of the %2 characters of text in the "
                           "content, so no file was written.")
                .arg(kept)
                .arg(visible));
    return packer->pack(parts);
}

QCoro::Task<QString> createDOCX(QString path, QString content, std::optional<QString> title, bool openAfter)
{
    documentLog.notice([&] {
        return QStringLiteral("Creating DOCX output=%1 openAfter=%2")
            .arg(LogRedaction::redactedPathSummary(path), flagText(openAfter));
    });
    QString page = wrappedHTMLDocument(content, title);
    // The page holds the content by now, so this coroutine gives up its own copy before the long
    // conversion instead of keeping it in its frame.
    content.clear();
    const QString target = outputPath(path, QStringLiteral("docx"));
    createParentFolders(target);

    // Qt's rich-text import, the writer and the packer take seconds on a
    // large page (a table of thousands of rows, lists nested thousands deep).
    auto converting = blockingWork(QThreadPool::globalInstance(), [page = std::move(page), target] {
        // docxBytes finishes before the write begins, so a refused or failed conversion never
        // touches the target. The lambda owns its page and path and needs nothing from the
        // coroutine's frame.
        FileToolSupport::writeBytesAtomically(target, docxBytes(page));
        return target;
    });
    // The file may only be opened after this await. The path the worker returns is not used, since
    // target holds the same text.
    co_await converting;

    if (openAfter)
        openFile(target);
    documentLog.notice([&] {
        return QStringLiteral("Created DOCX output=%1 openAfter=%2")
            .arg(LogRedaction::redactedPathSummary(target), flagText(openAfter));
    });
    co_return QStringLiteral("Created DOCX at ") + target;
}

QCoro::Task<QJsonValue> executePDF(QJsonValue input)
{
    using namespace SystemTools;
    // A missing path or content is passed on as an empty text, so the usual checks word the error.
    // The content is checked first: with both missing, the answer is "Document content cannot be
    // empty."
    try {
        auto creation = createPDF(extractString(input, QStringLiteral("path")).value_or(QString()),
                                  extractString(input, QStringLiteral("content")).value_or(QString()),
                                  extractString(input, QStringLiteral("title")),
                                  extractBool(input, QStringLiteral("open_after")).value_or(false));
        // The await must stay inside the try block: an exception thrown in the task comes out
        // here, not at the call that created it.
        const QString result = co_await creation;
        co_return QJsonValue(result);
    } catch (const std::exception& error) {
        // fromUtf8 matches DocumentToolError, which stores its text through toStdString and thus
        // as UTF-8.
        co_return QJsonValue(QStringLiteral("Error: ") + QString::fromUtf8(error.what()));
    }
}

QCoro::Task<QJsonValue> executeDOCX(QJsonValue input)
{
    using namespace SystemTools;
    // Reads the same arguments with the same defaults as executePDF, so a change to one belongs in
    // the other too.
    try {
        auto creation = createDOCX(extractString(input, QStringLiteral("path")).value_or(QString()),
                                   extractString(input, QStringLiteral("content")).value_or(QString()),
                                   extractString(input, QStringLiteral("title")),
                                   extractBool(input, QStringLiteral("open_after")).value_or(false));
        const QString result = co_await creation;
        co_return QJsonValue(result);
    } catch (const std::exception& error) {
        co_return QJsonValue(QStringLiteral("Error: ") + QString::fromUtf8(error.what()));
    }
}

} // namespace DocumentToolSupport
