#include "Features/TextCapture/PageText.h"

#include <QRegularExpression>

namespace PageText {

namespace {

bool isInline(int role)
{
    switch (role) {
    case ATSPI_ROLE_LINK:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_SUPERSCRIPT:
    case ATSPI_ROLE_SUBSCRIPT:
    case ATSPI_ROLE_MARK:
    case ATSPI_ROLE_CONTENT_DELETION:
    case ATSPI_ROLE_CONTENT_INSERTION:
    case ATSPI_ROLE_TABLE_CELL:
    case ATSPI_ROLE_TABLE_COLUMN_HEADER:
    case ATSPI_ROLE_TABLE_ROW_HEADER:
        return true;
    default:
        return false;
    }
}

void appendChild(QString& out, const AxNode& child, const QString& childText)
{
    if (childText.isEmpty())
        return;
    const bool block = !isInline(child.role);
    if (block && !out.isEmpty() && !out.endsWith(QLatin1Char('\n')))
        out += QLatin1Char('\n');
    out += childText;
    if (child.role == ATSPI_ROLE_TABLE_CELL || child.role == ATSPI_ROLE_TABLE_COLUMN_HEADER)
        out += QLatin1Char('\t');
    if (block && !out.endsWith(QLatin1Char('\n')))
        out += QLatin1Char('\n');
}

QString flattenNode(const AxNode& node, int depth)
{
    if (node.role == ATSPI_ROLE_PASSWORD_TEXT || depth > 200)
        return {};
    QString out;
    std::size_t next = 0;
    if (node.text) {
        for (const QChar ch : *node.text) {
            if (ch == QChar(0xFFFC)) {
                if (next < node.children.size()) {
                    const AxNode& child = node.children[next++];
                    appendChild(out, child, flattenNode(child, depth + 1));
                }
                continue;
            }
            out += ch;
        }
    } else if (node.children.empty() && node.role != ATSPI_ROLE_DOCUMENT_WEB) {
        out = node.name;
    }
    // Children that the text does not place (toolkits without embedded
    // objects) follow in order.
    for (; next < node.children.size(); ++next) {
        const AxNode& child = node.children[next];
        appendChild(out, child, flattenNode(child, depth + 1));
    }
    return out;
}

} // namespace

QString flatten(const AxNode& document)
{
    QString text = flattenNode(document, 0);
    static const QRegularExpression blankLines(QStringLiteral("\n[ \t]*\n(?:[ \t]*\n)+"));
    text.replace(blankLines, QStringLiteral("\n\n"));
    return text.trimmed();
}

} // namespace PageText
