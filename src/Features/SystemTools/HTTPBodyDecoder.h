#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <memory>

// A response body as it arrives, decoded from its Content-Encoding (none,
// gzip or deflate) and kept up to `cap` decoded bytes, however far the
// compressed bytes would inflate. Plain C++ over zlib; one body per decoder.
class HTTPBodyDecoder {
public:
    HTTPBodyDecoder(const QByteArray& contentEncoding, qint64 cap);
    ~HTTPBodyDecoder();
    HTTPBodyDecoder(const HTTPBodyDecoder&) = delete;
    HTTPBodyDecoder& operator=(const HTTPBodyDecoder&) = delete;

    // Takes the next received bytes. False once nothing more is wanted: the
    // decoded body reached the cap (capped()) or can't be decoded (failed()).
    bool add(QByteArrayView bytes);
    // The body has arrived whole: false when compressed data ended before
    // its stream did. A capped body is never checked.
    bool finish();

    const QByteArray& body() const { return m_body; }
    QByteArray takeBody() { return std::move(m_body); }
    // More decoded bytes followed the first `cap`.
    bool capped() const { return m_capped; }
    bool failed() const { return !m_error.isEmpty(); }
    // Why the body can't be decoded (zlib's words, or the unknown coding).
    const QString& error() const { return m_error; }
    // The coding as the response named it ("gzip"), for messages.
    const QString& encoding() const { return m_encodingText; }

private:
    enum class Coding { identity, gzip, deflate, unsupported };

    bool append(const char* data, qint64 size);
    bool inflateBytes(QByteArrayView bytes);

    struct Stream;
    Coding m_coding = Coding::identity;
    QString m_encodingText;
    qint64 m_cap;
    QByteArray m_body;
    QByteArray m_deflateHead; // a deflate body's first byte, until its second tells zlib from raw
    std::unique_ptr<Stream> m_stream;
    bool m_started = false;
    bool m_ended = false;
    bool m_capped = false;
    QString m_error;
};
