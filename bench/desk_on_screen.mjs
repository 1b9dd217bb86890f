// The desk on screen in Chromium while every exchange call waits 0.5 s: when
// the state is drawn (the network badge filled) and when the positions card
// fills, in ms after navigation start, for a few loads of the page. Loopback
// only: varnel-serve with a temporary HOME and the page test's fake exchange.
// Run: node bench/desk_on_screen.mjs [BIN_DIR] (after `npm ci` in tests/page)
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import { createRequire } from "node:module";

const here = dirname(fileURLToPath(import.meta.url));
const pageTests = join(here, "..", "tests", "page");
const { chromium } = createRequire(join(pageTests, "package.json"))("playwright-core");
const { startFakeExchange } = await import(join(pageTests, "fake_exchange.mjs"));
const bin = resolve(process.argv[2] ?? join(here, "..", "build", "bin"));
const DELAY_MS = 500;
const LOADS = 5;

const fake = await startFakeExchange();
fake.delayMs = DELAY_MS;
const home = mkdtempSync(join(tmpdir(), "varnel-desk-figure-"));
mkdirSync(join(home, ".varnel"));
writeFileSync(join(home, ".varnel", "config.toml"), `network = "testnet"\naccount_address = "${fake.account}"\n`);
const service = spawn(join(bin, "varnel-serve"), ["0"], {
  env: { ...process.env, HOME: home, VARNEL_EXCHANGE_URL: fake.url }, stdio: ["ignore", "pipe", "inherit"],
});
const line = await new Promise((ok) => createInterface({ input: service.stdout }).once("line", ok));
const desk = line.replace("Varnel is at ", "");
const exe = execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
const browser = await chromium.launch({ executablePath: exe, args: ["--no-sandbox", "--disable-gpu"] });
const page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
// The moments the page changes, taken in the page itself.
await page.addInitScript(() => {
  window.__marks = {};
  new MutationObserver(() => {
    const badge = document.getElementById("network-badge");
    if (badge && badge.textContent !== "…" && !window.__marks.state) window.__marks.state = performance.now();
    const summary = document.getElementById("positions-summary");
    if (summary && /^Equity/.test(summary.textContent) && !window.__marks.positions) window.__marks.positions = performance.now();
  }).observe(document, { subtree: true, childList: true, characterData: true });
});
const rows = [];
for (let load = 0; load < LOADS; load++) {
  await page.goto(`${desk}/`);
  await page.waitForFunction(() => /^Equity/.test(document.getElementById("positions-summary").textContent));
  rows.push(await page.evaluate(() => ({
    loaded: performance.getEntriesByType("navigation")[0].domContentLoadedEventEnd, ...window.__marks })));
}
await browser.close();
service.kill();
await fake.close();
rmSync(home, { recursive: true, force: true });
// The first load warms the browser's caches; the median of the others is the figure.
const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
const rest = rows.slice(1);
const ms = (v) => `${Math.round(v)} ms`;
console.log(`desk state on screen, exchange delayed ${DELAY_MS} ms: ${ms(median(rest.map((r) => r.state)))} after navigation ` +
  `(${ms(median(rest.map((r) => r.state - r.loaded)))} after the page loaded); positions card ${ms(median(rest.map((r) => r.positions)))} ` +
  `(target: state <= 150 ms)`);
