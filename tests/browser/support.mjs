// What the browser tests share: the running agent (started by browser_test.sh), the pages'
// server, the dialog, OpenSSL, the OpenAPI check and the cases every browser goes through.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { promisify } from "node:util";
import { it as nodeIt } from "node:test";

import { startStaticServer } from "./static_server.mjs";

const run = promisify(execFile);

// Every case is bounded on its own. Not with --test-timeout: Node 18 (Debian 12's) lacks it.
const CASE_TIMEOUT_MS = 240_000;
export function it(name, fn) {
  return nodeIt(name, { timeout: CASE_TIMEOUT_MS }, fn);
}
const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..", "..");

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this through browser_test.sh`);
  return value;
}

export const env = {
  agentUrl: required("QUORVEL_AGENT_URL"),
  agentPid: Number(required("QUORVEL_AGENT_PID")),
  agentLog: required("QUORVEL_AGENT_LOG"),
  work: required("QUORVEL_WORK"),
  pagePort: Number(required("QUORVEL_PAGE_PORT")),
  publicPort: Number(required("QUORVEL_PUBLIC_PORT")),
  nodeModules: required("QUORVEL_NODE_MODULES"),
  python: process.env.QUORVEL_PYTHON || "python3",
  screenshot: process.env.QUORVEL_SCREENSHOT || "",
  signerName: "Fulana de Tal",
};
export const pageOrigin = `http://127.0.0.1:${env.pagePort}`;
export const otherOrigin = `http://localhost:${env.pagePort}`;
export const publicOrigin = `http://127.0.0.1:${env.publicPort}`;
const uploads = join(env.work, "uploads");
mkdirSync(uploads, { recursive: true });

/** A package of the test's own node_modules (installed by npm ci into the build tree). */
export async function loadPackage(name) {
  const manifest = JSON.parse(readFileSync(join(env.nodeModules, name, "package.json"), "utf8"));
  const exported = manifest.exports?.["."];
  const entry =
    (typeof exported === "object" && (exported.import?.default ?? exported.import ?? exported.default)) ||
    manifest.module || manifest.main || "index.js";
  const module = await import(pathToFileURL(join(env.nodeModules, name, entry)).href);
  return module.default && Object.keys(module).length === 1 ? module.default : module;
}

/** Serves the client and the test pages on the page port and on the "public" port. */
export async function startPages() {
  const roots = { "/client/": join(root, "clients", "js"), "/pages/": join(here, "pages") };
  const servers = [
    await startStaticServer({ port: env.pagePort, roots, uploadDir: uploads }),
    await startStaticServer({ port: env.publicPort, roots, uploadDir: uploads }),
  ];
  return { close: () => Promise.all(servers.map((s) => s.close())) };
}

// ---- the desktop side ------------------------------------------------------------------------

/**
 * Answers the agent's confirmation dialog ("approve" or "decline") as a person does, or only
 * waits until it is shown ("wait"); see answer_confirmation in tests/e2e/agent_x11.sh.
 */
export async function dialog(action, seconds = 20, password = "") {
  await run("bash", [join(here, "answer_dialog.sh"), action, String(seconds), password], {
    env: { ...process.env, QUORVEL_AGENT_PID: String(env.agentPid) },
  });
}

/** Whether a confirmation dialog is on the screen now. */
export async function dialogShown() {
  try {
    const { stdout } = await run("xdotool",
      ["search", "--onlyvisible", "--name", "^quorvel — Confirmar assinatura$"]);
    return stdout.trim() !== "";
  } catch {
    return false; // xdotool exits 1 when nothing matches
  }
}

export const logSize = () => statSync(env.agentLog).size;
export const logSince = (offset) => readFileSync(env.agentLog).subarray(offset).toString("utf8");
// The agent writes its ordinary log lines in batches, within a tenth of a second (warnings at
// once). A line a case expects is waited for; a case that checks a line is absent first lets the
// lines in flight arrive.
const LOG_BATCH_WAIT_MS = 500;
/** The log after `offset`, once it matches `pattern` (fails after `seconds` without it). */
export async function logMatching(offset, pattern, seconds = 5) {
  await waitFor(`the log line ${pattern}`, () => pattern.test(logSince(offset)), seconds);
  return logSince(offset);
}
/** The log after `offset`, once the lines still on their way have been written. */
export async function logSettled(offset) {
  await new Promise((resolve) => setTimeout(resolve, LOG_BATCH_WAIT_MS));
  return logSince(offset);
}

export async function stopAgent() {
  process.kill(env.agentPid, "SIGTERM");
  for (let i = 0; i < 100; i++) {
    try {
      process.kill(env.agentPid, 0);
    } catch {
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error("the agent still runs 10 s after SIGTERM");
}

// ---- checks --------------------------------------------------------------------------------

export const upload = (name) => join(uploads, name);
export const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

/**
 * Verifies an attached envelope with OpenSSL against the test CA and returns the content it
 * holds; the signer's certificate must be the test certificate (or the CA bundle `ca` and the
 * certificate `signer`, files of the work folder).
 */
export async function verifyEnvelope(p7s, { ca = "ca.pem", signer = "signer.pem" } = {}) {
  const content = `${p7s}.content`;
  const signers = `${p7s}.signers.pem`;
  try {
    await run("openssl", ["cms", "-verify", "-binary", "-inform", "DER", "-in", p7s,
      "-CAfile", join(env.work, ca), "-purpose", "any", "-signer", signers, "-out", content],
    { maxBuffer: 1 << 20 });
  } catch (error) {
    assert.fail(`OpenSSL refused ${p7s}: ${error.stderr}`);
  }
  const der = async (pem) =>
    (await run("openssl", ["x509", "-in", pem, "-outform", "DER"], { encoding: "buffer" })).stdout;
  assert.deepEqual(await der(signers), await der(join(env.work, signer)),
    "the envelope's signer is not the test certificate");
  return readFileSync(content);
}

/** The signer certificate a page received, against the test certificate. */
export async function checkSignerCertificate(cerFile) {
  const { stdout } = await run("openssl", ["x509", "-in", join(env.work, "signer.pem"),
    "-outform", "DER"], { encoding: "buffer" });
  assert.deepEqual(readFileSync(cerFile), stdout, "signer_certificate is not the test certificate");
}

/** Checks answers a page read against docs/openapi.yaml (bodies; a page sees few headers). */
export async function checkAgainstOpenApi(records, label) {
  const folder = join(env.work, `answers-${label}`);
  mkdirSync(folder, { recursive: true });
  const files = records.map((record, i) => {
    const file = join(folder, `${String(i).padStart(3, "0")}.json`);
    writeFileSync(file, JSON.stringify(record));
    return file;
  });
  try {
    const { stdout } = await run(env.python, [join(root, "tests", "api", "openapi_check.py"),
      join(root, "docs", "openapi.yaml"), ...files]);
    return stdout.trim();
  } catch (error) {
    assert.fail(`answers do not match docs/openapi.yaml:\n${error.stdout}${error.stderr}`);
  }
}

export async function waitFor(what, check, seconds = 20) {
  for (let i = 0; i < seconds * 10; i++) {
    const value = await check();
    if (value) return value;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`timed out waiting for ${what}`);
}

// ---- the cases -----------------------------------------------------------------------------

const DECLINED = "Assinatura recusada ou não confirmada pelo utilizador.";
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

/**
 * Registers the cases every browser goes through, in order. `browser()` gives the driver:
 * { open(url, options) → page }, where a page has evaluate(fn, arg), screenshot(path), close().
 * `before(stop)` lets a browser add its own cases before the agent is stopped.
 */
export function commonCases(browser, { beforeStop = () => {} } = {}) {
  const answers = [];
  const url = env.agentUrl;
  const harness = (origin = pageOrigin) => `${origin}/pages/harness.html`;
  // Opens the test page, runs `body(page)`, keeps the answers the page read, closes it.
  const withPage = async (address, body, options) => {
    const page = await browser().open(address, options);
    try {
      await waitFor("the test page", () => page.evaluate(() => Boolean(window.harness)));
      return await body(page);
    } finally {
      answers.push(...(await page.evaluate(() => window.harness?.answers() ?? []).catch(() => [])));
      await page.close();
    }
  };

  it("a page on an allowed origin reads the status and the certificate and gets a signature OpenSSL verifies", async () => {
    await withPage(harness(), async (page) => {
      const status = await page.evaluate((u) => window.harness.status(u), url);
      assert.ok(status.ok, JSON.stringify(status));
      const { health, certificate } = status.value;
      assert.equal(health.status, "ok");
      assert.match(health.version, /^\d+\.\d+\.\d+$/);
      assert.equal(health.certificateConfigured, true);
      assert.equal(health.certificateValid, true);
      assert.ok(Number.isInteger(health.uptimeSeconds) && health.uptimeSeconds >= 0);
      assert.equal(certificate.subjectCn, env.signerName);
      assert.ok(certificate.issuerCn.length > 0);
      assert.equal(certificate.keyAlgorithm, "RSA-2048");
      assert.equal(certificate.isExpired, false);
      assert.ok(new Date(certificate.validFrom) < new Date() && new Date() < new Date(certificate.validTo));
      assert.match(certificate.serial, /^[0-9A-F]{2}(:[0-9A-F]{2})*$/);

      const text = "Contrato de teste, assinado no navegador: ação, coração e pão.\n";
      const offset = logSize();
      const [signed] = await Promise.all([
        page.evaluate((a) => window.harness.signText(a),
          { url, text, name: "contrato-navegador.txt", prefix: "small" }),
        dialog("approve"),
      ]);
      assert.ok(signed.ok, JSON.stringify(signed));
      const r = signed.value;
      assert.equal(r.signerName, env.signerName);
      assert.equal(r.digestAlgorithm, "SHA-256");
      assert.equal(r.signatureAlgorithm, "RSA-SHA256");
      assert.equal(r.envelopeIsUint8Array, true);
      assert.ok(Math.abs(Date.parse(r.signingTime) - Date.now()) < 120_000, r.signingTime);
      assert.equal(r.chainBytes.length, 2, "the test certificate's chain: intermediate and root");
      const content = await verifyEnvelope(upload("small.p7s"));
      assert.equal(content.toString("utf8"), text);
      await checkSignerCertificate(upload("small.cer"));
      const shown = /confirm\.prompt_shown document=contrato-navegador\.txt/;
      assert.match(await logMatching(offset, shown), shown);
    });
  });

  it("a document of the largest size the agent takes (just under 37.5 MiB) is signed and verified", async () => {
    await withPage(harness(), async (page) => {
      const offset = logSize();
      const [signed] = await Promise.all([
        page.evaluate((a) => window.harness.signLargest(a),
          { url, name: "grande.bin", prefix: "large", seed: 2026 }),
        dialog("approve", 60),
      ]);
      assert.ok(signed.ok, JSON.stringify(signed));
      const { size, digest, envelopeBytes } = signed.value;
      assert.ok(size > 37.49 * 1024 * 1024 && size <= 37.5 * 1024 * 1024, `size ${size}`);
      assert.ok(envelopeBytes > size, "the envelope holds the document");
      const content = await verifyEnvelope(upload("large.p7s"));
      assert.equal(content.length, size);
      assert.equal(sha256(content), digest, "the envelope holds another document");
      const request = new RegExp(`sign\\.request .*document=grande\\.bin doc_bytes=${size}`);
      assert.match(await logMatching(offset, request), request);
    });
  });

  it("a signature the user declines gives SIGNATURE_DECLINED with the agent's message", async () => {
    await withPage(harness(), async (page) => {
      const offset = logSize();
      const [declined] = await Promise.all([
        page.evaluate((a) => window.harness.signText(a),
          { url, text: "não assinar", name: "recusado.txt", prefix: "declined" }),
        dialog("decline"),
      ]);
      assert.deepEqual(
        [declined.ok, declined.isQuorvelError, declined.name, declined.code, declined.message, declined.status],
        [false, true, "QuorvelError", "SIGNATURE_DECLINED", DECLINED, 403]);
      assert.match(declined.requestId, UUID);
      const answered = /confirm\.prompt_answered authorized=False/;
      assert.match(await logMatching(offset, answered), answered);
    });
  });

  it("a signature whose page aborts it ends with ABORTED", async () => {
    await withPage(harness(), async (page) => {
      await page.evaluate((a) => window.harness.start(a),
        { id: "abortada", url, text: "abortar", name: "abortado.txt" });
      await dialog("wait");
      await page.evaluate((id) => window.harness.abort(id), "abortada");
      const aborted = await page.evaluate((id) => window.harness.settle(id), "abortada");
      assert.deepEqual([aborted.ok, aborted.code, aborted.message],
        [false, "ABORTED", "A operação foi cancelada."]);
      // The agent still waits for an answer to the abandoned request: it is declined here.
      if (await dialogShown()) await dialog("decline", 5);
    });
  });

  it("a page on an origin not on the list gets ORIGIN_NOT_ALLOWED and never a dialog", async () => {
    const offset = logSize();
    await withPage(harness(otherOrigin), async (page) => {
      const health = await page.evaluate((u) => window.harness.health(u), url);
      assert.deepEqual([health.ok, health.code], [false, "ORIGIN_NOT_ALLOWED"]);
      assert.ok(health.message.includes(`(${otherOrigin})`), health.message);
      assert.match(health.message, /Peça ao suporte/);
      const signed = await page.evaluate((a) => window.harness.signText(a),
        { url, text: "de outra origem", name: "outra-origem.txt", prefix: "other" });
      assert.deepEqual([signed.ok, signed.code], [false, "ORIGIN_NOT_ALLOWED"]);
      assert.equal(await dialogShown(), false);
    });
    const log = await logSettled(offset);
    assert.ok(log.includes(`cors.rejected origin=${otherOrigin}`), "the agent saw no request");
    // A line of the step before may still arrive (its dialog closing); what matters is that no
    // dialog was shown and no signature request began for the refused origin.
    assert.doesNotMatch(log, /confirm\.prompt_shown|sign\.request/);
  });

  it("the demo page shows the certificate, signs a chosen file and offers its .p7s", async () => {
    const page = await browser().open(
      `${pageOrigin}/client/demo/index.html?agente=${encodeURIComponent(url)}`,
      { viewport: { width: 1120, height: 800 } });
    try {
      await waitFor("the demo to reach the agent",
        () => page.evaluate(() => document.body.dataset.estado === "pronto"));
      assert.equal(await page.evaluate(() => document.getElementById("titular").textContent),
        env.signerName);
      assert.match(await page.evaluate(() => document.getElementById("situacao").textContent),
        /^quorvel \d+\.\d+\.\d+ em execução$/);
      const name = "contrato-de-prestacao-de-servicos.pdf";
      const text = "%PDF-1.7\nContrato de prestação de serviços (exemplo).\n";
      await page.evaluate(({ name, text }) => {
        const files = new DataTransfer();
        files.items.add(new File([text], name, { type: "application/pdf" }));
        const input = document.getElementById("arquivo");
        input.files = files.files;
        input.dispatchEvent(new Event("change", { bubbles: true }));
      }, { name, text });
      await Promise.all([
        page.evaluate(() => document.getElementById("assinar").click()),
        dialog("approve"),
      ]);
      await waitFor("the signature on the demo page",
        () => page.evaluate(() => document.body.dataset.estado === "assinado"));
      const link = await page.evaluate(() => {
        const a = document.getElementById("baixar");
        return { download: a.download, href: a.href, text: a.textContent };
      });
      assert.equal(link.download, `${name}.p7s`);
      assert.match(link.href, /^blob:/);
      await page.evaluate(async (href) => {
        const envelope = await (await fetch(href)).blob();
        await fetch("/upload/demo.p7s", { method: "POST", body: envelope });
      }, link.href);
      assert.equal((await verifyEnvelope(upload("demo.p7s"))).toString("utf8"), text);
      if (env.screenshot) await page.screenshot(env.screenshot);
    } finally {
      await page.close();
    }
  });

  beforeStop(withPage, answers);

  it("the answers the pages read match docs/openapi.yaml", async () => {
    const seen = new Set(answers.map((a) => `${a.method} ${a.path} ${a.status}`));
    for (const expected of ["GET /health 200", "GET /certificates 200", "POST /sign 200",
      "POST /sign 403"]) {
      assert.ok(seen.has(expected), `no ${expected} among ${[...seen].join(", ")}`);
    }
    await checkAgainstOpenApi(answers, browser().name);
  });

  it("with the agent stopped, a page gets AGENT_NOT_RUNNING", async () => {
    await stopAgent();
    await withPage(harness(), async (page) => {
      const health = await page.evaluate((u) => window.harness.health(u), url);
      assert.deepEqual([health.ok, health.code, health.message], [false, "AGENT_NOT_RUNNING",
        "O quorvel não está em execução. Abra o quorvel e tente novamente."]);
      const signed = await page.evaluate((a) => window.harness.signText(a),
        { url, text: "sem agente", name: "sem-agente.txt", prefix: "stopped" });
      assert.deepEqual([signed.ok, signed.code], [false, "AGENT_NOT_RUNNING"]);
    });
  });

  return { withPage, answers };
}
