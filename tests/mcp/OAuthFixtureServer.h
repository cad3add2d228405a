#pragma once
// An OAuth-protected MCP server of our own on 127.0.0.1, resource server and
// authorization server on one origin, whose discovery layout the tests set:
// where the resource's metadata is (named by the challenge, at the
// path-aware or the root well-known address, nowhere), where the
// authorization server's metadata is (the RFC 8414 and OpenID Connect
// addresses, with or without an issuer path, nowhere: then only the default
// /authorize, /token and /register of the origin answer), what the
// challenge's scope is, whether clients register or are pre-registered.
//
// The MCP endpoint /mcp challenges only POST (GET answers 405 with no
// challenge). Its tools: "echo", and "write", which needs the scope
// `writeScope` and otherwise answers 403 "insufficient_scope". The sign-in
// page approves at once: /authorize redirects to the redirect URI with
// code, state (and iss, when there is metadata). Tokens carry the scope
// they were asked for, less what `refusedScope` names.
#include "HttpFixtureServer.h"

#include <QHash>
#include <QJsonValue>
#include <QMap>
#include <QStringList>

class OAuthFixtureServer {
public:
    enum class ResourceMetadataAt { challenge, pathWellKnown, rootWellKnown, nowhere };
    enum class ServerMetadataAt { oauth, openId, openIdAppended, nowhere };

    ResourceMetadataAt resourceMetadataAt = ResourceMetadataAt::challenge;
    // The "resource" the metadata names; empty: the MCP endpoint's URL.
    QString advertisedResource;
    QStringList scopesSupported;
    // The challenge's "scope"; empty: none.
    QString challengeScope;
    // "" for an issuer at the root, e.g. "/tenant1" for one with a path.
    QString issuerPath;
    // The authorization server the resource's metadata names; empty: this one.
    QString authorizationServer;
    ServerMetadataAt serverMetadataAt = ServerMetadataAt::oauth;
    // When empty, clients register themselves at /register.
    QString preRegisteredClientId;
    QString preRegisteredSecret;
    QJsonValue expiresIn = 3600;
    QString writeScope = QStringLiteral("mcp:write");
    // A scope the sign-in never grants.
    QString refusedScope;

    OAuthFixtureServer();
    bool listen();
    QUrl mcpUrl() const;
    QString issuer() const;
    HttpFixtureServer& http() { return m_server; }

    // "GET /path" for every request, in order.
    QStringList requestLines() const;
    // The query items of every sign-in page visit, in order.
    QList<QMap<QString, QString>> signIns() const;
    // The form fields of every token request, in order.
    QList<QMap<QString, QString>> tokenRequests() const;
    int registrations() const { return m_registrations; }

private:
    struct Code {
        QString clientId;
        QString challenge;
        QString scope;
        QString redirectUri;
    };
    void handle(const HttpFixtureServer::Request& request, HttpFixtureServer::Exchange& exchange);
    void handleMcp(const HttpFixtureServer::Request& request, HttpFixtureServer::Exchange& exchange);
    void handleToken(const HttpFixtureServer::Request& request, HttpFixtureServer::Exchange& exchange);
    void issueTokens(HttpFixtureServer::Exchange& exchange, const QString& clientId, const QString& scope);
    QString base() const;

    HttpFixtureServer m_server;
    QHash<QString, QString> m_clients; // id -> secret
    QHash<QString, Code> m_codes;
    QHash<QString, QString> m_accessTokens;  // token -> scope
    QHash<QString, QString> m_refreshTokens; // token -> scope
    int m_registrations = 0;
    int m_issued = 0;
};

// Form fields of an application/x-www-form-urlencoded body or a query.
QMap<QString, QString> formFields(const QByteArray& encoded);
