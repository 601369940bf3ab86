// Debian's Firefox ESR, driven by Puppeteer over WebDriver BiDi, against the real agent
// (started by browser_test.sh).
import { after, before, describe } from "node:test";

import { launchFirefox } from "./browsers.mjs";
import { commonCases, env, startPages } from "./support.mjs";

let browser;
let pages;

describe(`Firefox ESR against the agent at ${env.agentUrl}`, () => {
  before(async () => {
    pages = await startPages();
    browser = await launchFirefox();
    console.log(`Firefox ${browser.version}`);
  });
  after(async () => {
    await browser?.close();
    await pages?.close();
  });

  commonCases(() => browser);
});
