// The page in a real browser against the real service: Debian's chromium,
// headless, with a throw-away profile and HOME. Only loopback is reached.
// Run: (cd tests/page && npm install && node --test page_test.mjs)
// VARNEL_BIN may name the folder of varnel-serve (default ../../build/bin).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, rmSync, readFileSync, writeFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const bin = resolve(process.env.VARNEL_BIN ?? join(here, "..", "..", "build", "bin"));
const home = mkdtempSync(join(tmpdir(), "varnel-page-home-"));
const profile = mkdtempSync(join(tmpdir(), "varnel-page-profile-"));
const shots = process.env.VARNEL_SHOTS ?? tmpdir();
const varnelHome = join(home, ".varnel");

let service, port, context, page, evil, evilPort;

function readConfig() { return readFileSync(join(varnelHome, "config.toml"), "utf8"); }

before(async () => {
  service = spawn(join(bin, "varnel-serve"), ["0"], { env: { ...process.env, HOME: home }, stdio: ["ignore", "pipe", "inherit"] });
  const line = await new Promise((ok, fail) => {
    createInterface({ input: service.stdout }).once("line", ok);
    service.once("exit", () => fail(new Error("varnel-serve ended")));
  });
  port = Number(/^Varnel is at http:\/\/127\.0\.0\.1:(\d+)$/.exec(line)[1]);

  // Another site the person might visit: it tries to change the settings and
  // to send the last proposal, as any page could with a simple request.
  evil = createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end(`<!doctype html><script>
      const target = "http://127.0.0.1:${port}";
      Promise.allSettled([
        fetch(target + "/api/model", { method: "POST", mode: "no-cors", headers: { "Content-Type": "text/plain" },
          body: JSON.stringify({ network: "testnet", check_base_url: "http://evil.example" }) }),
        fetch(target + "/api/send", { method: "POST", mode: "no-cors" }),
      ]).then(() => { document.title = "done"; });
    </script>`);
  });
  await new Promise((ok) => evil.listen(0, "127.0.0.1", ok));
  evilPort = evil.address().port;

  const exe = execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
  context = await chromium.launchPersistentContext(profile, {
    executablePath: exe, headless: true, viewport: { width: 1100, height: 760 },
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  page = context.pages()[0] ?? await context.newPage();
});

after(async () => {
  await context?.close();
  evil?.close();
  service?.kill("SIGTERM");
  rmSync(home, { recursive: true, force: true });
  rmSync(profile, { recursive: true, force: true });
});

test("the page shows the state record", async () => {
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.waitForFunction(() => document.getElementById("network-badge").textContent === "testnet");
  assert.match(await page.textContent("#journal"), /# Varnel journal/);
  assert.equal(await page.textContent("#fact-api-key"), "not set");
  assert.match(await page.textContent("#guardrails"), /allowed markets\s*BTC, ETH, SOL, HYPE/);
  assert.equal(await page.isVisible("#error"), false);
  await page.screenshot({ path: join(shots, "varnel-page.png"), fullPage: true });
});

test("settings are saved from the page and keys are never shown again", async () => {
  await page.selectOption("#network", "mainnet");
  await page.fill("#account_address", "  0xabc  ");
  await page.fill("#model", "page-model");
  await page.fill("#model_key", "sk-page-secret");
  await page.fill("#api_wallet_key", "0xpage-wallet");
  await page.click("#save");
  await page.waitForSelector("#message:not([hidden])");
  assert.equal(await page.textContent("#message"), "Settings saved.");
  assert.equal(await page.textContent("#network-badge"), "mainnet");
  assert.equal(await page.textContent("#fact-api-key"), "set");
  assert.equal(await page.textContent("#fact-model-key"), "set");
  for (const id of ["#model_key", "#api_wallet_key", "#check_key", "#account_address"]) {
    assert.equal(await page.inputValue(id), "", id);
  }
  const secrets = JSON.parse(readFileSync(join(varnelHome, "secrets.json"), "utf8"));
  assert.deepEqual(secrets, { model: "sk-page-secret", api_wallet_key: "0xpage-wallet" });
  assert.match(readConfig(), /network = "mainnet"/);
  assert.match(readConfig(), /account_address = "0xabc"/);
  const html = await page.content();
  assert.ok(!html.includes("sk-page-secret") && !html.includes("0xpage-wallet"));
});

test("a refused request shows the service's error text", async () => {
  const path = join(varnelHome, "secrets.json");
  const kept = readFileSync(path, "utf8");
  writeFileSync(path, "[1]");
  await page.click("#save");
  await page.waitForSelector("#error:not([hidden])");
  assert.match(await page.textContent("#error"), /must hold a JSON object/);
  await page.screenshot({ path: join(shots, "varnel-page-error.png") });
  writeFileSync(path, kept);
});

test("another site cannot change settings or send", async () => {
  const before = readConfig();
  const other = await context.newPage();
  // localhost and 127.0.0.1 are different sites to the browser
  await other.goto(`http://localhost:${evilPort}/`);
  await other.waitForFunction(() => document.title === "done");
  await other.close();
  assert.equal(readConfig(), before);
  assert.ok(!readConfig().includes("evil.example"));
  assert.ok(existsSync(join(varnelHome, "config.toml")));
});

test("the plan box asks for a proposal and shows why it failed", async () => {
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.waitForFunction(() => document.getElementById("network-badge").textContent !== "…");
  // Ctrl+Enter submits; a plan without side or market never reaches the exchange
  await page.fill("#plan-text", "buy some BTC");
  await page.press("#plan-text", "Control+Enter");
  await page.waitForSelector("#error:not([hidden])");
  assert.equal(await page.textContent("#error"),
    "Name a side (long, short, or close) and a market: BTC, ETH, SOL, or HYPE.");
  await page.fill("#plan-text", "   ");
  await page.click("#propose");
  await page.waitForFunction(() => document.getElementById("error").textContent === "Write a plan first.");
  assert.equal(await page.isVisible("#proposal-section"), false);
  assert.equal(await page.isEnabled("#propose"), true);
  assert.equal(await page.isVisible("#plan-working"), false);
});

test("a proposal is shown with its notes and blocking reasons", async () => {
  await page.evaluate(() => Varnel.renderProposal({
    text: "long BTC below 65000", side: "long", coin: "BTC", entry: 64000.5, stop: null, take_profit: null,
    risk_pct: null, conditions: ["price at or below 65000"], conditions_met: true,
    notes: ["mark 64000.5 is at or below 65000"], market: {}, equity: null, size: null, notional: null,
    leverage: null, size_note: "Connect an account before a size is chosen. No size was invented.",
    network: "testnet", auto: false,
    blocked: ["Connect an account before a size is chosen. No size was invented."], ready: false }));
  assert.equal(await page.isVisible("#proposal-section"), true);
  assert.equal(await page.textContent("#proposal-ready"), "blocked");
  assert.match(await page.textContent("#proposal-view"), /mark 64000\.5 is at or below 65000/);
  assert.match(await page.textContent("#proposal-view ul.blocked"), /Connect an account/);
  await page.screenshot({ path: join(shots, "varnel-proposal.png"), fullPage: true });
});

test("the network shown is the one orders would go to", async () => {
  // absent or empty means testnet; exactly "testnet" is testnet; anything else is mainnet
  const cases = [[null, "testnet"], ["", "testnet"], ["testnet", "testnet"], ["mainnet", "mainnet"],
                 ["Mainnet", "mainnet"], ["TESTNET", "mainnet"], ["main", "mainnet"]];
  for (const [network, shown] of cases) {
    await page.evaluate((n) => Varnel.render({ name: "Varnel", ticker: "$VARNEL", network: n, account_set: false,
      api_key_set: false, model: {}, guardrails: {}, stops: [], journal: "" }), network);
    assert.equal(await page.textContent("#network-badge"), shown, String(network));
    assert.equal((await page.textContent("#fact-network")).startsWith(shown), true, String(network));
  }
});
