// The official MCP TypeScript SDK clients call the reading tools of the built harborvault: read_file
// with a range of lines, read_multiple_files and directory_tree, over standard input and output
// (SDK 1.x) and over the HTTP endpoint in the 2026-07-28 revision (client 2.x). Each client checks
// every structured result against the tool's published output schema.
// Run with: HARBORVAULT_BIN=/path/to/harborvault node --test tests/interop/read_tools.test.mjs
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { Client as ModernClient, StreamableHTTPClientTransport } from "@modelcontextprotocol/client";

import { serve } from "./served.mjs";

const binary = process.env.HARBORVAULT_BIN;

let tmp;

// The same files in every sandbox: a log of 1000 numbered lines, a CRLF file, a small tree.
function fill(sandbox) {
  mkdirSync(path.join(sandbox, "src", "lib", "deep"), { recursive: true });
  mkdirSync(path.join(sandbox, "node_modules", "pkg"), { recursive: true });
  mkdirSync(path.join(sandbox, "empty"));
  let log = "";
  for (let i = 1; i <= 1000; i++) log += `line ${i}\n`;
  writeFileSync(path.join(sandbox, "app.log"), log);
  writeFileSync(path.join(sandbox, "crlf.txt"), "one\r\ntwo\r\nthree");
  writeFileSync(path.join(sandbox, "src", "main.c"), "int main(void) { return 0; }\n");
  writeFileSync(path.join(sandbox, "src", "lib", "util.c"), "/* util */\n");
  writeFileSync(path.join(sandbox, "src", "lib", "deep", "x.c"), "x\n");
  writeFileSync(path.join(sandbox, "node_modules", "pkg", "index.js"), "module.exports = 1;\n");
  symlinkSync("src", path.join(sandbox, "src-link"));
}

before(() => {
  assert.ok(binary, "HARBORVAULT_BIN must name the built harborvault binary");
  assert.ok(existsSync(binary), `no binary at ${binary}`);
  tmp = mkdtempSync(path.join(os.tmpdir(), "hv-interop-read-"));
});

after(() => {
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

// A tree as one line, as the tests below expect it: "name/" for directories, "name@" for links,
// "{...}" around the children a node has.
function render(node) {
  const mark = node.type === "directory" ? "/" : node.type === "symlink" ? "@" : "";
  const kids = node.children ? `{${node.children.map(render).join(" ")}}` : "";
  return `${node.name}${mark}${kids}`;
}

// What every client must see, whatever the transport; call(name, args) returns structuredContent
// of a successful call, callTool the raw result.
async function exercise(listTools, call, callTool) {
  const { tools } = await listTools();
  const byName = new Map(tools.map((t) => [t.name, t]));
  for (const name of ["read_multiple_files", "directory_tree"]) {
    const t = byName.get(name);
    assert.ok(t, `${name} is listed`);
    assert.equal(t.outputSchema?.type, "object", name);
  }
  assert.ok(byName.get("read_file").inputSchema.properties.offset, "read_file takes offset");
  assert.ok(byName.get("read_file").inputSchema.properties.limit, "read_file takes limit");

  // Without a range the answer is the content alone.
  assert.deepEqual(await call("read_file", { path: "crlf.txt" }), { content: "one\r\ntwo\r\nthree" });
  const cases = [
    [{ offset: -3 }, { content: "line 998\nline 999\nline 1000\n", start_line: 998, end_line: 1000, total_lines: 1000 }],
    [{ offset: 10, limit: 2 }, { content: "line 10\nline 11\n", start_line: 10, end_line: 11, total_lines: 1000 }],
    [{ offset: 0, limit: 1 }, { content: "line 1\n", start_line: 1, end_line: 1, total_lines: 1000 }],
    [{ offset: 2000 }, { content: "", start_line: 1001, end_line: 1000, total_lines: 1000 }],
  ];
  for (const [range, want] of cases) {
    assert.deepEqual(await call("read_file", { path: "app.log", ...range }), want, JSON.stringify(range));
  }
  assert.deepEqual(await call("read_file", { path: "crlf.txt", offset: -2 }), {
    content: "two\r\nthree",
    start_line: 2,
    end_line: 3,
    total_lines: 3,
  });

  const many = await call("read_multiple_files", { paths: ["src/main.c", "nope.txt", "../escape", "empty"] });
  assert.equal(many.files.length, 4);
  assert.deepEqual(many.files[0], { path: "src/main.c", content: "int main(void) { return 0; }\n" });
  assert.deepEqual(many.files[1], { path: "nope.txt", error: "file not found" });
  assert.deepEqual(many.files[2], { path: "../escape", error: "path is outside sandbox directory" });
  assert.equal(many.files[3].path, "empty");
  assert.match(many.files[3].error, /is a directory/);

  const tree = await call("directory_tree", { path: ".", exclude: ["node_modules", "*.log"] });
  assert.equal(render(tree.tree), "./{crlf.txt empty/{} src/{lib/{deep/ util.c} main.c} src-link@}");
  assert.equal(tree.entries, 8);
  assert.equal(tree.truncated, false);
  const cut = await call("directory_tree", { path: ".", max_depth: 1, max_entries: 2 });
  assert.equal(render(cut.tree), "./{app.log crlf.txt}");
  assert.equal(cut.truncated, true);

  const refused = await callTool({ name: "directory_tree", arguments: { path: "missing" } });
  assert.equal(refused.isError, true);
  assert.equal(refused.content[0].text, "file not found");
}

function checkedCall(client) {
  return async (name, args) => {
    const result = await client.callTool({ name, arguments: args });
    assert.notEqual(result.isError, true, `${name} failed: ${JSON.stringify(result.content)}`);
    assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
    return result.structuredContent;
  };
}

test("over standard input and output with the SDK 1.x client", async () => {
  const sandbox = path.join(tmp, "stdio");
  mkdirSync(sandbox);
  fill(sandbox);
  const client = new Client({ name: "harborvault-interop-read", version: "1.0.0" });
  await client.connect(new StdioClientTransport({ command: binary, args: ["-sandbox", sandbox], stderr: "pipe" }));
  try {
    await exercise(() => client.listTools(), checkedCall(client), (p) => client.callTool(p));
  } finally {
    await client.close();
  }
});

test("over the HTTP endpoint with the 2.x client in the 2026-07-28 revision", async () => {
  const served = await serve("http");
  try {
    fill(served.sandbox);
    const client = new ModernClient(
      { name: "harborvault-interop-read", version: "1.0.0" },
      { versionNegotiation: { mode: { pin: "2026-07-28" } } },
    );
    await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${served.port}/mcp`)));
    try {
      await exercise(() => client.listTools(), checkedCall(client), (p) => client.callTool(p));
    } finally {
      await client.close();
    }
  } finally {
    await served.stop();
  }
});
