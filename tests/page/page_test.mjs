// The page in a real browser against the real service: Debian's chromium,
// headless, with a throw-away profile and HOME, and varnel-serve talking to a
// fake exchange on 127.0.0.1. Only loopback is reached. The tests run in order
// and build on each other, as a person's session would.
// Run: (cd tests/page && npm install && node --test page_test.mjs)
// VARNEL_BIN may name the folder of varnel-serve (default ../../build/bin);
// VARNEL_SHOTS the folder for screenshots (default ../../build/shots).
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, mkdirSync, rmSync, readFileSync, writeFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import { createRequire } from "node:module";
import { chromium } from "playwright-core";
import { startFakeExchange } from "./fake_exchange.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const bin = resolve(process.env.VARNEL_BIN ?? join(here, "..", "..", "build", "bin"));
const shots = resolve(process.env.VARNEL_SHOTS ?? join(here, "..", "..", "build", "shots"));
const home = mkdtempSync(join(tmpdir(), "varnel-page-home-"));
const profile = mkdtempSync(join(tmpdir(), "varnel-page-profile-"));
const varnelHome = join(home, ".varnel");
const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

// The key of the exchange SDK's own tests and the address it signs for.
const WALLET_KEY = "0x0123456789012345678901234567890123456789012345678901234567890123";
const WALLET_ADDRESS = "0x14791697260e4c9a71f18484c9f997b308e59325";

let service, port, desk, context, page, evil, evilPort, fake;
const policyRefusals = [];
const pageErrors = [];

function readConfig() { return readFileSync(join(varnelHome, "config.toml"), "utf8"); }
function readStops() { return JSON.parse(readFileSync(join(varnelHome, "stops.json"), "utf8")); }

async function shot(name) {
  await page.screenshot({ path: join(shots, `${name}.png`) });
}

// A request to the service from outside the browser, as a tool would send it.
async function call(path, body) {
  const response = await fetch(desk + path, body === undefined ? {} : {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
  });
  return { status: response.status, body: await response.json() };
}

// Playwright's view of the page's live regions, headings and the dialog.
async function liveRegions() {
  return page.evaluate(() => document.querySelectorAll("[role=alert], [role=status], [aria-live]").length);
}

// The page settles after the service answers, so a check reads again (for up
// to 10 s) until it holds, and then judges what it read last.
async function settled(read, expected, message) {
  const fits = (value) => (expected instanceof RegExp ? expected.test(value) : value === expected);
  let value = await read();
  for (const end = Date.now() + 10000; !fits(value) && Date.now() < end;) {
    await page.waitForTimeout(50);
    value = await read();
  }
  if (expected instanceof RegExp) assert.match(value, expected, message);
  else assert.equal(value, expected, message);
}

// What an element says once the page has settled.
function shows(selector, expected, message) {
  return settled(() => page.textContent(selector), expected, message);
}

async function openDesk() {
  await page.goto(`${desk}/`);
  await page.waitForFunction(() => document.getElementById("network-badge").textContent !== "…");
}

before(async () => {
  mkdirSync(shots, { recursive: true });
  fake = await startFakeExchange();
  service = spawn(join(bin, "varnel-serve"), ["0"], {
    env: { ...process.env, HOME: home, VARNEL_EXCHANGE_URL: fake.url },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const line = await new Promise((ok, fail) => {
    createInterface({ input: service.stdout }).once("line", ok);
    service.once("exit", () => fail(new Error("varnel-serve ended")));
  });
  port = Number(/^Varnel is at http:\/\/127\.0\.0\.1:(\d+)$/.exec(line)[1]);
  desk = `http://127.0.0.1:${port}`;

  // Another site the person might visit: it tries to change the settings and
  // to send the last proposal, as any page could with a simple request, and
  // to show the desk inside a frame of its own.
  evil = createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    if (req.url === "/frame") {
      res.end(`<!doctype html><title>framing</title>
        <iframe id="desk" src="${desk}/" width="900" height="600" onload="document.title = 'loaded'"></iframe>`);
      return;
    }
    res.end(`<!doctype html><script>
      const target = "${desk}";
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
  // Desktop notifications the page shows, kept where a test can read them.
  await page.addInitScript(() => {
    window.__notified = [];
    window.Notification = class {
      static permission = "granted";
      constructor(title, options) { window.__notified.push(options && options.body); }
    };
  });
  page.on("console", (m) => { if (/Content Security Policy/i.test(m.text())) policyRefusals.push(m.text()); });
  page.on("pageerror", (e) => pageErrors.push(e.message));
});

// A test that fails leaves no dialog open and no request held for the next.
afterEach(async () => {
  fake.calm();
  await page.unrouteAll({ behavior: "ignoreErrors" });
  await page.evaluate(() => document.querySelectorAll("dialog[open]").forEach((d) => d.close())).catch(() => {});
});

after(async () => {
  await context?.close();
  evil?.close();
  service?.kill("SIGTERM");
  await fake?.close();
  rmSync(home, { recursive: true, force: true });
  rmSync(profile, { recursive: true, force: true });
});

// axe-core in the page (through the browser's debugging channel, which the
// page's script policy does not govern): WCAG 2.1 A and AA, contrast included.
async function assertAccessible(label) {
  await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] } });
    return result.violations.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(" ")).join("; ")})`);
  });
  assert.deepEqual(violations, [], `${label}:\n${violations.join("\n")}`);
}

test("the settings form stays locked until the state has loaded", async () => {
  // A state that never comes: the form keeps its built-in defaults, locked.
  await page.route("**/api/state", (route) => route.abort());
  await page.goto(`${desk}/`);
  await page.waitForSelector("#error:not([hidden])");
  await shows("#error", /did not answer/);
  await settled(() => page.isDisabled("#save"), true);
  await settled(() => page.isDisabled("#network"), true);
  await shows("#settings-note", /stays locked/);
  await page.unroute("**/api/state");
  // Refresh reads it and opens the form.
  await page.click("#refresh");
  await page.waitForFunction(() => !document.getElementById("save").disabled);
  await settled(() => page.isVisible("#error"), false);
});

test("the first run shows the state and the setup checklist", async () => {
  await openDesk();
  await shows("#network-badge", "testnet");
  await shows("#journal", /# Varnel journal/);
  await shows("#fact-api-key", "not set");
  await shows("#fact-account", "not set");
  // Guardrails read as words, not keys.
  const rails = await page.textContent("#guardrails");
  assert.match(rails, /Markets\s*BTC, ETH, SOL, HYPE/);
  assert.match(rails, /Largest position\s*\$5,000/);
  assert.doesNotMatch(rails, /max_position_usd|max position usd/);
  await settled(() => page.isVisible("#error"), false);
  // On first run the setup checks and the settings come first, above the plan.
  const setupTop = (await page.locator("#setup-section").boundingBox()).y;
  const settingsTop = (await page.locator("#settings-section").boundingBox()).y;
  const planTop = (await page.locator("#plan-section").boundingBox()).y;
  assert.ok(setupTop < planTop && settingsTop < planTop, "setup and settings above the plan");
  assert.ok(setupTop < 760, "the setup checks are in view");
  // Paper comes first: it needs no key.
  await page.waitForSelector("#paper-offer:not([hidden])");
  await shows("#paper-offer-title", "No keys yet? Trade on paper with live prices");
  assert.ok((await page.locator("#paper-offer").boundingBox()).y < setupTop, "the paper offer comes first");
  await settled(() => page.locator("h1").count(), 1);
  assert.ok(await liveRegions() <= 3, "few live regions");
  await page.waitForSelector("#preflight-checks li");
  await settled(() => page.isVisible("#preflight-checks"), true);
  await shows("#preflight-checks", /Account address/);
  // Nothing is set up yet: the header points to the checks.
  await shows("#setup-chip", /^Setup: \d+ problems?$/);
  await shot("01-first-run-setup");
  await page.locator("#plan-section").scrollIntoViewIfNeeded();
  await shot("02-first-run");
  await assertAccessible("first run");
});

test("an address or a key that cannot be right is refused on the page, before anything is saved", async () => {
  const before = readConfig();
  const cases = [
    ["#account_address", "0x123", "The account address must have 40 hex digits after 0x; this one has 3."],
    ["#account_address", fake.account.slice(2), "The account address must start with 0x, then 40 hex digits (0-9, a-f)."],
    ["#account_address", `0x${"g".repeat(40)}`, "The account address may hold only hex digits (0-9, a-f) after 0x."],
    ["#api_wallet_key", "0x1234", "The API wallet key must be 64 hex digits; this one has 4."],
    ["#api_wallet_key", `0x${"z".repeat(64)}`, "The API wallet key may hold only hex digits (0-9, a-f), with or without 0x."],
  ];
  for (const [id, value, words] of cases) {
    await page.fill("#account_address", "");
    await page.fill("#api_wallet_key", "");
    await page.fill(id, value);
    await page.click("#save");
    await page.waitForSelector("#settings-error:not([hidden])");
    await shows("#settings-error", words, value);
    await settled(() => page.isVisible("#settings-message"), false, "no \"Settings saved\"");
  }
  assert.equal(readConfig(), before, "nothing was saved");
  assert.ok(!existsSync(join(varnelHome, "secrets.json")) || !readFileSync(join(varnelHome, "secrets.json"), "utf8").includes("1234"));
  await page.fill("#account_address", "");
  await page.fill("#api_wallet_key", "");
});

test("settings are saved from the page, mainnet shows loudly, and keys are never shown again", async () => {
  await page.selectOption("#network", "mainnet");
  await page.fill("#account_address", `  ${fake.account}  `);
  await page.fill("#model", "page-model");
  await page.fill("#model_key", "sk-page-secret");
  await page.fill("#api_wallet_key", WALLET_KEY);
  await page.click("#save");
  // Real money starts with a question that names it; nothing is saved before the yes.
  await page.waitForSelector("#mainnet-ask:not([hidden])");
  await shows("#mainnet-ask", /real money/);
  assert.doesNotMatch(readConfig(), /network = "mainnet"/);
  await shot("03a-mainnet-question");
  await assertAccessible("mainnet question");
  await page.click("#mainnet-yes");
  await page.waitForSelector("#settings-message:not([hidden])");
  // The first run's save keeps the checks and "Settings saved." in view.
  await shows("#message", /^Settings saved\./);
  for (const id of ["#message", "#preflight-summary"]) {
    const box = await page.locator(id).boundingBox();
    assert.ok(box && box.y >= 0 && box.y + box.height <= 760, `${id} is in view`);
  }
  await shot("03b-first-save-in-view");
  await shows("#settings-message", "Settings saved.");
  await shows("#network-badge", "mainnet");
  await settled(() => page.isVisible("#real-money"), true);
  await settled(() => page.evaluate(() => document.body.classList.contains("mainnet")), true);
  await shows("#fact-api-key", "set");
  // The header names the account, shortened.
  await page.waitForFunction(() => document.getElementById("fact-account").textContent === "0x1111…1111");
  for (const id of ["#model_key", "#api_wallet_key", "#check_key", "#account_address"]) {
    await settled(() => page.inputValue(id), "", id);
  }
  const secrets = JSON.parse(readFileSync(join(varnelHome, "secrets.json"), "utf8"));
  assert.deepEqual(secrets, { model: "sk-page-secret", api_wallet_key: WALLET_KEY });
  assert.match(readConfig(), /network = "mainnet"/);
  assert.match(readConfig(), new RegExp(`account_address = "${fake.account}"`));
  const html = await page.content();
  assert.ok(!html.includes("sk-page-secret") && !html.includes(WALLET_KEY.slice(2)));
  // The price line follows the network the settings now name.
  await shows("#prices", /· mainnet mids \d+ s ago$/);
  await page.evaluate(() => window.scrollTo(0, 0));
  await shot("03-mainnet");

  // Back to testnet for the rest of the session.
  await page.selectOption("#network", "testnet");
  await page.click("#save");
  await page.waitForFunction(() => document.getElementById("network-badge").textContent === "testnet");
  assert.match(readConfig(), /network = "testnet"/);
  await settled(() => page.evaluate(() => document.body.classList.contains("mainnet")), false);
});

test("a refused request shows the service's error text beside the form", async () => {
  const path = join(varnelHome, "secrets.json");
  const kept = readFileSync(path, "utf8");
  writeFileSync(path, "[1]");
  await page.click("#save");
  await page.waitForSelector("#settings-error:not([hidden])");
  await shows("#settings-error", /must hold a JSON object/);
  await settled(() => page.locator("#settings-error").isVisible(), true);
  await shot("04-refused-settings");
  writeFileSync(path, kept);
  await page.click("#save");
  await page.waitForSelector("#settings-error", { state: "hidden" });
});

test("another site cannot change settings or send", async () => {
  const before = readConfig();
  const ordersBefore = fake.orders.length;
  const other = await context.newPage();
  // localhost and 127.0.0.1 are different sites to the browser
  await other.goto(`http://localhost:${evilPort}/`);
  await other.waitForFunction(() => document.title === "done");
  await other.close();
  assert.equal(readConfig(), before);
  assert.ok(!readConfig().includes("evil.example"));
  assert.equal(fake.orders.length, ordersBefore);
});

test("page files carry a strict content policy and forbid framing", async () => {
  for (const path of ["/", "/index.html", "/app.js", "/styles.css"]) {
    const response = await fetch(desk + path);
    const policy = response.headers.get("content-security-policy") ?? "";
    for (const rule of ["script-src 'self'", "style-src 'self'", "connect-src 'self'", "frame-ancestors 'none'"]) {
      assert.ok(policy.includes(rule), `${path}: ${rule} in "${policy}"`);
    }
    assert.doesNotMatch(policy, /unsafe-inline|unsafe-eval/, path);
    assert.equal(response.headers.get("x-frame-options"), "DENY", path);
    assert.equal(response.headers.get("x-content-type-options"), "nosniff", path);
  }
});

test("a foreign page cannot frame the desk", async () => {
  const other = await context.newPage();
  await other.goto(`http://localhost:${evilPort}/frame`);
  // The frame's load event fires for the refusal's error page too.
  await other.waitForFunction(() => document.title === "loaded");
  const frame = other.frames().find((f) => f !== other.mainFrame());
  assert.ok(frame, "the frame exists");
  const shown = await frame.evaluate(() => Boolean(document.getElementById("send"))).catch(() => false);
  assert.equal(shown, false, "the desk's send button is not inside the foreign frame");
  await other.close();
});

test("the plan box shows why a plan could not be read", async () => {
  await openDesk();
  // Ctrl+Enter submits; a plan without side or market never reaches the exchange
  await page.fill("#plan-text", "buy some BTC");
  await page.press("#plan-text", "Control+Enter");
  await page.waitForSelector("#plan-error:not([hidden])");
  await shows("#plan-error",
    "Name a side (long, short, or close) and a market: BTC, ETH, SOL, or HYPE.");
  await page.fill("#plan-text", "   ");
  await page.click("#propose");
  await page.waitForFunction(() => document.getElementById("plan-error").textContent === "Write a plan first.");
  await settled(() => page.isEnabled("#propose"), true);
  await settled(() => page.isVisible("#plan-working"), false);
  await settled(() => page.isDisabled("#send"), true);
});

test("a blocked proposal shows its reasons and cannot be sent", async () => {
  await page.fill("#plan-text", "long BTC risk 1%");
  await page.click("#propose");
  await page.waitForFunction(() => document.getElementById("proposal-ready").textContent === "blocked");
  await shows("#proposal-view .reasons", /Add a stop so the risk percent can set a size\./);
  await settled(() => page.isDisabled("#send"), true);
  await shows("#send-note", /Blocked/);
  await settled(() => page.isVisible("#proposal-origin"), false);
  await shot("05-blocked");
});

test("a ready proposal shows its size in the market's precision and its levels on the chart", async () => {
  await page.fill("#plan-text", "long BTC stop 63000 take profit 66000 risk 1%");
  await page.click("#propose");
  await page.waitForFunction(() => document.getElementById("proposal-ready").textContent === "ready to send");
  const view = await page.textContent("#proposal-view");
  assert.match(view, /Long BTC · 0\.07812 BTC/);
  assert.match(view, /64,000\.5/);
  assert.match(view, /\$5,000\.00/);
  assert.match(view, /\$10,000\.00/);
  // Money, not only percent: the risk in dollars, the limit that cut it, the
  // worst fill the order allows and the risk there, reward to risk, exposure.
  assert.match(view, /Risk\s*\$78 · 0\.78% of equity/);
  assert.match(view, /You asked 1% \(\$100\); the \$5,000 position limit cut it to \$78\./);
  assert.match(view, /Worst fill\s*64,641 \(risk \$128 there\)/);
  assert.match(view, /Reward : risk\s*2 : 1/);
  assert.match(view, /Exposure\s*0\.5×/);
  assert.doesNotMatch(view, /Leverage/);
  assert.match(view, /Liquidation \(est\.\)\s*none above zero/);
  await shows("#proposal-age", /^Shown \d+ s ago$/);
  // Focus moved to the proposal it asked for.
  await settled(() => page.evaluate(() => document.activeElement.id), "proposal-title");
  await settled(() => page.isEnabled("#send"), true);
  // The chart: candles and the three labelled lines
  await page.waitForSelector("#chart .tag.stop");
  assert.ok(await page.locator("#chart rect.body").count() >= 48, "candles drawn");
  await shows("#chart .tag.entry text", "Entry 64,000.5");
  await shows("#chart .tag.stop text", "Stop 63,000");
  await shows("#chart .tag.take text", "TP 66,000");
  await shows("#chart-legend", /Stop 63,000 \(−1\.56% from entry\)/);
  assert.match(await page.getAttribute("#chart", "aria-labelledby"), /chart-desc/);
  // Plan, proposal and send button in view together at 1100x760
  for (const id of ["#plan-text", "#proposal-view", "#send", "#chart"]) {
    const box = await page.locator(id).boundingBox();
    assert.ok(box && box.y >= 0 && box.y + box.height <= 760, `${id} is in view`);
  }
  await shot("06-ready-with-chart");
  await assertAccessible("ready proposal");
});

test("the send asks once, shows it is sending, ignores a second click and shows the answer", async () => {
  const before = fake.orders.length;
  await page.click("#send");
  await page.waitForSelector("#confirm[open]");
  const question = await page.textContent("#confirm");
  assert.match(question, /long 0\.07812 BTC/);
  assert.match(question, /testnet/);
  assert.match(question, /no real money/i);
  assert.doesNotMatch(question, /already hold/);
  // A real modal dialog: the page behind it cannot be clicked.
  await settled(() => page.evaluate(() => document.getElementById("confirm").matches("dialog:modal")), true);
  await settled(() => page.isDisabled("#send"), true);
  await shot("07-confirm");
  await assertAccessible("confirmation");

  // The exchange holds its answer until the page has been looked at.
  fake.holdOrders();
  await page.click("#confirm-send");
  await page.waitForFunction(() => document.getElementById("send").textContent === "Sending…");
  await settled(() => page.isDisabled("#send"), true);
  await page.locator("#send").click({ force: true });
  await page.locator("#send").dispatchEvent("click");
  await settled(() => page.isVisible("#confirm"), false, "a second click asks nothing and sends nothing");
  await shot("08-sending");
  fake.releaseOrders();

  await page.waitForSelector("#send-result:not([hidden])");
  assert.equal(fake.orders.length, before + 1, "one order reached the exchange");
  const result = await page.textContent("#send-result");
  assert.match(result, /Filled: 0\.07812 BTC at 64,000\.5/);
  const stops = readStops();
  assert.equal(stops.length, 1);
  assert.match(result, new RegExp(`Hidden stop ${stops[0].id} recorded on this computer: stop 63,000, take-profit 66,000`));
  // The sent proposal is retired: when and which order, no send button.
  await page.waitForFunction(() => /^Sent \d\d:\d\d · order 77747315$/.test(document.getElementById("proposal-age").textContent));
  await settled(() => page.isVisible("#send"), false);
  await settled(() => page.isVisible("#show-again"), true);
  await settled(() => page.evaluate(() => document.activeElement.id), "send-result");
  // The journal entry shows after the state refresh, scrolled to its end.
  await page.waitForFunction(() => /stop on this computer: 63000\.0/.test(document.getElementById("journal").textContent));
  assert.ok(await page.locator("#journal article h3").count() >= 1, "entries under their headings");
  const atEnd = await page.evaluate(() => { const j = document.getElementById("journal"); return j.scrollTop + j.clientHeight >= j.scrollHeight - 2; });
  assert.ok(atEnd, "the journal shows its end");
  await shot("09-sent");

  // Positions refresh on their own after the send: the desk's change counter moved.
  await page.waitForFunction(() => /BTC\s*long/.test(document.getElementById("positions").textContent));

  // Sending another means showing the trade again; the confirm then names the position held.
  await page.click("#show-again");
  await page.waitForSelector("#send:not([hidden])");
  await page.click("#send");
  await page.waitForSelector("#confirm[open]");
  await shows("#confirm-text", /You already hold long 0\.07812 BTC; this adds to it\./);
  await shot("09b-confirm-names-position");
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => !document.getElementById("confirm").open);
  assert.equal(fake.orders.length, before + 1);
});

test("positions show their figures with their time, and the results card draws 30 days of closed trades", async () => {
  await page.waitForSelector("#positions tr.figure-row");
  const figures = await page.textContent("#positions tr.figure-row");
  assert.match(figures, /value \$[\d,]+\.\d\d · margin \$100\.00 · return on margin 0% · funding since open \$0\.00 · read \d\d:\d\d:\d\d/);
  await shows("#positions tr.stop-row", /−\$[\d,.]+ if the stop fills, fee included/);

  // Two trades closed on ETH this month, one won and one lost, and a day of funding.
  const day = 86400000;
  const now = Date.now();
  const fill = (side, px, sz, start, time, closedPnl, fee, oid) => ({
    coin: "ETH", px: String(px), sz: String(sz), side, time, startPosition: String(start), dir: "", closedPnl: String(closedPnl),
    hash: "0x0", oid, crossed: true, fee: String(fee), tid: oid, feeToken: "USDC",
  });
  const keptFills = fake.fills;
  fake.fills = [
    fill("B", 3000, 1, 0, now - 20 * day, 0, 1.35, 901), fill("A", 3150, 1, 1, now - 18 * day, 150, 1.42, 902),
    fill("A", 3200, 0.5, 0, now - 9 * day, 0, 0.72, 903), fill("B", 3290, 0.5, -0.5, now - 6 * day, -45, 0.74, 904),
  ];
  fake.funding = [{ time: now - 19 * day, hash: "0x0", delta: { type: "funding", coin: "ETH", usdc: "-0.8", szi: "1.0", fundingRate: "0.0000125", nSamples: null } }];
  try {
    // The words the reader takes are one click away under the plan box.
    await page.click("details.reads summary");
    await shows("#plan-reads", /^Varnel reads: long, short, close/);
    await page.click("details.reads summary");
    await page.click("#results-refresh");
    await page.waitForFunction(() => /2 closed trades/.test(document.getElementById("results-summary").textContent));
    await shows("#results-summary", /2 closed trades on testnet, 1 won: \+\$99\.97 in all\./);
    const rows = await page.$$eval("#results-list tbody tr", (trs) => trs.map((tr) => tr.textContent));
    assert.equal(rows.length, 2);
    assert.match(rows[0], /ETH\s*short\s*−\$46\.46/, "newest first");
    assert.match(rows[1], /ETH\s*long\s*\+\$146\.43/);
    await settled(() => page.locator("#results-chart circle").count(), 2);
    await shows("#results-desc", /Cumulative result of 2 closed trades over 30 days: \+\$99\.97 now/);
    await page.locator("#positions-section").scrollIntoViewIfNeeded();
    await shot("10a-position-figures");
    await page.locator("#results-section").scrollIntoViewIfNeeded();
    await shot("10b-results");
    await assertAccessible("results and position figures");
  } finally {
    fake.fills = keptFills;
    fake.funding = [];
  }
});

test("the position shows with its hidden stop, and the stop is removed after one question", async () => {
  await page.waitForSelector("#positions tr.stop-row");
  const table = await page.textContent("#positions");
  assert.match(table, /BTC\s*long\s*0\.07812\s*64,000\.5/);
  const id = readStops()[0].id;
  assert.match(table, new RegExp(`Hidden stop ${id}`));
  await page.locator("#positions-section").scrollIntoViewIfNeeded();
  await shot("10-positions");

  await page.click(`[data-remove="${id}"]`);
  await page.waitForSelector(`[data-remove-confirm="${id}"]`);
  assert.deepEqual(readStops().map((s) => s.id), [id], "nothing removed before the answer");
  await page.click(`[data-remove-confirm="${id}"]`);
  await page.waitForFunction((stopId) => !document.getElementById("positions-section").textContent.includes(`Hidden stop ${stopId}`), id);
  assert.deepEqual(readStops(), []);
  await shows("#stops", /No hidden stops\./);
  await settled(() => page.evaluate(() => document.activeElement.id), "positions-title");
});

test("the watcher's switch says in words what it does", async () => {
  await page.locator("#watch-section").scrollIntoViewIfNeeded();
  await page.waitForFunction(() => !document.getElementById("watch-switch").disabled);
  await settled(() => page.getAttribute("#watch-switch", "aria-checked"), "false");
  await shows("#watch-words", "Not watching: hidden stops will not close anything");
  await shows("#fact-watch", "off");
  await page.click("#watch-switch");
  await page.waitForFunction(() => document.getElementById("watch-switch").getAttribute("aria-checked") === "true");
  await shows("#watch-words", /^(Watching|Turned on)/);
  await shows("#fact-watch", /^on/);
  assert.match(readConfig(), /\[watch\]\s*\nenabled = true/);
  await shot("11-watcher-on");
  await page.click("#watch-switch");
  await page.waitForFunction(() => document.getElementById("watch-switch").getAttribute("aria-checked") === "false");
  await shows("#watch-words", "Not watching: hidden stops will not close anything");
});

test("the agent pack is exported and the tool server's snippet is ready to copy", async () => {
  const folder = join(home, "packs", "mine");
  await page.locator("#export-section").scrollIntoViewIfNeeded();
  await page.fill("#export-folder", folder);
  await page.click("#export");
  await page.waitForSelector("#export-path:not([hidden])");
  await shows("#export-path", `Written to ${folder}`);
  for (const name of ["SYSTEM.md", "tools.json", "README.md"]) assert.ok(existsSync(join(folder, name)), name);
  const snippet = await page.textContent("#mcp-snippet");
  assert.match(snippet, /varnel-mcp/);
  await shows("#snippet-command", /\/varnel-mcp/);
  await settled(() => page.isEnabled("#copy-snippet"), true);
  await shot("12-export");

  // A folder that names a file is refused, and the refusal shows there.
  writeFileSync(join(home, "a-file"), "x");
  await page.fill("#export-folder", join(home, "a-file"));
  await page.click("#export");
  await page.waitForSelector("#export-error:not([hidden])");
  await shows("#export-error", /a-file/);
  await settled(() => page.isVisible("#export-path"), false);
});

test("the setup checks show the wallet's address and fail loudly until fixed", async () => {
  await page.locator("#setup-section").scrollIntoViewIfNeeded();
  await page.click("#check-again");
  await page.waitForFunction(() => /^Every check passed/.test(document.getElementById("preflight-summary").textContent));
  await shows("#wallet-address", WALLET_ADDRESS);
  await settled(() => page.locator("#preflight-checks li.fail").count(), 0);
  await settled(() => page.isVisible("#setup-chip"), false);

  fake.role = { role: "missing" };
  await page.click("#check-again");
  await page.waitForSelector("#preflight-checks li.fail");
  await shows("#preflight-checks li.fail", /not approved for this account on testnet/);
  await shows("#setup-chip", "Setup: 1 problem");
  await shot("13-setup-check-failed");
  await assertAccessible("failed setup check");
  fake.role = null;
  await page.click("#check-again");
  await page.waitForSelector("#preflight-checks li.fail", { state: "detached" });
});

test("a proposal from an outside model shows marked, and a stale send is refused with the service's words", async () => {
  await openDesk();
  await page.fill("#plan-text", "long BTC stop 63000 risk 1%");
  await page.click("#propose");
  await page.waitForFunction(() => document.getElementById("proposal-ready").textContent === "ready to send");
  const before = fake.orders.length;

  // A tool puts another trade on the desk; the page learns of it by polling.
  const made = await call("/api/plan", { text: "short ETH stop 3500 risk 1%", origin: "tool" });
  assert.equal(made.status, 200);
  await page.waitForSelector("#proposal-origin:not([hidden])", { timeout: 5000 });
  await shows("#proposal-view", /Short ETH/);
  await shows("#proposal-view", /outside|tool server/);
  await shot("14-outside-proposal");

  // A page that has not yet seen the newest proposal is refused (409).
  await page.fill("#plan-text", "long BTC stop 63000 risk 1%");
  await page.click("#propose");
  await page.waitForFunction(() => /Long BTC/.test(document.getElementById("proposal-view").textContent));
  // The page keeps seeing LAST as it was, so the newer one has not reached it.
  await page.waitForFunction(() => document.getElementById("proposal-ready").textContent === "ready to send");
  const { body: frozen } = await call("/api/last");
  await page.route("**/api/last", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(frozen) }));
  await call("/api/plan", { text: "short SOL stop 160 risk 1%", origin: "tool" });
  await page.click("#send");
  await page.click("#confirm-send");
  await page.waitForSelector("#send-error:not([hidden])");
  await shows("#send-error",
    "The trade on the desk changed: a new proposal arrived. Look at it before sending.");
  assert.equal(fake.orders.length, before, "nothing was sent");
  await shot("15-stale-send-refused");
  await page.unroute("**/api/last");
  await page.click("#refresh");
  await page.waitForFunction(() => /Short SOL/.test(document.getElementById("proposal-view").textContent));
});

test("a proposal is shown with its notes, its origin and its blocking reasons", async () => {
  await page.evaluate(() => Varnel.renderProposal({
    text: "long BTC below 65000", side: "long", coin: "BTC", entry: 64000.5, stop: null, take_profit: null,
    risk_pct: null, conditions: ["price at or below 65000"], conditions_met: true,
    notes: ["mark 64000.5 is at or below 65000"], market: { coin: "BTC", sz_decimals: 5 }, equity: null, size: null,
    notional: null, leverage: null, size_note: "Connect an account before a size is chosen. No size was invented.",
    network: "testnet", auto: false,
    blocked: ["Connect an account before a size is chosen. No size was invented."], ready: false }, "tool"));
  await settled(() => page.isVisible("#proposal-view"), true);
  await shows("#proposal-ready", "blocked");
  await settled(() => page.isVisible("#proposal-origin"), true);
  await shows("#proposal-notes", /mark 64000\.5 is at or below 65000/);
  await shows("#proposal-view .reasons", /Connect an account/);
  await settled(() => page.isDisabled("#send"), true);
});

test("the exchange's answers read as words", async () => {
  const p = { coin: "BTC", size: 0.1, market: { coin: "BTC", sz_decimals: 5 } };
  const cases = [
    [{ status: "ok", response: { type: "order", data: { statuses: [{ filled: { totalSz: "0.1", avgPx: "64012.0", oid: 7 } }] } } },
      "Filled: 0.1 BTC at 64,012 (order 7)."],
    [{ status: "ok", response: { type: "order", data: { statuses: [{ filled: { totalSz: "0.04", avgPx: "64012.5", oid: 7 } }] } } },
      "Partly filled: 0.04 of 0.1 BTC at 64,012.5 (order 7)."],
    [{ status: "ok", response: { type: "order", data: { statuses: [{ resting: { oid: 8 } }] } } },
      "Resting on the book, not filled yet (order 8)."],
    [{ status: "ok", response: { type: "order", data: { statuses: [{ error: "Order must have minimum value of $10." }] } } },
      "Rejected by the exchange: Order must have minimum value of $10."],
    [{ status: "err", response: "User or API Wallet 0xabc does not exist." },
      "Rejected by the exchange: User or API Wallet 0xabc does not exist."],
    [null, "The exchange gave no answer."],
  ];
  for (const [exchange, words] of cases) {
    const said = await page.evaluate(([e, q]) => Varnel.describeExchange(e, q).map((l) => l.text).join(" "), [exchange, p]);
    assert.equal(said, words);
  }
});

test("the network shown is the one orders would go to", async () => {
  // absent or empty means testnet; exactly "testnet" is testnet; anything else is mainnet
  const cases = [[null, "testnet"], ["", "testnet"], ["testnet", "testnet"], ["mainnet", "mainnet"],
                 ["Mainnet", "mainnet"], ["TESTNET", "mainnet"], ["main", "mainnet"]];
  // A reread of the state while a case is shown gets that same case.
  let current = null;
  await page.route("**/api/state", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(current) }));
  for (const [network, shown] of cases) {
    current = { name: "Varnel", ticker: "$VARNEL", network, account_set: false, api_key_set: false, model: {}, guardrails: {},
      stops: [], journal: "" };
    await page.evaluate((state) => Varnel.render(state), current);
    await shows("#network-badge", shown, String(network));
    await shows("#fact-network", new RegExp(`^${shown}`), String(network));
    await settled(() => page.isVisible("#real-money"), shown === "mainnet", String(network));
  }
  await page.unroute("**/api/state");
});

test("the desk draws its state first and fills the exchange's cards as their answers come", async () => {
  fake.holdInfo();
  await openDesk();
  await page.waitForFunction(() => /# Varnel journal/.test(document.getElementById("journal").textContent));
  await shows("#positions-summary", "Reading positions…");
  await shows("#chart", /Reading the candles…/);
  await shows("#preflight-summary", "Checking your setup…");
  await shot("16-desk-before-the-exchange");
  fake.releaseInfo();
  await page.waitForFunction(() => /^Equity/.test(document.getElementById("positions-summary").textContent));
  await page.waitForSelector("#chart rect.body");
});

test("the page learns of changes from one counter, and says when Varnel is not running", async () => {
  const { body: before } = await call("/api/changes");
  assert.ok(Number.isInteger(before.seq));
  // A change from outside: the page rereads the watcher's record at once.
  await call("/api/watch", { enabled: true });
  assert.equal((await call("/api/changes")).body.seq, before.seq + 1);
  await page.waitForFunction(() => document.getElementById("watch-switch").getAttribute("aria-checked") === "true");
  await call("/api/watch", { enabled: false });
  await page.waitForFunction(() => document.getElementById("watch-switch").getAttribute("aria-checked") === "false");

  await page.route("**/api/changes", (route) => route.abort());
  await page.waitForSelector("#service-chip:not([hidden])");
  await shows("#service-chip", "Varnel is not running");
  for (const id of ["#propose", "#save", "#positions-refresh", "#check-again", "#export"]) {
    await settled(() => page.isDisabled(id), true, id);
  }
  await page.evaluate(() => window.scrollTo(0, 0));
  await shot("17-not-running");
  await page.unroute("**/api/changes");
  await page.waitForSelector("#service-chip", { state: "hidden" });
  await settled(() => page.isEnabled("#propose"), true);
});

test("a failed read keeps the last positions with their time and the exchange's trouble", async () => {
  await page.waitForFunction(() => /BTC\s*long/.test(document.getElementById("positions").textContent));
  fake.infoStatus = 502;
  await page.click("#positions-refresh");
  await page.waitForFunction(() => /as of/.test(document.getElementById("positions-summary").textContent));
  await shows("#positions-summary",
    /^Equity \$10,000\.00 \(standard account\) on testnet, 1 open position\. Today \(UTC\): realized \$0\.00, fees \$0\.00\. Shown as of \d\d:\d\d, the exchange is not answering \(502\)\.$/);
  await shows("#positions", /BTC\s*long/, "the table stays");
  // The chart keeps its candles too.
  await page.click('#chart-coins button[aria-pressed="true"]');
  await page.waitForSelector("#chart-error:not([hidden])");
  await shows("#chart-error", /^Candles shown as of \d\d:\d\d, the exchange is not answering \(502\)\.$/);
  assert.ok(await page.locator("#chart rect.body").count() >= 48, "the candles stay");
  await page.locator("#positions-section").scrollIntoViewIfNeeded();
  await shot("18-positions-kept");
  // The sentence itself, as the service gives it.
  const { status, body } = await call("/api/positions");
  assert.equal(status, 400);
  assert.equal(body.error, "The exchange is not answering (502). Try again in a minute; nothing was sent.");
  fake.infoStatus = null;
  await page.click("#positions-refresh");
  await page.waitForFunction(() => !/as of/.test(document.getElementById("positions-summary").textContent));
});

test("a proposal goes stale when the settings change its network, and can be shown again", async () => {
  await page.fill("#plan-text", "long BTC stop 63000 risk 1%");
  await page.click("#propose");
  await page.waitForFunction(() => document.getElementById("proposal-ready").textContent === "ready to send");
  await settled(() => page.isVisible("#send"), true);
  await page.selectOption("#network", "mainnet");
  await page.click("#save");
  await page.click("#mainnet-yes");
  await page.waitForFunction(() => document.getElementById("network-badge").textContent === "mainnet");
  await settled(() => page.isVisible("#send"), false);
  await shows("#send-note",
    "The settings changed (the network) after this trade was shown. Show the trade again.");
  await settled(() => page.isVisible("#show-again"), true);
  await page.evaluate(() => window.scrollTo(0, 0));
  await shot("19-stale-after-settings");
  await page.selectOption("#network", "testnet");
  await page.click("#save");
  await page.waitForFunction(() => document.getElementById("network-badge").textContent === "testnet");
  await page.click("#show-again");
  await page.waitForSelector("#send:not([hidden])");
  await shows("#proposal-view", /testnet/);
});

test("a proposal older than two minutes offers to be shown again instead of a send", async () => {
  // The service says when it made the proposal on the desk: 130 s ago.
  const p = { text: "long BTC stop 63000 risk 1%", side: "long", coin: "BTC", entry: 64000.5, stop: 63000, take_profit: null,
    risk_pct: 1, conditions: [], conditions_met: true, notes: [], market: { coin: "BTC", sz_decimals: 5, max_leverage: 40 },
    equity: 10000, size: 0.07812, notional: 5000, leverage: 0.5, size_note: null, network: "testnet", auto: false,
    blocked: [], ready: true };
  const made = Date.now() - 130000;
  await page.route("**/api/last", (route) => route.fulfill({ status: 200, contentType: "application/json",
    body: JSON.stringify({ seq: 424242, origin: "page", proposal: p, made_ms: made, outcome_unknown: null }) }));
  await page.click("#refresh");
  await page.waitForSelector("#show-again:not([hidden])");
  await settled(() => page.isVisible("#send"), false);
  await settled(() => page.isVisible("#show-again"), true);
  await shows("#send-note", "This trade was shown 2 minutes ago; show it again to send it at today's price.");
  await shows("#proposal-age", "Shown 2 minutes ago");
  await shot("20-too-old");
  await page.unroute("**/api/last");
});

test("after a send whose outcome is lost, no other send until positions are read", async () => {
  await page.fill("#plan-text", "long BTC stop 63000 risk 1%");
  await page.click("#propose");
  await page.waitForSelector("#send:not([hidden]):not([disabled])");
  const before = fake.orders.length;
  await page.route("**/api/send", (route) => route.fulfill({ status: 400, contentType: "application/json",
    body: JSON.stringify({ error: "The order may or may not have reached the exchange: the connection dropped." }) }));
  fake.holdInfo();  // the next positions read waits
  await page.click("#send");
  await page.click("#confirm-send");
  await page.waitForSelector("#send-error:not([hidden])");
  await shows("#send-error",
    "The order may or may not have reached the exchange: the connection dropped. It may have gone through: check your positions.");
  await settled(() => page.isVisible("#send"), false);
  await settled(() => page.isDisabled("#show-again"), true);
  await shows("#send-note", /outcome is not known yet: check your positions/);
  await shot("21-outcome-unknown");
  fake.releaseInfo();
  await page.click("#positions-refresh");
  await page.waitForFunction(() => !document.getElementById("show-again").disabled);
  await shows("#send-note", /show the trade again to send another/);
  assert.equal(fake.orders.length, before);
  await page.unroute("**/api/send");
});

test("an outcome the service reports unknown for the trade on the desk blocks its send until positions are read", async () => {
  await page.fill("#plan-text", "long BTC stop 63000 risk 1%");
  await page.click("#propose");
  await page.waitForSelector("#send:not([hidden]):not([disabled])");
  const { body: last } = await call("/api/last");
  const cloid = `0x${"ab".repeat(16)}`;
  await page.route("**/api/last", (route) => route.fulfill({ status: 200, contentType: "application/json",
    body: JSON.stringify({ ...last, outcome_unknown: cloid }) }));
  fake.holdInfo();
  await page.click("#refresh");
  await page.waitForSelector("#send", { state: "hidden" });
  await shows("#send-note", /outcome is not known yet: check your positions/);
  await settled(() => page.isDisabled("#show-again"), true);
  fake.releaseInfo();
  await page.waitForFunction(() => !document.getElementById("show-again").disabled);
  await page.unroute("**/api/last");
});

test("a crossed stop nothing closed is an alarm, the account's mode and today's result show, and the watcher's close is a notice", async () => {
  const positions = { network: "testnet", equity: 9800.25, account_mode: "unifiedAccount", realized_today: -120.5, fees_today: 3.2,
    positions: [{ coin: "ETH", size: 1.4651, entry: 3400, mark: 3340, upnl: -87.9, liquidation: 2500, leverage: 3,
      stops: [{ id: "1f2e3d4c", coin: "ETH", side: "long", size: null, stop: 3350, take_profit: null, entry: 3400,
        crossed: true, alarm: "ETH is below its stop (3,350) and nothing closed it" }] }] };
  let watch = { enabled: false, network: "testnet", coins: [], flowing: false, source: null, age_ms: null, events: [] };
  await page.route("**/api/positions", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(positions) }));
  await page.route("**/api/watch", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(watch) }));
  await page.click("#positions-refresh");
  await page.waitForSelector("#positions-alarms:not([hidden])");
  // The alarm gives its reason and carries the Close.
  const said = "ETH is below its stop (3,350) and nothing closed it: the stop watcher is off.";
  await shows("#positions-alarms li", `${said} Close`);
  await settled(() => page.isVisible('#positions-alarms button[data-close="ETH"]'), true);
  await page.waitForFunction(() => document.getElementById("watch-chip").classList.contains("alarm"));
  assert.ok((await page.evaluate(() => window.__notified)).includes(said));
  await shows("#positions-summary",
    /^Equity \$9,800\.25 \(unified account\) on testnet, 1 open position\. Today \(UTC\): realized −\$120\.50, fees \$3\.20\.$/);
  await page.evaluate(() => window.scrollTo(0, 0));
  await shot("22-crossed-stop-alarm");
  await page.locator("#positions-section").scrollIntoViewIfNeeded();
  await shot("23-alarm-and-today");
  // The alarm's Close makes a close proposal through the plan, as typed.
  await page.click('#positions-alarms button[data-close="ETH"]');
  await page.waitForFunction(() => /Close the ETH position/.test(document.getElementById("proposal-view").textContent) ||
    !document.getElementById("plan-error").hidden);
  await settled(() => page.inputValue("#plan-text"), "close ETH");

  // On, but no price for more than 10 s: red too.
  positions.positions = [];
  watch = { ...watch, enabled: true, flowing: false, age_ms: 12000, stalled: true, health: "red" };
  await page.click("#positions-refresh");
  await page.waitForFunction(() => document.getElementById("fact-watch").textContent === "on, no prices");
  await settled(() => page.evaluate(() => document.getElementById("watch-chip").classList.contains("alarm")), true);

  // A close by the watcher shows on the desk and as a notification.
  watch = { ...watch, flowing: true, age_ms: 400, source: "websocket", stalled: false, health: "ok",
    events: [{ time_ms: Date.now(), kind: "fired", text: "Closed ETH long 1.4651 at 3,340: the stop 3,350 was crossed." }] };
  await call("/api/watch", { enabled: false });  // moves the counter, so the page rereads
  await page.waitForFunction(() => /The watcher acted: Closed ETH long/.test(document.getElementById("message").textContent));
  assert.ok((await page.evaluate(() => window.__notified)).some((t) => /Closed ETH long/.test(t)));
  await shows("#fact-watch", "on");
  await page.evaluate(() => window.scrollTo(0, 0));
  await shot("24-watcher-closed-notice");
  // The notice clears at the next action.
  await page.click("#refresh");
  await page.waitForSelector("#message", { state: "hidden" });
  await page.unroute("**/api/positions");
  await page.unroute("**/api/watch");
  await page.click("#refresh");
  await page.waitForFunction(() => /BTC\s*long/.test(document.getElementById("positions").textContent));
});

test("a close says what it will do, and a conditional plan draws its trigger on the chart", async () => {
  const close = { text: "close half BTC", side: "close", coin: "BTC", entry: 64000.5, stop: null, take_profit: null, risk_pct: null,
    conditions: [], conditions_met: true, notes: [], market: { coin: "BTC", sz_decimals: 5 }, equity: 10000, size: null,
    notional: null, leverage: null, size_note: null, network: "testnet", auto: false, blocked: [], ready: true, close_fraction: 0.5 };
  await page.evaluate((p) => Varnel.renderProposal(p, "page"), close);
  await shows("#proposal-view", /Sell 0\.03906 BTC, reduce-only \(half of 0\.07812\)/);
  const conditional = { ...close, text: "long BTC below 65000 stop 63000", side: "long", stop: 63000, close_fraction: undefined,
    conditions: ["price at or below 65000"], size: 0.05, notional: 3200.03, risk_pct: null };
  await page.evaluate((p) => Varnel.renderProposal(p, "page"), conditional);
  await page.waitForSelector("#chart .tag.trigger");
  await shows("#chart .tag.trigger text", "If 65,000");
  await shows("#chart-legend", /Trigger 65,000/);
  await shot("25-trigger-on-chart");
  await assertAccessible("trigger and close");
});

test("an unreachable check model is named with the way out", async () => {
  await page.selectOption("#check_provider", "own");
  await page.fill("#check_base_url", "http://127.0.0.1:9");
  await page.fill("#check_model", "m");
  await page.fill("#check_key", "check-key-123456");
  await page.click("#save");
  await page.waitForSelector("#settings-message:not([hidden])");
  await page.fill("#plan-text", "long BTC stop 63000 risk 1%");
  await page.check("#plan-auto");
  await page.click("#propose");
  const words = "The check model at http://127.0.0.1:9 did not answer. Check its address in Settings, or turn off auto mode.";
  await page.waitForFunction((w) => document.getElementById("plan-error").textContent.includes(w) ||
    document.getElementById("proposal-view").textContent.includes(w), words);
  await page.uncheck("#plan-auto");
  await page.selectOption("#check_provider", "");
  await page.click("#save");
  await page.waitForSelector("#settings-message:not([hidden])");
});

test("a hidden stop says whether it is watched now and that nothing protects the position while Varnel is closed", async () => {
  await openDesk();
  // The header names the app plainly, with the four markets' prices and their age.
  assert.doesNotMatch(await page.textContent("header"), /\$VARNEL/);
  await shows("#prices", /^BTC 64,000\.5 · ETH 3,412\.55 · SOL 150\.12 · HYPE 31\.456 · testnet mids \d+ s ago$/);
  await page.fill("#plan-text", "long BTC stop 63000 risk 1%");
  await page.click("#propose");
  await page.waitForFunction(() => document.getElementById("proposal-ready").textContent === "ready to send");
  const closed = "While Varnel is closed or the computer sleeps, nothing protects the position: no stop is on the exchange.";
  await shows("#proposal-protect",
    `Not watched now: the stop watcher is off, so the hidden stop closes nothing. ${closed}`);
  await shows("#chart-legend", /Not watched now/);
  await shows("#chart-desc", /Not watched now/);

  // The confirm says it too, and offers the watcher in the same click.
  await page.click("#send");
  await page.waitForSelector("#confirm[open]");
  await shows("#confirm-protect",
    `The hidden stop 63,000 is kept on this computer only. Not watched now: the stop watcher is off, so the hidden stop closes nothing. ${closed}`);
  await settled(() => page.isVisible("#confirm-watch-send"), true);
  await shot("26-confirm-offers-watcher");
  await assertAccessible("confirm with the watcher offered");
  const before = fake.orders.length;
  await page.click("#confirm-watch-send");
  await page.waitForSelector("#send-result:not([hidden])");
  assert.equal(fake.orders.length, before + 1);
  assert.match(readConfig(), /\[watch\]\s*\nenabled = true/);
  await shows("#send-result", new RegExp(closed.replace(/[.:]/g, "\\$&")));
  // Watched once prices flow; the position's row says so with the same words.
  await page.waitForFunction(() => /^Watched now/.test(document.getElementById("proposal-protect").textContent));
  await page.waitForSelector("#positions tr.stop-row .protect");
  await page.waitForFunction(() => /^Watched now/.test(document.querySelector("#positions tr.stop-row .protect").textContent));
  await shows("#positions tr.stop-row", /nothing protects the position/);
  await page.waitForFunction(() => /^Watching BTC on testnet/.test(document.getElementById("watch-words").textContent));
  // With the service's own watcher on, the price line comes from its feed.
  await call("/api/watch", { enabled: true });
  await shows("#prices", /^BTC 64,000\.5 · ETH 3,412\.55 · SOL 150\.12 · HYPE 31\.456 · testnet mids from the stop watcher \d+ s ago$/);
  await call("/api/watch", { enabled: false });
  await shows("#positions-time", /^Read at \d\d:\d\d:\d\d \(\d+ s ago\); read again every 15 s\.$/);
  await page.locator("#positions-section").scrollIntoViewIfNeeded();
  await shot("27-position-row-watched");
  await assertAccessible("position rows with protection");
});

test("with Varnel stopped every live indicator turns unknown and says how to start it again", async () => {
  await page.waitForFunction(() => document.getElementById("fact-watch").textContent === "on");
  await page.route("**/api/**", (route) => route.abort());
  await page.waitForSelector("#service-chip:not([hidden])");
  await page.waitForFunction(() => document.getElementById("fact-watch").textContent === "unknown");
  assert.notEqual(await page.getAttribute("#fact-watch", "class"), "yes", "the watcher is not green");
  await shows("#prices", "Prices unknown: Varnel is not running.");
  await shows("#watch-words", /^Unknown: Varnel is not running\. Start Varnel again/);
  assert.doesNotMatch(await page.textContent("#watch-words"), /s old/);
  await shows("#service-help", /^Start Varnel again .*reconnects by itself\.$/);
  await shows("#positions-time", /^As of \d\d:\d\d:\d\d; Varnel is not running/);
  await shows("#proposal-protect", /^Watched now: unknown, Varnel is not running\./);
  await page.evaluate(() => window.scrollTo(0, 0));
  await shot("28-not-running-unknown");
  await assertAccessible("not running");
  await page.unroute("**/api/**");
  await page.waitForSelector("#service-chip", { state: "hidden" });
  await call("/api/watch", { enabled: false });
  await page.waitForFunction(() => document.getElementById("fact-watch").textContent === "off");
});

test("alarms and the watcher's closes are heard while the window is hidden", async () => {
  await page.evaluate(() => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
  });
  const watch = { enabled: true, network: "testnet", coins: ["BTC"], flowing: false, source: null, age_ms: 12000,
    last_price_ms: null, stalled: true, health: "red",
    alarms: [{ id: "away0001", coin: "BTC", side: "long", text: "BTC is below its stop (60,000) and nothing closed it" }],
    events: [{ time_ms: Date.now(), kind: "fired", text: "Closed SOL long 2 at 149.5: the stop 150 was crossed." }] };
  await page.route("**/api/watch", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(watch) }));
  await call("/api/watch", { enabled: false });  // moves the counter
  const said = "BTC is below its stop (60,000) and nothing closed it: the watcher has no fresh prices.";
  await page.waitForFunction((s) => window.__notified.includes(s), said, { timeout: 20000 });
  await page.waitForFunction(() => window.__notified.some((t) => /Closed SOL long/.test(t)));
  await settled(() => page.evaluate(() => document.hidden), true, "heard while hidden");
  await page.evaluate(() => { delete document.hidden; delete document.visibilityState; });
  await page.evaluate(() => window.scrollTo(0, 0));
  await shot("29-heard-while-away");
  await page.unroute("**/api/watch");
});

test("a stop of another network shows apart, the watcher names only guarded coins, and a position closes from its row", async () => {
  const stops = [
    { id: "here0001", coin: "BTC", side: "long", size: null, stop: 60000, take_profit: null, entry: 64000.5 },
    { id: "main0001", coin: "BTC", side: "long", size: null, stop: 61000, take_profit: null, entry: 64000.5 },
  ];
  await page.route("**/api/state", async (route) => {
    const record = await (await route.fetch()).json();
    route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ...record, stops }) });
  });
  const positions = { network: "testnet", equity: 10000, positions: [{ coin: "BTC", size: 0.07812, entry: 64000.5, mark: 64000.5,
    upnl: 0, liquidation: 44800.3, leverage: 3, stops: [
      { ...stops[0], bound: { network: "testnet", account: fake.account } },
      { ...stops[1], bound: { network: "mainnet", account: fake.account } }] }] };
  await page.route("**/api/positions", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(positions) }));
  const watch = { enabled: true, network: "testnet", coins: ["BTC", "HYPE"], flowing: true, source: "polling", age_ms: 300,
    last_price_ms: Date.now(), stalled: false, health: "ok", events: [],
    alarms: [{ id: "main0001", coin: "BTC", side: "long", text: "BTC is below its stop (61,000) and nothing closed it" }] };
  await page.route("**/api/watch", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(watch) }));
  await page.click("#refresh");
  await page.waitForFunction(() => /bound to another network/.test(document.getElementById("stops").textContent));
  const table = await page.textContent("#positions");
  assert.match(table, /Hidden stop here0001/);
  assert.doesNotMatch(table, /main0001/);
  assert.match(table, /Leverage setting/);
  await shows("#stops", /main0001.*mainnet · 0x1111…1111/);
  await page.waitForFunction(() => /^Watching BTC on testnet/.test(document.getElementById("watch-words").textContent));
  // With the service's own watcher on, the price line comes from its feed.
  await call("/api/watch", { enabled: true });
  await shows("#prices", /^BTC 64,000\.5 · ETH 3,412\.55 · SOL 150\.12 · HYPE 31\.456 · testnet mids from the stop watcher \d+ s ago$/);
  assert.doesNotMatch(await page.textContent("#watch-words"), /HYPE/);
  await settled(() => page.isVisible("#positions-alarms"), false, "no alarm for a stop of another network");
  await page.locator("#positions-section").scrollIntoViewIfNeeded();
  await shot("30-stop-of-another-network");
  await assertAccessible("stops of another network");

  await page.click('[data-close="half BTC"]');
  await page.waitForFunction(() => /Close half of the BTC position/.test(document.getElementById("proposal-view").textContent));
  await settled(() => page.inputValue("#plan-text"), "close half my BTC");
  const view = await page.textContent("#proposal-view");
  assert.match(view, /Mark price now\s*64,000\.5/);
  assert.match(view, /Risk\s*none added: a close only makes the position smaller/);
  assert.doesNotMatch(view, /Entry \(mark\)/);
  await page.evaluate(() => window.scrollTo(0, 0));
  await shot("31-close-half-from-the-row");
  for (const path of ["**/api/state", "**/api/positions", "**/api/watch"]) await page.unroute(path);

  // The same confirm and the same send as a typed plan.
  const before = fake.orders.length;
  await page.click("#send");
  await page.waitForSelector("#confirm[open]");
  await shows("#confirm-text", /^Close half of your BTC position with a market order on testnet\?/);
  await settled(() => page.isVisible("#confirm-watch-send"), false);
  await page.click("#confirm-send");
  await page.waitForSelector("#send-result:not([hidden])");
  assert.equal(fake.orders.length, before + 1);
  assert.equal(fake.orders.at(-1).orders[0].b, false, "a sell closes the long");
});

test("a newer plan that fails retires the proposal, a rejected order reads REJECTED, and only what the service holds is sendable", async () => {
  await page.fill("#plan-text", "long BTC stop 63000 risk 1%");
  await page.click("#propose");
  await page.waitForFunction(() => document.getElementById("proposal-ready").textContent === "ready to send");
  await page.fill("#plan-text", "buy some BTC");
  await page.click("#propose");
  await page.waitForSelector("#plan-error:not([hidden])");
  await shows("#proposal-ready", "replaced: newer plan failed");
  await settled(() => page.isVisible("#send"), false);
  await shows("#send-note", /^A newer plan failed/);
  await page.evaluate(() => window.scrollTo(0, 0));
  await shot("32-replaced-by-a-failed-plan");

  await page.click("#show-again");
  await page.waitForFunction(() => document.getElementById("proposal-ready").textContent === "ready to send");
  const stopsBefore = readStops().length;
  fake.answer = { status: "ok", response: { type: "order", data: { statuses: [{ error: "Order must have minimum value of $10." }] } } };
  await page.click("#send");
  await page.click("#confirm-send");
  await page.waitForSelector("#send-result:not([hidden])");
  fake.answer = null;
  const result = await page.textContent("#send-result");
  assert.match(result, /^REJECTED: the exchange refused this order and nothing was opened\.The exchange said: Order must have minimum value of \$10\./);
  assert.match(result, /No hidden stop was recorded: the order was rejected/);
  assert.doesNotMatch(result, /Sent at|No hidden stop: this trade had no stop/);
  await shows("#proposal-ready", "rejected");
  await shows("#send-note", "REJECTED by the exchange: nothing was opened. Its words and the next step are below.");
  await settled(() => page.isVisible("#proposal-protect"), false, "no stop to protect anything");
  await shows("#proposal-age", "Rejected: nothing was opened");
  assert.equal(readStops().length, stopsBefore, "no hidden stop for a rejected order");
  await shot("33-rejected");
  await assertAccessible("rejected order");

  // An API wallet the exchange does not know: the service's next step points to the setup checks.
  await page.click("#show-again");
  await page.waitForFunction(() => document.getElementById("proposal-ready").textContent === "ready to send");
  fake.answer = { status: "err", response: `User or API Wallet 0x${"ab".repeat(20)} does not exist.` };
  await page.click("#send");
  await page.click("#confirm-send");
  await shows("#proposal-ready", "rejected");
  fake.answer = null;
  await shows("#send-result", /The exchange said: User or API Wallet 0x(ab){20} does not exist\.This API wallet is not approved for your account on testnet: approve it on the exchange's API page, then press Check again under Setup checks\./);
  await shot("33b-rejected-wallet-not-approved");

  // After a restart the service holds no proposal: the page has none to send.
  await page.click("#show-again");
  await page.waitForFunction(() => document.getElementById("proposal-ready").textContent === "ready to send");
  await page.route("**/api/last", (route) => route.fulfill({ status: 200, contentType: "application/json",
    body: JSON.stringify({ seq: 0, origin: "page", proposal: null, made_ms: null, outcome_unknown: null, sent: null }) }));
  await page.click("#refresh");
  await page.waitForFunction(() => document.getElementById("proposal-ready").textContent === "not on the desk");
  await settled(() => page.isVisible("#send"), false);
  await shot("34-not-on-the-desk-after-restart");
  await page.unroute("**/api/last");

  // A trade the service says was sent is retired here too.
  await page.click("#show-again");
  await page.waitForFunction(() => document.getElementById("proposal-ready").textContent === "ready to send");
  const { body: last } = await call("/api/last");
  const cloid = `0x${"cd".repeat(16)}`;
  await page.route("**/api/last", (route) => route.fulfill({ status: 200, contentType: "application/json",
    body: JSON.stringify({ ...last, sent: { time_ms: Date.now() - 60000, cloid } }) }));
  await page.click("#refresh");
  await page.waitForFunction(() => document.getElementById("proposal-ready").textContent === "sent");
  await shows("#proposal-age", /^Sent \d\d:\d\d · order 0xcdcd…cdcd$/);
  await settled(() => page.isVisible("#send"), false);
  await shot("35-sent-as-the-service-says");
  await page.unroute("**/api/last");
});

test("the announcer says a refusal once and then the save, and keeps no old error", async () => {
  await page.locator("#settings-section").scrollIntoViewIfNeeded();
  await page.fill("#account_address", "0x123");
  await page.click("#save");
  const refusal = "The account address must have 40 hex digits after 0x; this one has 3.";
  await page.waitForFunction((t) => document.getElementById("announce").textContent === t, refusal);
  await page.fill("#account_address", "");
  await page.click("#save");
  await page.waitForFunction(() => document.getElementById("announce").textContent === "Settings saved.");
  await settled(() => page.isVisible("#settings-message"), true);
  await page.waitForFunction(() => document.getElementById("announce").textContent === "", null, { timeout: 10000 });
});

test("on paper the header says PAPER, a send and a close fill on this computer, and the exchange receives no order", async () => {
  const before = fake.orders.length;
  await call("/api/paper", { enabled: true });
  await openDesk();
  await page.waitForFunction(() => document.getElementById("network-badge").textContent === "PAPER");
  await settled(() => page.evaluate(() => document.body.classList.contains("paper")), true);
  await settled(() => page.evaluate(() => document.body.classList.contains("mainnet")), false);
  await settled(() => page.isVisible("#real-money"), false);
  await shows("#paper-leave", /^Leave paper: trade on (testnet|mainnet)$/);
  await page.waitForSelector("#paper-section:not([hidden])");
  await shot("40-paper-header");
  await assertAccessible("paper desk");

  await page.fill("#plan-text", "long ETH stop 3300 risk 1%");
  await page.click("#propose");
  await page.waitForFunction(() => document.getElementById("proposal-ready").textContent === "ready to send");
  await page.click("#send");
  await page.waitForSelector("#confirm[open]");
  await shows("#confirm-money", /^Paper order: nothing is sent\./);
  await shows("#confirm-text", /on paper\?/);
  assert.doesNotMatch(await page.textContent("#confirm"), /Real money/);
  await shot("41-paper-confirm");
  await page.click("#confirm-send");
  await page.waitForSelector("#send-result:not([hidden])");
  await shows("#send-result", /^Paper trade: nothing was sent to the exchange\.Filled: /);
  await page.waitForFunction(() => /paper trade: nothing was sent to the exchange/.test(document.getElementById("journal").textContent));
  await page.waitForFunction(() => /ETH\s*long/.test(document.getElementById("positions").textContent));
  // Nothing of a paper position is on the exchange: no word may promise protection while Varnel is closed.
  await shows("#positions tr.stop-row", /nothing protects a paper position/);
  await shot("42-paper-sent");

  await page.fill("#plan-text", "close ETH");
  await page.click("#propose");
  await page.waitForFunction(() => document.getElementById("proposal-ready").textContent === "ready to send");
  await page.click("#send");
  await page.waitForSelector("#confirm[open]");
  await shows("#confirm-money", /^Paper order: nothing is sent\./);
  await page.click("#confirm-send");
  await page.waitForSelector("#send-result:not([hidden])");
  await page.waitForFunction(() => !/ETH\s*long/.test(document.getElementById("positions").textContent));
  await shot("43-paper-closed");
  assert.equal(fake.orders.length, before, "no order reached the exchange");

  // The closed paper trade is among the results, in the violet of paper.
  await page.click("#results-refresh");
  await shows("#results-summary", /^1 closed trade on paper, [01] won: [+−]\$[\d,.]+ in all\./);
  const rows = await page.$$eval("#results-list tbody tr.paper", (trs) => trs.map((tr) => tr.textContent));
  assert.equal(rows.length, 1);
  assert.match(rows[0], /ETH \(paper\)\s*long\s*[+−]\$/);
  await settled(() => page.locator("#results-chart circle.dot.paper").count(), 1);
  await page.locator("#results-section").scrollIntoViewIfNeeded();
  await shot("43b-paper-results");
  await assertAccessible("paper results");

  // The reset asks first; the way out names the network it returns to.
  await page.click("#paper-reset");
  await page.waitForSelector("#paper-reset-ask:not([hidden])");
  await shows("#paper-reset-question", /^Start the paper account again with \$10,000/);
  await shot("44-paper-reset-question");
  await page.click("#paper-reset-yes");
  await page.waitForFunction(() => /^Cash \$10,000/.test(document.getElementById("paper-balance").textContent));
  await page.click("#paper-leave");
  await page.waitForFunction(() => document.getElementById("network-badge").textContent !== "PAPER");
  await settled(() => page.isVisible("#paper-section"), false);
  assert.equal(fake.orders.length, before);
});

test("a position's protection changes from its row through the proposal and the same confirm, and no order goes out", async () => {
  // A SOL long with nothing guarding it: the row offers to add a stop and a take-profit.
  fake.positions.set("SOL", { size: 20, entry: 145 });
  const ordersBefore = fake.orders.length;
  const solStops = () => readStops().filter((s) => s.coin === "SOL");
  await page.click("#positions-refresh");
  await page.waitForSelector('[data-manage="take_profit SOL"]');
  await page.click('[data-manage="take_profit SOL"]');
  await page.waitForSelector("#manage-form:not([hidden])");
  await shows("#manage-title", "Add a hidden take-profit to your SOL long");
  await page.fill("#manage-value", "120");
  await page.click("#manage-show");
  await shows("#proposal-view", /Add a hidden take-profit · SOL long/);
  await shows("#proposal-ready", "blocked");
  assert.match(await page.textContent("#proposal-view"), /The take-profit 120 is at or below the price now \(150\.12\)/);
  await page.click('[data-manage="take_profit SOL"]');
  await page.fill("#manage-value", "170");
  await page.click("#manage-show");
  await shows("#proposal-ready", "ready to send");
  await shows("#send", "Make the change");
  await page.click("#send");
  await page.waitForSelector("#confirm[open]");
  await shows("#confirm-title", "Make this change?");
  await shows("#confirm-text", /^Add a hidden take-profit · SOL long on testnet\? Adds a hidden take-profit at 170 to your SOL long\. Nothing is sent to the exchange\.$/);
  await shows("#confirm-money", /^No order is sent to the exchange/);
  await page.click("#confirm-send");
  await shows("#send-result", /^Done: hidden stop \w+ of your SOL long now has take-profit 170\.Nothing was sent to the exchange\./);
  assert.deepEqual(solStops().map((s) => [s.stop, s.take_profit, s.size, s.entry]), [[null, 170, 20, 145]]);

  // Then a stop beside it, and the stop to break-even from the stop's row.
  await page.waitForSelector('[data-manage="stop SOL"]');
  await page.click('[data-manage="stop SOL"]');
  await shows("#manage-title", "Add a hidden stop to your SOL long");
  await page.fill("#manage-value", "140");
  await page.click("#manage-show");
  await shows("#proposal-ready", "ready to send");
  await page.click("#send");
  await page.click("#confirm-send");
  await shows("#send-result", /^Done: .* now has stop 140 and take-profit 170\./);
  await page.waitForSelector('[data-manage="break_even SOL"]');
  await page.locator("#positions-section").scrollIntoViewIfNeeded();
  await shot("45-stop-row-controls");
  await assertAccessible("a stop row's controls");

  await page.click('[data-manage="break_even SOL"]');
  await shows("#proposal-view", /Stop to break-even · SOL long/);
  assert.match(await page.textContent("#proposal-view"), /Hidden stop\s*140 → 145 \(break-even\)/);
  // The chart names the mid as the price now: a change opens nothing.
  await page.click('#chart-coins button[data-coin="SOL"]');
  await shows("#chart .tag.entry text", "Now 150.12");
  await shows("#chart-legend", /^Price now 150\.12/);
  await shows("#proposal-ready", "ready to send");
  await page.click("#send");
  await page.waitForSelector("#confirm[open]");
  await shows("#confirm-text", /Moves the hidden stop of your SOL long from 140 to 145 \(break-even\)\. Nothing is sent to the exchange\.$/);
  await shot("46-break-even-confirm");
  await assertAccessible("the confirm of a change");
  await page.click("#confirm-send");
  await shows("#send-result", /now has stop 145 and take-profit 170\./);
  await shows("#proposal-ready", "made");
  await shows("#send-note", "This change was made. To change the protection again, use the position's row.");
  assert.deepEqual(solStops().map((s) => s.stop), [145]);
  await page.evaluate(() => window.scrollTo(0, 0));
  await shot("47-break-even-made");

  // A trail by a percent is kept beside the stop; the stop row says so.
  await page.click('[data-manage="trail SOL"]');
  await shows("#manage-title", "Make the hidden stop of your SOL long (now 145) trail the price");
  await page.selectOption("#manage-unit", "percent");
  await page.fill("#manage-value", "2");
  await assertAccessible("the trail's field");
  await page.locator("#manage-form").scrollIntoViewIfNeeded();
  await shot("48-trail-field");
  await page.click("#manage-show");
  await shows("#proposal-view", /Trail\s*— → by 2% of the best price/);
  await page.click("#send");
  await page.click("#confirm-send");
  await shows("#send-result", /trails the price by 2% of the best price while the stop watcher runs/);
  await page.click("#positions-refresh");
  await shows("#positions", /trails by 2%/);
  assert.equal(fake.orders.length, ordersBefore, "no order reached the exchange");
  fake.positions.set("SOL", { size: 0, entry: 145 });
});

test("the desk broke no rule of its content policy and threw no error", () => {
  assert.deepEqual(policyRefusals, []);
  assert.deepEqual(pageErrors, []);
});
