// Chromium, driven by Playwright, against the real agent (started by browser_test.sh): a page
// signs a PDF in place with the JavaScript client ("format": "pades"), the person answers "Sim",
// and the page hands the signed PDF over as a download named "<name>-assinado.pdf". The file
// downloaded is the original followed by a signature that poppler, MuPDF, qpdf and the PDFBox
// checker accept.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe } from "node:test";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import { launchChromium } from "./browsers.mjs";
import { dialog, env, it, pageOrigin, startPages, waitFor } from "./support.mjs";

const run = promisify(execFile);
const checker = fileURLToPath(new URL("../support/check_pades.py", import.meta.url));

let browser;
let pages;
let page;

describe(`a PDF signed in place through Chromium against the agent at ${env.agentUrl}`, () => {
  before(async () => {
    assert.ok(process.env.QUORVEL_JAVA && process.env.QUORVEL_PDF_CHECK_CLASSPATH,
      "QUORVEL_JAVA and QUORVEL_PDF_CHECK_CLASSPATH name the PDFBox checker");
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

  it("the signed PDF downloads under its name and every verifier accepts it", async () => {
    const original = join(env.work, "proposta.pdf");
    await run("gs", ["-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite", "-o", original, "-c",
      "/Helvetica findfont 14 scalefont setfont 72 720 moveto (Proposta comercial) show showpage"]);
    const bytes = readFileSync(original);

    const [download] = await Promise.all([
      page.download((a) => window.harness.signPdf(a), {
        url: env.agentUrl, pdf: bytes.toString("base64"), name: "proposta.pdf",
        reason: "Aprovação da proposta", location: "Brasília, DF",
      }),
      dialog("approve"),
    ]);
    assert.ok(download.value.ok, JSON.stringify(download.value));
    const signedPdf = download.value.value;
    assert.deepEqual([signedPdf.format, signedPdf.fileName, signedPdf.type, signedPdf.signerName],
      ["pades", "proposta-assinado.pdf", "application/pdf", "Fulana de Tal"]);
    assert.equal(download.name, "proposta-assinado.pdf");
    const saved = join(env.work, "proposta-assinado.pdf");
    await download.saveAs(saved);
    const signed = readFileSync(saved);
    assert.equal(signed.length, signedPdf.size);
    assert.ok(signed.length > bytes.length);
    assert.ok(signed.subarray(0, bytes.length).equals(bytes), "the original is not a prefix");

    const pdfsig = await run("pdfsig", [saved]);
    assert.match(pdfsig.stdout, /Signature Validation: Signature is Valid\./);
    assert.match(pdfsig.stdout, /Total document signed/);
    await run("qpdf", ["--check", saved]);
    const checked = await run("python3", [checker, process.env.QUORVEL_JAVA,
      process.env.QUORVEL_PDF_CHECK_CLASSPATH, saved, "--certified"]).catch((error) => error);
    assert.equal(checked.code ?? 0, 0, `${checked.stdout}${checked.stderr}`);
  });
});
