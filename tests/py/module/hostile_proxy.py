"""A hostile stand-in in front of the local SEA service, for faults the service
itself cannot commit: answers rewritten, bodies that never end or are too long,
compressed bombs. Everything is forwarded as it is unless a hook takes it.

    proxy = HostileProxy(sea)              # a context manager
    proxy.rewrite = lambda method, path, answer: answer   # API JSON answers (a dict,
                                                          # or the answer's text as a str)
    proxy.take = lambda handler, method, path: False      # True: answered here
    kernel.Session(proxy.base_url, sea.http_path, access_token=sea.token)

Links in API answers are pointed at the proxy ("/_storage" + the storage path),
so storage requests pass through it too. `requests` lists (method, path) in
arrival order.
"""
import http.client
import http.server
import json
import re
import urllib.parse

import lz4.frame

from local_sea.testing import LoopbackHttpServer

STORAGE = "/_storage"
CHUNK_PATH = STORAGE + r"/results/[^/?]+/{}(\?|$)"  # the storage path of one chunk


class HostileProxy(LoopbackHttpServer):
    def __init__(self, sea):
        self.sea = sea
        self.rewrite = None
        self.take = None
        self.requests = []
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _any(self):
                method, path = self.command, self.path
                proxy.requests.append((method, path))
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                try:
                    if proxy.take and proxy.take(self, method, path):
                        self.close_connection = True
                        return
                    proxy._forward(self, method, path, body)
                except (BrokenPipeError, ConnectionResetError):
                    self.close_connection = True

            do_GET = do_POST = do_DELETE = _any

        self._listen(Handler, "127.0.0.1")

    def serve_storage_body(self, chunk, body, byte_count=None):
        """Answers the storage requests of `chunk` (every chunk when None) with
        `body`; its links announce `byte_count`, by default that length."""
        pattern = CHUNK_PATH.format("[0-9]+" if chunk is None else chunk)

        def change(link):
            if chunk is None or link["chunk_index"] == chunk:
                link["byte_count"] = len(body) if byte_count is None else byte_count

        def take(handler, method, path):
            if not re.match(pattern, path):
                return False
            handler.send_response(200)
            handler.send_header("Content-Length", str(len(body)))
            handler.end_headers()
            handler.wfile.write(body)
            return True

        self.rewrite = lambda method, path, answer: lie_about_links(answer, change)
        self.take = take

    def downloads(self, chunk):
        """How many storage requests for `chunk` arrived."""
        return sum(1 for _, path in self.requests if re.match(CHUNK_PATH.format(chunk), path))

    def _forward(self, handler, method, path, body):
        upstream = self.sea.storage_url if path.startswith(STORAGE) else self.sea.base_url
        if path.startswith(STORAGE):
            path = path[len(STORAGE):]
        parts = urllib.parse.urlsplit(upstream)
        connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
        headers = {k: v for k, v in handler.headers.items() if k.lower() not in ("host", "accept-encoding")}
        connection.request(method, path, body=body or None, headers=headers)
        answer = connection.getresponse()
        data = answer.read()
        connection.close()
        content_type = answer.getheader("Content-Type") or ""
        if content_type.startswith("application/json") and not path.startswith("/_control"):
            text = data.decode().replace(self.sea.storage_url, self.base_url + STORAGE)
            if self.rewrite:
                rewritten = self.rewrite(method, path, json.loads(text))
                text = rewritten if isinstance(rewritten, str) else json.dumps(rewritten)
            data = text.encode()
        handler.send_response(answer.status)
        for name, value in answer.getheaders():
            if name.lower() not in ("content-length", "transfer-encoding", "connection", "date", "server"):
                handler.send_header(name, value)
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)


def send_endless(handler, headers=(), piece=b"[" * 65536):
    """A 200 answer whose chunked body never ends (until the peer goes)."""
    handler.send_response(200)
    for name, value in headers:
        handler.send_header(name, value)
    handler.send_header("Transfer-Encoding", "chunked")
    handler.end_headers()
    frame = b"%x\r\n%s\r\n" % (len(piece), piece)
    while True:
        handler.wfile.write(frame)


def lie_about_links(answer, change):
    """Applies `change` to every link of an API answer (statement or chunk page)."""
    links = (answer.get("result") or {}).get("external_links") or answer.get("external_links") or []
    for link in links:
        change(link)
    return answer


def lz4_bomb(unpacked):
    """One LZ4 frame of `unpacked` zero bytes (whole 4 MiB blocks), about 1/255 of that long."""
    packer = lz4.frame.LZ4FrameCompressor(block_size=lz4.frame.BLOCKSIZE_MAX4MB, block_linked=False,
                                          content_checksum=False, auto_flush=True)
    head, block, tail = packer.begin(), packer.compress(bytes(4 << 20)), packer.flush()
    return head + block * (unpacked >> 22) + tail


CHUNK_REQUEST = re.compile(r"/result/chunks/(\d+)")


def answer_chunk_with_another(asked, answered, times=None):
    """A rewrite answering the first `times` requests (all when None) for
    inline chunk `asked` with the answer the service gave for chunk `answered`
    (which the kernel asked for before)."""
    seen, served = {}, [0]

    def rewrite(method, path, answer):
        request = CHUNK_REQUEST.search(path)
        index = int(request.group(1)) if request else None
        if index == answered:
            seen[answered] = answer
        if index == asked and (times is None or served[0] < times):
            served[0] += 1
            return seen[answered]
        return answer

    return rewrite


def place_link_on_other_object(moved, source):
    """A rewrite giving chunk `moved`'s link the row offset and object of
    chunk `source` (both links in one answer)."""
    def rewrite(method, path, answer):
        links = {link["chunk_index"]: link for link in (answer.get("result") or answer).get("external_links") or []}
        if moved in links and source in links:
            for key in ("row_offset", "external_link", "byte_count", "http_headers"):
                links[moved][key] = links[source][key]
        return answer

    return rewrite


def change_manifest(change):
    """A rewrite applying `change` to the manifest of every answer that has one."""
    def rewrite(method, path, answer):
        if answer.get("manifest"):
            change(answer["manifest"])
        return answer

    return rewrite
