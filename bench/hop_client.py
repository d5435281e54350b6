#!/usr/bin/env python3
"""Clients of bench/hop that wrk cannot be: one request checked, a few requests timed one by one,
and the idle-connection test. Standard library only.

  check PORT PATH BODY_FILE EXPECT [HEADER ...]   one POST; fails unless 200 and EXPECT is in it
  time PORT PATH BODY_FILE COUNT GAP [HEADER ...] COUNT POSTs on one connection, GAP s apart
  idle ...                                        see idle_test (--help)
  hold PORT COUNT [--declare-body N]              keeps COUNT connections open without the key

HEADER is "name: value". The router key, where a request needs it, is in the HEADER arguments
the script builds from its environment; the holder of idle connections is started without it.
"""

import argparse
import http.client
import os
import resource
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

HOST = "127.0.0.1"


def parse_headers(items):
    headers = {}
    for item in items:
        name, _, value = item.partition(":")
        headers[name.strip()] = value.strip()
    return headers


def post(connection, path, body, headers):
    """One POST on a kept-alive connection: (status, reply headers, whole decoded body)."""
    connection.request("POST", path, body=body,
                       headers={"Content-Type": "application/json", **headers})
    reply = connection.getresponse()
    return reply.status, reply.headers, reply.read()


def percentile(values, fraction):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def read_file(path):
    with open(path, "rb") as file:
        return file.read()


def check(args):
    connection = http.client.HTTPConnection(HOST, args.port, timeout=10)
    status, _, body = post(connection, args.path, read_file(args.body), parse_headers(args.header))
    if status != 200 or args.expect.encode() not in body:
        sys.exit(f"{args.path} on port {args.port}: status {status}, body {body[:300]!r}")


def time_requests(args):
    """Whole request times, one after another on one connection, after one untimed request."""
    connection = http.client.HTTPConnection(HOST, args.port, timeout=30)
    body = read_file(args.body)
    headers = parse_headers(args.header)
    times_us = []
    queue_ms = []
    for index in range(args.count + 1):
        if index > 0:
            time.sleep(args.gap)
        start = time.perf_counter()
        status, reply_headers, _ = post(connection, args.path, body, headers)
        elapsed = (time.perf_counter() - start) * 1e6
        if status != 200:
            sys.exit(f"{args.path} on port {args.port}: status {status}")
        if index > 0:
            times_us.append(elapsed)
            if reply_headers.get("x-router-queue-ms") is not None:
                queue_ms.append(int(reply_headers["x-router-queue-ms"]))
    print(f"HOP requests={len(times_us)} p50_us={statistics.median(times_us):.0f} "
          f"max_us={max(times_us):.0f} max_queue_ms={max(queue_ms) if queue_ms else -1}")


def raise_descriptor_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def hold(args):
    """Keeps args.count connections open without the key, each after one GET /healthz. Plain,
    each is an idle keep-alive connection once answered, and one the router closes is opened
    again. With --declare-body N, each request declares a body of N bytes it never sends (a
    client holding the server's attention at no cost); one the router answers or closes is left
    closed. On SIGTERM prints what it saw and ends."""
    raise_descriptor_limit()
    selector = selectors.DefaultSelector()
    declared = "" if args.declare_body is None else f"Content-Length: {args.declare_body}\r\n"
    request = f"GET /healthz HTTP/1.1\r\nHost: {HOST}:{args.port}\r\n{declared}\r\n".encode()
    reopen = args.declare_body is None
    counts = {"opened": 0, "reopened": 0, "sent": 0, "answered": 0, "closed": 0}
    answered = set()
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))

    def open_one():
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        sock.connect_ex((HOST, args.port))
        selector.register(sock, selectors.EVENT_WRITE, "connecting")
        counts["opened"] += 1

    for _ in range(args.count):
        open_one()
    reported = False
    while not stop:
        for key, _ in selector.select(timeout=0.1):
            sock = key.fileobj
            if key.data == "connecting":
                if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                    try:
                        sock.send(request)
                        counts["sent"] += 1
                        selector.modify(sock, selectors.EVENT_READ, "idle")
                        continue
                    except OSError:
                        pass
            else:
                try:
                    data = sock.recv(65536)
                except OSError:
                    data = b""
                if data:
                    if sock not in answered:
                        answered.add(sock)
                        counts["answered"] += 1
                    continue
            # Refused, reset or closed by the router.
            selector.unregister(sock)
            answered.discard(sock)
            sock.close()
            counts["closed"] += 1
            if reopen:
                counts["reopened"] += 1
                open_one()
        ready = len(answered) if reopen else counts["sent"] + counts["closed"]
        if not reported and ready >= args.count:
            print("holding", flush=True)
            reported = True
    print(f"HOLD opened={counts['opened']} sent={counts['sent']} reopened={counts['reopened']} "
          f"answered_once={counts['answered']} closed_by_router={counts['closed']} "
          f"open_at_end={len(selector.get_map())} answered_at_end={len(answered)}", flush=True)


def rss_mb(pid):
    """The process's resident memory in MB; NaN once it has exited."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except FileNotFoundError:
        pass
    return float("nan")


def idle_test(args):
    """Connections held by another process while clients stream, with probes and memory."""
    raise_descriptor_limit()
    if args.declare_body is not None and args.declare_body < 0:
        args.declare_body = None
    keyed = parse_headers([args.key_header])
    keyed_stream = parse_headers([args.key_header, args.stream_header])
    stream_body = read_file(args.stream_body)
    whole_body = read_file(args.whole_body)

    upstream = http.client.HTTPConnection(HOST, args.upstream_port, timeout=10)
    _, _, upstream_bytes = post(upstream, args.upstream_stream_path, stream_body, {})
    lone = http.client.HTTPConnection(HOST, args.port, timeout=10)
    status, _, reference = post(lone, args.stream_path, stream_body, keyed_stream)
    if status != 200 or b"[DONE]" not in reference:
        sys.exit(f"a lone stream through the router: status {status}, body {reference[:300]!r}")
    upstream.close()
    lone.close()
    print(f"  a lone stream through the router is the upstream's bytes: "
          f"{'yes' if reference == upstream_bytes else 'no'} ({len(reference)} bytes); "
          f"each stream below is compared with it")
    rss_before = rss_mb(args.pid)

    environment = {name: value for name, value in os.environ.items()
                   if "KEY" not in name.upper()}
    holder_command = [sys.executable, os.path.abspath(__file__), "hold", str(args.port),
                      str(args.idle)]
    if args.declare_body is not None:
        holder_command += ["--declare-body", str(args.declare_body)]
    holder = subprocess.Popen(
        holder_command, env=environment, stdout=subprocess.PIPE, text=True)
    holder_ready = threading.Event()
    holder_lines = []

    def read_holder():
        for line in holder.stdout:
            holder_lines.append(line.strip())
            if line.startswith("holding"):
                holder_ready.set()

    reader = threading.Thread(target=read_holder)
    reader.start()
    settle_start = time.monotonic()
    all_held = holder_ready.wait(args.settle)
    what = ("idle connections held and answered once" if args.declare_body is None else
            f"connections sent GET /healthz declaring a {args.declare_body}-byte body they "
            f"never send")
    print(f"  {args.idle} {what}: "
          f"{'yes' if all_held else 'not all'} after {time.monotonic() - settle_start:.1f} s")

    deadline = time.monotonic() + args.seconds
    lock = threading.Lock()
    streams = {"complete": 0, "failed": 0}
    failures = []
    probes = {"healthz": [], "keyed": []}
    probe_failures = {"healthz": 0, "keyed": 0}
    rss_peak = [rss_before]
    done = threading.Event()

    def stream_client():
        connection = None
        while time.monotonic() < deadline:
            try:
                if connection is None:
                    connection = http.client.HTTPConnection(HOST, args.port, timeout=args.timeout)
                status, _, body = post(connection, args.stream_path, stream_body, keyed_stream)
                ok = status == 200 and body == reference
                problem = None if ok else f"status {status}, {len(body)} bytes"
            except (OSError, http.client.HTTPException) as error:
                ok, problem = False, type(error).__name__
                connection.close()
                connection = None
            with lock:
                streams["complete" if ok else "failed"] += 1
                if problem and len(failures) < 5:
                    failures.append(problem)
        if connection is not None:
            connection.close()

    def probe():
        while time.monotonic() < deadline:
            for name in ("healthz", "keyed"):
                start = time.perf_counter()
                try:
                    connection = http.client.HTTPConnection(HOST, args.port, timeout=args.timeout)
                    if name == "healthz":
                        connection.request("GET", "/healthz")
                        reply = connection.getresponse()
                        status = reply.status
                        reply.read()
                    else:
                        status, _, _ = post(connection, args.whole_path, whole_body, keyed)
                    connection.close()
                    if status == 200:
                        probes[name].append((time.perf_counter() - start) * 1e3)
                    else:
                        probe_failures[name] += 1
                except (OSError, http.client.HTTPException):
                    probe_failures[name] += 1
            time.sleep(args.probe_gap)

    def sample_memory():
        while not done.wait(0.1):
            rss_peak[0] = max(rss_peak[0], rss_mb(args.pid))

    sampler = threading.Thread(target=sample_memory)
    sampler.start()
    workers = [threading.Thread(target=stream_client) for _ in range(args.clients)]
    workers.append(threading.Thread(target=probe))
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    done.set()
    sampler.join()
    holder.terminate()
    holder.wait(10)
    reader.join()
    time.sleep(args.rest)
    rss_after = rss_mb(args.pid)

    for line in holder_lines:
        if line.startswith("HOLD"):
            print("  holder: " + line[5:])
    print(f"  {args.clients} clients streaming for {args.seconds} s: {streams['complete']} "
          f"streams complete and byte for byte, {streams['failed']} not"
          + (f" (first: {'; '.join(failures)})" if failures else ""))
    for name, label in (("healthz", "/healthz"), ("keyed", "keyed whole chat request")):
        times = probes[name]
        print(f"  {label}: {len(times)} answered, {probe_failures[name]} failed, "
              f"p50 {percentile(times, 0.5):.2f} ms, p99 {percentile(times, 0.99):.2f} ms "
              f"(target p99 <= 10 ms)")
    print(f"  router VmRSS: {rss_before:.1f} MB before, {rss_peak[0]:.1f} MB peak under load "
          f"(target <= 64 MB), {rss_after:.1f} MB idle {args.rest:.0f} s after "
          f"(target <= 30 MB)")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)

    one = commands.add_parser("check")
    one.add_argument("port", type=int)
    one.add_argument("path")
    one.add_argument("body")
    one.add_argument("expect")
    one.add_argument("header", nargs="*")
    one.set_defaults(run=check)

    timed = commands.add_parser("time")
    timed.add_argument("port", type=int)
    timed.add_argument("path")
    timed.add_argument("body")
    timed.add_argument("count", type=int)
    timed.add_argument("gap", type=float)
    timed.add_argument("header", nargs="*")
    timed.set_defaults(run=time_requests)

    holding = commands.add_parser("hold")
    holding.add_argument("port", type=int)
    holding.add_argument("count", type=int)
    holding.add_argument("--declare-body", type=int, help="declare a body of this many bytes")
    holding.set_defaults(run=hold)

    idle = commands.add_parser("idle")
    idle.add_argument("--port", type=int, required=True, help="the router's port")
    idle.add_argument("--pid", type=int, required=True, help="the router's process id")
    idle.add_argument("--upstream-port", type=int, required=True)
    idle.add_argument("--upstream-stream-path", required=True)
    idle.add_argument("--stream-path", required=True)
    idle.add_argument("--stream-body", required=True)
    idle.add_argument("--whole-path", required=True)
    idle.add_argument("--whole-body", required=True)
    idle.add_argument("--idle", type=int, default=4000, help="connections held without the key")
    idle.add_argument("--declare-body", type=int, default=100,
                      help="each held connection's request declares a body of this many bytes "
                           "and sends none; negative: plain idle keep-alive connections")
    idle.add_argument("--clients", type=int, default=200, help="clients streaming")
    idle.add_argument("--seconds", type=float, default=15, help="how long the clients stream")
    idle.add_argument("--settle", type=float, default=10,
                      help="longest wait for the idle connections before the clients start")
    idle.add_argument("--timeout", type=float, default=15, help="socket time-out of a client")
    idle.add_argument("--probe-gap", type=float, default=0.05)
    idle.add_argument("--rest", type=float, default=13, help="pause before the idle memory")
    idle.add_argument("--key-header", required=True, help="the router key, as a header")
    idle.add_argument("--stream-header", required=True,
                      help="the header that sends a stream to the streaming profile")
    idle.set_defaults(run=idle_test)

    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
