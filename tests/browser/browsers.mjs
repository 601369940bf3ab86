// Launching the two browsers and the small driver interface the cases use:
// open(url, {permissions, viewport}) → { evaluate(fn, arg), screenshot(path), close() }.
import { mkdtempSync } from "node:fs";
import { join } from "node:path";

import { env, loadPackage } from "./support.mjs";

const VIEWPORT = { width: 1280, height: 800 };

export const CHROMIUM_ARGS = [
  "--no-sandbox", // the tests run as root
  "--headless",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  // The second page server stands for a site on the Internet: Local Network Access applies.
  `--ip-address-space-overrides=127.0.0.1:${env.publicPort}=public`,
];

/** Debian's Chromium through Playwright; each page gets a fresh context (state, permissions). */
export async function launchChromium() {
  const { chromium } = await loadPackage("playwright-core");
  // Playwright makes a fresh --user-data-dir under TMPDIR (the test's scratch folder).
  const browser = await chromium.launch({
    executablePath: process.env.QUORVEL_BROWSER || "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
  });
  return {
    name: "chromium",
    version: browser.version(),
    close: () => browser.close(),
    async open(url, { permissions, viewport } = {}) {
      const context = await browser.newContext({ viewport: viewport ?? VIEWPORT });
      if (permissions) await context.grantPermissions(permissions, { origin: new URL(url).origin });
      const page = await context.newPage();
      await page.goto(url);
      return {
        evaluate: (fn, arg) => page.evaluate(fn, arg),
        // Runs fn in the page and waits for the download it starts: its suggested name, and
        // saveAs(path) to keep the downloaded bytes.
        async download(fn, arg, seconds = 60) {
          const [download, value] = await Promise.all([
            page.waitForEvent("download", { timeout: seconds * 1000 }),
            page.evaluate(fn, arg),
          ]);
          return { value, name: download.suggestedFilename(), saveAs: (path) => download.saveAs(path) };
        },
        screenshot: (path) => page.screenshot({ path, fullPage: true }),
        close: () => context.close(),
      };
    },
  };
}

/** Debian's Firefox ESR through Puppeteer over WebDriver BiDi, with a fresh profile. */
export async function launchFirefox() {
  const puppeteer = await loadPackage("puppeteer-core");
  const browser = await puppeteer.launch({
    browser: "firefox",
    protocol: "webDriverBiDi",
    executablePath: process.env.QUORVEL_BROWSER || "/usr/bin/firefox-esr",
    headless: true,
    userDataDir: mkdtempSync(join(env.work, "firefox-profile-")),
    extraPrefsFirefox: {
      // No network beyond this machine: nothing to update, report or look up.
      "app.update.enabled": false,
      "browser.safebrowsing.malware.enabled": false,
      "browser.safebrowsing.phishing.enabled": false,
      "datareporting.policy.dataSubmissionEnabled": false,
      "network.captive-portal-service.enabled": false,
      "network.connectivity-service.enabled": false,
    },
  });
  return {
    name: "firefox",
    version: await browser.version(),
    close: () => browser.close(),
    async open(url, { viewport } = {}) {
      const context = await browser.createBrowserContext();
      const page = await context.newPage();
      try {
        await page.setViewport(viewport ?? VIEWPORT);
      } catch (error) {
        // Firefox ESR 140 (Debian 12 before its security updates) lacks the screen orientation
        // command Puppeteer sends beside the viewport's, which it sets all the same.
        if (!String(error?.message).includes("emulation.setScreenOrientationOverride")) throw error;
      }
      await page.goto(url);
      return {
        evaluate: (fn, arg) => page.evaluate(fn, arg),
        screenshot: (path) => page.screenshot({ path, fullPage: true }),
        close: () => context.close(),
      };
    },
  };
}
