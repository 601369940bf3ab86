"""Checks one HTTP answer of the agent against docs/openapi.yaml: the status must be described
for that method and path, the JSON body must match the described schema (JSON Schema 2020-12)
and the described headers must be there with the described values.

As a program it checks answers saved as JSON records:
    openapi_check.py OPENAPI RECORD.json...
where each record is {"method", "path", "status", "headers": {name: value}, "body": text} and
may say "headers_complete": false (headers as a browser page sees them: only the body counts).
"""

import json
import sys

import jsonschema
import yaml


class OpenApi:
    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            self.doc = yaml.safe_load(f)
        self.resolver = jsonschema.RefResolver(base_uri="", referrer=self.doc)

    def _deref(self, node):
        while isinstance(node, dict) and "$ref" in node:
            node = self.resolver.resolve(node["$ref"])[1]
        return node

    def operation(self, method, path):
        """The operation that answers METHOD PATH: the path's own, else the catch-all's."""
        method = method.lower()
        route = path.split("?", 1)[0]
        paths = self.doc["paths"]
        for candidate in (route, "/{path}"):
            item = paths.get(candidate)
            if item and method in item:
                return candidate, item[method]
        return None, None

    def check(self, method, path, status, headers, body, headers_complete=True):
        """The problems found in one answer (an empty list when it conforms).

        headers: {name: value} (any case); body: the body as text. headers_complete=False: the
        headers are what a browser page sees (CORS hides most), so only the body is checked."""
        headers = {k.lower(): v for k, v in headers.items()}
        where = f"{method} {path} -> {status}"
        route, op = self.operation(method, path)
        if op is None:
            return [f"{where}: {method} {path} is not described"]
        response = op.get("responses", {}).get(str(status))
        if response is None:
            return [f"{where}: status {status} is not described for {method} {route}"]
        response = self._deref(response)
        problems = []

        for name, header in (response.get("headers") or {}).items() if headers_complete else ():
            header = self._deref(header)
            value = headers.get(name.lower())
            if value is None:
                if header.get("required"):
                    problems.append(f"{where}: header {name} is missing")
                continue
            try:
                self._validate(value, header.get("schema", {}))
            except jsonschema.ValidationError as e:
                problems.append(f"{where}: header {name}: {e.message}")

        content = response.get("content")
        if not content:
            if body:
                problems.append(f"{where}: a body where none is described: {body[:200]!r}")
            return problems
        media = headers.get("content-type", "").split(";", 1)[0].strip()
        if media not in content:
            problems.append(f"{where}: content type {media!r}, described: {sorted(content)}")
            return problems
        if media == "application/json":
            try:
                value = json.loads(body)
            except ValueError as e:
                problems.append(f"{where}: body is not JSON ({e}): {body[:200]!r}")
                return problems
            schema = content[media].get("schema", {})
            validator = jsonschema.Draft202012Validator(
                schema, resolver=self.resolver, format_checker=jsonschema.FormatChecker()
            )
            for error in sorted(validator.iter_errors(value), key=lambda e: list(e.path)):
                at = "/".join(str(p) for p in error.absolute_path) or "(body)"
                problems.append(f"{where}: {at}: {error.message[:300]}")
        return problems

    def _validate(self, value, schema):
        jsonschema.Draft202012Validator(schema, resolver=self.resolver).validate(value)


def main(argv):
    args = argv[1:]
    if len(args) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    api = OpenApi(args[0])
    problems = []
    for record_path in args[1:]:
        with open(record_path, encoding="utf-8") as f:
            record = json.load(f)
        problems += api.check(record["method"], record["path"], record["status"],
                              record["headers"], record["body"],
                              record.get("headers_complete", True))
    for problem in problems:
        print(f"FAIL: {problem}")
    if problems:
        return 1
    print(f"ok: {len(args) - 1} answers match {args[0]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
