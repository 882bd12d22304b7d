// Headless Chromium from the distribution, driven by playwright-core, kept off the network. Every launch
// gets a fresh profile folder and a temporary HOME (Chromium writes into HOME even with its own profile).
import { mkdtempSync, mkdirSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const CHROMIUM = process.env.CORVELLAN_CHROMIUM || "/usr/bin/chromium";
export const FLAGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

async function playwright() {
  try {
    return await import("playwright-core");
  } catch (error) {
    throw new Error("playwright-core is not installed: run scripts/install-deps (npm ci in internal/web/assets)",
      { cause: error });
  }
}

// Opens a browser context; `close` ends it and removes its folders.
export async function launch(options = {}) {
  if (!existsSync(CHROMIUM)) throw new Error(`no Chromium at ${CHROMIUM}: run scripts/install-deps`);
  const { chromium } = await playwright();
  const scratch = mkdtempSync(join(tmpdir(), "corvellan-browser-"));
  const home = join(scratch, "home");
  const profile = join(scratch, "profile");
  mkdirSync(home);
  mkdirSync(profile);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, ".config"), XDG_CACHE_HOME: join(home, ".cache") },
    viewport: { width: 1280, height: 900 },
    locale: "pt-BR",
    timezoneId: "America/Sao_Paulo",
    acceptDownloads: true,
    ...options,
  });
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      rmSync(scratch, { recursive: true, force: true });
    },
  };
}

// Collects what must never happen on the page: console errors, uncaught exceptions and violations of the
// Content-Security-Policy (which Chromium also reports as console errors; the event catches them by name).
// Chromium also logs every HTTP error status of a request, and every request the server did not answer at
// all, as a console error; those land in `refusals` instead, for the tests that provoke them on purpose.
export async function watch(page) {
  const problems = [];
  problems.refusals = [];
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      console.error(`CSP violation: ${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  page.on("console", (message) => {
    if (message.type() !== "error") return;
    const text = message.text();
    if (/^Failed to load resource: (the server responded with a status of|net::ERR_)/.test(text)) {
      problems.refusals.push(text);
    } else {
      problems.push(`console: ${text}`);
    }
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  return problems;
}

// Waits, in real time, until fn (run in Node) returns a truthy value.
export async function eventually(fn, { timeout = 15000, what = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Waits, in real time, until fn (run in the page) returns a truthy value; the page's own clock may be frozen.
export async function until(page, fn, arg, { timeout = 15000, what = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await page.evaluate(fn, arg);
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
