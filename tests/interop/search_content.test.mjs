// The official MCP TypeScript SDK client calls search_content on the built harborvault: over
// standard input and output, where the SDK checks each structured result against the published
// output schema, and over the HTTP transport.
// Run with: HARBORVAULT_BIN=/path/to/harborvault node --test tests/interop/search_content.test.mjs
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

import { binary, serve } from "./served.mjs";

let tmp;
let sandbox;
let client;

function fill(root) {
  mkdirSync(path.join(root, "src", "lib"), { recursive: true });
  mkdirSync(path.join(root, ".git"), { recursive: true });
  writeFileSync(path.join(root, "src", "main.py"), "import os\n\ndef main():\n    return helper(1)\n");
  writeFileSync(path.join(root, "src", "lib", "helper.py"), "def helper(x):\n    return x + 1\n");
  writeFileSync(path.join(root, "src", "data.bin"), Buffer.from("helper\0binary"));
  writeFileSync(path.join(root, ".git", "HEAD"), "helper in git\n");
}

before(async () => {
  tmp = mkdtempSync(path.join(os.tmpdir(), "hv-interop-search-"));
  sandbox = path.join(tmp, "box");
  mkdirSync(sandbox);
  fill(sandbox);
  const transport = new StdioClientTransport({ command: binary, args: ["-sandbox", sandbox], stderr: "pipe" });
  client = new Client({ name: "harborvault-interop", version: "1.0.0" });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

// Over stdio the SDK has checked structuredContent against the output schema before this sees it;
// the network side publishes the record as the text only.
async function call(c, args) {
  const result = await c.callTool({ name: "search_content", arguments: args });
  assert.notEqual(result.isError, true, JSON.stringify(result.content));
  const record = JSON.parse(result.content[0].text);
  if (result.structuredContent !== undefined) assert.deepEqual(record, result.structuredContent);
  return record;
}

test("search_content is listed with its input and output schema", async () => {
  const { tools } = await client.listTools();
  const t = tools.find((x) => x.name === "search_content");
  assert.ok(t, "search_content is listed");
  assert.match(t.description, /RE2/);
  assert.deepEqual(t.inputSchema.required, ["path", "pattern"]);
  assert.deepEqual(t.inputSchema.properties.output.enum, ["content", "files", "count"]);
  assert.equal(t.outputSchema.type, "object");
});

test("the three outputs pass the SDK's output-schema check", async () => {
  const content = await call(client, { path: ".", pattern: "helper\\(", context: 1 });
  assert.ok((await client.callTool({ name: "search_content", arguments: { path: ".", pattern: "x" } })).structuredContent);
  assert.deepEqual(content, {
    matches: [
      { path: "src/lib/helper.py", line: 1, text: "def helper(x):", before: [], after: ["    return x + 1"] },
      { path: "src/main.py", line: 4, text: "    return helper(1)", before: ["def main():"], after: [] },
    ],
    truncated: false,
    files_searched: 2,
  });
  const files = await call(client, { path: "src", pattern: "HELPER", ignore_case: true, output: "files" });
  assert.deepEqual(files, { files: ["src/lib/helper.py", "src/main.py"], truncated: false, files_searched: 2 });
  const counts = await call(client, {
    path: ".",
    pattern: "return",
    literal: true,
    output: "count",
    include: ["**/*.py"],
    exclude: ["lib"],
    max_results: 5,
  });
  assert.deepEqual(counts, { counts: [{ path: "src/main.py", count: 1 }], truncated: false, files_searched: 1 });
  const cut = await call(client, { path: ".", pattern: "^", max_results: 1 });
  assert.equal(cut.matches.length, 1);
  assert.equal(cut.truncated, true);
});

test("a pattern RE2 refuses is an error result carrying RE2's message", async () => {
  const result = await client.callTool({ name: "search_content", arguments: { path: ".", pattern: "(a" } });
  assert.equal(result.isError, true);
  assert.equal(result.content[0].text, "invalid regular expression: missing ): (a");
});

test("search_content over the HTTP transport", async () => {
  const served = await serve("http");
  try {
    fill(served.sandbox);
    const c = new Client({ name: "harborvault-interop", version: "1.0.0" });
    await c.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${served.port}/mcp`)));
    const found = await call(c, { path: "src", pattern: "def \\w+", output: "files" });
    assert.deepEqual(found.files, ["src/lib/helper.py", "src/main.py"]);
    await c.close();
  } finally {
    await served.stop();
  }
});
