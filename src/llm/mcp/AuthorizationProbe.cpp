/*
 * Asks a server for its Bearer challenge by sending the opening request of the chosen transport
 * and looking only at the status and headers of the answer. One HttpCall is filled in according to
 * the transport kind and awaited. A 401 ends the work with what its WWW-Authenticate header parses
 * to. Other outcomes give nullopt, after a second call that ends a session the first one opened.
 */
#include "llm/mcp/AuthorizationProbe.h"

#include "llm/detail/Http.h"
#include "llm/mcp/detail/HttpSupport.h"

#include <QNetworkAccessManager>

namespace llm::mcp {

QCoro::Task<std::optional<oauth::BearerChallenge>> probeForChallenge(QUrl serverUrl, HttpTransportKind kind,
                                                                     QMap<QString, QString> headers,
                                                                     Implementation clientInfo,
                                                                     oauth::FlowOptions options)
{
    if (!options.network)
        options.network = llm::detail::makeNetworkAccessManager();
    llm::detail::HttpCall call;
    call.request = detail::makeRequest(serverUrl, headers);
    call.timeLimit = options.timeLimit;
    // An event stream that opens would never end: only the head matters.
    call.headOnly = true;
    if (kind == HttpTransportKind::streamableHttp) {
        const QJsonObject info{{QStringLiteral("name"), clientInfo.name}, {QStringLiteral("version"), clientInfo.version}};
        const QJsonObject params{{QStringLiteral("protocolVersion"), latestProtocolVersion()},
                                 {QStringLiteral("capabilities"), QJsonObject()},
                                 {QStringLiteral("clientInfo"), info}};
        call.verb = "POST";
        // No other request shares this exchange, so the fixed id 0 can't clash.
        call.body = JsonRpcMessage::request(QJsonValue(0), QStringLiteral("initialize"), params).toCompactJson();
        call.request.setRawHeader("Content-Type", "application/json");
        call.request.setRawHeader("Accept", "application/json, text/event-stream");
    } else {
        call.request.setRawHeader("Accept", "text/event-stream");
        call.request.setRawHeader("Cache-Control", "no-cache");
    }
    QCoro::Task<llm::detail::HttpResponse> exchange = llm::detail::httpCall(options.network, call);
    const llm::detail::HttpResponse response = co_await exchange;
    if (response.status == 401)
        co_return oauth::parseWwwAuthenticate(response.header("WWW-Authenticate"));

    // A server that lets anyone initialize made a session for nothing.
    const QByteArray session = response.header("Mcp-Session-Id");
    // Without a session id the DELETE would have nothing to name, so a server that keeps no
    // sessions gets no second request.
    if (response.isSuccess() && !session.isEmpty()) {
        llm::detail::HttpCall ending;
        ending.verb = "DELETE";
        ending.request = detail::makeRequest(serverUrl, headers);
        ending.request.setRawHeader("Mcp-Session-Id", session);
        // The shorter limit wins: a timeLimit of 30 s leaves the DELETE 5 s, one of 2 s leaves it
        // 2 s.
        ending.timeLimit = std::min(options.timeLimit, std::chrono::milliseconds(5000));
        ending.headOnly = true;
        QCoro::Task<llm::detail::HttpResponse> closing = llm::detail::httpCall(options.network, ending);
        // The response is not looked at, since the result is nullopt whether or not the server
        // ended the session.
        co_await closing;
    }
    co_return std::nullopt;
}

} // namespace llm::mcp
