// The official MCP TypeScript SDK's Streamable HTTP client against the real harborvault binary with
// its default timeouts: a tool call that runs 40 s (longer than the 30 s write timeout) gets its
// reply, and the client's standing GET stream stays open for 70 s without an error on either side.
// Run with: node --test tests/interop/long_call.test.mjs (HARBORVAULT_BIN names the binary).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

import { serve } from "./served.mjs";

let server;

before(async () => {
  server = await serve("http");
});

after(async () => {
  await server?.stop();
});

test("a 40 s call answers and the GET stream lives 70 s", { timeout: 150000 }, async () => {
  const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${server.port}/mcp`));
  const client = new Client({ name: "harborvault-interop-long", version: "1.0.0" });
  const errors = [];
  client.onerror = (e) => errors.push(e);
  const start = Date.now();
  await client.connect(transport);
  try {
    const ran = await client.callTool({ name: "execute_command", arguments: { command: "sleep", args: ["40"] } });
    assert.ok(Date.now() - start >= 40000);
    assert.equal(ran.isError, undefined);
    assert.match(ran.content[0].text, /"exit_code":\s*0/);

    const left = 70000 - (Date.now() - start);
    if (left > 0) await new Promise((r) => setTimeout(r, left));
    // The stream the client opened after initializing is still there, and nothing failed.
    assert.equal(server.events("new SSE stream connection").length, 1, server.log);
    assert.equal(server.events("SSE stream connection closed").length, 0, server.log);
    await client.ping();
    assert.deepEqual(errors, []);
  } finally {
    await client.close();
  }
  assert.deepEqual(server.errors(), []);
});
