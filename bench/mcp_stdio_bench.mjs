// Side-by-side stdio benchmark: the built harborvault and the reference filesystem MCP server
// (@modelcontextprotocol/server-filesystem), driven by the same official SDK client in one run on
// one fixture. Prints figures, asserts nothing.
//
//   scripts/setup.sh --bench         # the bench's own packages, not part of the test install
//   HARBORVAULT_BIN=build-release/harborvault node bench/mcp_stdio_bench.mjs [--calls=1000]
//   (BENCH_STDERR=1 shows the servers' standard error)
//
// Figures: spawn -> initialized (median of 10), a 4 KiB read_file (p50 wall, and server CPU per call
// from /proc over all calls), a 10 MiB read (median of 5 through the SDK client, of 9 until the last
// byte from a bare client), a name search over 20,000 files against find(1) (median of 3), and the
// server's resident memory after all of it.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const require = createRequire(import.meta.url);
const args = Object.fromEntries(
  process.argv.slice(2).map((a) => {
    const [k, v] = a.replace(/^--/, "").split("=");
    return [k, v ?? "true"];
  }),
);
const kCalls = Number(args.calls ?? 1000);
const kSpawns = 10;
const kBigReads = 5;
const kRawBigReads = 9;
const kSearches = 3;
const kSearchFiles = 20000;

const binary = process.env.HARBORVAULT_BIN;
if (!binary) {
  console.error("HARBORVAULT_BIN must name the built harborvault binary");
  process.exit(2);
}

const clockTick = Number(execFileSync("getconf", ["CLK_TCK"]).toString().trim()) || 100;

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor((s.length - 1) / 2)];
}
function percentile(xs, p) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
}
// utime + stime of a process, in milliseconds.
function cpuMillis(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / clockTick;
}
function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const kib = (key) => Number((status.match(new RegExp(`^${key}:\\s+(\\d+) kB`, "m")) || [])[1] || 0);
  return { rssMiB: kib("VmRSS") / 1024, peakMiB: kib("VmHWM") / 1024 };
}

// ---- the fixture ----
const root = mkdtempSync(path.join(os.tmpdir(), "hv-stdio-bench-"));
const dir = path.join(root, "data");
mkdirSync(dir);
writeFileSync(path.join(dir, "small.txt"), "x".repeat(4095) + "\n");
writeFileSync(path.join(dir, "big.txt"), ("0123456789abcdef".repeat(63) + "0123456789abcde\n").repeat(10 * 1024));
const tree = path.join(dir, "tree");
let logs = 0;
for (let d = 0; d < 100; d++) {
  const sub = path.join(tree, `d${d}`, "inner");
  mkdirSync(sub, { recursive: true });
  for (let f = 0; f < kSearchFiles / 100; f++) {
    const isLog = f % 10 === 0;
    if (isLog) logs++;
    writeFileSync(path.join(sub, `f${f}.${isLog ? "log" : "txt"}`), "");
  }
}

const servers = [
  {
    name: "harborvault",
    command: binary,
    // The 10 MiB read is over the default read and reply limits: raise them for this server only.
    args: ["-sandbox", dir, "-max-read-bytes", String(16 << 20), "-max-reply-bytes", String(32 << 20)],
    read: (rel) => ({ name: "read_file", arguments: { path: rel } }),
    search: () => ({ name: "search_files", arguments: { path: "tree", pattern: "*.log" } }),
    count: (r) => (r.structuredContent?.files ?? []).length,
  },
  {
    name: "server-filesystem",
    command: process.execPath,
    args: [require.resolve("@modelcontextprotocol/server-filesystem/dist/index.js"), dir],
    read: (rel) => ({ name: "read_text_file", arguments: { path: path.join(dir, rel) } }),
    search: () => ({ name: "search_files", arguments: { path: tree, pattern: "**/*.log" } }),
    count: (r) => r.content[0].text.split("\n").filter((l) => l.endsWith(".log")).length,
  },
];

async function connect(server) {
  const transport = new StdioClientTransport({
    command: server.command,
    args: server.args,
    stderr: process.env.BENCH_STDERR ? "inherit" : "ignore",
    // The SDK refuses messages over 10 MiB by default; a 10 MiB file comes back twice (text and
    // structured content), so both servers' replies exceed it.
    maxBufferSize: 256 << 20,
  });
  const client = new Client({ name: "stdio-bench", version: "1.0.0" });
  const t0 = performance.now();
  await client.connect(transport);
  return { client, transport, ms: performance.now() - t0 };
}

async function measure(server) {
  const out = { name: server.name };
  const spawns = [];
  for (let i = 0; i < kSpawns; i++) {
    const { client, ms } = await connect(server);
    spawns.push(ms);
    await client.close();
  }
  out.spawnMs = median(spawns);

  const { client, transport } = await connect(server);
  const pid = transport.pid;
  await client.listTools();
  for (let i = 0; i < 50; i++) await client.callTool(server.read("small.txt")); // warm-up

  const walls = [];
  const cpu0 = cpuMillis(pid);
  for (let i = 0; i < kCalls; i++) {
    const t0 = performance.now();
    const r = await client.callTool(server.read("small.txt"));
    walls.push(performance.now() - t0);
    if (r.isError) throw new Error(`${server.name}: ${r.content[0].text}`);
  }
  out.smallP50Ms = percentile(walls, 0.5);
  out.smallP99Ms = percentile(walls, 0.99);
  out.smallCpuUs = ((cpuMillis(pid) - cpu0) * 1000) / kCalls;
  out.rssAfterSmallMiB = memory(pid).rssMiB;

  const big = [];
  for (let i = 0; i < kBigReads; i++) {
    const t0 = performance.now();
    const r = await client.callTool(server.read("big.txt"));
    big.push(performance.now() - t0);
    if (r.isError) throw new Error(`${server.name}: ${r.content[0].text}`);
  }
  out.bigMs = median(big);

  const searches = [];
  for (let i = 0; i < kSearches; i++) {
    const t0 = performance.now();
    const r = await client.callTool(server.search());
    searches.push(performance.now() - t0);
    out.searchHits = server.count(r);
  }
  out.searchMs = median(searches);
  Object.assign(out, memory(pid));
  await client.close();
  return out;
}

// The 10 MiB read again, from a bare JSON-RPC client: it keeps the reply's chunks as they come
// and stops the clock at the chunk with the newline, so the figure is the time until the whole
// reply has arrived. The SDK client's reading buffer concatenates every chunk onto all before it,
// and even one concatenation of a 20 MiB reply costs node more (in fresh pages) than either
// server's work; those costs are the client's and are left out here. The replies are put together
// and checked after the clock has stopped.
async function rawBigReads(server) {
  const child = spawn(server.command, server.args, { stdio: ["pipe", "pipe", "ignore"] });
  let chunks = [];
  let waiter = null;
  child.stdout.on("data", (chunk) => {
    chunks.push(chunk);
    if (chunk.includes(10) && waiter) {
      const arrived = performance.now();
      const w = waiter;
      waiter = null;
      const whole = chunks;
      chunks = [];
      w({ arrived, chunks: whole });
    }
  });
  const send = (msg) =>
    new Promise((resolve) => {
      waiter = resolve;
      child.stdin.write(JSON.stringify(msg) + "\n");
    });
  await send({ jsonrpc: "2.0", id: 0, method: "initialize",
               params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "raw", version: "1" } } });
  child.stdin.write(JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) + "\n");
  const walls = [];
  let bytes = 0;
  let cpuTotal = 0;
  for (let i = 1; i <= kRawBigReads; i++) {
    const cpuBefore = cpuMillis(child.pid);
    const t0 = performance.now();
    const reply = await send({ jsonrpc: "2.0", id: i, method: "tools/call", params: server.read("big.txt") });
    walls.push(reply.arrived - t0);
    cpuTotal += cpuMillis(child.pid) - cpuBefore;
    const line = Buffer.concat(reply.chunks);
    bytes = line.length;
    const parsed = JSON.parse(line.toString("utf8"));
    if (parsed.id !== i || parsed.result?.isError || !(parsed.result?.content?.[0]?.text?.length >= 10 << 20)) {
      throw new Error(`${server.name}: unexpected reply to the 10 MiB read`);
    }
  }
  const cpuMs = cpuTotal / kRawBigReads;
  child.stdin.end();
  await new Promise((resolve) => child.on("exit", resolve));
  return { ms: median(walls), cpuMs, bytes };
}

function findMs() {
  const times = [];
  let hits = 0;
  for (let i = 0; i < kSearches; i++) {
    const t0 = performance.now();
    const found = execFileSync("find", [tree, "-name", "*.log"], { maxBuffer: 64 << 20 }).toString();
    times.push(performance.now() - t0);
    hits = found.split("\n").filter(Boolean).length;
  }
  return { ms: median(times), hits };
}

try {
  const results = [];
  for (const s of servers) results.push(await measure(s));
  for (let i = 0; i < servers.length; i++) results[i].raw = await rawBigReads(servers[i]);
  const find = findMs();
  const [hv, ref] = results;
  const f = (x, d = 2) => x.toFixed(d);
  console.log(`stdio benchmark: ${kCalls} small reads, ${kSearchFiles} files (${logs} match), node ${process.version}`);
  console.log("figure                               harborvault   server-filesystem   ratio");
  const row = (label, a, b, unit, d = 2) =>
    console.log(`${label.padEnd(36)} ${(f(a, d) + unit).padStart(11)}   ${(f(b, d) + unit).padStart(17)}   ${f(b / a, 1)}x`);
  row("spawn -> initialized (median)", hv.spawnMs, ref.spawnMs, " ms", 1);
  row("4 KiB read_file p50 wall", hv.smallP50Ms, ref.smallP50Ms, " ms", 3);
  row("4 KiB read_file p99 wall", hv.smallP99Ms, ref.smallP99Ms, " ms", 3);
  row("4 KiB read_file server CPU per call", hv.smallCpuUs, ref.smallCpuUs, " us", 1);
  row("10 MiB read_file, SDK client (median)", hv.bigMs, ref.bigMs, " ms", 1);
  row("10 MiB read_file, until the last byte", hv.raw.ms, ref.raw.ms, " ms", 1);
  row("10 MiB read_file server CPU per call", hv.raw.cpuMs, ref.raw.cpuMs, " ms", 1);
  row("10 MiB read_file reply size", hv.raw.bytes / 1048576, ref.raw.bytes / 1048576, " MiB", 1);
  row("search *.log over the tree (median)", hv.searchMs, ref.searchMs, " ms", 1);
  row("resident memory after the small reads", hv.rssAfterSmallMiB, ref.rssAfterSmallMiB, " MiB", 1);
  row("resident memory after the run", hv.rssMiB, ref.rssMiB, " MiB", 1);
  row("peak resident memory", hv.peakMiB, ref.peakMiB, " MiB", 1);
  console.log(`find -name '*.log' (median)          ${f(find.ms, 1)} ms; harborvault / find = ${f(hv.searchMs / find.ms, 2)}`);
  console.log(`search hits: harborvault ${hv.searchHits}, server-filesystem ${ref.searchHits}, find ${find.hits}`);
} finally {
  rmSync(root, { recursive: true, force: true });
}
