#!/usr/bin/env python3
"""Loopback HTTP fixture for the downloader's tests.

Listeners on 127.0.0.1 (ports chosen by the system): "http" and "alt" (plain HTTP, the same
routes), "tls" (when --cert/--key are given) and "proxy" (absolute-form requests and CONNECT
tunnels; whatever host a request names, the proxy connects to 127.0.0.1 at the named port, so
nothing leaves the machine). Every request on every listener is appended to the request
log as one JSON line: {"listener", "method", "target", "headers" (names lower-cased)}.

Routes are read from <root>/routes.json at every request, keyed by the path without its query:
  file            serve <root>/<file> (HEAD and GET, "Range: bytes=N-" answered 206 / 416)
  body | json     inline answer
  status          status of the answer (default 200); head_status overrides it for HEAD
  etag            "ETag" header; accept_ranges: "Accept-Ranges" header (ranges served unless "none")
  range_status    200: a Range request is answered with the whole file
  cut             {"at": N, "times": K}: the first K GETs (K < 0: all) end after byte N of the file
  throttle        seconds over which the body is spread
  pause           {"at": N, "seconds": S}: a throttled body stops for S seconds once byte N is sent
  stall           seconds to wait before answering at all
  redirect        "Location" of a 302 answer
  headers         extra headers; no_length: true sends no Content-Length and closes after the body
Built in: /echo (the request's headers as JSON), /chain/N (302 to "N-1" until /chain/0).

The ports are written as JSON to --ready once every listener is up. The fixture ends when its
standard input closes, or after --lifetime seconds.
"""
import argparse
import http.server
import json
import os
import select
import socket
import socketserver
import ssl
import sys
import threading
import time

LOG_LOCK = threading.Lock()
COUNT_LOCK = threading.Lock()
GET_COUNTS = {}
ARGS = None


def log_request(listener, method, target, headers):
    line = json.dumps({"listener": listener, "method": method, "target": target,
                       "headers": {k.lower(): v for k, v in headers}})
    with LOG_LOCK:
        with open(ARGS.log, "a") as f:
            f.write(line + "\n")


def load_routes():
    try:
        with open(os.path.join(ARGS.root, "routes.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    listener = "http"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.handle_any(False)

    def do_HEAD(self):
        self.handle_any(True)

    def send_simple(self, status, body, ctype="text/plain", extra=None, head=False):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.send_header("Connection", "close")
        self.end_headers()
        if not head:
            self.wfile.write(data)
        self.close_connection = True

    def handle_any(self, head):
        log_request(self.listener, self.command, self.path, self.headers.items())
        path = self.path.split("?", 1)[0]
        if path == "/echo":
            return self.send_simple(200, json.dumps({k.lower(): v for k, v in self.headers.items()}),
                                    "application/json", head=head)
        if path.startswith("/chain/"):
            n = int(path[len("/chain/"):])
            if n > 0:
                return self.send_simple(302, "", extra={"Location": str(n - 1)}, head=head)
            return self.send_simple(200, "end", head=head)
        route = load_routes().get(path)
        if route is None:
            return self.send_simple(404, "not found: " + path, head=head)
        if route.get("stall"):
            time.sleep(min(float(route["stall"]), 30))
        if "redirect" in route:
            return self.send_simple(route.get("status", 302), "", extra={"Location": route["redirect"]}, head=head)
        status = route.get("head_status", route.get("status", 200)) if head else route.get("status", 200)
        extra = dict(route.get("headers", {}))
        if route.get("etag") is not None:
            extra["ETag"] = route["etag"]
        if route.get("accept_ranges") is not None:
            extra["Accept-Ranges"] = route["accept_ranges"]
        if "file" in route:
            return self.send_file(route, status, extra, head)
        if "json" in route:
            return self.send_simple(status, json.dumps(route["json"]), "application/json", extra, head)
        return self.send_simple(status, route.get("body", ""), extra=extra, head=head)

    def send_file(self, route, status, extra, head):
        full = os.path.join(ARGS.root, route["file"])
        size = os.path.getsize(full)
        start = 0
        rng = self.headers.get("Range")
        ranges_ok = route.get("accept_ranges") != "none" and route.get("range_status") != 200
        if rng and ranges_ok and not head and status == 200:
            start = int(rng.split("=", 1)[1].split("-", 1)[0])
            if start >= size:
                return self.send_simple(416, "", extra={"Content-Range": "bytes */%d" % size})
            status = 206
            extra["Content-Range"] = "bytes %d-%d/%d" % (start, size - 1, size)
        count = size - start
        end = size
        if not head and "cut" in route:
            with COUNT_LOCK:
                n = GET_COUNTS.get(self.path, 0)
                GET_COUNTS[self.path] = n + 1
            times = route["cut"].get("times", -1)
            if times < 0 or n < times:
                end = max(start, min(size, route["cut"]["at"]))
        self.send_response(status)
        if not route.get("no_length"):
            self.send_header("Content-Length", str(count))
        for k, v in extra.items():
            self.send_header(k, v)
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if head:
            return
        self.wfile.flush()
        throttle = float(route.get("throttle", 0))
        with open(full, "rb") as f:
            if throttle > 0:
                steps = 20
                piece = max(1, (end - start + steps - 1) // steps)
                pause = route.get("pause")
                f.seek(start)
                pos = start
                while pos < end:
                    data = f.read(min(piece, end - pos))
                    self.wfile.write(data)
                    self.wfile.flush()
                    pos += len(data)
                    if pause is not None and pos >= int(pause["at"]):
                        time.sleep(float(pause["seconds"]))
                        pause = None
                    time.sleep(throttle / steps)
            elif isinstance(self.connection, ssl.SSLSocket):
                f.seek(start)
                pos = start
                while pos < end:
                    data = f.read(min(1 << 20, end - pos))
                    self.wfile.write(data)
                    pos += len(data)
            else:
                self.connection.sendfile(f, start, end - start)
        if end < start + count:
            # a cut: end the connection without the rest of the promised body
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def make_handler(name):
    return type("Handler_" + name, (Handler,), {"listener": name})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def relay(a, b):
    socks = [a, b]
    while True:
        r, _, _ = select.select(socks, [], [], 30)
        if not r:
            return
        for s in r:
            try:
                data = s.recv(1 << 16)
            except OSError:
                return
            if not data:
                return
            (b if s is a else a).sendall(data)


class ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        f = conn.makefile("rb")
        line = f.readline().decode("latin-1").rstrip("\r\n")
        headers = []
        while True:
            h = f.readline().decode("latin-1").rstrip("\r\n")
            if not h:
                break
            k, _, v = h.partition(":")
            headers.append((k.strip(), v.strip()))
        parts = line.split(" ")
        if len(parts) < 3:
            return
        method, target = parts[0], parts[1]
        log_request("proxy", method, target, headers)
        if method == "CONNECT":
            port = target.rpartition(":")[2]
            up = socket.create_connection(("127.0.0.1", int(port)))
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            relay(conn, up)
            up.close()
            return
        if not target.startswith("http://"):
            conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            return
        rest = target[len("http://"):]
        authority, slash, path = rest.partition("/")
        port = authority.rpartition(":")[2]
        up = socket.create_connection(("127.0.0.1", int(port)))
        out = "%s /%s HTTP/1.1\r\n" % (method, path)
        for k, v in headers:
            if k.lower() != "proxy-authorization":
                out += "%s: %s\r\n" % (k, v)
        up.sendall((out + "\r\n").encode("latin-1"))
        while True:
            data = up.recv(1 << 16)
            if not data:
                break
            conn.sendall(data)
        up.close()


class ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(server):
    t = threading.Thread(target=server.serve_forever, daemon=True)
    t.start()
    return server.server_address[1]


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--ready", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--lifetime", type=float, default=900)
    ARGS = ap.parse_args()

    ports = {
        "http": serve(Server(("127.0.0.1", 0), make_handler("http"))),
        "alt": serve(Server(("127.0.0.1", 0), make_handler("alt"))),
        "proxy": serve(ProxyServer(("127.0.0.1", 0), ProxyHandler)),
    }
    if ARGS.cert:
        tls = Server(("127.0.0.1", 0), make_handler("tls"))
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(ARGS.cert, ARGS.key)
        tls.socket = ctx.wrap_socket(tls.socket, server_side=True, do_handshake_on_connect=False)
        ports["tls"] = serve(tls)
    tmp = ARGS.ready + ".tmp"
    with open(tmp, "w") as f:
        json.dump(ports, f)
    os.rename(tmp, ARGS.ready)

    # end with the parent (standard input closes) or after the lifetime
    deadline = time.time() + ARGS.lifetime
    while time.time() < deadline:
        r, _, _ = select.select([sys.stdin], [], [], 1)
        if r and not sys.stdin.buffer.read1(4096):
            break


if __name__ == "__main__":
    main()
