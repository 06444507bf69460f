// The reference MCP server ("everything") over streamable HTTP, for the native MCP client
// tests. Listens on 127.0.0.1 only, on a port the system picks, and prints "PORT <n>" on
// standard output once it accepts connections. One server and transport per session, as the
// reference server's own launcher does; ends on SIGTERM or when standard input closes.
import http from "node:http";
import { randomUUID } from "node:crypto";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { createServer } from "@modelcontextprotocol/server-everything/dist/server/index.js";

const transports = new Map();

async function readBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const text = Buffer.concat(chunks).toString("utf8");
  return text.length ? JSON.parse(text) : undefined;
}

const server = http.createServer(async (req, res) => {
  try {
    if (!req.url.startsWith("/mcp")) {
      res.writeHead(404).end();
      return;
    }
    const sid = req.headers["mcp-session-id"];
    const known = sid && transports.get(sid);
    if (req.method === "POST") {
      const body = await readBody(req);
      if (known) {
        await known.handleRequest(req, res, body);
        return;
      }
      if (sid) {
        res.writeHead(404, { "content-type": "application/json" });
        res.end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32001, message: "Session not found" }, id: null }));
        return;
      }
      const { server: mcp, cleanup } = createServer();
      const transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (id) => transports.set(id, transport),
      });
      transport.onclose = () => {
        if (transport.sessionId) {
          transports.delete(transport.sessionId);
          cleanup(transport.sessionId);
        }
      };
      await mcp.connect(transport);
      await transport.handleRequest(req, res, body);
      return;
    }
    if (known) {
      await known.handleRequest(req, res);
      return;
    }
    res.writeHead(sid ? 404 : 400).end();
  } catch (e) {
    if (!res.headersSent) res.writeHead(500, { "content-type": "text/plain" });
    res.end(String(e));
  }
});

server.listen(0, "127.0.0.1", () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});

const stop = () => {
  for (const t of transports.values()) t.close().catch(() => {});
  server.close();
  process.exit(0);
};
process.on("SIGTERM", stop);
process.stdin.on("end", stop);
process.stdin.resume();
