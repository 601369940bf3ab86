// Chromium, driven by Playwright, against the real agent holding two A1 files (started by
// browser_test.sh with a second e-CPF): the JavaScript client lists the certificates once the
// person allowed it in the agent's question, finds the e-CPF by its CPF and signs with it.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createHash } from "node:crypto";
import { after, before, describe } from "node:test";
import { join } from "node:path";
import { promisify } from "node:util";

import { launchChromium } from "./browsers.mjs";
import { dialog, env, it, pageOrigin, startPages, upload, verifyEnvelope, waitFor } from "./support.mjs";

const run = promisify(execFile);
const CPF = "12345678909";
const secondPassword = process.env.QUORVEL_SECOND_CERTIFICATE;

let browser;
let pages;
let page;

const certificateId = async (pem) => {
  const { stdout } = await run("openssl", ["x509", "-in", join(env.work, pem), "-outform", "DER"],
    { encoding: "buffer" });
  return createHash("sha256").update(stdout).digest("hex");
};

describe(`the set of certificates through Chromium against the agent at ${env.agentUrl}`, () => {
  before(async () => {
    assert.ok(secondPassword, "QUORVEL_SECOND_CERTIFICATE is not set");
    pages = await startPages();
    browser = await launchChromium();
    page = await browser.open(`${pageOrigin}/pages/harness.html`);
    await waitFor("the test page", () => page.evaluate(() => Boolean(window.harness)));
  });
  after(async () => {
    await page?.close();
    await browser?.close();
    await pages?.close();
  });

  const url = env.agentUrl;
  const list = async () => {
    const answer = await page.evaluate((u) => window.harness.certificates(u), url);
    assert.ok(answer.ok, JSON.stringify(answer));
    return answer.value;
  };

  it("a page lists only the default until the person allows it, then both certificates", async () => {
    const [first] = await Promise.all([list(), dialog("allow-listing")]);
    assert.equal(first.complete, false);
    assert.deepEqual(first.certificates.map((c) => c.id), [await certificateId("signer.pem")]);

    const second = await waitFor("the listing allowed", async () => {
      const now = await list();
      return now.complete ? now : null;
    }, 10);
    const byId = new Map(second.certificates.map((c) => [c.id, c]));
    assert.equal(byId.size, 2, JSON.stringify(second.certificates));
    const configured = byId.get(await certificateId("signer.pem"));
    const other = byId.get(await certificateId("segundo.pem"));
    assert.ok(configured && other, JSON.stringify(second.certificates));
    assert.deepEqual([configured.isDefault, configured.source, configured.icpBrasil],
      [true, "a1", null]);
    assert.deepEqual([other.isDefault, other.source, other.subjectCn], [false, "a1", "Beltrano de Tal"]);
    assert.equal(other.icpBrasil.type, "e-CPF");
    assert.equal(other.icpBrasil.cpf, CPF);
    assert.equal(other.icpBrasil.level, "A1");
    // A person's birth date, NIS and RG never reach a page.
    assert.doesNotMatch(JSON.stringify(second), /15031975|12081234567|000001234567890/);
  });

  it("the certificate found by CPF signs, its password typed in the dialog", async () => {
    const text = "Assinado com o e-CPF escolhido pela página.\n";
    const [signed] = await Promise.all([
      page.evaluate((a) => window.harness.signWithCpf(a),
        { url, cpf: "123.456.789-09", text, name: "por-cpf.txt", prefix: "por-cpf" }),
      dialog("approve-with-password", 20, secondPassword),
    ]);
    assert.ok(signed.ok, JSON.stringify(signed));
    const wanted = await certificateId("segundo.pem");
    assert.equal(signed.value.found, wanted);
    assert.equal(signed.value.certificateId, wanted);
    assert.equal(signed.value.signerName, "Beltrano de Tal");
    const content = await verifyEnvelope(upload("por-cpf.p7s"), { ca: "segundo-ca.pem", signer: "segundo.pem" });
    assert.equal(content.toString("utf8"), text);
  });
});
