#!/usr/bin/env python3
"""A small HTTP server on 127.0.0.1 that serves files gzip- or deflate-encoded.

    encoded_http_server.py PORT_FILE MAX_REQUESTS SECONDS FILE...

Listens on an ephemeral port, which it writes to PORT_FILE once it is ready, and answers
GET /<encoding>/<n> with the n-th FILE encoded as gzip, deflate (a zlib stream, as HTTP means
it) or identity. It stops by itself after MAX_REQUESTS requests or SECONDS seconds, whichever
comes first. The encodings are made by this interpreter's own zlib: the server runs without
libklex.
"""
import gzip
import http.server
import os
import sys
import time
import zlib


def encodings(payload):
    return {
        "gzip": gzip.compress(payload, compresslevel=6),
        "deflate": zlib.compress(payload, 6),
        "identity": payload,
    }


def main():
    port_file, max_requests, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    bodies = []
    for path in sys.argv[4:]:
        with open(path, "rb") as f:
            bodies.append(encodings(f.read()))

    served = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            served[0] += 1
            parts = self.path.strip("/").split("/")
            try:
                encoding, index = parts[0], int(parts[1])
                body = bodies[index][encoding]
            except (IndexError, KeyError, ValueError):
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if encoding != "identity":
                self.send_header("Content-Encoding", encoding)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    server.timeout = 0.5
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)

    deadline = time.monotonic() + seconds
    try:
        while served[0] < max_requests and time.monotonic() < deadline:
            server.handle_request()
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
