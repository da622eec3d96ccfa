// edit_file driven by the official MCP TypeScript SDK client against the built harborvault: over
// standard input and output (where the SDK checks every structured result against the published
// output schema) and over the HTTP transport. The diff it answers with is applied with `patch` to
// a copy of the old file and must give the new one.
// Run with: HARBORVAULT_BIN=/path/to/harborvault node --test tests/interop/edit_file.test.mjs
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

import { binary, serve } from "./served.mjs";

let tmp;
let sandbox;
let client;

before(async () => {
  assert.ok(existsSync(binary), `no binary at ${binary}`);
  tmp = mkdtempSync(path.join(os.tmpdir(), "hv-interop-edit-"));
  sandbox = path.join(tmp, "box");
  const transport = new StdioClientTransport({ command: binary, args: ["-sandbox", sandbox], stderr: "pipe" });
  client = new Client({ name: "harborvault-interop-edit", version: "1.0.0" });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

// The old text patched with diff in a scratch tree: what patch makes of it.
function patched(oldText, diff, file) {
  const tree = mkdtempSync(path.join(tmp, "patch-"));
  mkdirSync(path.join(tree, path.dirname(file)), { recursive: true });
  writeFileSync(path.join(tree, file), oldText);
  execFileSync("patch", ["-d", tree, "-p1", "-F0", "--quiet"], { input: diff });
  return readFileSync(path.join(tree, file), "utf8");
}

test("edit_file is listed with the members of each edit and its output schema", async () => {
  const { tools } = await client.listTools();
  const edit = tools.find((t) => t.name === "edit_file");
  assert.ok(edit, "edit_file is not listed");
  assert.deepEqual(edit.inputSchema.required, ["path", "edits"]);
  const item = edit.inputSchema.properties.edits.items;
  assert.equal(item.type, "object");
  assert.deepEqual(Object.keys(item.properties).sort(), ["new_text", "old_text", "replace_all"]);
  assert.deepEqual(item.required, ["old_text", "new_text"]);
  assert.deepEqual(Object.keys(edit.outputSchema.properties).sort(), ["diff", "replacements"]);
  assert.match(edit.description, / \/ /);
});

test("edits in order, answered with a diff that patch applies", async () => {
  const before = "# Settings\n\nname = demo\nversion = 1\nlevel = low\n\n[extra]\nversion = 1\n";
  mkdirSync(path.join(sandbox, "conf"), { recursive: true });
  writeFileSync(path.join(sandbox, "conf", "app.ini"), before);
  const edits = [
    { old_text: "version = 1", new_text: "version = 2", replace_all: true },
    { old_text: "level = low\n", new_text: "level = high\nmode = fast\n" },
  ];

  const dry = await client.callTool({ name: "edit_file", arguments: { path: "conf/app.ini", edits, dry_run: true } });
  assert.notEqual(dry.isError, true, JSON.stringify(dry.content));
  assert.equal(readFileSync(path.join(sandbox, "conf", "app.ini"), "utf8"), before);

  const done = await client.callTool({ name: "edit_file", arguments: { path: "/conf/app.ini", edits } });
  assert.notEqual(done.isError, true, JSON.stringify(done.content));
  assert.deepEqual(done.structuredContent, dry.structuredContent);
  assert.deepEqual(JSON.parse(done.content[0].text), done.structuredContent);
  const { diff, replacements } = done.structuredContent;
  assert.equal(replacements, 3);
  assert.ok(diff.startsWith("--- a/conf/app.ini\n+++ b/conf/app.ini\n@@ "), diff);
  const after = readFileSync(path.join(sandbox, "conf", "app.ini"), "utf8");
  assert.equal(after, "# Settings\n\nname = demo\nversion = 2\nlevel = high\nmode = fast\n\n[extra]\nversion = 2\n");
  assert.equal(patched(before, diff, "conf/app.ini"), after);
  assert.deepEqual(readdirSync(path.join(sandbox, "conf")), ["app.ini"]);
});

test("a failing edit is a tool error in words and leaves the file as it was", async () => {
  writeFileSync(path.join(sandbox, "list.txt"), "x\ny\nx\n");
  const cases = [
    [[{ old_text: "y", new_text: "Y" }, { old_text: "x", new_text: "X" }], /^edit 2: old_text found 2 times \(lines 1, 3\)/],
    [[{ old_text: "  z", new_text: "Z" }], /^edit 1: old_text not found$/],
    [[{ old_text: "x", new_text: "x" }], /^edit 1: new_text is the same as old_text$/],
  ];
  for (const [edits, message] of cases) {
    const refused = await client.callTool({ name: "edit_file", arguments: { path: "list.txt", edits } });
    assert.equal(refused.isError, true);
    assert.match(refused.content[0].text, message);
  }
  assert.equal(readFileSync(path.join(sandbox, "list.txt"), "utf8"), "x\ny\nx\n");
  // A member of the wrong kind is refused by the server's argument check before anything runs.
  await assert.rejects(
    client.callTool({ name: "edit_file", arguments: { path: "list.txt", edits: [{ old_text: "y" }] } }),
    /missing required member "new_text"/,
  );
});

test("over HTTP the same edit succeeds, CRLF lines kept", async () => {
  const server = await serve("http");
  const http = new Client({ name: "harborvault-interop-edit-http", version: "1.0.0" });
  try {
    await http.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${server.port}/mcp`)));
    writeFileSync(path.join(server.sandbox, "win.txt"), "one\r\ntwo\r\n");
    const res = await http.callTool({
      name: "edit_file",
      arguments: { path: "win.txt", edits: [{ old_text: "one\ntwo", new_text: "1\n2" }] },
    });
    const record = JSON.parse(res.content[0].text);
    assert.equal(record.replacements, 1);
    assert.equal(readFileSync(path.join(server.sandbox, "win.txt"), "utf8"), "1\r\n2\r\n");
    assert.equal(record.diff, "--- a/win.txt\n+++ b/win.txt\n@@ -1,2 +1,2 @@\n-one\r\n-two\r\n+1\r\n+2\r\n");
  } finally {
    await http.close();
    await server.stop();
  }
});
