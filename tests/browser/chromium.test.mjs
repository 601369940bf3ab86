// Debian's Chromium, driven by Playwright, against the real agent (started by browser_test.sh).
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";

import { launchChromium } from "./browsers.mjs";
import {
  commonCases, dialog, env, it, logSettled, logSize, publicOrigin, startPages, upload,
  verifyEnvelope,
} from "./support.mjs";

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
