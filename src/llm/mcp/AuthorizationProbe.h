#pragma once
// Finding out how an MCP server wants to be signed in to, before there is a
// connection: its Bearer challenge comes with the 401 of a real MCP request,
// which some servers send for nothing else.
#include "llm/mcp/Client.h"
#include "llm/oauth/Discovery.h"

#include <QMap>
#include <QUrl>
#include <QCoro/QCoroTask>

#include <optional>

namespace llm::mcp {

enum class HttpTransportKind { streamableHttp, sse };

// Sends, without credentials, the request a transport of `kind` opens its
// connection with: over streamable HTTP a POST of "initialize" as
// `clientInfo`, over SSE the GET of the event stream; `headers` go along as
// the transport sends them. Returns the Bearer challenge of a 401; none when
// the server answers otherwise or not at all. A session the server opened
// meanwhile is ended again.
QCoro::Task<std::optional<oauth::BearerChallenge>> probeForChallenge(QUrl serverUrl, HttpTransportKind kind,
                                                                     QMap<QString, QString> headers,
                                                                     Implementation clientInfo,
                                                                     oauth::FlowOptions options);

} // namespace llm::mcp
