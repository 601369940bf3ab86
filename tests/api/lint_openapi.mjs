// Lints docs/openapi.yaml: it must match the official OpenAPI 3.1 schema with every $ref
// resolvable, and every error the agent's code can answer with must be described under its
// HTTP status.
//
// Usage: node lint_openapi.mjs <openapi.yaml> <src/core/errors.cpp> <src/server/error_answer.cpp>
//                             <node_modules folder>
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [openapiPath, errorsPath, statusesPath, nodeModules] = process.argv.slice(2);
if (!nodeModules) {
  console.error("usage: lint_openapi.mjs <openapi.yaml> <errors.cpp> <error_answer.cpp> <node_modules>");
  process.exit(2);
}
const { Validator } = await import(
  pathToFileURL(join(nodeModules, "@seriousme/openapi-schema-validator/index.js")).href
);

const problems = [];
const validator = new Validator();
const result = await validator.validate(openapiPath);
if (!result.valid) {
  problems.push(`not valid OpenAPI: ${JSON.stringify(result.errors, null, 2)}`);
} else {
  assert.equal(validator.version, "3.1");
  const doc = validator.resolveRefs();

  // The values an "error" member may take in answers matching `schema`: a Set, or null when
  // the schema does not restrict it. allOf narrows (intersection), oneOf/anyOf widen (union).
  const valuesOf = (schema) => {
    if (!schema || typeof schema !== "object") return null;
    if (typeof schema.const === "string") return new Set([schema.const]);
    if (Array.isArray(schema.enum)) return new Set(schema.enum);
    return null;
  };
  const intersect = (a, b) => (a === null ? b : b === null ? a : new Set([...a].filter((v) => b.has(v))));
  const errorValues = (schema) => {
    if (!schema || typeof schema !== "object") return null;
    let allowed = valuesOf(schema.properties?.error);
    for (const part of schema.allOf ?? []) allowed = intersect(allowed, errorValues(part));
    for (const key of ["oneOf", "anyOf"]) {
      if (!schema[key]) continue;
      const branches = schema[key].map(errorValues);
      const union = branches.includes(null) ? null : new Set(branches.flatMap((b) => [...b]));
      allowed = intersect(allowed, union);
    }
    return allowed;
  };
  const answered = (path, method, status) =>
    errorValues(doc.paths[path]?.[method]?.responses?.[status]?.content?.["application/json"]?.schema) ??
    new Set();

  // The agent's error family: SignerError("CODE", ...) in its source, and the service's table
  // of the status each code is answered with ({"CODE", status}).
  const errorCodes = [...readFileSync(errorsPath, "utf8").matchAll(/SignerError\("([A-Z0-9_]+)"/g)].map((m) => m[1]);
  const statusOf = new Map(
    [...readFileSync(statusesPath, "utf8").matchAll(/\{"([A-Z0-9_]+)",\s*(\d{3})\}/g)].map((m) => [m[1], m[2]]),
  );
  if (errorCodes.length < 10) problems.push(`only ${errorCodes.length} error codes found in ${errorsPath}`);
  for (const code of errorCodes) {
    if (!statusOf.has(code)) problems.push(`${statusesPath} gives no status for ${code}`);
  }
  const pairs = errorCodes.filter((code) => statusOf.has(code)).map((code) => [code, statusOf.get(code)]);
  const codes = new Set(doc.components.schemas.ErrorCode.enum);
  for (const [code, status] of pairs) {
    if (!answered("/sign", "post", status).has(code)) {
      problems.push(`POST /sign: ${code} (${status}) is not described under status ${status}`);
    }
    if (!codes.has(code)) problems.push(`ErrorCode does not list ${code}`);
  }
  // The answers outside the error family.
  for (const [path, method, status, code] of [
    ["/health", "get", "403", "FORBIDDEN"], ["/certificates", "get", "403", "FORBIDDEN"],
    ["/sign", "post", "403", "FORBIDDEN"], ["/sign", "post", "403", "SIGNATURE_DECLINED"],
    ["/sign", "post", "429", "SIGNATURE_PENDING"], ["/sign", "post", "500", "INTERNAL_ERROR"],
    ["/{path}", "get", "404", "NOT_FOUND"], ["/{path}", "post", "404", "NOT_FOUND"],
  ]) {
    if (!answered(path, method, status).has(code)) {
      problems.push(`${method.toUpperCase()} ${path}: ${code} is not described under ${status}`);
    }
  }
  // Every path answers the preflight.
  for (const [path, item] of Object.entries(doc.paths)) {
    if (!item.options?.responses?.["204"]) problems.push(`${path}: no preflight`);
  }
}

if (problems.length) {
  console.error(problems.map((p) => `FAIL: ${p}`).join("\n"));
  process.exit(1);
}
console.log(`ok: ${openapiPath} is valid OpenAPI ${validator.version} and describes every error code`);
