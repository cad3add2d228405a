// An MCP server behind OAuth, built from the pinned SDK's own pieces, for
// the tests: a resource server (streamable HTTP at /mcp) and a separate
// authorization server with dynamic client registration, PKCE and refresh
// tokens. Both listen on 127.0.0.1 on free ports; the first line on standard
// output is JSON: {"mcp": "<MCP URL>", "issuer": "<issuer URL>"}. The sign-in
// page approves at once (no person needed) and redirects with code, state
// and iss.
//
// Environment:
//   TOKEN_LIFETIME      seconds an access token lives (default 3600)
//   ROTATE_REFRESH      "0": refresh answers carry no new refresh token
//   ADVERTISED_RESOURCE the "resource" its metadata names (default: the MCP URL)
//
// Test hooks on the authorization server:
//   GET  /test/stats           counts of registrations, code exchanges, refreshes
//   POST /test/revoke-grants   every refresh token becomes invalid (invalid_grant)
//   POST /test/fail-token?n=N  the next N token requests answer HTTP 503
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import express from 'express';
import { z } from 'zod';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { mcpAuthRouter } from '@modelcontextprotocol/sdk/server/auth/router.js';
import { requireBearerAuth } from '@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js';
import { InvalidGrantError, InvalidTargetError, InvalidTokenError } from '@modelcontextprotocol/sdk/server/auth/errors.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';

const lifetime = Number(process.env.TOKEN_LIFETIME || 3600);
const rotate = process.env.ROTATE_REFRESH !== '0';

function listen(server) {
    return new Promise(resolve => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

const authHttp = http.createServer();
const mcpHttp = http.createServer();
const authPort = await listen(authHttp);
const mcpPort = await listen(mcpHttp);
const issuerUrl = new URL(`http://127.0.0.1:${authPort}/`);
const mcpUrl = new URL(`http://127.0.0.1:${mcpPort}/mcp`);
const advertised = process.env.ADVERTISED_RESOURCE || mcpUrl.href;

const stats = { registrations: 0, codeExchanges: 0, refreshes: 0, lastResource: null };
let failTokenRequests = 0;

class ClientsStore {
    clients = new Map();
    async getClient(id) {
        return this.clients.get(id);
    }
    async registerClient(client) {
        stats.registrations++;
        this.clients.set(client.client_id, client);
        return client;
    }
}

class Provider {
    clientsStore = new ClientsStore();
    codes = new Map();
    accessTokens = new Map();
    refreshTokens = new Map();

    async authorize(client, params, res) {
        const code = randomUUID();
        this.codes.set(code, { clientId: client.client_id, params });
        const target = new URL(params.redirectUri);
        target.searchParams.set('code', code);
        if (params.state !== undefined)
            target.searchParams.set('state', params.state);
        target.searchParams.set('iss', issuerUrl.href);
        res.redirect(302, target.href);
    }

    async challengeForAuthorizationCode(client, code) {
        const data = this.codes.get(code);
        if (!data || data.clientId !== client.client_id)
            throw new InvalidGrantError('unknown code');
        return data.params.codeChallenge;
    }

    checkResource(resource) {
        stats.lastResource = resource ? resource.href : null;
        if (!resource || resource.href !== mcpUrl.href)
            throw new InvalidTargetError('tokens are only issued for ' + mcpUrl.href);
    }

    issue(clientId, resource) {
        const access = randomUUID();
        const refresh = randomUUID();
        this.accessTokens.set(access, { clientId, expiresAt: Date.now() / 1000 + lifetime, resource });
        this.refreshTokens.set(refresh, { clientId, resource });
        return { access, refresh };
    }

    async exchangeAuthorizationCode(client, code, _verifier, _redirectUri, resource) {
        const data = this.codes.get(code);
        if (!data || data.clientId !== client.client_id)
            throw new InvalidGrantError('unknown code');
        this.codes.delete(code);
        this.checkResource(resource);
        stats.codeExchanges++;
        const { access, refresh } = this.issue(client.client_id, resource);
        return { access_token: access, token_type: 'bearer', expires_in: lifetime, refresh_token: refresh };
    }

    async exchangeRefreshToken(client, refreshToken, _scopes, resource) {
        const data = this.refreshTokens.get(refreshToken);
        if (!data || data.clientId !== client.client_id)
            throw new InvalidGrantError('unknown refresh token');
        this.checkResource(resource);
        stats.refreshes++;
        const { access, refresh } = this.issue(client.client_id, resource);
        const answer = { access_token: access, token_type: 'bearer', expires_in: lifetime };
        if (rotate) {
            this.refreshTokens.delete(refreshToken);
            answer.refresh_token = refresh;
        } else {
            this.refreshTokens.delete(refresh);
        }
        return answer;
    }

    async verifyAccessToken(token) {
        const data = this.accessTokens.get(token);
        if (!data)
            throw new InvalidTokenError('unknown token');
        return { token, clientId: data.clientId, scopes: [], expiresAt: Math.floor(data.expiresAt), resource: data.resource };
    }
}

const provider = new Provider();

// --- the authorization server --------------------------------------------------
const authApp = express();
authApp.post('/test/revoke-grants', (req, res) => {
    provider.refreshTokens.clear();
    res.json({ ok: true });
});
authApp.post('/test/fail-token', (req, res) => {
    failTokenRequests = Number(req.query.n || 1);
    res.json({ ok: true });
});
authApp.get('/test/stats', (req, res) => res.json(stats));
authApp.use('/token', (req, res, next) => {
    if (failTokenRequests > 0) {
        failTokenRequests--;
        res.status(503).json({ error: 'temporarily_unavailable' });
        return;
    }
    next();
});
authApp.use(mcpAuthRouter({
    provider,
    issuerUrl,
    authorizationOptions: { rateLimit: false },
    tokenOptions: { rateLimit: false },
    clientRegistrationOptions: { rateLimit: false },
    revocationOptions: { rateLimit: false },
}));
authHttp.on('request', authApp);

// --- the resource server -----------------------------------------------------------
const mcpApp = express();
mcpApp.use(express.json());
const metadataPath = '/.well-known/oauth-protected-resource/mcp';
const metadataUrl = new URL(metadataPath, mcpUrl).href;
mcpApp.get(metadataPath, (req, res) => {
    res.json({ resource: advertised, authorization_servers: [issuerUrl.href], resource_name: 'Kelm test server' });
});
const bearer = requireBearerAuth({ verifier: provider, resourceMetadataUrl: metadataUrl });

function makeServer(clientId) {
    const server = new McpServer({ name: 'kelm-oauth-test-server', version: '1.0.0' });
    server.registerTool('echo', { description: 'Echoes the message', inputSchema: { message: z.string() } },
        async ({ message }) => ({ content: [{ type: 'text', text: `Echo: ${message}` }] }));
    server.registerTool('whoami', { description: 'Names the OAuth client of this session' },
        async () => ({ content: [{ type: 'text', text: clientId }] }));
    return server;
}

const sessions = new Map();
mcpApp.post('/mcp', bearer, async (req, res) => {
    const id = req.headers['mcp-session-id'];
    let transport = id ? sessions.get(id) : undefined;
    if (!transport) {
        if (id || !isInitializeRequest(req.body)) {
            res.status(404).json({ jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null });
            return;
        }
        transport = new StreamableHTTPServerTransport({
            sessionIdGenerator: () => randomUUID(),
            onsessioninitialized: sid => sessions.set(sid, transport),
        });
        transport.onclose = () => sessions.delete(transport.sessionId);
        await makeServer(req.auth.clientId).connect(transport);
    }
    await transport.handleRequest(req, res, req.body);
});
const bySession = async (req, res) => {
    const transport = sessions.get(req.headers['mcp-session-id']);
    if (!transport) {
        res.status(404).json({ jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null });
        return;
    }
    await transport.handleRequest(req, res);
};
mcpApp.get('/mcp', bearer, bySession);
mcpApp.delete('/mcp', bearer, bySession);
mcpHttp.on('request', mcpApp);

process.stdout.write(JSON.stringify({ mcp: mcpUrl.href, issuer: issuerUrl.href }) + '\n');
process.on('SIGTERM', () => process.exit(0));
