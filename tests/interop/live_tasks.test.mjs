// The official MCP TypeScript SDK client watching and feeding background tasks over standard input
// and output: an interactive python3 session answered through write_task_input and read back with
// read_task_output, and a task's output followed by offsets while it runs. Every structured result
// is checked by the SDK against the tool's published output schema.
// Run with: HARBORVAULT_BIN=/path/to/harborvault node --test tests/interop/live_tasks.test.mjs
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const binary = process.env.HARBORVAULT_BIN;

let tmp;
let sandbox;
let client;

before(async () => {
  assert.ok(binary, "HARBORVAULT_BIN must name the built harborvault binary");
  assert.ok(existsSync(binary), `no binary at ${binary}`);
  tmp = mkdtempSync(path.join(os.tmpdir(), "hv-interop-live-"));
  sandbox = path.join(tmp, "box");
  const transport = new StdioClientTransport({ command: binary, args: ["-sandbox", sandbox], stderr: "ignore" });
  client = new Client({ name: "harborvault-interop-live", version: "1.0.0" });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

async function call(name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.notEqual(result.isError, true, `${name} failed: ${JSON.stringify(result.content)}`);
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result.structuredContent;
}

// Follows stdout from *offset with waits until it holds want or the task ends.
async function readUntil(taskId, offsets, want) {
  let seen = "";
  const limit = Date.now() + 20000;
  while (!seen.includes(want) && Date.now() < limit) {
    const got = await call("read_task_output", {
      task_id: taskId,
      stdout_offset: offsets.stdout,
      stderr_offset: offsets.stderr,
      wait_seconds: 5,
    });
    seen += got.stdout;
    offsets.stdout = got.next_stdout_offset;
    offsets.stderr = got.next_stderr_offset;
    if (got.exit_code !== undefined) break;
  }
  return seen;
}

test("both tools are listed with input and output schemas", async () => {
  const { tools } = await client.listTools();
  for (const name of ["read_task_output", "write_task_input"]) {
    const tool = tools.find((t) => t.name === name);
    assert.ok(tool, `${name} is listed`);
    assert.equal(tool.inputSchema.properties.task_id.type, "string");
    assert.equal(tool.outputSchema.type, "object");
  }
  const start = tools.find((t) => t.name === "execute_command_async");
  assert.equal(start.inputSchema.properties.interactive.type, "boolean");
});

test("a python3 session answers what write_task_input sends", async () => {
  const { task_id } = await call("execute_command_async", {
    command: "python3",
    args: ["-u", "-i", "-q"],
    work_dir: ".",
    interactive: true,
  });
  const wrote = await call("write_task_input", { task_id, input: "print(6*7)\n" });
  assert.equal(wrote.bytes_written, 11);
  assert.equal(wrote.input_closed, false);
  const offsets = { stdout: 0, stderr: 0 };
  assert.equal(await readUntil(task_id, offsets, "42\n"), "42\n");

  const closed = await call("write_task_input", { task_id, input: "", close: true });
  assert.equal(closed.input_closed, true);
  let last;
  const limit = Date.now() + 20000;
  do {
    last = await call("read_task_output", { task_id, stdout_offset: offsets.stdout, wait_seconds: 5 });
  } while (last.exit_code === undefined && Date.now() < limit);
  assert.equal(last.status, "completed");
  assert.equal(last.exit_code, 0);
  assert.equal(last.truncated, false);

  const refused = await client.callTool({ name: "write_task_input", arguments: { task_id, input: "x" } });
  assert.equal(refused.isError, true);
  assert.match(refused.content[0].text, /task has finished/);
});

test("a running task's output is followed by offsets", async () => {
  const script = 'echo first; until [ -e go ]; do sleep 0.01; done; echo second';
  const { task_id } = await call("execute_command_async", {
    command: "/bin/sh",
    args: ["-c", script],
    work_dir: ".",
  });
  const offsets = { stdout: 0, stderr: 0 };
  assert.equal(await readUntil(task_id, offsets, "first\n"), "first\n");
  const running = await call("read_task_output", { task_id, stdout_offset: offsets.stdout });
  assert.equal(running.status, "running");
  assert.equal(running.stdout, "");
  assert.equal("exit_code" in running, false);

  writeFileSync(path.join(sandbox, "go"), "");
  assert.equal(await readUntil(task_id, offsets, "second\n"), "second\n");
  assert.equal(offsets.stdout, "first\nsecond\n".length);
});
