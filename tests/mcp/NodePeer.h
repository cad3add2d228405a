#pragma once
// The npm peers of the remote-transport tests as child processes:
// server-everything in its streamable-HTTP or SSE mode, and the OAuth test
// server of tests/mcp/peer (oauth-server.mjs, on the pinned SDK). Both need
// scripts/mcp-peer.sh to have run; see KELM_REQUIRE_REFERENCE_SERVER.
#include "McpTestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>

#include <csignal>
#include <memory>

namespace mcptest {

class NodePeer {
public:
    NodePeer() = default;
    NodePeer(const NodePeer&) = delete;
    ~NodePeer() { stop(); }

    // server-everything listening on a free port in mode "streamableHttp"
    // (url(): …/mcp) or "sse" (url(): …/sse); with `port`, on that one (a
    // restart of a server that was stopped).
    bool startEverything(const QString& mode, std::optional<quint16> fixedPort = std::nullopt)
    {
        const QString script = referenceServer();
        if (script.isEmpty())
            return false;
        for (int attempt = 0; attempt < 3; ++attempt) {
            const quint16 port = fixedPort.value_or(freePort());
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("PORT"), QString::number(port));
            // It logs every request; nobody reads that.
            if (!start({script, mode}, env, true))
                return false;
            m_url = QUrl(QStringLiteral("http://127.0.0.1:%1/%2")
                             .arg(port)
                             .arg(mode == QLatin1String("sse") ? QStringLiteral("sse") : QStringLiteral("mcp")));
            if (waitUntil([&] { return accepts(port) || m_process->state() == QProcess::NotRunning; }, 15000)
                && m_process->state() == QProcess::Running)
                return true;
            stop(); // the port was taken meanwhile: try another
        }
        return false;
    }

    // The OAuth test server; `environment` sets its options (TOKEN_LIFETIME,
    // ROTATE_REFRESH, ADVERTISED_RESOURCE).
    bool startOAuthServer(const QMap<QString, QString>& environment = {})
    {
        if (referenceServer().isEmpty())
            return false;
        // The script stays in the source tree; a copy beside a link to the
        // installed packages finds them.
        m_folder = std::make_unique<QTemporaryDir>();
        const QString copy = m_folder->filePath(QStringLiteral("oauth-server.mjs"));
        if (!QFile::copy(QStringLiteral(KELM_MCP_PEER_SOURCE_DIR "/oauth-server.mjs"), copy)
            || !QFile::link(QStringLiteral(KELM_MCP_PEER_DIR "/node_modules"),
                            m_folder->filePath(QStringLiteral("node_modules"))))
            return false;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (auto it = environment.cbegin(); it != environment.cend(); ++it)
            env.insert(it.key(), it.value());
        if (!start({copy}, env))
            return false;
        if (!waitUntil([&] { return m_process->canReadLine() || m_process->state() == QProcess::NotRunning; }, 15000)
            || !m_process->canReadLine())
            return false;
        const QJsonObject line = QJsonDocument::fromJson(m_process->readLine()).object();
        m_url = QUrl(line.value(QLatin1String("mcp")).toString());
        m_issuer = QUrl(line.value(QLatin1String("issuer")).toString());
        return m_url.isValid() && m_issuer.isValid();
    }

    const QUrl& url() const { return m_url; }
    const QUrl& issuer() const { return m_issuer; }
    QString errors() const { return m_process ? QString::fromUtf8(m_process->readAllStandardError()) : QString(); }
    bool running() const { return m_process && m_process->state() == QProcess::Running; }

    void stop()
    {
        if (!m_process)
            return;
        m_process->terminate();
        if (!m_process->waitForFinished(3000))
            m_process->kill();
        m_process->waitForFinished(2000);
        m_process.reset();
    }

    static quint16 freePort()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    }

private:
    bool start(const QStringList& arguments, const QProcessEnvironment& env, bool quiet = false)
    {
        m_process = std::make_unique<QProcess>();
        m_process->setProcessEnvironment(env);
        m_process->setProcessChannelMode(QProcess::SeparateChannels);
        if (quiet) {
            m_process->setStandardOutputFile(QProcess::nullDevice());
            m_process->setStandardErrorFile(QProcess::nullDevice());
        }
        m_process->start(QStringLiteral("node"), arguments);
        return m_process->waitForStarted(10000);
    }

    static bool accepts(quint16 port)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        return socket.waitForConnected(200);
    }

    std::unique_ptr<QProcess> m_process;
    std::unique_ptr<QTemporaryDir> m_folder;
    QUrl m_url;
    QUrl m_issuer;
};

} // namespace mcptest
