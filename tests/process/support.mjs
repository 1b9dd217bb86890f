// What the process tests share: the programs' folder, starting varnel-serve
// against a fake exchange, a POST, and waiting for a condition.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { join, dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import { setTimeout as sleep } from "node:timers/promises";

const here = dirname(fileURLToPath(import.meta.url));
export const root = resolve(here, "..", "..");
export const bin = resolve(process.env.VARNEL_BIN ?? join(root, "build", "bin"));
export const WALLET_KEY = "0x0123456789012345678901234567890123456789012345678901234567890123";

// varnel-serve on a port of its own choosing, once it says where it is.
export async function start(home, fake) {
  const child = spawn(join(bin, "varnel-serve"), ["0"], {
    env: { ...process.env, HOME: home, VARNEL_EXCHANGE_URL: fake.url },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const line = await new Promise((ok, fail) => {
    createInterface({ input: child.stdout }).once("line", ok);
    child.once("exit", () => fail(new Error("varnel-serve ended")));
  });
  return { child, url: /^Varnel is at (http:\/\/127\.0\.0\.1:\d+)$/.exec(line)[1] };
}

export async function post(url, body) {
  const res = await fetch(url, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  return { status: res.status, body: await res.json() };
}

// Polls every 50 ms; a generous bound, only reached when something is wrong.
export async function until(what, condition, seconds = 60) {
  for (let i = 0; i < seconds * 20; i += 1) {
    if (condition()) return;
    await sleep(50);
  }
  assert.fail(`waited ${seconds} s for ${what}`);
}
