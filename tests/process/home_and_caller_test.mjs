// The real programs and the run command's user switch: a home folder other
// users may change is refused at start; the folder and the address file are
// private; stale temporary files of killed saves are gone after a start; the
// tool server finds the running app by its address file; and a command
// started through sudo runs as the user who called it. Loopback only.
//   VARNEL_BIN=build/bin node --test tests/process/home_and_caller_test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { once } from "node:events";
import { connect } from "node:net";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { startFakeExchange } from "../page/fake_exchange.mjs";
import { root, bin, start } from "./support.mjs";

const isRoot = process.getuid() === 0;

function freshHome() {
  return mkdtempSync(join(tmpdir(), "varnel-home-test-"));
}

test("a home folder other users may change is refused at start with the command that mends it", () => {
  const home = freshHome();
  try {
    mkdirSync(join(home, ".varnel"));
    chmodSync(join(home, ".varnel"), 0o777);
    const run = spawnSync(join(bin, "varnel-serve"), ["0"], { env: { ...process.env, HOME: home }, encoding: "utf8", timeout: 60000 });
    assert.equal(run.status, 1);
    assert.match(run.stderr, new RegExp(`chmod 700 ${join(home, ".varnel")}`));
    assert.equal(run.stdout, "");
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test("the folder and the address file are private, stale temporary files go, and varnel-mcp finds the app", async () => {
  const home = freshHome();
  const fake = await startFakeExchange();
  mkdirSync(join(home, ".varnel"), { mode: 0o700 });
  writeFileSync(join(home, ".varnel", ".config.toml.tmp-12345"), "half a save");
  writeFileSync(join(home, ".varnel", "secrets.json"), "{}", { mode: 0o644 });
  chmodSync(join(home, ".varnel", "secrets.json"), 0o644);
  const { child, url } = await start(home, fake);
  try {
    assert.equal(statSync(join(home, ".varnel")).mode & 0o777, 0o700);
    assert.equal(statSync(join(home, ".varnel", "varnel.address")).mode & 0o777, 0o600);
    assert.equal(statSync(join(home, ".varnel", "secrets.json")).mode & 0o777, 0o600);
    assert.equal(existsSync(join(home, ".varnel", ".config.toml.tmp-12345")), false);

    // no --url and no VARNEL_URL: the address comes from the running app's file
    const env = { ...process.env, HOME: home };
    delete env.VARNEL_URL;
    const mcp = spawn(join(bin, "varnel-mcp"), [], { env, stdio: ["pipe", "pipe", "inherit"] });
    const lines = createInterface({ input: mcp.stdout });
    const answers = [];
    lines.on("line", (line) => answers.push(JSON.parse(line)));
    mcp.stdin.write(JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize",
      params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "t", version: "1" } } }) + "\n");
    mcp.stdin.write(JSON.stringify({ jsonrpc: "2.0", id: 2, method: "tools/call",
      params: { name: "read_market", arguments: { coin: "BTC" } } }) + "\n");
    mcp.stdin.end();
    await once(mcp, "exit");
    const call = answers.find((a) => a.id === 2);
    assert.ok(call, JSON.stringify(answers));
    assert.equal(call.result.isError, false, call.result.content[0].text);
    assert.match(call.result.content[0].text, /read just now through Varnel/);
    assert.ok(url.startsWith("http://127.0.0.1:"));
  } finally {
    child.kill("SIGKILL");
    fake.close?.();
    rmSync(home, { recursive: true, force: true });
  }
});

// One raw request to host:port; resolves with the whole answer as text.
function rawRequest(host, port, bytes) {
  return new Promise((ok, fail) => {
    const socket = connect({ host, port }, () => socket.end(bytes));
    let answer = "";
    socket.setEncoding("latin1");
    socket.on("data", (chunk) => { answer += chunk; });
    socket.on("end", () => ok(answer));
    socket.on("error", fail);
  });
}

test("varnel-serve answers its owner at [::1] too, says 127.0.0.1, and refuses a POST without a length", async () => {
  const home = freshHome();
  const fake = await startFakeExchange();
  const { child, url } = await start(home, fake);
  try {
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+$/);
    const port = Number(new URL(url).port);
    const state = await rawRequest("::1", port, `GET /api/state HTTP/1.1\r\nHost: localhost:${port}\r\n\r\n`);
    assert.match(state, /^HTTP\/1\.0 200 /);
    const unframed = await rawRequest("127.0.0.1", port, "POST /api/model HTTP/1.1\r\nContent-Length: -5\r\n\r\n{}");
    assert.match(unframed, /^HTTP\/1\.0 411 /);
  } finally {
    child.kill("SIGKILL");
    fake.close?.();
    rmSync(home, { recursive: true, force: true });
  }
});

test("started through sudo, a command runs as the user who called sudo", { skip: !isRoot && "needs root" }, () => {
  const run = spawnSync(join(root, "scripts", "as-caller"), ["sh", "-c", 'echo "$(id -u) $HOME"'],
    { env: { ...process.env, SUDO_USER: "nobody" }, encoding: "utf8", timeout: 60000 });
  assert.equal(run.status, 0, run.stderr);
  const nobodyHome = spawnSync("getent", ["passwd", "nobody"], { encoding: "utf8" }).stdout.split(":")[5];
  assert.equal(run.stdout.trim(), `65534 ${nobodyHome}`);
  const plain = spawnSync(join(root, "scripts", "as-caller"), ["id", "-u"], { env: { ...process.env, SUDO_USER: "" }, encoding: "utf8" });
  assert.equal(plain.stdout.trim(), String(process.getuid()));
});
