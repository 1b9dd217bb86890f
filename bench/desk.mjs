// How soon the desk's state is on screen after the page starts loading, in
// Debian's chromium (through playwright-core from tests/page), while every
// call to the exchange takes DELAY_MS: varnel-serve talks to the page tests'
// fake exchange through a loopback relay that holds each call that long.
//
//   node bench/desk.mjs BIN_DIR [LOADS]
//
// Prints one line: "state_ms MEDIAN MIN MAX cards_ms MEDIAN script_ms MEDIAN".
// state_ms: from the start of navigation (the page's own files included) to
// the network badge showing the state's network; cards_ms: to the positions'
// answer (from the exchange) reaching the page; script_ms: from the page's
// script starting (DOMContentLoaded) to the badge. Each load starts with the
// service idle: the last load's calls have all been answered.
// Everything runs on 127.0.0.1 with a HOME of its own.
import { spawn, execFileSync } from "node:child_process";
import { createServer, request } from "node:http";
import { createRequire } from "node:module";
import { mkdtempSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const require = createRequire(join(root, "tests/page/package.json"));
const { chromium } = require("playwright-core");
const { startFakeExchange } = await import(join(root, "tests/page/fake_exchange.mjs"));

const DELAY_MS = 500;
const bin = process.argv[2];
const loads = Number(process.argv[3] || 7);

const fake = await startFakeExchange();
// Holds every exchange call DELAY_MS, then passes it on.
const relay = createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => setTimeout(() => {
    const target = new URL(req.url, fake.url);
    const out = request(target, { method: req.method, headers: req.headers }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    out.on("error", () => { res.writeHead(502); res.end(); });
    out.end(Buffer.concat(chunks));
  }, DELAY_MS));
});
await new Promise((ok) => relay.listen(0, "127.0.0.1", ok));
const relayUrl = `http://127.0.0.1:${relay.address().port}`;

const home = mkdtempSync(join(tmpdir(), "varnel-desk-"));
const profile = mkdtempSync(join(tmpdir(), "varnel-desk-profile-"));
mkdirSync(join(home, ".varnel"), { recursive: true });
writeFileSync(join(home, ".varnel", "config.toml"),
  `network = "testnet"\naccount_address = "${fake.account}"\n`);
const service = spawn(join(bin, "varnel-serve"), ["0"], {
  env: { ...process.env, HOME: home, VARNEL_EXCHANGE_URL: relayUrl },
  stdio: ["ignore", "pipe", "inherit"],
});
const line = await new Promise((ok, fail) => {
  createInterface({ input: service.stdout }).once("line", ok);
  service.once("exit", () => fail(new Error("varnel-serve ended")));
});
const desk = `http://127.0.0.1:${/(\d+)$/.exec(line)[1]}`;

const exe = execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
const context = await chromium.launchPersistentContext(profile, {
  executablePath: exe, headless: true, viewport: { width: 1100, height: 760 },
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
const page = context.pages()[0] ?? await context.newPage();
// Marks, on the page's own clock (0 = start of navigation), when the badge
// first shows a network.
await page.addInitScript(() => {
  window.__marks = {};
  const watch = () => {
    const badge = document.getElementById("network-badge");
    const check = () => {
      if (!window.__marks.state && badge && badge.textContent !== "…") window.__marks.state = performance.now();
    };
    new MutationObserver(check).observe(document.body, { subtree: true, childList: true, characterData: true });
    check();
  };
  document.addEventListener("DOMContentLoaded", watch, { once: true });
});

const stateTimes = [];
const cardTimes = [];
const scriptTimes = [];
for (let i = 0; i < loads + 1; i += 1) {
  await page.goto(`${desk}/`);
  await page.waitForFunction(() => window.__marks && window.__marks.state, null, { timeout: 30000 });
  const positionsDone = () => performance.getEntriesByType("resource")
    .find((e) => e.name.endsWith("/api/positions") && e.responseEnd > 0);
  await page.waitForFunction(positionsDone, null, { timeout: 30000 }).catch(() => {});
  await page.waitForLoadState("networkidle").catch(() => {});
  const marks = await page.evaluate(() => ({
    state: window.__marks.state,
    script: window.__marks.state - performance.getEntriesByType("navigation")[0].domContentLoadedEventStart,
    cards: performance.getEntriesByType("resource")
      .find((e) => e.name.endsWith("/api/positions") && e.responseEnd > 0)?.responseEnd,
  }));
  // the page's timers stop, and what it asked for last is answered
  await page.goto("about:blank");
  await new Promise((ok) => setTimeout(ok, 3 * DELAY_MS));
  if (i === 0) continue;  // the first load warms chromium's caches
  stateTimes.push(marks.state);
  scriptTimes.push(marks.script);
  if (marks.cards) cardTimes.push(marks.cards);
}
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s.length ? s[Math.floor(s.length / 2)] : NaN; };
console.log(`state_ms ${median(stateTimes).toFixed(0)} ${Math.min(...stateTimes).toFixed(0)} ` +
  `${Math.max(...stateTimes).toFixed(0)} cards_ms ${median(cardTimes).toFixed(0)} ` +
  `script_ms ${median(scriptTimes).toFixed(0)}`);

await context.close();
service.kill("SIGTERM");
relay.close();
await fake.close();
rmSync(home, { recursive: true, force: true });
rmSync(profile, { recursive: true, force: true });
