#pragma once

#include <QCoro/QCoroTask>
#include <QJsonValue>
#include <QString>

#include <optional>
#include <stdexcept>

// A document tool that could not make its file; what() is the text the
// model reads after "Error: ".
class DocumentToolError : public std::runtime_error {
public:
    static DocumentToolError invalidPath(const QString& path);
    static DocumentToolError emptyContent();
    // A file with another extension is there already.
    static DocumentToolError wouldOverwrite(const QString& path, const QString& extension);
    static DocumentToolError failed(const QString& description);

    QString description() const { return QString::fromUtf8(what()); }

private:
    explicit DocumentToolError(const QString& description)
        : std::runtime_error(description.toStdString())
    {
    }
};

// "document_create_pdf" and "document_create_docx": the model's HTML in one
// fixed page template, written as a PDF or a DOCX file.
namespace DocumentToolSupport {

// The page: the template around the content (unescaped: it is HTML), with
// the title escaped in the page title and, when not blank, as a heading.
// Throws emptyContent for blank content.
QString wrappedHTMLDocument(const QString& content, const std::optional<QString>& title);

// The path to write: a leading "~" is the home folder, a relative path is
// relative to the working directory, and a file name without an extension
// gets "." + `extension`. Throws invalidPath for a blank path, and
// wouldOverwrite when the name has another extension and a file is there.
// Creates no folder.
QString outputPath(const QString& path, const QString& extension);

// Creates the folders above `filePath`.
void createParentFolders(const QString& filePath);

// "Created PDF at <path>". Main thread.
QCoro::Task<QString> createPDF(QString path, QString content, std::optional<QString> title, bool openAfter);
// "Created DOCX at <path>". Main thread; the conversion and the write run on
// a worker, so a large page never holds the interface. A document that would
// lose most of the content's text (or all of it) is not written: an error
// says so.
QCoro::Task<QString> createDOCX(QString path, QString content, std::optional<QString> title, bool openAfter);

// The DOCX of `page`, or a DocumentToolError. Any thread.
QByteArray docxBytes(const QString& page);

// The executors' bodies: the arguments read with the tool readers' rules,
// the result text, or "Error: …" for any failure (nothing is thrown).
QCoro::Task<QJsonValue> executePDF(QJsonValue input);
QCoro::Task<QJsonValue> executeDOCX(QJsonValue input);

} // namespace DocumentToolSupport
