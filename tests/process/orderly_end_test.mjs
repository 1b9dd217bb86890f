// varnel-serve stopped by a signal while an order is on its way: it waits for
// the exchange's answer and writes the journal entry and the hidden stop
// before it ends, with status 0. Runs the real program against the page
// test's fake exchange; only loopback is reached. No packages needed:
//   VARNEL_BIN=build/bin node --test tests/process/orderly_end_test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { once } from "node:events";
import { mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { constants, tmpdir } from "node:os";
import { join } from "node:path";
import { startFakeExchange } from "../page/fake_exchange.mjs";
import { WALLET_KEY, start, post, until } from "./support.mjs";

// Whether the signal still waits to be taken by the process: its bit in the
// pending masks of /proc/PID/status (the whole process's and the main
// thread's). Clear once a thread of the process has taken it into its handler,
// and for a process that has ended.
function pending(pid, signal) {
  let status;
  try {
    status = readFileSync(`/proc/${pid}/status`, "utf8");
  } catch (e) {
    if (e.code === "ENOENT" || e.code === "ESRCH") return false;
    throw e;
  }
  const mask = (name) => BigInt(`0x${new RegExp(`^${name}:\\s*([0-9a-f]+)$`, "m").exec(status)[1]}`);
  const bit = 1n << BigInt(constants.signals[signal] - 1);
  return ((mask("ShdPnd") | mask("SigPnd")) & bit) !== 0n;
}

for (const signal of ["SIGTERM", "SIGINT"]) {
  test(`${signal} during a send waits for its answer and records it, then ends with status 0`, async () => {
    const home = mkdtempSync(join(tmpdir(), "varnel-end-home-"));
    const fake = await startFakeExchange();
    const { child, url } = await start(home, fake);
    try {
      assert.equal((await post(`${url}/api/model`, { account_address: fake.account, api_wallet_key: WALLET_KEY })).status, 200);
      const shown = await post(`${url}/api/plan`, { text: "long BTC, risk 1%, stop 63000" });
      assert.equal(shown.status, 200);
      assert.deepEqual(shown.body.blocked, []);

      let release;
      fake.hold = new Promise((ok) => { release = ok; });
      const sending = fetch(`${url}/api/send`, { method: "POST", headers: { "Content-Type": "application/json" },
                                                 body: JSON.stringify({ proposal: shown.body }) }).catch(() => null);
      await until("the order to reach the exchange", () => fake.held === 1);
      child.kill(signal);
      // Proof of life after the signal, not after a pause: the process has
      // taken the signal, and then still answers while the order is held.
      await until(`${signal} to be taken`, () => !pending(child.pid, signal));
      const last = await fetch(`${url}/api/last`).then((r) => r.json(), () => null);
      assert.ok(last, "still serving after the signal while the order is on its way");
      assert.equal(last.proposal?.coin, "BTC");
      assert.equal(fake.orders.length, 0, "the order is still held, unanswered");
      release();
      const [code, by] = await once(child, "exit");
      assert.deepEqual([code, by], [0, null]);
      await sending;

      assert.equal(fake.orders.length, 1);
      const journal = readFileSync(join(home, ".varnel", "journal.md"), "utf8");
      assert.match(journal, /— BTC\n/);
      assert.match(journal, /stop on this computer: 63000\.0/);
      const stops = JSON.parse(readFileSync(join(home, ".varnel", "stops.json"), "utf8"));
      assert.equal(stops.length, 1);
    } finally {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
      fake.close?.();
      rmSync(home, { recursive: true, force: true });
    }
  });
}

test("with nothing in flight a signal ends the service at once with status 0", async () => {
  const home = mkdtempSync(join(tmpdir(), "varnel-end-home-"));
  const fake = await startFakeExchange();
  const { child } = await start(home, fake);
  child.kill("SIGTERM");
  const [code, by] = await once(child, "exit");
  assert.deepEqual([code, by], [0, null]);
  assert.ok(existsSync(join(home, ".varnel")));
  fake.close?.();
  rmSync(home, { recursive: true, force: true });
});
