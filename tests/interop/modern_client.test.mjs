// The official MCP TypeScript client 2.x (@modelcontextprotocol/client) against the built harborvault
// in the 2026-07-28 revision, over standard input and output and over the HTTP endpoint: it must
// settle on that revision through server/discover without falling back to initialize, list the
// tools and call them (the client checks each structured result against the tool's output schema).
// Run with: HARBORVAULT_BIN=/path/to/harborvault node --test tests/interop/modern_client.test.mjs
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
import os from "node:os";
import path from "node:path";

import { Client, StreamableHTTPClientTransport } from "@modelcontextprotocol/client";
import { StdioClientTransport } from "@modelcontextprotocol/client/stdio";

import { serve, toolTable } from "./served.mjs";

const binary = process.env.HARBORVAULT_BIN;
const MODERN = "2026-07-28";

let tmp;
let sandbox;

before(() => {
  assert.ok(binary, "HARBORVAULT_BIN must name the built harborvault binary");
  assert.ok(existsSync(binary), `no binary at ${binary}`);
  tmp = mkdtempSync(path.join(os.tmpdir(), "hv-interop-modern-"));
  sandbox = path.join(tmp, "box");
  mkdirSync(sandbox);
  writeFileSync(path.join(sandbox, "hello.txt"), "hello from the sandbox\n");
});

after(() => {
  rmSync(tmp, { recursive: true, force: true });
});

// Every method the client sends through transport, in order.
function recordMethods(transport) {
  const sent = [];
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    if (message && typeof message.method === "string") sent.push(message.method);
    return send(message, options);
  };
  return sent;
}

function newClient(mode) {
  return new Client({ name: "harborvault-interop-modern", version: "1.0.0" }, { versionNegotiation: { mode } });
}

// What every connection must show once connected: the modern revision, found without initialize,
// and the tools listed and called in it.
async function exercise(client, sent) {
  assert.equal(client.getProtocolEra(), "modern");
  assert.equal(client.getNegotiatedProtocolVersion(), MODERN);
  const discovered = client.getDiscoverResult();
  assert.ok(discovered, "no server/discover result kept");
  assert.equal(discovered.supportedVersions[0], MODERN);

  const { tools } = await client.listTools();
  assert.equal(tools.length, toolTable().length);
  assert.ok(tools.every((t) => t.outputSchema), "every tool publishes its output schema");

  const read = await client.callTool({ name: "read_file", arguments: { path: "hello.txt" } });
  assert.notEqual(read.isError, true, JSON.stringify(read));
  assert.match(JSON.stringify(read.structuredContent), /hello from the sandbox/);

  const missing = await client.callTool({ name: "read_file", arguments: { path: "none.txt" } });
  assert.equal(missing.isError, true);

  await assert.rejects(client.callTool({ name: "no_such_tool", arguments: {} }), (err) => err.code === -32602);

  // A fallback would send initialize on this transport; the probe itself may have gone to a sibling
  // process (stdio), so only HTTP shows it here.
  assert.ok(!sent.includes("initialize"), `fell back to initialize: ${sent.join(", ")}`);
}

for (const mode of [{ pin: MODERN }, "auto"]) {
  test(`stdio: the 2026-07-28 revision without falling back (${JSON.stringify(mode)})`, async () => {
    let stderr = "";
    const transport = new StdioClientTransport({ command: binary, args: ["-sandbox", sandbox], stderr: "pipe" });
    transport.stderr?.on("data", (chunk) => {
      stderr += chunk;
    });
    const sent = recordMethods(transport);
    const client = newClient(mode);
    try {
      await client.connect(transport);
      await exercise(client, sent);
    } catch (err) {
      err.message += `\nserver log:\n${stderr}`;
      throw err;
    } finally {
      await client.close();
    }
  });
}

for (const mode of [{ pin: MODERN }, "auto"]) {
  test(`HTTP: the 2026-07-28 revision, stateless, without falling back (${JSON.stringify(mode)})`, async () => {
    const server = await serve("http");
    writeFileSync(path.join(server.sandbox, "hello.txt"), "hello from the sandbox\n");
    const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${server.port}/mcp`));
    const sent = recordMethods(transport);
    const client = newClient(mode);
    try {
      await client.connect(transport);
      await exercise(client, sent);
      assert.equal(sent[0], "server/discover", `sent: ${sent.join(", ")}`);
      assert.equal(transport.sessionId, undefined, "no session in this revision");
      // The server saw no handshake and made no session either.
      assert.doesNotMatch(server.log, /"method":"initialize"/);
      assert.doesNotMatch(server.log, /"created new session"/);
    } catch (err) {
      err.message += `\nserver log:\n${server.log}`;
      throw err;
    } finally {
      await client.close();
      await server.stop();
    }
  });
}
