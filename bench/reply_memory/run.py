#!/usr/bin/env python3
"""Peak memory of the real server for one large read_file, over stdio and over HTTP.

Each case starts a fresh harborvault (so its high-water mark is that one call's), sends one
read_file, reads the whole reply while only counting its bytes, and then prints the server's
VmHWM from /proc/PID/status next to the bound: bytes read + reply size + 16 MiB.

Usage: bench/reply_memory/run.py [path/to/harborvault]   (default: build-test/harborvault)
Prints figures only; asserts nothing.
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

MiB = 1 << 20


def vm_hwm(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def call_message(id_, path):
    return json.dumps({"jsonrpc": "2.0", "id": id_, "method": "tools/call",
                       "params": {"name": "read_file", "arguments": {"path": path}}}).encode()


def read_line_counting(stream):
    """Reads one line; returns (its length, its first 300 bytes)."""
    size, head = 0, b""
    while True:
        chunk = stream.read1(1 << 20)
        if not chunk:
            return size, head
        nl = chunk.find(b"\n")
        part = chunk if nl < 0 else chunk[:nl]
        if len(head) < 300:
            head += part[:300 - len(head)]
        size += len(part)
        if nl >= 0:
            return size, head


def run_stdio(binary, box, path, extra):
    p = subprocess.Popen([binary, "-sandbox", box, *extra], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    init = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
            "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                       "clientInfo": {"name": "bench", "version": "1"}}}
    p.stdin.write(json.dumps(init).encode() + b"\n")
    p.stdin.flush()
    read_line_counting(p.stdout)
    p.stdin.write(call_message(1, path) + b"\n")
    p.stdin.flush()
    size, head = read_line_counting(p.stdout)
    hwm = vm_hwm(p.pid)
    p.stdin.close()
    p.wait(timeout=30)
    return size, head, hwm


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def run_http(binary, box, path, extra):
    port = free_port()
    p = subprocess.Popen([binary, "-sandbox", box, "-transport=http", "-http-disable-session",
                          f"-http-port={port}", *extra],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 20
    while True:
        try:
            sock = socket.create_connection(("127.0.0.1", port))
            break
        except OSError:
            if time.time() > deadline:
                p.kill()
                raise
            time.sleep(0.05)
    body = call_message(1, path)
    sock.sendall(b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                 b"Accept: application/json\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % (port, len(body))
                 + body)
    received, head = 0, b""
    buf = b""
    while True:
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        if len(buf) < 4096:
            buf += chunk[:4096]
        received += len(chunk)
    sock.close()
    header_end = buf.find(b"\r\n\r\n")
    if header_end < 0:  # closed without an answer (the write deadline passed on a slow machine)
        size, head = None, b"no answer"
    else:
        # The reply's size is its Content-Length, also when a slow machine's write deadline cut
        # the transfer short (the reply was whole in memory all the same).
        size = received - header_end - 4
        head = buf[header_end + 4:header_end + 4 + 300]
        for line in buf[:header_end].split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
                if length != size:
                    head = b"cut short after %d bytes: " % size + head[:60]
                size = length
    hwm = vm_hwm(p.pid)
    p.terminate()
    p.wait(timeout=30)
    return size, head, hwm


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join("build-test", "harborvault")
    raised = ["-max-read-bytes=268435456", "-max-reply-bytes=2147483648"]
    with tempfile.TemporaryDirectory(prefix="hv-reply-memory-") as tmp:
        box = os.path.join(tmp, "box")
        os.makedirs(box)
        files = {
            "zeros-4MiB": (4 * MiB, b"\0" * (4 * MiB)),
            "text-4MiB": (4 * MiB, (b"the quick brown fox jumps over the lazy dog 0123456789\n" * 80000)[:4 * MiB]),
            "zeros-64MiB": (64 * MiB, b"\0" * (64 * MiB)),
        }
        for name, (_, data) in files.items():
            with open(os.path.join(box, name), "wb") as f:
                f.write(data)
        cases = [("zeros-4MiB", []), ("text-4MiB", []), ("zeros-64MiB", raised)]
        print(f"{'transport':<9} {'file':<12} {'limits':<7} {'reply bytes':>12} {'peak RSS':>12} {'bound':>12}  "
              f"{'within':<6} {'seconds':>7}  answer")
        for transport, run in (("stdio", run_stdio), ("http", run_http)):
            for name, extra in cases:
                size_read = files[name][0]
                started = time.time()
                reply, head, hwm = run(binary, box, name, extra)
                took = time.time() - started
                note = None
                if reply is None:
                    # The answer did not come in time (the HTTP write deadline counts from the request,
                    # and a loaded machine is slow to encode); the reply was built all the same, and a
                    # second run with a tiny cap learns its size from the refusal, which names it.
                    _, refusal, _ = run(binary, box, name, extra + ["-max-reply-bytes=1000"])
                    text = refusal.decode(errors="replace")
                    at = text.find("reply is ")
                    reply = int(text[at + 9:].split(" ")[0]) if at >= 0 else 0
                    head, note = b"", "no answer before the write deadline; reply size from a refusal"
                # The bound counts the whole file as read, refused or not: that is the most it may read.
                refused = b'"isError":true' in head or b'"error"' in head
                bound = size_read + reply + 16 * MiB
                answer = note or ("refused: " + head.decode(errors="replace")[-120:] if refused
                                  else head.decode(errors="replace") if head.startswith(b"cut short") else "answered")
                print(f"{transport:<9} {name:<12} {'raised' if extra else 'default':<7} {reply:>12,} {hwm:>12,} "
                      f"{bound:>12,}  {'yes' if hwm <= bound else 'NO':<6} {took:>7.1f}  {answer}")


if __name__ == "__main__":
    main()
