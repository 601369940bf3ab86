// Debian's Chromium, driven by Playwright, against the real agent (started by browser_test.sh).
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFileSync } from "node:fs";
import { after, before, describe } from "node:test";
import { promisify } from "node:util";

import { launchChromium } from "./browsers.mjs";
import {
  commonCases, dialog, env, it, logMatching, logSettled, logSize, pageOrigin, publicOrigin,
  startPages, upload, verifyEnvelope, waitFor,
} from "./support.mjs";

const run = promisify(execFile);

// A one-page PDF written by hand: objects, a cross-reference table with their offsets, trailer.
function onePagePdf(text) {
  const content = `BT /F1 18 Tf 72 760 Td (${text}) Tj ET`;
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R " +
      "/Resources << /Font << /F1 5 0 R >> >> >>",
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  ];
  let pdf = "%PDF-1.7\n";
  const offsets = objects.map((body, i) => {
    const at = pdf.length;
    pdf += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return at;
  });
  const xref = pdf.length;
  pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const at of offsets) pdf += `${String(at).padStart(10, "0")} 00000 n \n`;
  pdf += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return pdf;
}

let browser;
let pages;

describe(`Chromium against the agent at ${env.agentUrl}`, () => {
  before(async () => {
    pages = await startPages();
    browser = await launchChromium();
    console.log(`Chromium ${browser.version}`);
  });
  after(async () => {
    await browser?.close();
    await pages?.close();
  });

  commonCases(() => browser, {
    beforeStop(withPage) {
      const url = env.agentUrl;
      const page = `${publicOrigin}/pages/harness.html`;

      it("the demo page signs a PDF in place through the client and offers <name>-assinado.pdf", async () => {
        const page = await browser.open(
          `${pageOrigin}/client/demo/index.html?agente=${encodeURIComponent(url)}`,
          { viewport: { width: 1120, height: 900 } });
        try {
          await waitFor("the demo to reach the agent",
            () => page.evaluate(() => document.body.dataset.estado === "pronto"));
          const pdf = onePagePdf("Contrato assinado no navegador");
          await page.evaluate(({ pdf }) => {
            const files = new DataTransfer();
            files.items.add(new File([pdf], "contrato-navegador.pdf", { type: "application/pdf" }));
            const input = document.getElementById("arquivo");
            input.files = files.files;
            input.dispatchEvent(new Event("change", { bubbles: true }));
            const format = document.getElementById("formato");
            format.value = "pades";
            format.dispatchEvent(new Event("change", { bubbles: true }));
            document.getElementById("motivo").value = "Aprovação do contrato";
          }, { pdf });
          const offset = logSize();
          await Promise.all([
            page.evaluate(() => document.getElementById("assinar").click()),
            dialog("approve"),
          ]);
          await waitFor("the signed PDF on the demo page",
            () => page.evaluate(() => document.body.dataset.estado === "assinado"));
          const link = await page.evaluate(() => {
            const a = document.getElementById("baixar");
            return { download: a.download, href: a.href };
          });
          assert.equal(link.download, "contrato-navegador-assinado.pdf");
          await page.evaluate(async (href) => {
            const signed = await (await fetch(href)).blob();
            await fetch("/upload/navegador-assinado.pdf", { method: "POST", body: signed });
          }, link.href);
          const signed = readFileSync(upload("navegador-assinado.pdf"));
          assert.ok(signed.subarray(0, pdf.length).equals(Buffer.from(pdf, "latin1")),
            "the original is not a prefix of the signed PDF");
          const { stdout } = await run("pdfsig", ["-nocert", upload("navegador-assinado.pdf")]);
          assert.match(stdout, /Signature Validation: Signature is Valid\./, stdout);
          assert.match(stdout, /Total document signed/, stdout);
          assert.match(await logMatching(offset, /sign\.success .* format=pades/),
            /sign\.request .*document=contrato-navegador\.pdf .* format=pades/);
        } finally {
          await page.close();
        }
      });

      it("a page on a public address without the local network permission gets LOCAL_NETWORK_ACCESS_DENIED", async () => {
        const offset = logSize();
        await withPage(page, async (p) => {
          assert.equal(await p.evaluate(() => window.harness.permission()), "prompt");
          const health = await p.evaluate((u) => window.harness.health(u), url);
          assert.deepEqual([health.ok, health.code], [false, "LOCAL_NETWORK_ACCESS_DENIED"]);
          assert.match(health.message, /Permita o acesso à rede local/);
          assert.equal(await p.evaluate(() => window.harness.permission()), "denied");
        });
        assert.doesNotMatch(await logSettled(offset), /http\.access/, "the browser let a request through");
      });

      it("the same page with the permission granted reads the status and gets a signature", async () => {
        await withPage(page, async (p) => {
          assert.equal(await p.evaluate(() => window.harness.permission()), "granted");
          const status = await p.evaluate((u) => window.harness.status(u), url);
          assert.ok(status.ok, JSON.stringify(status));
          assert.equal(status.value.certificate.subjectCn, env.signerName);
          const text = "Assinado por uma página pública com permissão.\n";
          const [signed] = await Promise.all([
            p.evaluate((a) => window.harness.signText(a),
              { url, text, name: "pagina-publica.txt", prefix: "public" }),
            dialog("approve"),
          ]);
          assert.ok(signed.ok, JSON.stringify(signed));
          assert.equal((await verifyEnvelope(upload("public.p7s"))).toString("utf8"), text);
        }, { permissions: ["local-network-access"] });
      });
    },
  });
});
