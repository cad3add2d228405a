#pragma once
// A small HTTP/1.1 server on 127.0.0.1 that hands out model archives the way
// a release host would: each registered path answers with its bytes, in
// pieces (so a client sees progress), or breaks off after a number of bytes
// while announcing the whole length (an interrupted download).
#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QUrl>

class QTcpServer;

class ModelServer : public QObject {
public:
    struct Entry {
        QByteArray body;
        int status = 200;
        qsizetype breakAfter = -1; // close the connection after this many body bytes
    };

    ModelServer();
    ~ModelServer() override;

    bool listen();
    QUrl baseUrl() const; // http://127.0.0.1:<port>/models
    void serve(const QString& fileName, Entry entry) { m_entries[fileName] = std::move(entry); }
    int requestCount() const { return m_requests; }

private:
    QTcpServer* m_server;
    QHash<QString, Entry> m_entries;
    int m_requests = 0;
};
