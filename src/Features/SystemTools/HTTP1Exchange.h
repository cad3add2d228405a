#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class QSslSocket;

// One HTTP/1.1 request and its response, over a connection of its own
// (plain or TLS, the certificate checked as usual), closed afterwards. The
// response is read strictly: its body ends where its framing says, and
// framing that can't be trusted (a chunk size that is no number, lengths
// that disagree, a connection closed before the announced end) is an error
// that says so, never a short body taken for the whole. Qt's own HTTP
// reader takes a bad chunk size for the last chunk and the first of two
// lengths, and drops the rest of the body without a word.
//
// Lives on one thread; the callbacks come from its event loop. After
// abort() none comes.
class HTTP1Exchange : public QObject {
public:
    using Header = QPair<QByteArray, QByteArray>;

    struct Request {
        QUrl url; // http or https
        QByteArray method;
        QList<Header> headers; // besides Host, Content-Length and Connection, which are the exchange's
        QByteArray body;
    };

    enum class Failure {
        none,
        transport, // the connection: not made, refused, broken, a certificate refused
        notHTTP,   // what came back is no HTTP response
        framing,   // the response's framing can't be trusted
    };

    explicit HTTP1Exchange(Request request, QObject* parent = nullptr);
    ~HTTP1Exchange() override;

    void start();
    void abort();

    std::function<void()> onHead;                   // the status and headers are in
    std::function<void(const QByteArray&)> onBody;  // a piece of the body, as sent (framing removed)
    std::function<void()> onFinished;               // the body is whole, or failure() says why not
    std::function<void()> onProgress;               // bytes moved either way

    int statusCode() const { return m_status; }
    const QList<Header>& headers() const { return m_headers; }
    // The first value of the header, whatever the case of its name.
    QByteArray header(const QByteArray& name) const;
    Failure failure() const { return m_failure; }
    const QString& errorText() const { return m_error; }

private:
    enum class State { connecting, statusLine, headers, body, chunkSize, chunkData, chunkEnd, trailers, done };
    enum class Framing { none, length, chunked, untilClose };

    void send();
    void readAvailable();
    void parse();
    bool parseStatusLine(const QByteArray& line);
    bool endOfHead();
    void deliver(qint64 count);
    void finish();
    void fail(Failure failure, const QString& text);
    void onDisconnected();
    // The next line of the input without its line end; nothing while it is
    // incomplete. A line longer than `limit` fails the exchange.
    std::optional<QByteArray> takeLine(qsizetype limit);

    Request m_request;
    QSslSocket* m_socket = nullptr;
    QByteArray m_input;
    qsizetype m_headBytes = 0;
    State m_state = State::connecting;
    Framing m_framing = Framing::none;
    qint64 m_remaining = 0; // of the length, or of the chunk
    qint64 m_announced = 0;
    int m_status = 0;
    QList<Header> m_headers;
    Failure m_failure = Failure::none;
    QString m_error;
    bool m_over = false; // finished, failed or aborted: no more callbacks
};
