"""A scripted gRPC audio service over TLS on loopback, for the audio call's tests.

Usage: fake_audio_service.py SCRIPT RECORDS CERT KEY

Serves both EnhanceAudio method paths through generic stream-stream handlers that see raw message
bytes (no protobuf package, no generated code). SCRIPT is a JSON list, one entry per call, in call
order; an entry may hold:
  "initial_metadata":  [[name, value], ...] sent first
  "abort":             {"code": N, "message": text}: end with this status before reading the request
  "read_request":      false to answer before reading the request (default true)
  "replies":           a list of steps, in order:
                         {"hex": "..."}                 one reply message, raw bytes
                         {"audio_of_length": N}         one message of exactly N bytes, holding
                                                        field 1
                         {"echo_pieces": K, "config_between": bool}
                                                        the received audio in K audio messages,
                                                        with a config-only message between them
                         {"delay": seconds}
                         {"say": text}                  prints the text as a line on stdout
  "stall":             seconds to wait before the end, ending early when the client cancels
  "trailing_metadata": [[name, value], ...]
  "code", "message":   the final status (default 0, "")
Each call is recorded as one JSON line in RECORDS: method path, metadata pairs, time_remaining(),
the received messages in hex, and whether the client cancelled. Prints "READY <port>" once serving.

SCRIPT may instead be the object {"http1_only": true}: then a plain TLS server that offers only
"http/1.1" in ALPN stands in for the service. It records one JSON line per connection whose
handshake completed: the protocol ALPN selected (null for none), how many bytes arrived after the
handshake, and whether they held an authorization header. A request head is answered with a 200.

Or SCRIPT may be {"h2_head": true}: then a bare HTTP/2 server over TLS (ALPN "h2") records the
first request's head exactly as it arrived, as one JSON line {"header_block": hex}: the HPACK
block of its HEADERS and CONTINUATION frames, for the test to decode, since a gRPC server hands
over only the metadata it does not keep for itself. The call is answered with a trailers-only
reply, status 12 (Unimplemented), message "head recorded".
"""

import json
import socket
import ssl
import sys
import threading
import time
from concurrent import futures

import grpc

SERVICES = {
    "nvidia.ai4m.bnr.v1.BNR": "EnhanceAudio",
    "nvidia.ai4m.studiovoice.v1.StudioVoice": "EnhanceAudio",
}


def read_varint(data, at):
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def audio_of(message):
    """The bytes of field 1 of a request message, or None."""
    at = 0
    audio = None
    while at < len(message):
        key, at = read_varint(message, at)
        if key & 7 != 2:
            raise ValueError("unexpected wire type")
        length, at = read_varint(message, at)
        if key >> 3 == 1:
            audio = message[at:at + length]
        at += length
    return audio


def audio_message(piece):
    return b"\x0a" + varint(len(piece)) + piece


def status_code(number):
    for status in grpc.StatusCode:
        if status.value[0] == number:
            return status
    raise ValueError("unknown status %d" % number)


class Fake:
    def __init__(self, script, records):
        self.script = script
        self.records = records
        self.calls = 0
        self.lock = threading.Lock()

    def record(self, entry):
        with self.lock:
            with open(self.records, "a") as out:
                out.write(json.dumps(entry) + "\n")

    def handler(self, path):
        def serve(request_iterator, context):
            with self.lock:
                index = self.calls
                self.calls += 1
            step = self.script[index] if index < len(self.script) else {}
            entry = {
                "method": path,
                "metadata": [[k, v if isinstance(v, str) else v.hex()]
                             for k, v in context.invocation_metadata()],
                "time_remaining": context.time_remaining(),
                "messages": [],
                "cancelled": False,
            }
            if step.get("initial_metadata"):
                context.send_initial_metadata(tuple(map(tuple, step["initial_metadata"])))
            if "abort" in step:
                self.record(entry)
                if step.get("trailing_metadata"):
                    context.set_trailing_metadata(tuple(map(tuple, step["trailing_metadata"])))
                context.abort(status_code(step["abort"]["code"]), step["abort"]["message"])
            received = []
            if step.get("read_request", True):
                for message in request_iterator:
                    received.append(message)
            entry["messages"] = [m.hex() for m in received]
            audio = b"".join(a for a in map(audio_of, received) if a is not None)
            try:
                yield from self.replies(step, audio, context)
            finally:
                # Also when the client resets the stream while a reply is going out.
                entry["cancelled"] = not context.is_active()
                self.record(entry)
            if step.get("trailing_metadata"):
                context.set_trailing_metadata(tuple(map(tuple, step["trailing_metadata"])))
            code = step.get("code", 0)
            if code != 0:
                context.abort(status_code(code), step.get("message", ""))
        return serve

    @staticmethod
    def replies(step, audio, context):
        for reply in step.get("replies", []):
            if "hex" in reply:
                yield bytes.fromhex(reply["hex"])
            elif "audio_of_length" in reply:
                total = reply["audio_of_length"]
                n = total - 1
                while 1 + len(varint(n)) + n > total:
                    n -= 1
                yield audio_message(b"\x00" * n)
            elif "echo_pieces" in reply:
                count = reply["echo_pieces"]
                size = -(-len(audio) // count)
                for i in range(count):
                    if i > 0 and reply.get("config_between"):
                        yield b"\x12\x00"
                    yield audio_message(audio[i * size:(i + 1) * size])
            elif "delay" in reply:
                time.sleep(reply["delay"])
            elif "say" in reply:
                print(reply["say"], flush=True)
        if "stall" in step:
            until = time.monotonic() + step["stall"]
            while time.monotonic() < until and context.is_active():
                time.sleep(0.01)


def serve_tls(alpn, records, cert, key, handle):
    """Serves TLS connections that may select `alpn`, each on a thread of its own: handle(tls,
    record) speaks on one, record(entry) adds a JSON line to RECORDS."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols([alpn])
    listener = socket.create_server(("127.0.0.1", 0))
    print("READY %d" % listener.getsockname()[1], flush=True)
    lock = threading.Lock()

    def record(entry):
        with lock:
            with open(records, "a") as out:
                out.write(json.dumps(entry) + "\n")

    def serve(connection):
        try:
            tls = context.wrap_socket(connection, server_side=True)
        except (ssl.SSLError, OSError):
            connection.close()
            return
        tls.settimeout(10)
        try:
            handle(tls, record)
        except (ssl.SSLError, OSError, EOFError):
            pass
        tls.close()

    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve, args=(connection,), daemon=True).start()


def answer_http1(tls, record):
    received = b""
    answered = False
    try:
        while True:
            data = tls.recv(65536)
            if not data:
                break
            received += data
            if not answered and b"\r\n\r\n" in received:
                answered = True
                tls.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n")
    except (ssl.SSLError, OSError):
        pass
    record({"alpn": tls.selected_alpn_protocol(), "received": len(received),
            "authorization": b"authorization" in received.lower()})


H2_HEADERS, H2_SETTINGS, H2_CONTINUATION = 1, 4, 9
H2_END_STREAM, H2_ACK, H2_END_HEADERS, H2_PADDED, H2_PRIORITY = 0x1, 0x1, 0x4, 0x8, 0x20


def h2_frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + \
        payload


def hpack_literal(name, value):
    """A field as an HPACK literal without indexing, its name and value plain (short) strings."""
    name, value = name.encode(), value.encode()
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def record_h2_head(tls, record):
    pending = bytearray()

    def read(count):
        while len(pending) < count:
            data = tls.recv(65536)
            if not data:
                raise EOFError()
            pending.extend(data)
        out = bytes(pending[:count])
        del pending[:count]
        return out

    read(24)  # the client's preface
    tls.sendall(h2_frame(H2_SETTINGS, 0, 0))
    block, stream = b"", 0
    while True:
        head = read(9)
        kind, flags = head[3], head[4]
        payload = read(int.from_bytes(head[:3], "big"))
        if kind == H2_SETTINGS and not flags & H2_ACK:
            tls.sendall(h2_frame(H2_SETTINGS, H2_ACK, 0))
        elif kind in (H2_HEADERS, H2_CONTINUATION):
            stream = int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
            if kind == H2_HEADERS and flags & H2_PADDED:
                payload = payload[1:len(payload) - payload[0]]
            if kind == H2_HEADERS and flags & H2_PRIORITY:
                payload = payload[5:]
            block += payload
            if flags & H2_END_HEADERS:
                break
    record({"header_block": block.hex()})
    reply = b"\x88" + hpack_literal("content-type", "application/grpc") + \
        hpack_literal("grpc-status", "12") + hpack_literal("grpc-message", "head recorded")
    tls.sendall(h2_frame(H2_HEADERS, H2_END_HEADERS | H2_END_STREAM, stream, reply))
    while tls.recv(65536):
        pass


def main():
    script_path, records, cert, key = sys.argv[1:5]
    with open(script_path) as f:
        script = json.load(f)
    if isinstance(script, dict) and script.get("http1_only"):
        serve_tls("http/1.1", records, cert, key, answer_http1)
        return
    if isinstance(script, dict) and script.get("h2_head"):
        serve_tls("h2", records, cert, key, record_h2_head)
        return
    with open(cert, "rb") as f:
        cert_pem = f.read()
    with open(key, "rb") as f:
        key_pem = f.read()
    fake = Fake(script, records)
    server = grpc.server(
        futures.ThreadPoolExecutor(max_workers=4),
        options=[("grpc.max_receive_message_length", 64 * 1024 * 1024),
                 ("grpc.max_send_message_length", 64 * 1024 * 1024)])
    for service, method in SERVICES.items():
        handler = grpc.stream_stream_rpc_method_handler(fake.handler("/%s/%s" % (service, method)))
        server.add_generic_rpc_handlers(
            (grpc.method_handlers_generic_handler(service, {method: handler}),))
    port = server.add_secure_port("127.0.0.1:0",
                                  grpc.ssl_server_credentials([(key_pem, cert_pem)]))
    server.start()
    print("READY %d" % port, flush=True)
    server.wait_for_termination()


if __name__ == "__main__":
    main()
