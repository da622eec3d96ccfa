// The official MCP TypeScript SDK client reads every tool's annotations from the built harborvault,
// over standard input and output, the HTTP endpoint and the SSE transport; and with -read-only
// (stdio and HTTP) it is offered only the tools that change nothing, while a call to any other
// tool is refused as a tool the server does not have, changing nothing.
// Run with: HARBORVAULT_BIN=/path/to/harborvault node --test tests/interop/annotations.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";

import { binary, serve, toolTable } from "./served.mjs";

// What the program's own table (-list-tools) says of each tool; the SDK client must read the same.
const readers = toolTable()
  .filter((t) => t.hints.has("read-only"))
  .map((t) => t.name);
const openWorld = new Set(toolTable().filter((t) => t.hints.has("open-world")).map((t) => t.name));

// A connected SDK client on one transport, the sandbox it serves and a way to end both.
async function connect(kind, extra = []) {
  const client = new Client({ name: "harborvault-interop-annotations", version: "1.0.0" });
  const errors = [];
  client.onerror = (e) => errors.push(e);
  if (kind === "stdio") {
    const tmp = mkdtempSync(path.join(os.tmpdir(), "hv-interop-annotations-"));
    const sandbox = path.join(tmp, "box");
    const transport = new StdioClientTransport({ command: binary, args: ["-sandbox", sandbox, ...extra], stderr: "pipe" });
    let log = "";
    transport.stderr.on("data", (d) => {
      log += d;
    });
    await client.connect(transport);
    return {
      client,
      sandbox,
      errors,
      log: () => log,
      async close() {
        await client.close();
        rmSync(tmp, { recursive: true, force: true });
      },
    };
  }
  const server = await serve(kind, extra);
  const url = new URL(`http://127.0.0.1:${server.port}/${kind === "http" ? "mcp" : "sse"}`);
  const transport = kind === "http" ? new StreamableHTTPClientTransport(url) : new SSEClientTransport(url);
  await client.connect(transport);
  return {
    client,
    sandbox: server.sandbox,
    errors,
    log: () => server.log,
    async close() {
      await client.close();
      await server.stop();
    },
  };
}

function checkAnnotations(tool) {
  const a = tool.annotations;
  assert.ok(a, `${tool.name} has no annotations`);
  assert.deepEqual(Object.keys(a).sort(), ["destructiveHint", "idempotentHint", "openWorldHint", "readOnlyHint", "title"]);
  assert.match(a.title, /^[A-Z][A-Za-z ]+$/, tool.name);
  for (const hint of ["readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint"]) {
    assert.equal(typeof a[hint], "boolean", `${tool.name} ${hint}`);
  }
  assert.equal(a.readOnlyHint, readers.includes(tool.name), `${tool.name} readOnlyHint`);
  assert.equal(a.openWorldHint, openWorld.has(tool.name), `${tool.name} openWorldHint`);
  // A reader destroys nothing and may be repeated.
  if (a.readOnlyHint) {
    assert.equal(a.destructiveHint, false, tool.name);
    assert.equal(a.idempotentHint, true, tool.name);
  }
}

for (const kind of ["stdio", "http", "sse"]) {
  test(`${kind}: every tool is listed with its annotations`, async () => {
    const c = await connect(kind);
    try {
      const { tools } = await c.client.listTools();
      assert.ok(tools.length >= 33);
      for (const t of tools) checkAnnotations(t);
      const byName = Object.fromEntries(tools.map((t) => [t.name, t.annotations]));
      assert.deepEqual(byName.delete, {
        title: "Delete",
        readOnlyHint: false,
        destructiveHint: true,
        idempotentHint: true,
        openWorldHint: false,
      });
      assert.deepEqual(byName.create_directory, {
        title: "Create directory",
        readOnlyHint: false,
        destructiveHint: false,
        idempotentHint: true,
        openWorldHint: false,
      });
      assert.equal(byName.execute_command.destructiveHint, true);
      assert.equal(byName.move.idempotentHint, false);
      assert.equal(byName.set_permission_level.destructiveHint, false);
      assert.deepEqual(c.errors, []);
    } finally {
      await c.close();
    }
  });
}

for (const kind of ["stdio", "http"]) {
  test(`${kind}: -read-only offers the readers and refuses the rest as unknown`, async () => {
    const c = await connect(kind, ["-read-only"]);
    try {
      const { tools } = await c.client.listTools();
      const names = tools.map((t) => t.name);
      assert.deepEqual(
        names.filter((n) => readers.includes(n)),
        readers,
      );
      for (const n of names) assert.ok(readers.includes(n), n);
      for (const t of tools) checkAnnotations(t);

      // A reader still works, its structured result checked against its output schema.
      const exists = await c.client.callTool({ name: "file_exists", arguments: { path: "." } });
      assert.notEqual(exists.isError, true, JSON.stringify(exists.content));
      assert.equal(JSON.parse(exists.content[0].text).exists, true);

      // A writer is not there at all: the same refusal as a name the server never had.
      const refusal = async (name, args) => {
        try {
          const r = await c.client.callTool({ name, arguments: args });
          return { result: r };
        } catch (e) {
          return { code: e.code, message: e.message.replace(name, "NAME") };
        }
      };
      const refused = await refusal("create_file", { path: "made.txt", content: "x" });
      const unknown = await refusal("no_such_tool", {});
      assert.equal(refused.result, undefined, JSON.stringify(refused));
      assert.deepEqual(refused, unknown);
      assert.ok(!existsSync(path.join(c.sandbox, "made.txt")));

      const enabled = c
        .log()
        .split("\n")
        .filter((l) => l.startsWith("{"))
        .map((l) => JSON.parse(l))
        .filter((e) => e.msg === "tools enabled");
      assert.equal(enabled.length, 1);
      assert.equal(enabled[0].count, names.length);
      assert.deepEqual(enabled[0].tools, names);
    } finally {
      await c.close();
    }
  });
}
