#!/usr/bin/env node
// Drives `pelzan mcp` with the MCP SDK's own client over stdio, the way a coding agent does:
// initialize, tools/list, then each tool once. Prints one JSON object with what came back.
//
//   node mcp_stdio_client.js PELZAN_PROGRAM
//
// The program inherits this process's environment (HOME, XDG_DATA_HOME and PATH point at the
// test's fixtures).
'use strict';

const path = require('node:path');
const { createRequire } = require('node:module');

const toolsRequire = createRequire(path.join(__dirname, '..', 'tools', 'package.json'));
const { Client } = toolsRequire('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = toolsRequire('@modelcontextprotocol/sdk/client/stdio.js');

async function main() {
  const program = process.argv[2];
  const transport = new StdioClientTransport({ command: program, args: ['mcp'], env: process.env, stderr: 'inherit' });
  const client = new Client({ name: 'pelzan-test', version: '1.0.0' });
  await client.connect(transport);
  const out = { server: client.getServerVersion(), tools: [], calls: {} };
  const listed = await client.listTools();
  out.tools = listed.tools;
  const payload = (r) => JSON.parse(r.content[0].text);
  out.calls.dictations = payload(await client.callTool({ name: 'pelzan_recent_dictations', arguments: { limit: 5 } }));
  out.calls.search = payload(await client.callTool({ name: 'pelzan_recent_dictations', arguments: { search: 'LOGIN' } }));
  out.calls.memories = payload(await client.callTool({ name: 'pelzan_memories', arguments: {} }));
  out.calls.sessions = payload(await client.callTool({ name: 'pelzan_sessions', arguments: {} }));
  let exitCode = null;
  const child = transport._process;
  const exited = new Promise((resolve) => child.once('exit', (code) => { exitCode = code; resolve(); }));
  await client.close();
  await Promise.race([exited, new Promise((resolve) => setTimeout(resolve, 5000).unref())]);
  out.exitCode = exitCode;
  process.stdout.write(JSON.stringify(out));
}

main().catch((e) => {
  process.stderr.write(`${e && e.stack ? e.stack : e}\n`);
  process.exit(1);
});
