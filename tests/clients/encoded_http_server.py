#!/usr/bin/env python3
"""A small HTTP server on 127.0.0.1 that serves files gzip- or deflate-encoded.

    encoded_http_server.py [--quor-dir DIR] PORT_FILE MAX_REQUESTS SECONDS FILE...

Listens on an ephemeral port, which it writes to PORT_FILE once it is ready, and answers
GET /[pieces/]<body>/<n> with the n-th FILE encoded as <body>:

    gzip, deflate       made by this interpreter's own zlib (deflate is a zlib stream, as HTTP
                        means it); the server runs without libklex
    identity            the file as it is
    quor-deflate,       the QUOR frame DIR/<n>.quor (made beforehand by libklex), sent with
    quor-gzip           Content-Encoding deflate or gzip: a client learns what it holds only
                        from its first bytes
    hostile-deflate,    a 15-byte QUOR frame with a valid header whose one block claims 1 MiB
    hostile-gzip        from two bytes of payload and is followed by nothing (n is ignored)

With the pieces/ prefix the body goes out in HTTP/1.1 chunks of 1 to 13 bytes, each sent by
itself, so that the client's decoder is handed a few bytes at a time. Requests are served at
the same time, each on its own thread. The server stops by itself once it has answered
MAX_REQUESTS requests, or after SECONDS seconds, whichever comes first.
"""
import argparse
import gzip
import http.server
import os
import socket
import threading
import time
import zlib

PIECE_SIZES = (1, 5, 2, 13, 3, 8, 1, 1, 6, 11, 4, 7)


def xxh32(data, seed=0):
    """XXH32 of a short input (under 16 bytes), for the header checksum of the hostile frame."""
    p1, p2, p3, p4, p5 = 2654435761, 2246822519, 3266489917, 668265263, 374761393
    assert len(data) < 16
    mask = 0xFFFFFFFF

    def rotl(x, r):
        return ((x << r) | (x >> (32 - r))) & mask

    h = (seed + p5 + len(data)) & mask
    i = 0
    while i + 4 <= len(data):
        h = (h + int.from_bytes(data[i:i + 4], "little") * p3) & mask
        h = (rotl(h, 17) * p4) & mask
        i += 4
    for b in data[i:]:
        h = (h + b * p5) & mask
        h = (rotl(h, 11) * p1) & mask
    h ^= h >> 15
    h = (h * p2) & mask
    h ^= h >> 13
    h = (h * p3) & mask
    return h ^ (h >> 16)


def hostile_frame():
    # Header: magic, descriptor (LZ4, several blocks, content checksum), block size 1 MiB,
    # header checksum. Then one compressed block that is not the last: payload size 2,
    # decoded size 1 MiB, and two bytes that begin an LZ4 literal run and never end it.
    descriptor_and_block_size = bytes([0x21, 10])
    header = (b"\x28\xb5\x2f\xfd" + descriptor_and_block_size
              + bytes([(xxh32(descriptor_and_block_size) >> 8) & 0xFF]))
    block_header = ((2 << 3) | (1 << 1)).to_bytes(3, "little")
    decoded_size = (1 << 20).to_bytes(3, "little")
    frame = header + block_header + decoded_size + b"\xf0\xff"
    assert len(frame) == 15
    return frame


def bodies_for(path, index, quor_dir):
    with open(path, "rb") as f:
        payload = f.read()
    bodies = {
        "gzip": ("gzip", gzip.compress(payload, compresslevel=6)),
        "deflate": ("deflate", zlib.compress(payload, 6)),
        "identity": (None, payload),
    }
    if quor_dir:
        with open(os.path.join(quor_dir, f"{index}.quor"), "rb") as f:
            frame = f.read()
        bodies["quor-deflate"] = ("deflate", frame)
        bodies["quor-gzip"] = ("gzip", frame)
    return bodies


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quor-dir")
    parser.add_argument("port_file")
    parser.add_argument("max_requests", type=int)
    parser.add_argument("seconds", type=float)
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    bodies = [bodies_for(path, i, args.quor_dir) for i, path in enumerate(args.files)]
    hostile = hostile_frame()

    served = [0]
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def find_body(self):
            parts = self.path.strip("/").split("/")
            in_pieces = parts[0] == "pieces"
            if in_pieces:
                parts = parts[1:]
            name, index = parts[0], int(parts[1])
            if name.startswith("hostile-"):
                return in_pieces, name[len("hostile-"):], hostile
            encoding, body = bodies[index][name]
            return in_pieces, encoding, body

        def do_GET(self):
            try:
                self.answer()
            finally:
                with lock:
                    served[0] += 1

        def answer(self):
            try:
                in_pieces, encoding, body = self.find_body()
            except (IndexError, KeyError, ValueError):
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Connection", "close")
            if encoding:
                self.send_header("Content-Encoding", encoding)
            if in_pieces:
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                self.send_in_pieces(body)
            else:
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        def send_in_pieces(self, body):
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.wfile.flush()
            pos, n = 0, 0
            while pos < len(body):
                piece = body[pos:pos + PIECE_SIZES[n % len(PIECE_SIZES)]]
                pos, n = pos + len(piece), n + 1
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(args.port_file + ".tmp", args.port_file)

    deadline = time.monotonic() + args.seconds
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
    try:
        while served[0] < args.max_requests and time.monotonic() < deadline:
            time.sleep(0.1)
    finally:
        server.shutdown()
        server.server_close()


if __name__ == "__main__":
    main()
