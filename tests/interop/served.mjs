// The built harborvault serving a network transport on a free loopback port with a fresh sandbox,
// for the interop tests: started, waited for on "/health", its log kept, stopped with SIGTERM.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const binary = process.env.HARBORVAULT_BIN || path.join(repoRoot, "build", "harborvault");

function freePort() {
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
