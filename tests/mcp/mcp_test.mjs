// varnel-mcp driven by a client no one here wrote: the official MCP TypeScript
// SDK's Client over its stdio transport, against a real varnel-serve whose
// exchange calls go to a fake exchange in this process. Only loopback is reached.
// Run: (cd tests/mcp && npm ci && node --test mcp_test.mjs)
// VARNEL_BIN may name the folder of varnel-serve and varnel-mcp (default ../../build/bin).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import { once } from "node:events";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const here = dirname(fileURLToPath(import.meta.url));
const bin = resolve(process.env.VARNEL_BIN ?? join(here, "..", "..", "build", "bin"));
const home = mkdtempSync(join(tmpdir(), "varnel-mcp-home-"));

let exchange, service, app, client, stderrText = "";
const infoAsked = [];
const ordersSent = [];

// --- a fake exchange: the public information API and an order endpoint that
// records whatever reaches it -------------------------------------------------

const META = { universe: [{ name: "BTC", szDecimals: 5, maxLeverage: 40 }, { name: "ETH", szDecimals: 4, maxLeverage: 25 },
                          { name: "SOL", szDecimals: 2, maxLeverage: 20 }, { name: "HYPE", szDecimals: 2, maxLeverage: 10 }] };
const CONTEXTS = [
  { markPx: "64000.5", midPx: "64000", funding: "0.0000125", openInterest: "1234.5" },
  { markPx: "3000", funding: "0.00001", openInterest: "50000" },
  { markPx: "150", funding: "-0.00002", openInterest: "700000" },
  { markPx: "30", funding: "0.00003", openInterest: "90000" },
];

function answerInfo(body) {
  switch (body.type) {
    case "meta": return META;
    case "metaAndAssetCtxs": return [META, CONTEXTS];
    case "allMids": return { BTC: "64000", ETH: "3000", SOL: "150", HYPE: "30" };
    case "clearinghouseState": return { marginSummary: { accountValue: "10000" }, assetPositions: [] };
    case "candleSnapshot": return [];
    case "userRole": return { role: "agent" };
    default: return null;
  }
}

function readBody(req) {
  return new Promise((ok) => {
    let text = "";
    req.setEncoding("utf8");
    req.on("data", (chunk) => { text += chunk; });
    req.on("end", () => ok(text));
  });
}

async function startExchange() {
  const server = createServer(async (req, res) => {
    const text = await readBody(req);
    if (req.method === "POST" && req.url === "/info") {
      const body = JSON.parse(text);
      infoAsked.push(body.type);
      res.writeHead(200, { "Content-Type": "application/json" });
      return res.end(JSON.stringify(answerInfo(body)));
    }
    if (req.url === "/exchange") ordersSent.push(text);
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ status: "ok", response: { type: "order", data: { statuses: [{ filled: {} }] } } }));
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return server;
}

// --- the app and the client -------------------------------------------------------

async function startService() {
  const child = spawn(join(bin, "varnel-serve"), ["0"], {
    env: { ...process.env, HOME: home, VARNEL_EXCHANGE_URL: `http://127.0.0.1:${exchange.address().port}` },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const line = await new Promise((ok, fail) => {
    createInterface({ input: child.stdout }).once("line", ok);
    child.once("exit", () => fail(new Error("varnel-serve ended")));
  });
  const url = /^Varnel is at (http:\/\/127\.0\.0\.1:\d+)$/.exec(line)[1];
  return { child, url };
}

// Ended by the signal, a child has no exit code but a signal code.
async function stopService() {
  if (service.child.exitCode !== null || service.child.signalCode !== null) return;
  service.child.kill("SIGTERM");
  await once(service.child, "exit");
}

async function appGet(path) {
  const res = await fetch(app + path);
  return { status: res.status, body: await res.json() };
}

async function appPost(path, body) {
  const res = await fetch(app + path, { method: "POST", headers: { "Content-Type": "application/json" },
                                        body: JSON.stringify(body) });
  return { status: res.status, body: await res.json() };
}

// The one text of a tool result.
function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
}

before(async () => {
  exchange = await startExchange();
  service = await startService();
  app = service.url;
  const transport = new StdioClientTransport({ command: join(bin, "varnel-mcp"), args: ["--url", app], stderr: "pipe" });
  transport.stderr?.on("data", (chunk) => { stderrText += chunk; });
  client = new Client({ name: "varnel-mcp-test", version: "1.0.0" });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  if (service) await stopService();
  exchange?.close();
  rmSync(home, { recursive: true, force: true });
});

test("initialize agrees with the SDK's client and names the server", async () => {
  assert.equal(client.getServerVersion().name, "varnel-mcp");
  assert.equal(client.getServerVersion().version, "0.1.0");
  assert.deepEqual(client.getServerCapabilities().tools, { listChanged: false });
  assert.match(client.getInstructions(), /No tool sends an order/);
  assert.deepEqual(await client.ping(), {});
});

test("the two tools of the agent pack are listed with their schemas", async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), ["read_market", "propose_trade"]);
  assert.equal(tools[0].description, "Read mark price, funding, and open interest for BTC, ETH, SOL, or HYPE.");
  assert.equal(tools[1].description,
    "Turn a plain-English plan into a trade for the person to approve. Does not send an order.");
  assert.deepEqual(tools[0].inputSchema.properties.coin.enum, ["BTC", "ETH", "SOL", "HYPE"]);
  assert.deepEqual(tools[0].inputSchema.required, ["coin"]);
  assert.equal(tools[1].inputSchema.properties.text.type, "string");
});

test("read_market reads the snapshot through the app", async () => {
  const result = await client.callTool({ name: "read_market", arguments: { coin: "BTC" } });
  assert.equal(result.isError, false);
  const snapshot = JSON.parse(/(\{.*\})$/.exec(textOf(result))[1]);
  assert.deepEqual(snapshot, { coin: "BTC", mark: 64000.5, funding: 0.0000125, open_interest: 1234.5, max_leverage: 40,
                               sz_decimals: 5 });
  assert.ok(infoAsked.includes("metaAndAssetCtxs"));
});

test("propose_trade puts the proposal on the desk, marked as the tool's, and sends nothing", async () => {
  const before = (await appGet("/api/last")).body;
  const result = await client.callTool({ name: "propose_trade", arguments: { text: "long BTC below 70000, stop 63000" } });
  assert.equal(result.isError, false);
  const text = textOf(result);
  assert.match(text, /Nothing was sent/);
  assert.match(text, /sends it from there/);
  const proposal = JSON.parse(/desk in the Varnel app: (\{.*\})\n/.exec(text)[1]);
  assert.equal(proposal.side, "long");
  assert.equal(proposal.coin, "BTC");

  // LAST now holds it: the send button would commit this proposal
  const last = (await appGet("/api/last")).body;
  assert.equal(last.seq, before.seq + 1);
  assert.equal(last.origin, "tool");
  assert.deepEqual(last.proposal, proposal);
  assert.deepEqual(ordersSent, [], "no order reached the exchange");
});

test("a send from a page that still shows the earlier proposal answers 409 and sends nothing", async () => {
  const shown = await appPost("/api/plan", { text: "short ETH above 2900" });
  assert.equal(shown.status, 200);
  const replaced = await client.callTool({ name: "propose_trade", arguments: { text: "long SOL" } });
  assert.equal(replaced.isError, false);

  const send = await appPost("/api/send", { proposal: shown.body });
  assert.equal(send.status, 409);
  assert.equal(send.body.error, "The trade on the desk changed: a new proposal arrived. Look at it before sending.");
  assert.deepEqual(ordersSent, [], "no order reached the exchange");
  const last = (await appGet("/api/last")).body;
  assert.equal(last.origin, "tool");
  assert.equal(last.proposal.coin, "SOL");
});

test("with the app stopped a tool call is a tool error that says how to start it", async () => {
  await stopService();
  for (const call of [{ name: "read_market", arguments: { coin: "ETH" } },
                      { name: "propose_trade", arguments: { text: "long BTC" } }]) {
    const result = await client.callTool(call);
    assert.equal(result.isError, true, call.name);
    const text = textOf(result);
    assert.ok(text.startsWith(`Varnel is not running at ${app}`), text);
    assert.match(text, /Start the Varnel app/);
  }
  // the server is still there for the next request
  assert.deepEqual(await client.ping(), {});
  assert.equal(stderrText, "");
  assert.deepEqual(ordersSent, []);
});
