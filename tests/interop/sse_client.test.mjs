// The official MCP TypeScript SDK's SSE client transport (the legacy HTTP+SSE form) against the real
// harborvault binary serving "-transport=sse": it waits for the endpoint event, POSTs to the URL it
// names and reads every reply from its stream.
// Run with: node --test tests/interop/sse_client.test.mjs (HARBORVAULT_BIN names the binary).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";

import { serve, toolTable } from "./served.mjs";

let server;

before(async () => {
  server = await serve("sse");
});

after(async () => {
  await server?.stop();
});

test("the SDK's SSE client connects, lists and calls tools", async () => {
  const transport = new SSEClientTransport(new URL(`http://127.0.0.1:${server.port}/sse`));
  const client = new Client({ name: "harborvault-interop-sse", version: "1.0.0" });
  const errors = [];
  client.onerror = (e) => errors.push(e);
  await client.connect(transport);
  try {
    assert.equal(client.getServerVersion()?.name, "harborvault");
    const { tools } = await client.listTools();
    assert.equal(tools.length, toolTable().length);

    const created = await client.callTool({
      name: "create_file",
      arguments: { path: "interop/sse.txt", content: "hello over sse" },
    });
    assert.equal(JSON.parse(created.content[0].text).success, true);
    const read = await client.callTool({ name: "read_file", arguments: { path: "interop/sse.txt" } });
    assert.match(read.content[0].text, /hello over sse/);

    // A command runs on the call pool; its reply comes later on the stream.
    const ran = await client.callTool({ name: "execute_command", arguments: { command: "sleep", args: ["1"] } });
    assert.match(ran.content[0].text, /"exit_code":\s*0/);

    // Several calls at once: each reply finds its request.
    const many = await Promise.all(
      [1, 2, 3, 4].map((i) =>
        client.callTool({ name: "execute_command", arguments: { command: "echo", args: [`call-${i}`] } }),
      ),
    );
    many.forEach((r, i) => assert.match(r.content[0].text, new RegExp(`call-${i + 1}`)));

    await assert.rejects(client.callTool({ name: "no_such_tool", arguments: {} }), /no_such_tool/);
    await client.ping();
    assert.deepEqual(errors, []);
  } finally {
    await client.close();
  }
  assert.deepEqual(server.errors(), []);
  const opened = server.events("new SSE connection established");
  assert.equal(opened.length, 1);
});
