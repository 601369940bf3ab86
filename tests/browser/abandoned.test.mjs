// The agent drops a signature whose page went away, so its dialog closes without anyone answering
// it, and the next signature is asked at once.
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";

import { launchChromium } from "./browsers.mjs";
import {
  dialog, dialogShown, env, it, logSettled, logSize, pageOrigin, startPages, upload,
  verifyEnvelope, waitFor,
} from "./support.mjs";

let browser;
let pages;

describe(`Chromium against the agent at ${env.agentUrl}: abandoned signatures`, () => {
  before(async () => {
    pages = await startPages();
    browser = await launchChromium();
  });
  after(async () => {
    await browser?.close();
    await pages?.close();
  });

  it("a signature whose page aborted it is dropped: its dialog closes by itself", async () => {
    const url = env.agentUrl;
    const page = await browser.open(`${pageOrigin}/pages/harness.html`);
    try {
      await waitFor("the test page", () => page.evaluate(() => Boolean(window.harness)));
      const offset = logSize();
      await page.evaluate((a) => window.harness.start(a),
        { id: "abandonada", url, text: "abandonar", name: "abandonado.txt" });
      await dialog("wait");
      await page.evaluate((id) => window.harness.abort(id), "abandonada");
      const aborted = await page.evaluate((id) => window.harness.settle(id), "abandonada");
      assert.equal(aborted.code, "ABORTED");
      await waitFor("the dialog of the abandoned signature to close",
        async () => !(await dialogShown()), 10);
      assert.doesNotMatch(await logSettled(offset), /sign\.success/);

      const text = "Depois da desistência.\n";
      const [signed] = await Promise.all([
        page.evaluate((a) => window.harness.signText(a),
          { url, text, name: "seguinte.txt", prefix: "after-abort" }),
        dialog("approve"),
      ]);
      assert.ok(signed.ok, JSON.stringify(signed));
      assert.equal((await verifyEnvelope(upload("after-abort.p7s"))).toString("utf8"), text);
    } finally {
      await page.close();
    }
  });
});
