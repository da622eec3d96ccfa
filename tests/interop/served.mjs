// What the interop tests share: the built harborvault serving a network transport on a free loopback
// port with a fresh sandbox (started, waited for on "/health", its log kept, stopped with SIGTERM),
// and the tool table the binary prints, from which the tests count and name the tools.
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const binary = process.env.HARBORVAULT_BIN || path.join(repoRoot, "build", "harborvault");

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// transport is "http" or "sse"; extra are further command-line arguments.
export async function serve(transport, extra = []) {
  const sandbox = mkdtempSync(path.join(os.tmpdir(), `hv-interop-${transport}-`));
  const port = await freePort();
  const where =
    transport === "http"
      ? [`-http-host=127.0.0.1`, `-http-port=${port}`]
      : [`-sse-host=127.0.0.1`, `-sse-port=${port}`];
  const child = spawn(binary, [`-transport=${transport}`, ...where, `-sandbox=${sandbox}`, ...extra], {
    stdio: ["ignore", "ignore", "pipe"],
  });
  const served = {
    port,
    sandbox,
    child,
    log: "",
    // The log events (one JSON object a line) whose msg is msg.
    events(msg) {
      return served.log
        .split("\n")
        .filter((l) => l.startsWith("{"))
        .map((l) => JSON.parse(l))
        .filter((e) => e.msg === msg);
    },
    errors() {
      return served.log.split("\n").filter((l) => l.includes('"level":"ERROR"'));
    },
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        await exited;
      }
      rmSync(sandbox, { recursive: true, force: true });
    },
  };
  child.stderr.on("data", (d) => {
    served.log += d.toString();
  });
  const deadline = Date.now() + 20000;
  for (;;) {
    try {
      const res = await fetch(`http://127.0.0.1:${port}/health`);
      if (res.status === 200 && (await res.text()) === "OK") return served;
    } catch {
      // not listening yet
    }
    if (child.exitCode !== null) throw new Error(`server exited with ${child.exitCode}; log:\n${served.log}`);
    if (Date.now() > deadline) throw new Error(`server did not come up; log:\n${served.log}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

let table;

// The rows of `harborvault -list-tools` (the tools a server serves by default), in table order:
// { name, group, title, hints } with hints a Set of "read-only", "destructive", "idempotent" and
// "open-world". Read from the binary once, so that no test keeps its own count or list of tools.
export function toolTable() {
  if (!table) {
    const out = execFileSync(binary, ["-list-tools"], { encoding: "utf8" });
    table = out
      .split("\n")
      .slice(2)
      .filter((l) => l.startsWith("| `"))
      .map((l) => {
        // A bar inside the description is escaped; the first four cells never hold one.
        const [name, group, title, hints] = l.split(" | ").map((c) => c.replace(/^\| /, ""));
        return { name: name.replaceAll("`", ""), group, title, hints: new Set(hints === "none" ? [] : hints.split(", ")) };
      });
  }
  return table;
}
