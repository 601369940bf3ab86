"""The real agent's answers, checked against docs/openapi.yaml.

Starts the quorvel binary off-screen (QT_QPA_PLATFORM=offscreen) with a throw-away HOME whose
config.toml allows one origin and names no certificate, sends raw HTTP requests (so that Origin
and Host can be anything) and checks each answer's status, headers and JSON body against the
document, plus what the case itself expects (error code, message, a header that must be absent).

    api_conformance_test.py QUORVEL_BINARY OPENAPI_YAML
"""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from openapi_check import OpenApi  # noqa: E402

ALLOWED = "https://app.example"
OTHER = "https://outro.example"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def exchange(port, raw, timeout=20):
    """Sends raw request bytes; returns (status, {header: value}, body text)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(raw)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    data = b"".join(chunks)
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body.decode("utf-8")


def request(method, path, headers=(), body=b"", content_length=None):
    lines = [f"{method} {path} HTTP/1.1"]
    lines += [f"{k}: {v}" for k, v in headers]
    if body or content_length is not None or method == "POST":
        lines.append(f"Content-Length: {len(body) if content_length is None else content_length}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8") + body


def sign_body(document_b64, name="contrato.pdf", **members):
    return json.dumps({"document_bytes": document_b64, "document_name": name, **members}).encode()


# (name, method, path, extra headers, body, Content-Length override, status, expectations)
# Host is added as 127.0.0.1:PORT unless the case names one; "{port}" is replaced.
# expectations: error, message, json (whole body), absent (headers that must be missing),
# present ({header: value}).
CASES = [
    ("health", "GET", "/health", [("Origin", ALLOWED)], b"", None, 200,
     {"present": {"access-control-allow-origin": ALLOWED}}),
    ("no certificate loaded", "GET", "/certificates", [("Origin", ALLOWED)], b"", None, 200,
     {"json": {"certificate": None, "certificates": [], "certificates_allowed": False}}),
    ("request without Origin", "GET", "/health", [], b"", None, 403,
     {"error": "FORBIDDEN", "message": "Cabeçalho Origin obrigatório.",
      "absent": ["access-control-allow-origin"]}),
    ("origin not on the list", "GET", "/health", [("Origin", OTHER)], b"", None, 403,
     {"error": "FORBIDDEN", "message": "Origem não autorizada.",
      "absent": ["access-control-allow-origin"]}),
    ("a signature from an origin not on the list", "POST", "/sign",
     [("Origin", OTHER), ("Content-Type", "application/json")], sign_body("QUJD"), None, 403,
     {"error": "FORBIDDEN", "message": "Origem não autorizada.",
      "absent": ["access-control-allow-origin"]}),
    ("unknown route", "GET", "/nada", [("Origin", ALLOWED)], b"", None, 404,
     {"error": "NOT_FOUND", "message": "Rota não encontrada."}),
    ("GET on /sign", "GET", "/sign", [("Origin", ALLOWED)], b"", None, 404, {"error": "NOT_FOUND"}),
    ("POST on /health", "POST", "/health", [("Origin", ALLOWED)], b"{}", None, 404,
     {"error": "NOT_FOUND"}),
    ("preflight of a signature", "OPTIONS", "/sign",
     [("Origin", ALLOWED), ("Access-Control-Request-Method", "POST"),
      ("Access-Control-Request-Headers", "content-type")], b"", None, 204,
     {"present": {"access-control-allow-origin": ALLOWED}}),
    ("preflight on any path", "OPTIONS", "/qualquer/coisa", [("Origin", ALLOWED)], b"", None, 204,
     {}),
    ("preflight from an origin not on the list", "OPTIONS", "/sign",
     [("Origin", OTHER), ("Access-Control-Request-Method", "POST")], b"", None, 403,
     {"error": "FORBIDDEN", "absent": ["access-control-allow-origin"]}),
    ("a signature with no certificate loaded", "POST", "/sign",
     [("Origin", ALLOWED), ("Content-Type", "application/json")],
     sign_body("JVBERi0xLjcK"), None, 503, {"error": "CERTIFICATE_NOT_CONFIGURED"}),
    ("an unknown format", "POST", "/sign", [("Origin", ALLOWED)],
     sign_body("JVBERi0xLjcK", format="xades"), None, 422,
     {"error": "INVALID_REQUEST", "message": "Formato de assinatura desconhecido."}),
    ("a PDF member without the PDF format", "POST", "/sign", [("Origin", ALLOWED)],
     sign_body("JVBERi0xLjcK", format="cades-detached", reason="Aprovo"), None, 422,
     {"error": "INVALID_REQUEST"}),
    ("a PDF signature of a document that is not a PDF", "POST", "/sign", [("Origin", ALLOWED)],
     sign_body("bsOjbyDDqSBQREY=", format="pades"), None, 422,
     {"error": "INVALID_DOCUMENT", "message": "O documento não é um PDF válido."}),
    ("document that is not base64", "POST", "/sign", [("Origin", ALLOWED)],
     sign_body("não é base64!"), None, 422, {"error": "INVALID_DOCUMENT"}),
    ("empty body", "POST", "/sign", [("Origin", ALLOWED)], b"", 0, 422,
     {"error": "INVALID_DOCUMENT"}),
    ("body that is not JSON", "POST", "/sign", [("Origin", ALLOWED)], b"isto nao e json", None,
     422, {"error": "INVALID_REQUEST"}),
    ("body over 50 MiB announced", "POST", "/sign", [("Origin", ALLOWED)], b"", 52428801, 422,
     {"error": "INVALID_REQUEST"}),
    ("JSON that is not an object", "POST", "/sign", [("Origin", ALLOWED)], b"[1, 2]", None, 500,
     {"error": "INTERNAL_ERROR", "message": "Erro interno."}),
    ("a method the agent does not implement", "PUT", "/health", [("Origin", ALLOWED)], b"",
     None, 501, {}),
    ("Host localhost with the port", "GET", "/health",
     [("Host", "localhost:{port}"), ("Origin", ALLOWED)], b"", None, 200, {}),
    ("Host 127.0.0.1 without the port", "GET", "/health",
     [("Host", "127.0.0.1"), ("Origin", ALLOWED)], b"", None, 200, {}),
    ("Host localhost without the port", "GET", "/certificates",
     [("Host", "localhost"), ("Origin", ALLOWED)], b"", None, 200, {}),
    ("Host of another name", "GET", "/health",
     [("Host", "rebind.example:{port}"), ("Origin", ALLOWED)], b"", None, 403,
     {"error": "FORBIDDEN", "message": "Host não permitido."}),
    ("Host of a name that resolves to loopback", "GET", "/certificates",
     [("Host", "127.0.0.1.nip.io:{port}"), ("Origin", ALLOWED)], b"", None, 403,
     {"error": "FORBIDDEN", "message": "Host não permitido."}),
    ("private-network preflight", "OPTIONS", "/sign",
     [("Origin", ALLOWED), ("Access-Control-Request-Method", "POST"),
      ("Access-Control-Request-Private-Network", "true")], b"", None, 204,
     {"present": {"access-control-allow-private-network": "true", "vary": "Origin"}}),
    ("private-network preflight from an origin not on the list", "OPTIONS", "/sign",
     [("Origin", OTHER), ("Access-Control-Request-Private-Network", "true")], b"", None, 403,
     {"absent": ["access-control-allow-origin", "access-control-allow-private-network"]}),
    ("Vary on an allowed answer", "GET", "/certificates", [("Origin", ALLOWED)], b"", None, 200,
     {"present": {"vary": "Origin"}}),
]


def run_case(api, port, case):
    name, method, path, headers, body, length, status, expect = case
    headers = [(k, v.replace("{port}", str(port))) for k, v in headers]
    if not any(k == "Host" for k, _ in headers):
        headers.insert(0, ("Host", f"127.0.0.1:{port}"))
    got_status, got_headers, got_body = exchange(port, request(method, path, headers, body, length))
    problems = []
    if got_status != status:
        problems.append(f"status {got_status}, expected {status}: {got_body[:300]}")
    else:
        problems += api.check(method, path, got_status, got_headers, got_body)
    parsed = None
    if "error" in expect or "message" in expect or "json" in expect:
        try:
            parsed = json.loads(got_body)
        except ValueError:
            problems.append(f"body is not JSON: {got_body[:200]!r}")
    if parsed is not None:
        for key in ("error", "message"):
            if key in expect and parsed.get(key) != expect[key]:
                problems.append(f"{key} {parsed.get(key)!r}, expected {expect[key]!r}")
        if "json" in expect and parsed != expect["json"]:
            problems.append(f"body {parsed!r}, expected {expect['json']!r}")
    for header in expect.get("absent", []):
        if header in got_headers:
            problems.append(f"header {header} must be absent, is {got_headers[header]!r}")
    for header, value in expect.get("present", {}).items():
        if got_headers.get(header) != value:
            problems.append(f"header {header} is {got_headers.get(header)!r}, expected {value!r}")
    return [f"{name} ({method} {path}): {p}" for p in problems]


def main(argv):
    binary, openapi = argv[1:3]
    api = OpenApi(openapi)
    port = free_port()
    with tempfile.TemporaryDirectory() as home:
        config_dir = os.path.join(home, ".config", "quorvel")
        os.makedirs(config_dir)
        with open(os.path.join(config_dir, "config.toml"), "w", encoding="utf-8") as f:
            f.write(f'[server]\nhost = "127.0.0.1"\nport = {port}\n'
                    f'allowed_origins = ["{ALLOWED}"]\n')
        log_path = os.path.join(home, "agent.log")
        env = dict(os.environ, HOME=home, QT_QPA_PLATFORM="offscreen")
        with open(log_path, "wb") as log:
            agent = subprocess.Popen([binary], env=env, stderr=log, stdout=subprocess.DEVNULL)
        try:
            ready = f"quorvel.ready http://127.0.0.1:{port}"
            for _ in range(300):
                with open(log_path, encoding="utf-8", errors="replace") as f:
                    if ready in f.read():
                        break
                if agent.poll() is not None:
                    break
                time.sleep(0.1)
            else:
                agent.poll()
            with open(log_path, encoding="utf-8", errors="replace") as f:
                log_text = f.read()
            if ready not in log_text:
                print(f"FAIL: the agent did not get ready\n--- agent log ---\n{log_text}")
                return 1

            cases = CASES
            problems = []
            failed = 0
            for case in cases:
                found = run_case(api, port, case)
                print(("FAIL  " if found else "ok    ") + case[0])
                problems += found
                failed += bool(found)
        finally:
            agent.send_signal(signal.SIGTERM)
            try:
                agent.wait(timeout=10)
            except subprocess.TimeoutExpired:
                agent.kill()
                agent.wait()
    for problem in problems:
        print(f"FAIL: {problem}")
    print(f"{len(cases) - failed} passed, {failed} failed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
