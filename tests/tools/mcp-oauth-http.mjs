// An OAuth-protected MCP server for the native MCP client tests, built from the MCP SDK's own
// authorisation server (metadata, dynamic registration, authorize, token with its PKCE
// check) and its bearer middleware in front of a streamable-HTTP endpoint "/mcp" (one tool,
// "echo"). The authorize step approves at once and redirects with a code. Listens on
// 127.0.0.1 only and prints "PORT <n>" once it accepts connections.
//
// Test controls: POST /control/revoke forgets every access token (refresh tokens stay);
// GET /control/stats answers the counts of the login steps.
import http from "node:http";
import { randomUUID } from "node:crypto";
import express from "express";
import { z } from "zod";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { mcpAuthRouter, getOAuthProtectedResourceMetadataUrl } from "@modelcontextprotocol/sdk/server/auth/router.js";
import { requireBearerAuth } from "@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js";

const clients = new Map();
const codes = new Map(); // code -> { clientId, challenge, redirectUri }
const accessTokens = new Map(); // token -> { clientId, expiresAt }
const refreshTokens = new Map(); // token -> clientId
const stats = { register: 0, authorize: 0, code: 0, refresh: 0 };

function issue(clientId) {
  const access = "at-" + randomUUID();
  const refresh = "rt-" + randomUUID();
  const expiresIn = 3600;
  accessTokens.set(access, { clientId, expiresAt: Math.floor(Date.now() / 1000) + expiresIn });
  refreshTokens.set(refresh, clientId);
  return { access_token: access, token_type: "Bearer", expires_in: expiresIn, refresh_token: refresh };
}

const provider = {
  clientsStore: {
    async getClient(id) {
      return clients.get(id);
    },
    async registerClient(client) {
      stats.register++;
      clients.set(client.client_id, client);
      return client;
    },
  },
  async authorize(client, params, res) {
    stats.authorize++;
    const code = "code-" + randomUUID();
    codes.set(code, { clientId: client.client_id, challenge: params.codeChallenge, redirectUri: params.redirectUri });
    const target = new URL(params.redirectUri);
    target.searchParams.set("code", code);
    if (params.state !== undefined) target.searchParams.set("state", params.state);
    res.redirect(302, target.href);
  },
  async challengeForAuthorizationCode(client, code) {
    const entry = codes.get(code);
    if (!entry || entry.clientId !== client.client_id) throw new Error("unknown code");
    return entry.challenge;
  },
  async exchangeAuthorizationCode(client, code) {
    const entry = codes.get(code);
    if (!entry || entry.clientId !== client.client_id) throw new Error("unknown code");
    codes.delete(code);
    stats.code++;
    return issue(client.client_id);
  },
  async exchangeRefreshToken(client, refreshToken) {
    if (refreshTokens.get(refreshToken) !== client.client_id) throw new Error("unknown refresh token");
    refreshTokens.delete(refreshToken);
    stats.refresh++;
    return issue(client.client_id);
  },
  async verifyAccessToken(token) {
    const entry = accessTokens.get(token);
    if (!entry) {
      const { InvalidTokenError } = await import("@modelcontextprotocol/sdk/server/auth/errors.js");
      throw new InvalidTokenError("unknown token");
    }
    return { token, clientId: entry.clientId, scopes: [], expiresAt: entry.expiresAt };
  },
};

const app = express();
const server = http.createServer(app);

server.listen(0, "127.0.0.1", () => {
  const base = `http://127.0.0.1:${server.address().port}`;
  const mcpUrl = new URL(base + "/mcp");
  app.post("/control/revoke", (req, res) => {
    accessTokens.clear();
    res.status(204).end();
  });
  app.get("/control/stats", (req, res) => res.json(stats));
  app.use(
    mcpAuthRouter({
      provider,
      issuerUrl: new URL(base),
      resourceServerUrl: mcpUrl,
      authorizationOptions: { rateLimit: false },
      clientRegistrationOptions: { rateLimit: false },
      tokenOptions: { rateLimit: false },
      revocationOptions: { rateLimit: false },
    }),
  );
  const bearer = requireBearerAuth({ verifier: provider, resourceMetadataUrl: getOAuthProtectedResourceMetadataUrl(mcpUrl) });
  app.post("/mcp", bearer, express.json(), async (req, res) => {
    const mcp = new McpServer({ name: "oauth-test", version: "1.0.0" });
    mcp.tool("echo", { message: z.string() }, async ({ message }) => ({ content: [{ type: "text", text: message }] }));
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined });
    res.on("close", () => {
      transport.close();
      mcp.close();
    });
    await mcp.connect(transport);
    await transport.handleRequest(req, res, req.body);
  });
  process.stdout.write(`PORT ${server.address().port}\n`);
});

const stop = () => {
  server.close();
  process.exit(0);
};
process.on("SIGTERM", stop);
process.stdin.on("end", stop);
process.stdin.resume();
