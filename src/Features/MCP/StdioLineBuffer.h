#pragma once

#include <QByteArray>
#include <QList>

// Cuts a child's output into lines at line feeds (0x0A). Lines keep
// everything else, a carriage return included; a last line without its line
// feed stays pending. A pending line longer than the limit is an overflow:
// a server that never ends its line must not grow Kelm's memory without end.
class StdioLineBuffer {
public:
    explicit StdioLineBuffer(qsizetype maxLineBytes);

    // Appends bytes and moves every completed line to `lines`. False once a
    // line (without its line feed) is longer than the limit; the buffer is
    // then cleared and stays unusable.
    bool append(const QByteArray& bytes, QList<QByteArray>* lines);

    qsizetype pendingBytes() const { return m_buffer.size(); }
    bool overflowed() const { return m_overflowed; }

private:
    qsizetype m_maxLineBytes;
    QByteArray m_buffer;
    bool m_overflowed = false;
};
