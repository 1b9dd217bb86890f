// varnel-serve killed (SIGKILL) the moment its order reaches the exchange:
// the order log holds the intent, and the next start settles it with the
// exchange by its client order id. An order that filled gets its journal
// entry and hidden stop exactly once; one that never reached the exchange
// leaves no entry. Real program, the page test's fake exchange, loopback only:
//   VARNEL_BIN=build/bin node --test tests/process/kill_test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { once } from "node:events";
import { mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startFakeExchange } from "../page/fake_exchange.mjs";
import { WALLET_KEY, start, post, until } from "./support.mjs";

const read = (home, name) => {
  const path = join(home, ".varnel", name);
  return existsSync(path) ? readFileSync(path, "utf8") : "";
};
const logLines = (home) => read(home, "orders.jsonl").split("\n").filter((l) => l).map((l) => JSON.parse(l));
const entries = (home) => (read(home, "journal.md").match(/— BTC\n/g) ?? []).length;
const stops = (home) => JSON.parse(read(home, "stops.json") || "[]");

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill("SIGTERM");
  await once(child, "exit");
}

// Plans and sends a trade, and kills the service once the order is held at the fake.
async function killWhileTheOrderIsHeld(home, fake) {
  const { child, url } = await start(home, fake);
  assert.equal((await post(`${url}/api/model`, { account_address: fake.account, api_wallet_key: WALLET_KEY })).status, 200);
  const shown = await post(`${url}/api/plan`, { text: "long BTC, risk 1%, stop 63000" });
  assert.equal(shown.status, 200);
  assert.deepEqual(shown.body.blocked, []);
  let release;
  fake.hold = new Promise((ok) => { release = ok; });
  const sending = fetch(`${url}/api/send`, { method: "POST", headers: { "Content-Type": "application/json" },
                                             body: "{}" }).catch(() => null);
  await until("the order to reach the exchange", () => fake.held === 1);
  child.kill("SIGKILL");
  await once(child, "exit");
  await sending;
  fake.hold = null;
  return release;
}

test("an order that filled while Varnel was dead is journaled with its hidden stop exactly once", async () => {
  const home = mkdtempSync(join(tmpdir(), "varnel-kill-home-"));
  const fake = await startFakeExchange();
  let child = null;
  try {
    const release = await killWhileTheOrderIsHeld(home, fake);
    release();
    await until("the exchange to fill the order", () => fake.byCloid.size === 1);
    const [cloid] = fake.byCloid.keys();
    assert.match(cloid, /^0x[0-9a-f]{32}$/);
    assert.equal(entries(home), 0, "the process died before its records");
    assert.deepEqual(logLines(home).map((l) => [l.event, l.cloid]), [["intent", cloid]]);

    ({ child } = await start(home, fake));
    await until("the recovered records", () => logLines(home).some((l) => l.event === "recorded"));
    assert.equal(entries(home), 1);
    assert.match(read(home, "journal.md"), /Recovered at a later start/);
    assert.equal(stops(home).length, 1);
    assert.equal(stops(home)[0].stop, 63000);
    await stop(child);

    ({ child } = await start(home, fake));
    await stop(child);
    assert.equal(entries(home), 1, "a second start writes nothing again");
    assert.equal(stops(home).length, 1);
    assert.equal(fake.orders.length, 1, "nothing is sent again");
  } finally {
    if (child) await stop(child);
    fake.close?.();
    rmSync(home, { recursive: true, force: true });
  }
});

test("an order that never reached the exchange leaves no entry", async () => {
  const home = mkdtempSync(join(tmpdir(), "varnel-kill-home-"));
  const fake = await startFakeExchange();
  let child = null;
  try {
    fake.drop = true;
    const release = await killWhileTheOrderIsHeld(home, fake);
    release();
    ({ child } = await start(home, fake));
    // Unknown until its expiry has passed (it might still land), then a fact.
    await until("the order to be settled", () => logLines(home).some((l) => l.event === "outcome" && l.fate === "not placed"), 90);
    const outcome = logLines(home).find((l) => l.event === "outcome" && l.fate === "not placed");
    assert.equal(outcome.fate, "not placed");
    assert.equal(outcome.recovered, true);
    assert.equal(entries(home), 0);
    assert.deepEqual(stops(home), []);
    assert.equal(fake.byCloid.size, 0);
  } finally {
    if (child) await stop(child);
    fake.close?.();
    rmSync(home, { recursive: true, force: true });
  }
});
