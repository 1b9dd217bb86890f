// A stand-in for the exchange's information and order APIs on 127.0.0.1, for
// tests that run varnel-serve with VARNEL_EXCHANGE_URL pointing here. It keeps
// one account: a fill opens or changes its position, so the page sees what
// it sent. Prices and candles are fixed, so every run sees the same numbers.
import { createServer } from "node:http";

const UNIVERSE = [
  { name: "BTC", szDecimals: 5, maxLeverage: 40 },
  { name: "ETH", szDecimals: 4, maxLeverage: 25 },
  { name: "SOL", szDecimals: 2, maxLeverage: 20 },
  { name: "HYPE", szDecimals: 2, maxLeverage: 10 },
];
const MIDS = { BTC: 64000.5, ETH: 3412.55, SOL: 150.12, HYPE: 31.456 };
const HOUR = 3600000;

// Hourly candles that end at the current hour and wander around the mid.
export function candles(coin, startTime, intervalMs = HOUR) {
  const mid = MIDS[coin];
  const now = Math.floor(Date.now() / intervalMs) * intervalMs;
  const count = Math.min(500, Math.max(0, Math.floor((now - startTime) / intervalMs) + 1));
  const rows = [];
  const at = (i) => mid * (1 + 0.012 * Math.sin(i / 6) + 0.004 * Math.cos(i * 1.7) - 0.006 * Math.sin(i / 17));
  const digits = Math.max(0, 6 - UNIVERSE.find((u) => u.name === coin).szDecimals);
  const text = (v) => String(Number(v.toFixed(Math.min(digits, 2))));
  for (let k = count - 1; k >= 0; k -= 1) {
    const i = count - k;
    const t = now - k * intervalMs;
    const o = at(i - 1), c = k === 0 ? mid : at(i);
    const h = Math.max(o, c) * (1 + 0.002 + 0.002 * Math.abs(Math.sin(i)));
    const l = Math.min(o, c) * (1 - 0.002 - 0.002 * Math.abs(Math.cos(i)));
    rows.push({ t, T: t + intervalMs - 1, s: coin, i: "1h", o: text(o), c: text(c), h: text(h), l: text(l), v: "12.5", n: 100 });
  }
  return rows;
}

export async function startFakeExchange() {
  const fake = {
    account: "0x1111111111111111111111111111111111111111",
    equity: 10000,
    positions: new Map(),     // coin -> { size, entry }
    orders: [],               // order actions received, in order
    info: [],                 // info request types received, in order
    role: null,               // the wallet's userRole answer; null: an agent of `account`
    mode: "default",          // the account's userAbstraction answer
    spotUsdc: 0,              // the USDC total of the account's spot balance
    fills: [],                // the account's fills, as userFillsByTime answers them
    funding: [],              // the account's funding payments, as userFunding answers them
    hold: null,               // while set, order answers wait for it to resolve
    held: 0,                  // orders that have waited on a hold
    answer: null,             // a fixed order answer instead of a fill
    infoHold: null,           // while set, information answers wait for it to resolve
    infoStatus: null,         // while set, information requests get this status and no answer
    delayMs: 0,               // every answer waits this long first (a slow exchange)
    drop: false,              // while set, a held order is dropped unseen when released
    byCloid: new Map(),       // client order id -> the order as filled
    orderFills: [],           // the fills of the orders sent here, oldest first (userFills)
    url: "",
  };
  // holdInfo() holds every information answer and holdOrders() every order
  // answer until their release; calm() releases both and ends a forced
  // status, so a test that fails leaves no trouble for the next.
  const releases = { infoHold: null, hold: null };
  const holder = (key) => () => { fake[key] = new Promise((ok) => { releases[key] = ok; }); };
  const releaser = (key) => () => {
    fake[key] = null;
    releases[key]?.();
    releases[key] = null;
  };
  fake.holdInfo = holder("infoHold");
  fake.releaseInfo = releaser("infoHold");
  fake.holdOrders = holder("hold");
  fake.releaseOrders = releaser("hold");
  fake.calm = () => {
    fake.releaseInfo();
    fake.releaseOrders();
    fake.infoStatus = null;
  };

  const answerInfo = (body) => {
    fake.info.push(body.type);
    switch (body.type) {
      case "meta": return { universe: UNIVERSE };
      case "metaAndAssetCtxs":
        return [{ universe: UNIVERSE }, UNIVERSE.map((u) => ({
          funding: "-0.0000125", openInterest: "1000.5", prevDayPx: String(MIDS[u.name]), dayNtlVlm: "1000000",
          premium: "0.0", oraclePx: String(MIDS[u.name]), markPx: String(MIDS[u.name]), midPx: String(MIDS[u.name]),
          impactPxs: null, dayBaseVlm: "100" }))];
      case "allMids": return Object.fromEntries(Object.entries(MIDS).map(([k, v]) => [k, String(v)]));
      case "clearinghouseState": {
        const positions = [...fake.positions].filter(([, p]) => p.size !== 0).map(([coin, p]) => ({
          type: "oneWay",
          position: {
            coin, szi: String(p.size), entryPx: String(p.entry), positionValue: String(Math.abs(p.size) * MIDS[coin]),
            unrealizedPnl: String(Number(((MIDS[coin] - p.entry) * p.size).toFixed(2))), returnOnEquity: "0.0",
            liquidationPx: String(Number((p.entry * (p.size > 0 ? 0.7 : 1.3)).toFixed(1))),
            leverage: { type: "cross", value: 3 }, marginUsed: "100.0", maxLeverage: 40,
            cumFunding: { allTime: "0.0", sinceOpen: "0.0", sinceChange: "0.0" },
          },
        }));
        const same = String(body.user).toLowerCase() === fake.account.toLowerCase();
        const value = same ? String(fake.equity) : "0.0";
        return {
          assetPositions: same ? positions : [],
          marginSummary: { accountValue: value, totalNtlPos: "0.0", totalRawUsd: value, totalMarginUsed: "0.0" },
          crossMarginSummary: { accountValue: value, totalNtlPos: "0.0", totalRawUsd: value, totalMarginUsed: "0.0" },
          crossMaintenanceMarginUsed: "0.0", withdrawable: value, time: Date.now(),
        };
      }
      case "candleSnapshot": {
        const req = body.req || {};
        const interval = req.interval === "4h" ? 4 * HOUR : HOUR;
        return MIDS[req.coin] ? candles(req.coin, Number(req.startTime) || 0, interval) : [];
      }
      case "userAbstraction": return fake.mode;
      case "spotClearinghouseState": {
        const same = String(body.user).toLowerCase() === fake.account.toLowerCase();
        return { balances: same && fake.spotUsdc ? [{ coin: "USDC", token: 0, total: String(fake.spotUsdc), hold: "0.0", entryNtl: "0.0" }] : [] };
      }
      case "userFillsByTime": {
        const same = String(body.user).toLowerCase() === fake.account.toLowerCase();
        return same ? fake.fills.filter((f) => f.time >= Number(body.startTime)).slice(0, 2000) : [];
      }
      case "userFunding": {
        const same = String(body.user).toLowerCase() === fake.account.toLowerCase();
        return same ? fake.funding.filter((f) => f.time >= Number(body.startTime)).slice(0, 500) : [];
      }
      // The account is a user; any other address is taken for its API wallet.
      case "userRole":
        if (String(body.user).toLowerCase() === fake.account.toLowerCase()) return { role: "user" };
        return fake.role ?? { role: "agent", data: { user: fake.account } };
      case "orderStatus": {
        const order = fake.byCloid.get(String(body.oid));
        if (!order) return { status: "unknownOid" };
        return { status: "order", order: { order, status: "filled", statusTimestamp: order.timestamp } };
      }
      case "userFills": return [...fake.orderFills].reverse();
      // Ten levels a side around the mid, 0.02% apart, 2 of the coin each (the paper fill's book).
      case "l2Book": {
        const mid = MIDS[body.coin];
        if (!mid) return null;
        const side = (sign) => Array.from({ length: 10 }, (_, i) => ({
          px: String(Number((mid * (1 + sign * 0.0002 * (i + 1))).toFixed(2))), sz: "2", n: 1 }));
        return { coin: body.coin, time: Date.now(), levels: [side(-1), side(1)] };
      }
      default: return null;
    }
  };

  const answerOrder = (body) => {
    const action = body.action || {};
    fake.orders.push(action);
    if (fake.answer) return fake.answer;
    const statuses = (action.orders || []).map((order) => {
      const coin = UNIVERSE[order.a]?.name;
      const size = Number(order.s) * (order.b ? 1 : -1);
      const held = fake.positions.get(coin) ?? { size: 0, entry: MIDS[coin] };
      const next = Number((held.size + size).toFixed(8));
      fake.positions.set(coin, { size: next, entry: held.size === 0 ? MIDS[coin] : held.entry });
      const oid = 77747314 + fake.orders.length;
      const timestamp = Date.now();
      fake.orderFills.push({ coin, px: String(MIDS[coin]), sz: order.s, side: order.b ? "B" : "A", time: timestamp, oid,
                        cloid: order.c });
      if (order.c) {
        fake.byCloid.set(order.c, { coin, side: order.b ? "B" : "A", limitPx: order.p, sz: "0.0", oid, timestamp,
                                    origSz: order.s, cloid: order.c });
      }
      return { filled: { totalSz: order.s, avgPx: String(MIDS[coin]), oid, ...(order.c ? { cloid: order.c } : {}) } };
    });
    return { status: "ok", response: { type: "order", data: { statuses } } };
  };

  const server = createServer((req, res) => {
    let text = "";
    req.setEncoding("utf8");
    req.on("data", (chunk) => { text += chunk; });
    req.on("end", async () => {
      if (fake.delayMs) await new Promise((ok) => setTimeout(ok, fake.delayMs));
      let body = {};
      try { body = JSON.parse(text || "{}"); } catch (e) { body = {}; }
      let answer = null;
      if (req.method === "POST" && req.url === "/info") {
        if (fake.infoHold) await fake.infoHold;
        if (fake.infoStatus) {
          res.writeHead(fake.infoStatus, { "Content-Type": "text/html" });
          res.end("<html>bad gateway</html>");
          return;
        }
        answer = answerInfo(body);
      }
      else if (req.method === "POST" && req.url === "/exchange") {
        if (fake.hold) {
          fake.held += 1;
          await fake.hold;
          if (fake.drop) {
            res.destroy();
            return;
          }
        }
        answer = answerOrder(body);
      } else {
        res.writeHead(404, { "Content-Type": "application/json" });
        res.end("{}");
        return;
      }
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify(answer));
    });
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  fake.url = `http://127.0.0.1:${server.address().port}`;
  fake.close = () => new Promise((ok) => { server.closeAllConnections?.(); server.close(ok); });
  return fake;
}
