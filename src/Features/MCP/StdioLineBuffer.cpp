/*
 * Collects output bytes and cuts them at line feeds, keeping the unfinished tail for the next
 * append().
 */
#include "Features/MCP/StdioLineBuffer.h"

StdioLineBuffer::StdioLineBuffer(qsizetype maxLineBytes)
    : m_maxLineBytes(maxLineBytes)
{
}

bool StdioLineBuffer::append(const QByteArray& bytes, QList<QByteArray>* lines)
{
    if (m_overflowed)
        return false;
    // Only the new bytes are searched: the pending part holds no line feed.
    qsizetype scanFrom = m_buffer.size();
    m_buffer.append(bytes);
    qsizetype lineStart = 0;
    for (;;) {
        const qsizetype newline = m_buffer.indexOf('\n', scanFrom);
        if (newline < 0)
            break;
        // Lines cut earlier in this call stay in `lines`, so the caller can still use them after a
        // false.
        if (newline - lineStart > m_maxLineBytes) {
            m_overflowed = true;
            m_buffer.clear();
            return false;
        }
        lines->append(m_buffer.mid(lineStart, newline - lineStart));
        lineStart = newline + 1;
        scanFrom = lineStart;
    }
    // After "ab\ncd", "ab" is handed out, lineStart is 3 and "cd" stays pending.
    m_buffer.remove(0, lineStart);
    if (m_buffer.size() > m_maxLineBytes) {
        m_overflowed = true;
        m_buffer.clear();
        return false;
    }
    return true;
}
