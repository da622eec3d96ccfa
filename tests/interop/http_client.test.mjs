// The official MCP TypeScript SDK's Streamable HTTP client against the real harborvault binary
// serving "-transport=http" on 127.0.0.1: initialize, list, call, terminate the session.
// Run with: node --test tests/interop/http_client.test.mjs (HARBORVAULT_BIN names the binary; default
// build/harborvault under the repository root).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

import { serve, toolTable } from "./served.mjs";

let server;
let port;

async function rpc(body, headers = {}) {
  const res = await fetch(`http://127.0.0.1:${port}/mcp`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Accept: "application/json", ...headers },
    body: JSON.stringify(body),
  });
  return res;
}

before(async () => {
  server = await serve("http");
  port = server.port;
});

after(async () => {
  await server?.stop();
});

test("the SDK client initializes, lists, calls and ends its session", async () => {
  const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`));
  const client = new Client({ name: "harborvault-interop", version: "1.0.0" });
  await client.connect(transport);
  try {
    assert.equal(client.getServerVersion()?.name, "harborvault");
    assert.match(transport.sessionId ?? "", /^[0-9a-f]{32}$/);

    const { tools } = await client.listTools();
    assert.equal(tools.length, toolTable().length);
    const names = tools.map((t) => t.name);
    for (const name of ["create_file", "read_file", "get_working_directory", "execute_command"]) {
      assert.ok(names.includes(name), `missing ${name}`);
    }

    const cwd = await client.callTool({ name: "get_working_directory", arguments: {} });
    assert.equal(cwd.content.length, 1);
    assert.equal(cwd.content[0].type, "text");
    JSON.parse(cwd.content[0].text); // the tool's response record as JSON text

    const created = await client.callTool({
      name: "create_file",
      arguments: { path: "interop/hello.txt", content: "hello over http" },
    });
    assert.equal(JSON.parse(created.content[0].text).success, true);
    const read = await client.callTool({ name: "read_file", arguments: { path: "interop/hello.txt" } });
    assert.match(read.content[0].text, /hello over http/);

    // A failing call is a JSON-RPC error, which the SDK raises.
    await assert.rejects(client.callTool({ name: "no_such_tool", arguments: {} }), /tool not found: no_such_tool/);

    const sid = transport.sessionId;
    await transport.terminateSession();
    const gone = await rpc({ jsonrpc: "2.0", id: 9, method: "tools/list" }, { "Mcp-Session-Id": sid });
    assert.equal(gone.status, 404);
  } finally {
    await client.close();
  }
});

test("compact listing, origin refusal and health over plain fetch", async () => {
  const init = await rpc({ jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: "2025-03-26" } });
  assert.equal(init.status, 200);
  const sid = init.headers.get("mcp-session-id");
  assert.equal((await init.json()).result.protocolVersion, "2025-03-26");

  const list = await rpc(
    { jsonrpc: "2.0", id: 2, method: "tools/list", params: { compact: true } },
    { "Mcp-Session-Id": sid },
  );
  const { result } = await list.json();
  const create = result.tools.find((t) => t.name === "create_file");
  assert.ok(create);
  for (const prop of Object.values(create.inputSchema.properties)) {
    assert.equal(prop.examples, undefined);
    assert.equal(prop.minLength, undefined);
  }

  const foreign = await rpc({ jsonrpc: "2.0", id: 3, method: "ping" }, { Origin: "https://evil.example" });
  assert.equal(foreign.status, 403);
  assert.equal(await foreign.text(), "Origin not allowed\n");
  const local = await rpc(
    { jsonrpc: "2.0", id: 4, method: "ping" },
    { Origin: "http://localhost:5173", "Mcp-Session-Id": sid },
  );
  assert.equal(local.status, 200);
  assert.equal(local.headers.get("access-control-allow-origin"), "http://localhost:5173");
});
