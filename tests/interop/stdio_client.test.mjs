// The official MCP TypeScript SDK client against the built harborvault over standard input and
// output: it spawns the binary on a temporary sandbox, negotiates, lists the tools and calls them,
// checking every structured result against the tool's published output schema on the way.
// Run with: HARBORVAULT_BIN=/path/to/harborvault node --test tests/interop/stdio_client.test.mjs
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { ErrorCode, McpError } from "@modelcontextprotocol/sdk/types.js";

import { toolTable } from "./served.mjs";

const binary = process.env.HARBORVAULT_BIN;

let tmp;
let sandbox;
let client;
let stderr = "";
const transportErrors = [];

before(async () => {
  assert.ok(binary, "HARBORVAULT_BIN must name the built harborvault binary");
  assert.ok(existsSync(binary), `no binary at ${binary}`);
  tmp = mkdtempSync(path.join(os.tmpdir(), "hv-interop-stdio-"));
  sandbox = path.join(tmp, "box");
  const transport = new StdioClientTransport({ command: binary, args: ["-sandbox", sandbox], stderr: "pipe" });
  transport.stderr.on("data", (chunk) => {
    stderr += chunk;
  });
  client = new Client({ name: "harborvault-interop", version: "1.0.0" });
  // Anything on standard output that is not a JSON-RPC message shows up here.
  client.onerror = (err) => transportErrors.push(err);
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

// A successful call: one text item whose JSON is the structured content (which the SDK has already
// checked against the output schema).
async function call(name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.notEqual(result.isError, true, `${name} failed: ${JSON.stringify(result.content)}`);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result.structuredContent;
}

test("initialize names the server and offers only tools", () => {
  const info = client.getServerVersion();
  assert.equal(info.name, "harborvault");
  assert.match(info.version, /\S/);
  assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false }, logging: {} });
});

test("lists every tool of the table, each with an input and an output schema", async () => {
  const { tools } = await client.listTools();
  const table = toolTable();
  assert.equal(tools.length, table.length);
  assert.equal(tools[0].name, "create_file");
  assert.equal(tools[32].name, "get_permission_level");
  assert.equal(tools[table.length - 1].name, table.at(-1).name);
  assert.equal(new Set(tools.map((t) => t.name)).size, table.length);
  for (const t of tools) {
    assert.match(t.description, / \/ /, t.name);
    assert.equal(t.inputSchema.type, "object", t.name);
    assert.equal(t.outputSchema?.type, "object", t.name);
  }
  const readFile = tools.find((t) => t.name === "read_file");
  assert.deepEqual(readFile.inputSchema.required, ["path"]);
});

test("creates, reads and lists a file", async () => {
  const created = await call("create_file", { path: "notes/a.txt", content: "héllo\n" });
  assert.equal(created.success, true);
  assert.equal(readFileSync(path.join(sandbox, "notes", "a.txt"), "utf8"), "héllo\n");
  assert.deepEqual(await call("read_file", { path: "notes/a.txt" }), { content: "héllo\n" });
  const listed = await call("list_directory", { path: "notes" });
  assert.deepEqual(
    listed.files.map((f) => [f.name, f.is_dir, f.size]),
    [["a.txt", false, 7]],
  );
});

test("a large file travels in one message each way", async () => {
  const content = "0123456789abcdef\n".repeat(128 * 1024); // about 2 MiB
  await call("create_file", { path: "big.txt", content });
  const read = await call("read_file", { path: "big.txt" });
  assert.equal(read.content.length, content.length);
  assert.ok(read.content === content);
});

// The SDK client drops the whole connection on a message over 10 MiB: the largest file the server
// reads whole (4 MiB) must come back under that, and anything larger is refused in words.
test("the largest allowed file is read and the session carries on", async () => {
  const line = "the quick brown fox jumps over the lazy dog 0123456789\n";
  const content = line.repeat(Math.ceil((4 * 1024 * 1024) / line.length)).slice(0, 4 * 1024 * 1024);
  writeFileSync(path.join(sandbox, "largest.txt"), content);
  const read = await call("read_file", { path: "largest.txt" });
  assert.equal(read.content.length, content.length);
  assert.ok(read.content === content);

  writeFileSync(path.join(sandbox, "too-big.txt"), content + "x");
  const refused = await client.callTool({ name: "read_file", arguments: { path: "too-big.txt" } });
  assert.equal(refused.isError, true);
  assert.match(refused.content[0].text, /file is 4194305 bytes, over the read limit of 4194304 bytes/);

  // Zero bytes escape to six characters each, twice over: the reply would pass the reply limit.
  writeFileSync(path.join(sandbox, "zeros.bin"), Buffer.alloc(4 * 1024 * 1024));
  const zeros = await client.callTool({ name: "read_file", arguments: { path: "zeros.bin" } });
  assert.equal(zeros.isError, true);
  assert.match(zeros.content[0].text, /^reply is \d+ bytes once encoded, over the reply limit of 9437184 bytes/);

  await client.ping();
  assert.deepEqual(await call("file_exists", { path: "largest.txt" }), { exists: true });
});

test("get_current_time answers for a named zone", async () => {
  const now = await call("get_current_time", { timezone: "UTC" });
  assert.equal(typeof now.unix, "number");
  assert.match(now.datetime, /\d{4}-\d{2}-\d{2}/);
});

test("a failing operation is an error result, not a protocol error", async () => {
  const result = await client.callTool({ name: "read_file", arguments: { path: "missing.txt" } });
  assert.equal(result.isError, true);
  assert.equal(result.structuredContent, undefined);
  assert.equal(result.content.length, 1);
  assert.match(result.content[0].text, /not found|no such file/);
});

test("arguments the schema refuses are an invalid-params error", async () => {
  await assert.rejects(client.callTool({ name: "read_file", arguments: {} }), (err) => {
    assert.ok(err instanceof McpError);
    assert.equal(err.code, ErrorCode.InvalidParams);
    assert.match(err.message, /path/);
    return true;
  });
});

test("execute_command runs echo", async () => {
  const out = await call("execute_command", { command: "echo", args: ["hi", "there"], work_dir: "." });
  assert.equal(out.success, true);
  assert.equal(out.exit_code, 0);
  assert.equal(out.stdout, "hi there\n");
});

test("a call that blocks holds up neither ping nor another call", async () => {
  // cat on a named pipe blocks until this test opens the pipe for writing.
  const fifo = path.join(sandbox, "gate.fifo");
  execFileSync("mkfifo", [fifo]);
  let blockedDone = false;
  const blocked = call("execute_command", { command: "cat", args: ["gate.fifo"], work_dir: ".", timeout: 60 }).then(
    (out) => {
      blockedDone = true;
      return out;
    },
  );
  await client.ping();
  assert.deepEqual(await call("file_exists", { path: "gate.fifo" }), { exists: true });
  assert.equal(blockedDone, false);
  writeFileSync(fifo, "released\n");
  const out = await blocked;
  assert.equal(out.stdout, "released\n");
});

test("standard output carries nothing but protocol messages", () => {
  assert.deepEqual(transportErrors, [], `stderr:\n${stderr}`);
});

test("closing standard input ends the server with status 0", async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), "hv-interop-eof-"));
  try {
    const child = spawn(binary, ["-sandbox", path.join(dir, "box")], { stdio: ["pipe", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (err += d));
    const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
    child.stdin.end(
      JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "t", version: "1" } } }) +
        "\n",
    );
    const { code, signal } = await exited;
    assert.equal(signal, null);
    assert.equal(code, 0, err);
    const reply = JSON.parse(out.trim());
    assert.equal(reply.id, 1);
    assert.equal(reply.result.protocolVersion, "2025-06-18");
    assert.match(err, /MCP server stopped/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
