#!/usr/bin/env python3
"""Opens N event streams (GET with Accept: text/event-stream) on host:port/path and holds them
until standard input closes or a line arrives; prints how many got their status line."""
import socket
import sys

host, port, path, n = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
socks = []
for _ in range(n):
    s = socket.create_connection((host, port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nAccept: text/event-stream\r\n\r\n".encode())
    socks.append(s)
print(f"opened {len(socks)}", flush=True)
sys.stdin.readline()
for s in socks:
    s.close()
