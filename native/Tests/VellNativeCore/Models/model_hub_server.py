#!/usr/bin/env python3
"""Loopback HTTPS server standing in for the model hub in tests.

Creates a throw-away certificate authority and a server certificate for the given host
names with the openssl command line, listens on 127.0.0.1 on a free port, prints
"PORT <n>" and serves the files of --root until its standard input closes.

Routes (REL is a path below --root):
  /files/REL                    200 with Content-Length
  /nolength/REL                 200 without a length, ended by closing the connection
  /nolength-extra/REL           as above, one byte more than the file
  /overannounce/REL             Content-Length one above the file, and that many bytes
  /wrong/REL                    200 with the file's last byte changed
  /status/CODE/REL              that status (206 with a Content-Range, 304 without body)
  /redirect/SCHEME/HOST/REST    302 to SCHEME://HOST:<port>/REST
  /stall/REL                    200 with Content-Length, half the file, then silence

Hub paths (OWNER/NAME/resolve/REVISION/FILE, as the hub publishes files) honour "Range:
bytes=N-" with 206 and "Content-Range: bytes N-LAST/TOTAL". A file FILE.script beside the
served file scripts the answers to that path, one line per request, in order; when the lines
run out, requests are served normally. Each request is appended to FILE.requests as a JSON
line (host, range, user agent, accept-encoding); its line count is the script position, so
removing it starts the script again. Script lines:
  range                         serve normally
  full                          200 with the whole file, whatever the Range header says
  status CODE                   that status with a two-byte body
  content-range TEXT...         206 from the requested offset with this Content-Range;
                                {start}, {last} and {total} stand for the numbers
  extra | short                 serve normally with one byte more / one byte less
  drop COUNT                    serve normally but close after COUNT body bytes
  redirect SCHEME HOST          302 to SCHEME://HOST:<port>/<the same path>
"""
import argparse
import http.server
import json
import os
import pathlib
import ssl
import subprocess
import sys
import threading
import time


def make_certificates(folder, hosts):
    folder = pathlib.Path(folder)
    def run(*arguments):
        subprocess.run(["openssl", *arguments], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", str(folder / "ca.key"), "-out", str(folder / "ca.pem"), "-days", "2",
        "-subj", "/CN=Vell Test Authority",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", str(folder / "server.key"), "-out", str(folder / "server.csr"), "-subj", "/CN=" + hosts[0])
    (folder / "server.ext").write_text(
        "subjectAltName=" + ",".join("DNS:" + h for h in hosts) + "\n"
        "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", str(folder / "server.csr"), "-CA", str(folder / "ca.pem"),
        "-CAkey", str(folder / "ca.key"), "-CAcreateserial", "-days", "2",
        "-extfile", str(folder / "server.ext"), "-out", str(folder / "server.pem"))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    root = None
    port = None
    script_lock = threading.Lock()

    def log_message(self, *arguments):
        pass

    def read(self, relative):
        path = (self.root / relative).resolve()
        if not str(path).startswith(str(self.root) + os.sep) or not path.is_file():
            self.send_error(404)
            return None
        return path.read_bytes()

    def send_body(self, status, body, length=None, headers=()):
        self.send_response(status)
        if length is not None:
            self.send_header("Content-Length", str(length))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def next_step(self, path):
        """The next script line for `path`, or "range" when there is none. The request log
        counts the requests, so removing it starts the script again."""
        with self.script_lock:
            log = pathlib.Path(str(path) + ".requests")
            position = len(log.read_text().splitlines()) if log.is_file() else 0
            with open(log, "a") as out:
                out.write(json.dumps({"host": self.headers.get("Host"), "range": self.headers.get("Range"),
                                      "userAgent": self.headers.get("User-Agent"),
                                      "acceptEncoding": self.headers.get("Accept-Encoding")}) + "\n")
            script = pathlib.Path(str(path) + ".script")
            lines = script.read_text().splitlines() if script.is_file() else []
            return lines[position].split() if position < len(lines) else ["range"]

    def stream(self, path, start, count):
        with open(path, "rb") as source:
            source.seek(start)
            while count > 0:
                chunk = source.read(min(count, 1 << 20))
                if not chunk:
                    break
                self.wfile.write(chunk)
                count -= len(chunk)

    def serve_hub(self, relative):
        path = (self.root / relative).resolve()
        if not str(path).startswith(str(self.root) + os.sep) or not path.is_file():
            self.send_error(404)
            return
        step = self.next_step(path)
        total = path.stat().st_size
        requested = self.headers.get("Range")
        start = 0
        if requested and requested.startswith("bytes=") and requested.endswith("-"):
            start = int(requested[6:-1])
        kind = step[0]
        if kind == "redirect":
            location = "%s://%s:%d/%s" % (step[1], step[2], self.port, relative)
            self.send_body(302, b"moved", 5, [("Location", location)])
            return
        if kind == "status":
            self.send_body(int(step[1]), b"no", 2)
            return
        if kind == "full":
            start, requested = 0, None
        if requested and start >= total and kind == "range":
            self.send_body(416, b"", 0, [("Content-Range", "bytes */%d" % total)])
            return
        sent = total - start
        length = sent + (1 if kind == "extra" else -1 if kind == "short" else 0)
        if kind == "drop":
            sent = min(sent, int(step[1]))
        if kind == "short":
            sent -= 1
        headers = []
        status = 200
        if kind == "content-range":
            status = 206
            text = " ".join(step[1:])
            headers.append(("Content-Range", text.format(start=start, last=total - 1, total=total)))
        elif requested:
            status = 206
            headers.append(("Content-Range", "bytes %d-%d/%d" % (start, total - 1, total)))
        self.send_response(status)
        self.send_header("Content-Length", str(length))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.stream(path, start, sent)
        if kind == "extra":
            self.wfile.write(b"!")
        self.wfile.flush()

    def do_GET(self):
        parts = self.path.lstrip("/").split("/")
        route, rest = parts[0], parts[1:]
        if len(parts) >= 5 and parts[2] == "resolve":
            self.serve_hub("/".join(parts))
            return
        if route == "redirect":
            scheme, host = rest[0], rest[1]
            self.send_body(302, b"moved", 5,
                           [("Location", "%s://%s:%d/%s" % (scheme, host, self.port, "/".join(rest[2:])))])
            return
        if route == "status":
            code, relative = int(rest[0]), "/".join(rest[1:])
            body = self.read(relative)
            if body is None:
                return
            if code == 304:
                self.send_body(304, b"")
            else:
                self.send_body(code, body, len(body), [("Content-Range", "bytes 0-%d/%d" % (len(body) - 1, len(body)))])
            return
        body = self.read("/".join(rest))
        if body is None:
            return
        if route == "files":
            self.send_body(200, body, len(body))
        elif route == "nolength":
            self.send_body(200, body)
        elif route == "nolength-extra":
            self.send_body(200, body + b"!")
        elif route == "overannounce":
            self.send_body(200, body + b"!", len(body) + 1)
        elif route == "wrong":
            self.send_body(200, body[:-1] + bytes([body[-1] ^ 1]), len(body))
        elif route == "stall":
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            time.sleep(120)
        else:
            self.send_error(404)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--certificates", required=True)
    parser.add_argument("--hosts", required=True)
    arguments = parser.parse_args()

    make_certificates(arguments.certificates, arguments.hosts.split(","))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    folder = pathlib.Path(arguments.certificates)
    context.load_cert_chain(folder / "server.pem", folder / "server.key")

    Handler.root = pathlib.Path(arguments.root).resolve()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    Handler.port = server.server_address[1]

    def handshake_in_worker(request, client_address):
        try:
            request.do_handshake()
        except (ssl.SSLError, OSError):
            return
        Handler(request, client_address, server)

    server.finish_request = handshake_in_worker
    # A client that hangs up mid-body is part of the tests, not an error worth a traceback.
    server.handle_error = lambda request, client_address: None
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % Handler.port, flush=True)
    sys.stdin.read()  # the test closes our input when it is done
    os._exit(0)


if __name__ == "__main__":
    main()
