// Drives an MCP server with the protocol's own TypeScript SDK client, offline.
//   node mcp_client.mjs URL CALLS_FILE
// Connects to URL (streamable HTTP), lists the tools, makes the tool calls
// that CALLS_FILE lists as JSON ([{"name", "arguments"}, ...]) one after
// the other, ends the session (DELETE) and prints one JSON line:
//   {"protocolVersion", "serverInfo", "capabilities", "tools", "results",
//    "sessionEnded"}
// with each call's result as the SDK hands it over. Exits 1 on any failure
// (printed as {"error": text}).
import { readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, callsFile] = process.argv.slice(2);

async function main() {
  const calls = JSON.parse(readFileSync(callsFile, 'utf8'));
  const client = new Client({ name: 'zantrel-mcp-check', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(url));
  await client.connect(transport);
  const out = {
    protocolVersion: transport.protocolVersion,
    serverInfo: client.getServerVersion(),
    capabilities: client.getServerCapabilities(),
  };
  out.tools = (await client.listTools()).tools;
  out.results = [];
  for (const call of calls) {
    out.results.push(await client.callTool({ name: call.name, arguments: call.arguments }, undefined, { timeout: 60000 }));
  }
  await transport.terminateSession();
  out.sessionEnded = transport.sessionId === undefined;
  await client.close();
  return out;
}

main().then(
  (out) => {
    console.log(JSON.stringify(out));
    process.exit(0);
  },
  (error) => {
    console.log(JSON.stringify({ error: String(error && error.stack ? error.stack : error) }));
    process.exit(1);
  },
);
