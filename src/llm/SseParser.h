#pragma once
// Incremental server-sent-events parser. Feed it the body as it arrives, in
// chunks of any size; it calls the handler once per event.
//
// - Lines end in LF, CRLF or CR, also when a CRLF is split between chunks.
// - Lines starting with ':' are comments.
// - "id" and "retry" do not reach the handler; they are kept as the stream's
//   last event id (taken in when an event ends, also one without data) and
//   reconnection time, for resuming a stream that closed.
// - Several "data" lines join with '\n'.
// - An event with an "event" line but no "data" line is still reported
//   (hasData false); a blank line with neither is nothing.
// - finish() takes a last line without a line break and reports a last
//   event that was not closed by a blank line.
//
// The handler's views are valid only during the call. Buffers keep their
// capacity between events, so parsing allocates nothing per byte.
#include <QByteArray>
#include <QByteArrayView>
#include <functional>
#include <optional>

namespace llm {

struct SseEvent
{
    QByteArrayView type; // empty when the event named none
    QByteArrayView data;
    bool hasData = false;
};

class SseParser
{
public:
    using Handler = std::function<void(const SseEvent&)>;

    // An event (or a line) longer than maxEventBytes stops the parser:
    // feed() then returns false and ignores further input.
    explicit SseParser(Handler handler, qsizetype maxEventBytes = 16 * 1024 * 1024);

    bool feed(QByteArrayView chunk);
    bool finish();
    void reset();

    bool overflowed() const { return m_overflow; }
    // The bytes held of an event not finished yet.
    qsizetype pendingBytes() const { return m_line.size() + m_data.size(); }

    // The id of the last event that ended (empty: none, or the server reset it).
    const QByteArray& lastEventId() const { return m_lastEventId; }
    // Continues the ids of an earlier connection of the same stream.
    void setLastEventId(const QByteArray& id);
    // The last "retry" the stream sent, in milliseconds.
    std::optional<qint64> reconnectionTime() const { return m_retry; }

private:
    void processLine(QByteArrayView line);
    void dispatch();

    Handler m_handler;
    qsizetype m_maxEventBytes;
    QByteArray m_line;  // a line split between chunks
    QByteArray m_data;
    QByteArray m_event;
    QByteArray m_idBuffer;
    QByteArray m_lastEventId;
    std::optional<qint64> m_retry;
    bool m_idChanged = false;
    bool m_hasData = false;
    bool m_skipLeadingLF = false; // the previous chunk ended in CR
    bool m_firstLine = true;
    bool m_overflow = false;
};

} // namespace llm
