// The document tools: the page template, output paths, and real PDF and
// DOCX files checked with poppler (pdfinfo, pdftotext) and LibreOffice.
#include "Features/SystemTools/DocumentToolSupport.h"
#include "Features/SystemTools/DocxWriter.h"

#include "LoopbackHttpServer.h"
#include "support/AwaitTask.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QXmlStreamReader>

#include <QCoro/QCoroTimer>

#include <gtest/gtest.h>

namespace {

// Returns what the program printed to standard output. The exit code and standard error are not
// looked at, so callers judge a run by its text alone. A program that can't be started or overruns
// the limit yields a placeholder that holds none of the expected text; checks for expected text
// then fail and can show why.
QString run(const QString& program, const QStringList& arguments, int timeoutMs = 120000)
{
    // The process lives only as long as this call: the QProcess destructor kills a program still
    // running after the timeout.
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs))
        return QStringLiteral("<%1 did not finish>").arg(program);
    return QString::fromUtf8(process.readAllStandardOutput());
}

// "612 x 792" from pdfinfo, and the page count.
struct PdfFacts {
    // Zero means "not found": no real page has these values, so output from pdfinfo that could not
    // be read fails the size and page checks.
    int pages = 0;
    double width = 0;
    double height = 0;
};

PdfFacts pdfFacts(const QString& file)
{
    // When the tool fails, this holds the placeholder from run(), neither expression matches, and
    // the facts come out as zeros.
    const QString info = run(QStringLiteral("pdfinfo"), {file});
    PdfFacts facts;
    const QRegularExpressionMatch pages = QRegularExpression(QStringLiteral(R"(Pages:\s+(\d+))")).match(info);
    const QRegularExpressionMatch size =
        QRegularExpression(QStringLiteral(R"(Page size:\s+([\d.]+) x ([\d.]+) pts)")).match(info);
    facts.pages = pages.captured(1).toInt();
    facts.width = size.captured(1).toDouble();
    facts.height = size.captured(2).toDouble();
    return facts;
}

QString pdfText(const QString& file)
{
    // The "-" makes pdftotext write to standard output, where run() picks it up, instead of to a
    // file beside the PDF.
    return run(QStringLiteral("pdftotext"), {file, QStringLiteral("-")});
}

// Runs the PDF tool to its end and returns its reply, which is "Created PDF at ..." or "Error:
// ...". A task that does not finish is recorded as a failure here and gives an empty string, so
// the caller's comparison fails too instead of reading a missing value.
QString callPdf(const QJsonObject& input)
{
    // Five minutes, a wider limit than the DOCX call uses by default, leaves room for the page of
    // over 2 MB in the long PDF test.
    auto outcome = awaittask::run(DocumentToolSupport::executePDF(input), 300000);
    EXPECT_TRUE(outcome.finished);
    return outcome.value.value_or(QJsonValue()).toString();
}

QString callDocx(const QJsonObject& input)
{
    // Takes the default time limit of the helper; otherwise it handles replies and unfinished
    // tasks the way callPdf does.
    auto outcome = awaittask::run(DocumentToolSupport::executeDOCX(input));
    EXPECT_TRUE(outcome.finished);
    return outcome.value.value_or(QJsonValue()).toString();
}

// Gives each test its own temporary folder, which is deleted with the fixture. Tests can therefore
// reuse plain file names without meeting each other's output.
class DocumentTools : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so nothing is written through an
    // unusable folder path.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path(const QString& name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

TEST(DocumentTemplate, WrapsTheContentInTheFixedPage)
{
    // Blanks and line feeds around the content are there to be trimmed, while the bare & and the
    // tags inside must come through as they are: the content is markup, not text.
    const QString page = DocumentToolSupport::wrappedHTMLDocument(QStringLiteral("\n  <p>Hi & <b>bye</b></p>  \n"),
                                                                  std::nullopt);
    // A title of blanks only counts as no title. The page then uses "Document", the 8 in the sum
    // below, and the header adds no bytes. The 5 is the line feed with its indent and the 1 is the
    // X, 1185 bytes in total.
    const QString untitled = DocumentToolSupport::wrappedHTMLDocument(QStringLiteral("X"), QStringLiteral("   "));
    // The three fixed pieces: 135 bytes, the title, 1011 bytes, the header, a
    // line feed and four blanks, the content, 25 bytes.
    EXPECT_EQ(untitled.toUtf8().size(), 135 + 8 + 1011 + 5 + 1 + 25);
    EXPECT_TRUE(untitled.startsWith("<!doctype html>\n<html>\n<head>\n  <meta charset=\"utf-8\">\n"));
    EXPECT_TRUE(untitled.contains("  <title>Document</title>\n  <style>\n    @page {\n      size: Letter;\n"));
    // The empty header still leaves its indented line, hence the line of four blanks before the X.
    EXPECT_TRUE(untitled.endsWith("  <div class=\"document-shell\">\n    \n    X\n  </div>\n</body>\n</html>"));
    EXPECT_FALSE(untitled.contains("<header>"));
    EXPECT_TRUE(page.contains("\n    <p>Hi & <b>bye</b></p>\n  </div>")); // trimmed, never escaped

    // Unlike the content, the title is plain text: it is trimmed, then its markup characters are
    // escaped, and the same escaped form goes into both the title element and the heading.
    const QString titled = DocumentToolSupport::wrappedHTMLDocument(QStringLiteral("X"), QStringLiteral(" Q&A <1> \"it's\" "));
    const QString escaped = QStringLiteral("Q&amp;A &lt;1&gt; &quot;it&#39;s&quot;");
    EXPECT_TRUE(titled.contains("<title>" + escaped + "</title>"));
    EXPECT_TRUE(titled.contains("    <header><h1>" + escaped + "</h1></header>\n    X\n"));

    // A null string and one made of whitespace must be refused alike.
    for (const QString& blank : {QString(), QStringLiteral(" \n\t ")}) {
        try {
            // Reaching the line after this call means nothing was thrown. Without the explicit
            // failure there, accepted blank content would pass unnoticed.
            DocumentToolSupport::wrappedHTMLDocument(blank, std::nullopt);
            ADD_FAILURE() << "blank content accepted";
        } catch (const DocumentToolError& error) {
            EXPECT_EQ(error.description(), "Document content cannot be empty.");
        }
    }
}

TEST_F(DocumentTools, OutputPathsGetTheirExtensionAndNeverReplaceOtherFiles)
{
    // A file of a foreign type with known contents, used further down to show that a refused call
    // leaves it alone.
    const QString existing = path("notes.txt");
    QFile file(existing);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("keep me");
    file.close();

    // A leading ~ becomes the home folder, and a name without an extension gets the requested one.
    EXPECT_EQ(DocumentToolSupport::outputPath("~/reports/q3", "pdf"), QDir::homePath() + "/reports/q3.pdf");
    EXPECT_EQ(DocumentToolSupport::outputPath(path("out"), "docx"), path("out.docx"));
    // The extension is compared without regard to case, so this does not turn into OUT.PDF.pdf.
    EXPECT_EQ(DocumentToolSupport::outputPath(path("OUT.PDF"), "pdf"), path("OUT.PDF"));
    // The dot that starts a hidden file's name does not begin an extension, so .pdf is still
    // added.
    EXPECT_EQ(DocumentToolSupport::outputPath(path(".hidden"), "pdf"), path(".hidden.pdf"));
    // Another extension is kept, not replaced or added to. The call on notes.txt below shows where
    // that ends: a file already there that is not of the tool's type is refused.
    EXPECT_EQ(DocumentToolSupport::outputPath(path("draft.txt"), "pdf"), path("draft.txt")); // nothing there yet
    // Relative paths are resolved against the current folder of the process, so the result is
    // absolute.
    EXPECT_EQ(DocumentToolSupport::outputPath("relative/name", "pdf"), QDir::currentPath() + "/relative/name.pdf");

    const QString refused = callDocx({{"path", existing}, {"content", "<p>x</p>"}});
    EXPECT_TRUE(refused.startsWith("Error: A file that is not a DOCX document already exists at " + existing))
        << refused.toStdString();
    // Reading the bytes back proves the refusal came before the file was opened for writing; the
    // error text alone would not show that.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "keep me");

    // The message repeats the path as it was given, here three blanks. A missing path, as in the
    // next call, reads as an empty one.
    EXPECT_EQ(callDocx({{"path", "   "}, {"content", "<p>x</p>"}}), "Error: Invalid output path:    ");
    EXPECT_EQ(callPdf({{"content", "<p>x</p>"}}), "Error: Invalid output path: ");
    // The content is checked before any folder is made.
    EXPECT_EQ(callDocx({{"path", path("new/folder/doc")}, {"content", " \n "}}),
              "Error: Document content cannot be empty.");
    EXPECT_EQ(callPdf({{"path", path("new/folder/doc")}}), "Error: Document content cannot be empty.");
    // Checking the topmost missing folder is enough: had new/folder been made, new would exist as
    // well.
    EXPECT_FALSE(QFileInfo::exists(path("new")));
}

// Content with one sample of each construct the DOCX test looks for: a link, inline code, a nested
// list, a merged cell. The image points at a local file whose text must not turn up in the result.
const char* richContent = R"(
<h2>Quarterly Summary</h2>
<p>Revenue grew <b>strongly</b> and <i>steadily</i>; see <a href="https://example.com/report">the report</a>
and run <code>make report</code>.</p>
<ul><li>First bullet</li><li>Second bullet<ul><li>Nested bullet</li></ul></li></ul>
<ol><li>Step one</li><li>Step two</li></ol>
<table><thead><tr><th>Region</th><th>Sales</th></tr></thead>
<tbody><tr><td>North</td><td>1200</td></tr><tr><td colspan="2">Merged total 2400</td></tr></tbody></table>
<img src="file:///etc/passwd"><p>Closing line</p>
)";

TEST_F(DocumentTools, DocxHoldsHeadingsListsTablesAndLinks)
{
    // packageParts takes the full page, not the bare content, so the title's heading and the title
    // element are part of what gets converted.
    const QString page = DocumentToolSupport::wrappedHTMLDocument(QString::fromUtf8(richContent), QStringLiteral("Q3"));
    QString documentXml, relationships, numbering, core;
    // The parts come as name and bytes before they are zipped, which lets the XML be checked
    // without opening an archive. A part that is absent leaves its string empty and fails the
    // checks below.
    for (const auto& [name, bytes] : DocxWriter::packageParts(page)) {
        if (name == "word/document.xml")
            documentXml = QString::fromUtf8(bytes);
        else if (name == "word/_rels/document.xml.rels")
            relationships = QString::fromUtf8(bytes);
        else if (name == "word/numbering.xml")
            numbering = QString::fromUtf8(bytes);
        else if (name == "docProps/core.xml")
            core = QString::fromUtf8(bytes);
    }
    // Heading1 comes from the title's h1 in the page header; the content itself has only an h2,
    // which gives Heading2.
    EXPECT_TRUE(documentXml.contains("<w:pStyle w:val=\"Heading1\"/>"));
    EXPECT_TRUE(documentXml.contains("<w:pStyle w:val=\"Heading2\"/>"));
    EXPECT_TRUE(documentXml.contains("<w:b/>"));
    EXPECT_TRUE(documentXml.contains("<w:i/>"));
    EXPECT_TRUE(documentXml.contains("w:ascii=\"Liberation Mono\""));
    // List levels count from zero, so 1 is the second level.
    EXPECT_TRUE(documentXml.contains("<w:ilvl w:val=\"1\"/>")); // the nested bullet
    // The cell with colspan="2" must become one cell across two grid columns.
    EXPECT_TRUE(documentXml.contains("<w:gridSpan w:val=\"2\"/>"));
    // In the body a link carries only an id; its address stands in the relationships part. Both
    // halves are needed for a working link, so both are checked.
    EXPECT_TRUE(documentXml.contains("<w:hyperlink r:id=\"rId3\">"));
    EXPECT_TRUE(relationships.contains("Target=\"https://example.com/report\" TargetMode=\"External\""));
    EXPECT_TRUE(numbering.contains("<w:numFmt w:val=\"bullet\"/>"));
    EXPECT_TRUE(numbering.contains("<w:numFmt w:val=\"decimal\"/>"));
    EXPECT_TRUE(core.contains("<dc:title>Q3</dc:title>"));
    // "root:" is how /etc/passwd commonly begins, so finding it would mean the image's local file
    // had been read into the document.
    EXPECT_FALSE(documentXml.contains("root:"));

    // LibreOffice opens it: converted there to PDF, its text holds the parts.
    const QString soffice = QStandardPaths::findExecutable(QStringLiteral("soffice"));
    // The XML checks above have already run by now. What follows needs soffice: a CI machine
    // without it fails, any other machine skips the rest, and both macros leave the test here.
    if (soffice.isEmpty()) {
        if (qEnvironmentVariableIsSet("CI"))
            FAIL() << "LibreOffice (soffice) is missing";
        GTEST_SKIP() << "LibreOffice is not installed";
    }
    // The path has no extension, and the reply must name the file with .docx added. open_after is
    // given as the string "yes", and the reply must still be the plain success text.
    const QString result = callDocx({{"path", path("summary")}, {"content", QString::fromUtf8(richContent)},
                                     {"title", "Q3"}, {"open_after", "yes"}});
    ASSERT_EQ(result, "Created DOCX at " + path("summary.docx"));
    // A profile inside the temporary folder keeps the conversion apart from the user's LibreOffice
    // settings and from an instance already running. The first start has to set that profile up,
    // hence the longer limit of four minutes.
    run(soffice, {QStringLiteral("-env:UserInstallation=file://") + path("lo-profile"), QStringLiteral("--headless"),
                  QStringLiteral("--convert-to"), QStringLiteral("pdf"), QStringLiteral("--outdir"), path("converted"),
                  path("summary.docx")},
        240000);
    // soffice names its output after the input, so summary.docx becomes summary.pdf in the output
    // folder. If the conversion failed there is no such file, and the text checks below fail.
    const QString text = pdfText(path("converted/summary.pdf"));
    // "1." and "2." are not in the content: they appear only if LibreOffice understands the
    // numbering definitions and counts the list items itself.
    for (const char* expected : {"Q3", "Quarterly Summary", "strongly", "the report", "make report", "First bullet",
                                 "Nested bullet", "1. Step one", "2. Step two", "Region", "North", "1200",
                                 "Merged total 2400", "Closing line"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(expected))) << expected << "\n" << text.toStdString();
    // The gap between bullet and text depends on layout, so any run of whitespace is accepted.
    EXPECT_TRUE(text.contains(QRegularExpression(QStringLiteral("•\\s+First bullet")))) << text.toStdString();

    // Writing again replaces the file.
    ASSERT_EQ(callDocx({{"path", path("summary.docx")}, {"content", "<p>Second version</p>"}}),
              "Created DOCX at " + path("summary.docx"));
    // The second version is a single line, so a small file shows that the longer first one was
    // replaced and not kept along with it.
    EXPECT_LT(QFileInfo(path("summary.docx")).size(), 4000);
}

// Markup characters in text, link targets and the title must come out
// escaped: each part parses as XML and reads back as written.
TEST(DocxParts, EscapeWhatTheTextHolds)
{
    // Entities are decoded once when the HTML is read, so the writer receives bare characters and
    // must escape them again for XML. "&lt;b&gt;" is read as <b>, has to be stored escaped, and
    // comes back from the XML reader as <b>.
    const QString page = DocumentToolSupport::wrappedHTMLDocument(
        QStringLiteral("<p>Fish &amp; chips &lt;b&gt; \"quoted\" 'single' 5 &gt; 3</p>"
                       "<p><a href=\"https://example.com/?a=1&amp;b=&quot;2&quot;\">the &lt;link&gt;</a></p>"),
        QStringLiteral("A & B <C> \"D\""));
    QStringList runs;
    QString target, title;
    // Going through the whole package means a badly escaped character in any of its parts is
    // caught, not just one in the main document.
    for (const auto& [name, bytes] : DocxWriter::packageParts(page)) {
        QXmlStreamReader xml(bytes);
        while (!xml.atEnd()) {
            if (xml.readNext() != QXmlStreamReader::StartElement)
                continue;
            // readElementText moves the reader on to the closing tag, so the loop continues behind
            // the element.
            if (xml.qualifiedName() == QLatin1String("w:t"))
                runs << xml.readElementText();
            else if (xml.qualifiedName() == QLatin1String("dc:title"))
                title = xml.readElementText();
            else if (xml.name() == QLatin1String("Relationship")
                     && xml.attributes().value(QLatin1String("TargetMode")) == QLatin1String("External"))
                target = xml.attributes().value(QLatin1String("Target")).toString();
        }
        // atEnd() is also true after a parse error, so leaving the loop proves nothing by itself;
        // this check tells a complete part from a broken one.
        EXPECT_FALSE(xml.hasError()) << name.toStdString() << ": " << xml.errorString().toStdString();
    }
    EXPECT_EQ(title, "A & B <C> \"D\"");
    EXPECT_EQ(target, "https://example.com/?a=1&b=\"2\"");
    // A sentence may be spread over several runs, so they are joined with nothing between them
    // before searching.
    const QString text = runs.join(QString());
    EXPECT_TRUE(text.contains("Fish & chips <b> \"quoted\" 'single' 5 > 3")) << text.toStdString();
    EXPECT_TRUE(text.contains("the <link>")) << text.toStdString();
}

// The text of a written DOCX: its runs, read back from the archive.
QString docxText(const QString& file)
{
    QProcess unzip;
    // With -p, unzip writes the named member to standard output and leaves no file behind.
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-p"), file, QStringLiteral("word/document.xml")});
    if (!unzip.waitForFinished(30000))
        return QStringLiteral("<unzip did not finish>");
    QXmlStreamReader xml(unzip.readAllStandardOutput());
    QString text;
    while (!xml.atEnd()) {
        // The blank after each run keeps neighbouring paragraphs apart. It would also split a
        // phrase whose formatting changes midway, so callers should look for text that sits in a
        // single run.
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.qualifiedName() == QLatin1String("w:t"))
            text += xml.readElementText() + QLatin1Char(' ');
    }
    return text;
}

// A style sheet linked at the top of the content (as models write it) made
// Qt's reader drop everything after it: the file held no text, and the tool
// said it was created.
TEST_F(DocumentTools, DocxKeepsTheTextAfterALinkedStyleSheet)
{
    const QString body = QStringLiteral("<h2>Findings</h2><p>The survey covered 412 households.</p>");
    // The link tag in different spellings: quoted with a full address, upper case with unquoted
    // values and a closing slash, broken across two lines, and in the middle of the content with
    // its own end tag.
    const QString cases[] = {
        QStringLiteral("<link rel=\"stylesheet\" href=\"https://cdn.example/report.css\">") + body,
        QStringLiteral("<LINK REL=stylesheet HREF=report.css />") + body,
        QStringLiteral("<link\n  rel=\"icon\" href=\"/favicon.ico\">") + body,
        QStringLiteral("<h2>Findings</h2><link rel=\"stylesheet\" href=\"a.css\"></link><p>The survey covered 412 "
                       "households.</p>"),
    };
    // Numbered names give each case a fresh file, so text left by an earlier case can't make a
    // later one pass.
    int n = 0;
    for (const QString& content : cases) {
        SCOPED_TRACE(content.toStdString());
        const QString file = path(QStringLiteral("linked-%1.docx").arg(++n));
        // Fatal, because there is no point in reading the text of a file that was not created.
        ASSERT_EQ(callDocx({{"path", file}, {"content", content}}), "Created DOCX at " + file);
        const QString text = docxText(file);
        EXPECT_TRUE(text.contains("Findings")) << text.toStdString();
        EXPECT_TRUE(text.contains("The survey covered 412 households.")) << text.toStdString();
    }
}

// What Qt's reader can't place it drops without a word: a file that lost
// all or most of the content's text is an error, and nothing is written.
TEST_F(DocumentTools, ADocxThatWouldLoseTheTextIsAnErrorAndNothingIsWritten)
{
    // Holds 60 characters without the blanks. Together with the 6 of "Intro." that makes the 66 in
    // the second error below.
    const QString lost = QStringLiteral("The quarterly figures, region by region, with the notes of each office.");
    // First, a style element that is never closed swallows the text, so nothing is left. Next, a
    // head element in mid-content loses its paragraph, and 6 of 66 characters remain. Last, an
    // image and a rule hold no text to begin with, which gives the same error as losing it.
    const struct {
        QString content;
        QString error;
    } cases[] = {
        {QStringLiteral("<style>p { color: red; }<p>") + lost + QStringLiteral("</p>"),
         QStringLiteral("Error: The DOCX would hold no text: none of the content's text could be converted, so no file "
                        "was written.")},
        {QStringLiteral("<p>Intro.</p><head><p>") + lost + QStringLiteral("</p></head>"),
         QStringLiteral("Error: The DOCX would be cut short: it would hold 6 of the 66 characters of text in the "
                        "content, so no file was written.")},
        {QStringLiteral("<img src=\"chart.png\"><hr>"),
         QStringLiteral("Error: The DOCX would hold no text: none of the content's text could be converted, so no file "
                        "was written.")},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.toStdString());
        const QString file = path(QStringLiteral("lost-%1.docx").arg(++n));
        // The error and the missing file are checked apart: a right message with a file left on
        // disk would still be a failure.
        EXPECT_EQ(callDocx({{"path", file}, {"content", c.content}}), c.error);
        EXPECT_FALSE(QFileInfo::exists(file));
    }
}

// Pins down how text is counted, which the "6 of the 66 characters" message above depends on:
// whitespace is left out, an entity counts as the one character it stands for, and tags, comments,
// titles, styles and scripts count nothing.
TEST(DocxText, VisibleCharactersCountWhatAReaderSees)
{
    // "Hi there" is 2 + 5 = 7. In the second row a, &, b, A and c make 5, as the no-break space
    // counts as a blank. A comment or style left open hides what follows it, while a < followed by
    // a blank is text, so the fifth row keeps both signs and reaches 9.
    const struct {
        const char* html;
        qsizetype count;
    } cases[] = {
        {"<p>Hi there</p>", 7},
        {"<p>a &amp; b&#x41;&nbsp;c</p>", 5},
        {"<title>Not shown</title><style>p { x: y }</style><script>var a = 1;</script><p>ok</p>", 2},
        {"<!-- a comment --><p>ok</p><!-- unclosed", 2},
        {"5 < 6 and 7 > 3", 9},
        {"<p>x</p><style>unclosed to the end", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DocxWriter::visibleCharacters(QString::fromUtf8(c.html)), c.count) << c.html;
}

TEST_F(DocumentTools, ShortPdfIsOneLetterPage)
{
    // The title is given so that the page header can be looked for in the PDF along with the
    // content.
    const QString result = callPdf({{"path", path("short")}, {"content", "<p>Hello from Kelm</p>"}, {"title", "Greeting"}});
    ASSERT_EQ(result, "Created PDF at " + path("short.pdf"));
    const PdfFacts facts = pdfFacts(path("short.pdf"));
    EXPECT_EQ(facts.pages, 1);
    // Letter size in points, 72 to the inch: 8.5 x 72 = 612 wide and 11 x 72 = 792 high. Short
    // content must not shrink the page below that.
    EXPECT_DOUBLE_EQ(facts.width, 612);
    EXPECT_DOUBLE_EQ(facts.height, 792);
    const QString text = pdfText(path("short.pdf"));
    EXPECT_TRUE(text.contains("Greeting"));
    EXPECT_TRUE(text.contains("Hello from Kelm"));
}

TEST_F(DocumentTools, LongPdfIsOnePageAsTallAsItsContent)
{
    // Over 2 MB of markup (more than Qt takes as HTML given directly): a
    // styled table whose rows carry long attributes, so the page is tall but
    // stays quick to lay out and to read back.
    const QString padding(7000, u'p');
    QString rows;
    int count = 0;
    // A row is a little over 7,100 characters, nearly all of it padding, so the loop ends after
    // roughly 300 rows. The text is plain ASCII, so characters and bytes are the same number here.
    while (rows.size() < 2'200'000) {
        // Each arg() fills the lowest number still open, so the values go in as count, count * 7
        // and padding although %3 stands first in the text. Row 7 shows the value 49.
        rows += QStringLiteral("<tr data-note=\"%3\"><td style=\"color:#334155\">Row %1</td><td>%2</td>"
                               "<td>lorem ipsum dolor sit amet, consectetur adipiscing elit</td></tr>\n")
                    .arg(count)
                    .arg(count * 7)
                    .arg(padding);
        ++count;
    }
    const QString content = QStringLiteral("<style>td { font-family: monospace; }</style><h2>Big table</h2>"
                                           "<table><tr><th>Row</th><th>Value</th><th>Notes</th></tr>")
                            + rows + QStringLiteral("</table><p>THE END</p>");
    // Guards the test itself: with smaller content it would pass without ever trying the large
    // case.
    ASSERT_GT(content.toUtf8().size(), 2 * 1024 * 1024);
    const QString result = callPdf({{"path", path("long.pdf")}, {"content", content}});
    ASSERT_EQ(result, "Created PDF at " + path("long.pdf"));
    const PdfFacts facts = pdfFacts(path("long.pdf"));
    EXPECT_EQ(facts.pages, 1);
    EXPECT_DOUBLE_EQ(facts.width, 612);
    // More than five Letter pages, 3960 points, in one page of unchanged width: the page grows in
    // height instead of breaking.
    EXPECT_GT(facts.height, 792 * 5);
    const QString text = pdfText(path("long.pdf"));
    EXPECT_TRUE(text.contains("Big table"));
    // The first row, the last row and the closing line together show that neither end was cut off.
    // The whitespace after the number makes it match as a whole, so that Row 30 would not be found
    // inside Row 308.
    EXPECT_TRUE(text.contains(QRegularExpression(QStringLiteral("Row 0\\s"))));
    EXPECT_TRUE(text.contains(QRegularExpression(QStringLiteral("Row %1\\s").arg(count - 1))));
    EXPECT_TRUE(text.contains("THE END"));
}

TEST_F(DocumentTools, ThePageLoadsNoLocalFileAndNothingFromTheNetwork)
{
    // Answers any request with the same marker text, so remote content that got into the page
    // would show in the PDF, and the server's list of requests reveals a fetch even if its answer
    // was never drawn.
    LoopbackHttpServer server([](const LoopbackHttpServer::Request&) {
        LoopbackHttpServer::Response response;
        response.headers.append({QByteArray("Content-Type"), QByteArray("text/html")});
        response.body = "<p>REMOTE CONTENT</p>";
        return response;
    });
    ASSERT_TRUE(server.listen());
    const QString remote = server.url(QStringLiteral("/asset"));
    // Tries the ways a page can pull something in: linked and imported styles, a background,
    // images, frames, an object and a script. The single arg() fills each %1, and the different
    // endings tell the requests apart.
    const QString content =
        QStringLiteral("<link rel=\"stylesheet\" href=\"%1.css\">"
                       "<style>@import url(\"%1-import.css\"); body { background: url(\"%1-bg.png\"); }</style>"
                       "<p>Visible text</p>"
                       "<img src=\"file:///etc/passwd\"><img src=\"%1.png\">"
                       "<iframe src=\"file:///etc/passwd\"></iframe><iframe src=\"%1.html\"></iframe>"
                       "<object data=\"file:///etc/passwd\" type=\"text/plain\"></object>"
                       "<script>fetch('%1-script')</script>")
            .arg(remote);
    ASSERT_EQ(callPdf({{"path", path("sealed.pdf")}, {"content", content}}), "Created PDF at " + path("sealed.pdf"));
    const QString text = pdfText(path("sealed.pdf"));
    // Shows that the page was really drawn. On an empty PDF the two checks for absent text would
    // pass without meaning anything.
    EXPECT_TRUE(text.contains("Visible text"));
    EXPECT_FALSE(text.contains("root:")) << text.toStdString();
    EXPECT_FALSE(text.contains("REMOTE CONTENT"));
    // Give a late request the chance to arrive before looking.
    awaittask::run([]() -> QCoro::Task<int> {
        // The wait has to run through the event loop: a blocking sleep would also stop the
        // loopback server from taking in a late connection.
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(300);
        co_await timer;
        co_return 0;
    }());
    // On failure the path of the first request is printed, and its ending tells which element
    // caused it.
    EXPECT_TRUE(server.requests().isEmpty()) << server.requests().value(0).path.toStdString();

    // The same content goes through the DOCX tool with the server still listening. The request
    // list was empty just before, so an entry now could only come from this part of the test.
    ASSERT_EQ(callDocx({{"path", path("sealed.docx")}, {"content", content}}), "Created DOCX at " + path("sealed.docx"));
    EXPECT_TRUE(server.requests().isEmpty());
}

} // namespace
