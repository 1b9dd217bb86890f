// Varnel's page. Every action is one request to the local service; the page
// keeps nothing but what it shows. Text from the service is always placed with
// textContent, never parsed as HTML (the journal is the person's own text).
//
// The file reads top to bottom: the one state object (`page`), the request
// helper, small helpers, readings worked out from the state, one render
// function per card, then the requests of each role, the timers and the start.
// A render draws its card from `page` and nothing else, sends nothing and may
// run at any time; requests change `page` and call the renders of the cards
// they touch.
"use strict";

const Varnel = (() => {
  const $ = (id) => document.getElementById(id);
  const SVG = "http://www.w3.org/2000/svg";

  // ---------------------------------------------------------------------------
  // The state: everything the page knows, in one object

  const page = {
    record: null,                            // the last state record (GET /api/state)
    account: { short: null, read: false },   // the header's shortened address (GET /api/account)
    protect: { backstop: null },             // the exchange backstop's setting (GET /api/protect)
    // The paper account (GET /api/paper): `data` as last read; `askReset`: the reset's question is open.
    paper: { data: null, busy: false, askReset: false, error: "" },
    // The settings form: open once the saved settings are in it.
    // `askMainnet`: the question before a switch to mainnet is open; `mainnetAgreed`: it was answered yes.
    // `keepPlace`: the first-run layout stays put after the save that ends it, so nothing jumps away.
    settings: { loaded: false, unreadable: false, saving: false, message: "", error: "", askMainnet: false,
      mainnetAgreed: false, keepPlace: false },
    // The setup checks: the last answer and when it came (GET /api/preflight).
    preflight: { data: null, at: 0, checking: false, done: false, error: "" },
    // The last positions read and when; a failed read keeps them with its error.
    // `refusal` is a refused removal of a hidden stop.
    positions: { data: null, at: 0, error: "", reading: false, refusal: "" },
    // The price line: the four markets' prices, where they came from and when they were read.
    prices: { mids: null, from: "", at: 0, reading: false },
    removal: { asking: null, busy: false },  // the hidden stop whose removal is being asked
    // The open field of a change to a position's protection: `form` {kind
    // ("stop", "take_profit", "trail"), coin, id (the hidden stop, or null),
    // side, now (its level now)}; `error`: the service's refusal of the last ask.
    manage: { form: null, error: "" },
    alarmsSeen: new Set(),                   // crossed stops already told, by key
    // The watcher's last record; `errorFrom` says whether its error came from a read or the switch.
    // `at`: when the record was read, so the age of its prices keeps counting between reads.
    watch: { record: null, at: 0, reading: false, busy: false, unreadable: false, error: "", errorFrom: "", eventsSeen: null },
    markets: new Map(),                      // the size decimals of each market seen, for its numbers

    // The desk: the proposal exactly as the service gave it (it goes back
    // with the send); seq: the number of LAST it matches (null until known);
    // version: counts placings, so the card draws each placed proposal once;
    // shownAt: when the service made it (or when this page first saw it);
    // sent: {at, oid} once sent, and it can no longer be sent again from here;
    // stale: why the settings made it stale; unknown: its send's outcome is
    // unknown until positions have been read again; question: the words of
    // the confirmation, fixed when it was asked; result: the last send's
    // answer {result, proposal, at}; rejected: the exchange's words when it
    // refused the order; replaced: a newer plan failed, so this one is off
    // the desk; gone: the service holds no proposal (it was restarted);
    // watching: the watcher is being turned on before the send.
    desk: {
      proposal: null, seq: null, origin: "page", generation: 0, version: 0, lastReading: false,
      planBusy: false, planError: "", sending: false, asking: false, question: null, sendError: "", result: null,
      shownAt: 0, sent: null, stale: "", unknown: false, unknownSince: 0, unknownCloid: "",
      rejected: "", replaced: false, gone: false, watching: false,
    },
    // The chart: the market shown, its last candles and when they came; `loading` numbers the reads.
    chart: { coin: "BTC", candles: null, candlesCoin: "", error: "", at: 0, loading: 0 },
    // The agent pack and the tool server's snippet.
    pack: { busy: false, path: "", error: "", command: "", snippet: "", snippetReady: false, copied: "" },
    service: { seq: null, down: false },     // the change counter and whether Varnel answers it
    notices: { error: "", errorFrom: "", message: "", timer: 0, announceTimer: 0 },
    timers: [],                              // the intervals started at start
    drawn: {},                               // what each card part was last drawn from
  };

  // ---------------------------------------------------------------------------
  // Requests: the one way to the service

  // One request to the service. POST bodies are JSON; a refused request
  // throws an Error whose message is the service's `error` text and whose
  // `status` is the HTTP status (0 when the service did not answer).
  // Every request has a time limit: a read 20 s, a change 100 s (a send may
  // wait up to 45 s for the exchange and a check model up to 60 s).
  const GET_LIMIT_MS = 20000;
  const POST_LIMIT_MS = 100000;
  async function api(path, body, limitMs) {
    const options = body === undefined
      ? { method: "GET" }
      : { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) };
    const limit = limitMs || (body === undefined ? GET_LIMIT_MS : POST_LIMIT_MS);
    let response;
    try {
      response = await fetch(path, { ...options, cache: "no-store", credentials: "same-origin", signal: AbortSignal.timeout(limit) });
    } catch (e) {
      throw Object.assign(new Error("Varnel's local service did not answer. Is Varnel still running?"), { status: 0 });
    }
    let data = null;
    try {
      data = await response.json();
    } catch (e) {
      data = null;
    }
    if (!response.ok) {
      const text = data && typeof data.error === "string" ? data.error : `The request failed (status ${response.status}).`;
      throw Object.assign(new Error(text), { status: response.status });
    }
    return data;
  }

  // ---------------------------------------------------------------------------
  // Small helpers: elements, text boxes, values

  function element(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined && text !== null) e.textContent = text;
    return e;
  }

  function svgElement(tag, attributes, className) {
    const e = document.createElementNS(SVG, tag);
    for (const [key, value] of Object.entries(attributes || {})) e.setAttribute(key, String(value));
    if (className) e.setAttribute("class", className);
    return e;
  }

  function svgText(parent, attributes, className, text) {
    const e = svgElement("text", attributes, className);
    e.textContent = text;
    parent.append(e);
    return e;
  }

  // Text is placed only when it differs, so a redraw never repeats a live
  // region to a screen reader nor drops a selection.
  function put(target, text) {
    if (target.textContent !== text) target.textContent = text;
  }

  // One of the page's message boxes: its text, hidden when there is none.
  function box(id, text) {
    const target = $(id);
    put(target, text || "");
    target.hidden = !text;
  }

  function yesNo(target, value, yes, no) {
    put(target, value ? yes : no);
    target.className = value ? "yes" : "no";
  }

  // Whether a part of a card has new inputs since it was last drawn. Inputs
  // compare by identity: a record read again is drawn again.
  function fresh(part, ...inputs) {
    const last = page.drawn[part];
    if (last && last.length === inputs.length && last.every((value, i) => value === inputs[i])) return false;
    page.drawn[part] = inputs;
    return true;
  }

  // The refusal of something the person just did: its card's render has put
  // it beside where they did it; it is read out once through the one polite
  // announcer and scrolled into view if needed. Background reads never move
  // the page, and the inline boxes stay silent.
  function refuse(id, text) {
    announce(text);
    if (typeof $(id).scrollIntoView === "function") $(id).scrollIntoView({ block: "nearest" });
  }

  // The one polite announcer says a sentence once: it is emptied first (so
  // the same words are said again when they come again), filled a moment
  // later, and emptied after a few seconds, so no old error stays there to
  // be found.
  const ANNOUNCE_MS = 5000;
  function announce(text) {
    const target = $("announce");
    const notices = page.notices;
    clearTimeout(notices.announceTimer);
    target.textContent = "";
    if (!text) return;
    notices.announceTimer = setTimeout(() => {
      target.textContent = text;
      notices.announceTimer = setTimeout(() => { target.textContent = ""; }, ANNOUNCE_MS);
    }, 100);
  }

  function isNumber(value) { return typeof value === "number" && Number.isFinite(value); }

  // Numbers the exchange sends as decimal text are read as numbers.
  function toNumber(value) {
    if (isNumber(value)) return value;
    if (typeof value === "string" && value.trim() !== "" && Number.isFinite(Number(value))) return Number(value);
    return null;
  }

  function given(value) {
    return !(value === null || value === undefined || value === false || value === 0 || value === "" ||
      (Array.isArray(value) && value.length === 0) ||
      (typeof value === "object" && !Array.isArray(value) && Object.keys(value).length === 0));
  }

  function show(value) {
    if (value === null || value === undefined || value === "") return "—";
    if (Array.isArray(value)) return value.map(show).join(", ");
    if (typeof value === "object") return JSON.stringify(value);
    return String(value);
  }

  // ---------------------------------------------------------------------------
  // Numbers and times: thousands separators, the market's precision, the person's local time

  const formats = new Map();
  function numberFormat(options) {
    const key = JSON.stringify(options);
    if (!formats.has(key)) formats.set(key, new Intl.NumberFormat("en-US", options));
    return formats.get(key);
  }

  // Perp prices carry at most 6 - szDecimals decimals on this exchange.
  function priceDecimals(szDecimals) { return Math.max(0, 6 - szDecimals); }

  // A price the market made (mark, entry, candles, liquidation).
  function price(value, szDecimals) {
    const v = toNumber(value);
    if (v === null) return "—";
    if (!Number.isInteger(szDecimals)) return numberFormat({ maximumSignificantDigits: 6 }).format(v);
    return numberFormat({ maximumFractionDigits: priceDecimals(szDecimals) }).format(v);
  }

  // A level the person typed (stop, take-profit): shown as typed, never rounded away.
  function level(value) {
    const v = toNumber(value);
    return v === null ? "—" : numberFormat({ maximumFractionDigits: 8 }).format(v);
  }

  function size(value, szDecimals) {
    const v = toNumber(value);
    if (v === null) return "—";
    const digits = Number.isInteger(szDecimals) ? szDecimals : 8;
    return numberFormat({ maximumFractionDigits: digits }).format(v);
  }

  function usd(value) {
    const v = toNumber(value);
    if (v === null) return "—";
    const text = numberFormat({ minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(Math.abs(v));
    return `${v < 0 ? "−" : ""}$${text}`;
  }

  // Money in whole dollars once it is more than a few: "$78", "$5,000".
  function dollars(value) {
    const v = toNumber(value);
    if (v === null) return "—";
    const digits = Math.abs(v) >= 10 ? 0 : 2;
    const text = numberFormat({ minimumFractionDigits: digits, maximumFractionDigits: digits }).format(Math.abs(v));
    return `${v < 0 ? "−" : ""}$${text}`;
  }

  function signedUsd(value) {
    const v = toNumber(value);
    if (v === null) return "—";
    return v > 0 ? `+${usd(v)}` : usd(v);
  }

  function percent(value, signed) {
    const v = toNumber(value);
    if (v === null) return "—";
    const text = numberFormat({ maximumFractionDigits: 2 }).format(Math.abs(v));
    const sign = v < 0 ? "−" : signed && v > 0 ? "+" : "";
    return `${sign}${text}%`;
  }

  function times(value) {
    const v = toNumber(value);
    return v === null ? "—" : `${numberFormat({ maximumFractionDigits: 2 }).format(v)}×`;
  }

  // "+0.0013%/h, +10.95%/yr": the rate an hour and a year (longs pay when above 0).
  function fundingWords(funding) {
    const hourly = numberFormat({ maximumFractionDigits: 4 }).format(Math.abs(funding.hourly * 100));
    return `${funding.hourly < 0 ? "−" : "+"}${hourly}%/h, ${percent(funding.yearly * 100, true)}/yr`;
  }

  const clockFormat = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" });
  const dayClockFormat = new Intl.DateTimeFormat(undefined, { weekday: "short", day: "numeric", month: "short", hour: "2-digit", minute: "2-digit", hourCycle: "h23" });
  const clockMinutes = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit", hourCycle: "h23" });
  function localTime(ms) {
    const v = toNumber(ms);
    if (v === null) return "—";
    const date = new Date(v);
    const today = new Date();
    return date.toDateString() === today.toDateString() ? clockFormat.format(date) : dayClockFormat.format(date);
  }

  function ageWords(ms) {
    const seconds = Math.floor(ms / 1000);
    if (seconds < 60) return `${seconds} s ago`;
    const minutes = Math.floor(seconds / 60);
    return minutes === 1 ? "1 minute ago" : `${minutes} minutes ago`;
  }

  // "as of 17:42, the exchange is not answering (502)" for data kept after a failed read.
  function asOf(at, error) {
    const reason = /^The exchange is not answering \((\d+)\)/.exec(error);
    const why = reason ? `the exchange is not answering (${reason[1]})` : error.replace(/\.$/, "");
    return `as of ${clockMinutes.format(new Date(at))}, ${why.charAt(0).toLowerCase()}${why.slice(1)}`;
  }

  // ---------------------------------------------------------------------------
  // The network: the service's rule, read here and nowhere else

  // The network orders go to, read from a `network` setting as the service
  // reads it: testnet when it is not given (absent, empty, 0, false) or is
  // exactly "testnet"; any other value ("Mainnet", "TESTNET" too) is mainnet.
  // The state record carries the setting as written, so the page applies the
  // rule itself; positions and the watcher carry the network already read.
  const MARKETS = ["BTC", "ETH", "SOL", "HYPE"];

  function networkOf(value) {
    return !given(value) || value === "testnet" ? "testnet" : "mainnet";
  }

  // The same network in words, loud when the money is real.
  function networkWords(value) {
    if (onPaper()) return "paper (mainnet's prices, nothing sent)";
    return networkOf(value) === "mainnet" ? "mainnet (real money)" : "testnet";
  }

  // ---------------------------------------------------------------------------
  // Readings: settings, guardrails and the setup

  // Until an account and a key are set, the setup checks and the settings
  // come first, above the plan.
  function firstRun() {
    if (onPaper()) return false;  // paper needs no key and no account
    return Boolean(page.record && (!page.record.account_set || !page.record.api_key_set));
  }

  // Paper trading is on: nothing is signed or sent, whatever network the proposal names.
  function onPaper() { return Boolean(page.paper.data && page.paper.data.enabled === true); }

  // Each guardrail as a person would say it: "Largest position: $5,000".
  function guardrailWords(key, value) {
    const n = toNumber(value);
    switch (key) {
      case "max_position_usd": return ["Largest position", n === null ? show(value) : dollars(n)];
      case "max_leverage": return ["Largest exposure", n === null ? show(value) : `${times(n)} equity`];
      case "daily_loss_stop_pct": return ["Daily loss stop", n === null ? show(value) : `${percent(n)} of equity`];
      case "allowed_markets": return ["Markets", show(value)];
      case "require_approval": return ["Your approval", value === true ? "needed for every order" : value === false ? "not needed" : show(value)];
      default: {
        const label = key.replaceAll("_", " ");
        return [label.charAt(0).toUpperCase() + label.slice(1), show(value)];
      }
    }
  }

  // What is wrong with an address or a key as typed, or "".
  function addressProblem(text) {
    if (/^0x[0-9a-fA-F]{40}$/.test(text)) return "";
    if (!text.startsWith("0x")) return "The account address must start with 0x, then 40 hex digits (0-9, a-f).";
    const digits = text.length - 2;
    if (!/^0x[0-9a-fA-F]*$/.test(text)) return "The account address may hold only hex digits (0-9, a-f) after 0x.";
    return `The account address must have 40 hex digits after 0x; this one has ${digits}.`;
  }
  function keyProblem(text) {
    const bare = text.startsWith("0x") ? text.slice(2) : text;
    if (/^[0-9a-fA-F]{64}$/.test(bare)) return "";
    if (!/^[0-9a-fA-F]*$/.test(bare)) return "The API wallet key may hold only hex digits (0-9, a-f), with or without 0x.";
    return `The API wallet key must be 64 hex digits; this one has ${bare.length}.`;
  }

  // ---------------------------------------------------------------------------
  // Readings: the proposal on the desk, its money and its send

  // A proposal can be sent this long after it was made; then it is shown again.
  const SENDABLE_MS = 120000;

  function sideWords(p) {
    const coin = show(p.coin);
    if (p.change) return changeTitle(p);
    if (p.side === "close") return p.close_fraction === 0.5 ? `Close half of the ${coin} position` : `Close the ${coin} position`;
    const side = p.side === "short" ? "Short" : p.side === "long" ? "Long" : show(p.side);
    return `${side} ${coin}`;
  }

  // A change to a position's protection: what it is called on the card.
  function changeTitle(p) {
    const c = p.change;
    const what = { stop: c.from === null ? "Add a hidden stop" : "Move the hidden stop", break_even: "Stop to break-even",
      take_profit: c.from === null ? "Add a hidden take-profit" : "Move the hidden take-profit", trail: "Trail the hidden stop" };
    return `${what[c.kind] || "Change the protection"} · ${show(p.coin)} ${show(p.side)}`;
  }

  // "by 800" or "by 2%": a trail as asked.
  function trailWords(trail) {
    if (!trail || typeof trail !== "object") return "—";
    return isNumber(trail.percent) ? `by ${trail.percent}% of the best price` : `by ${level(trail.distance)}`;
  }

  // The body that asks for the same change again, at today's price.
  function changeBody(p) {
    const c = p.change;
    const body = { coin: p.coin };
    if (typeof c.record === "string") body.id = c.record;
    if (c.kind === "break_even") body.break_even = true;
    else if (c.kind === "trail") body.trail = c.to;
    else body[c.kind] = c.to;
    return body;
  }

  function szOf(p) {
    return p && p.market && Number.isInteger(p.market.sz_decimals) ? p.market.sz_decimals : page.markets.get(p && p.coin);
  }

  // The order client's limit: 1% past the price, five significant figures, at
  // most 6 - szDecimals decimals. The order fills no worse than this.
  const SLIPPAGE = 0.01;
  function worstPrice(p, sz) {
    if (!isNumber(p.entry) || p.entry <= 0 || !Number.isInteger(sz) || (p.side !== "long" && p.side !== "short")) return null;
    const moved = p.entry * (p.side === "long" ? 1 + SLIPPAGE : 1 - SLIPPAGE);
    return Number(Number(moved.toPrecision(5)).toFixed(priceDecimals(sz)));
  }

  // The money of a proposal, worked out from its own numbers: risk at the
  // stop and at the worst fill, what cut the size, reward to risk, exposure
  // and an estimated liquidation price (cross margin, nothing else open).
  function money(p) {
    const sz = szOf(p);
    const out = { sz };
    const sized = isNumber(p.size) && p.size > 0 && isNumber(p.entry) && p.entry > 0;
    const direction = p.side === "long" ? 1 : p.side === "short" ? -1 : 0;
    if (!sized || !direction) return out;
    if (isNumber(p.equity) && p.equity > 0 && isNumber(p.notional)) out.exposure = p.notional / p.equity;
    if (isNumber(p.stop) && p.stop > 0) {
      out.risk = Math.abs(p.entry - p.stop) * p.size;
      if (isNumber(p.equity) && p.equity > 0) out.riskPct = (out.risk / p.equity) * 100;
      const worst = worstPrice(p, sz);
      if (worst !== null) {
        out.worst = worst;
        out.worstRisk = Math.max(0, (worst - p.stop) * direction) * p.size;
      }
      if (isNumber(p.take_profit) && p.take_profit > 0 && p.entry !== p.stop) {
        out.reward = (p.take_profit - p.entry) * direction / Math.abs(p.entry - p.stop);
      }
      if (isNumber(p.risk_pct) && isNumber(p.equity) && p.equity > 0) {
        out.asked = (p.equity * p.risk_pct) / 100;
        if (out.risk < out.asked * 0.98) out.cut = capThatCut(p);
      }
    }
    if (isNumber(p.equity) && p.equity > 0 && p.market && isNumber(toNumber(p.market.max_leverage))) {
      // The exchange's maintenance margin is half the initial margin at the market's largest leverage.
      const m = 1 / (2 * toNumber(p.market.max_leverage));
      const liq = p.entry - (direction * (p.equity - p.size * p.entry * m)) / p.size / (1 - m * direction);
      out.liquidation = liq > 0 ? liq : null;
    }
    return out;
  }

  // Which limit made the size smaller than the risk asked for.
  function capThatCut(p) {
    const rules = (page.record && page.record.guardrails) || {};
    const largest = toNumber(rules.max_position_usd);
    if (largest && isNumber(p.notional) && Math.abs(p.notional - largest) <= largest * 0.01) {
      return `the ${dollars(largest)} position limit`;
    }
    const leverage = toNumber(rules.max_leverage);
    if (leverage && isNumber(p.notional) && isNumber(p.equity) && Math.abs(p.notional / p.equity - leverage) <= leverage * 0.01) {
      return `the ${times(leverage)} leverage limit`;
    }
    return "a limit";
  }

  // The open position of a market, as last read: {size (signed), entry}.
  function heldPosition(coin) {
    const data = page.positions.data;
    const list = data && Array.isArray(data.positions) ? data.positions : [];
    const found = list.find((x) => x && x.coin === coin && toNumber(x.size));
    return found ? { size: toNumber(found.size), entry: toNumber(found.entry) } : null;
  }

  // What a close will do to the position held: "Sell 0.7326 ETH, reduce-only (half of 1.4651)".
  function closeWords(p) {
    const held = heldPosition(p.coin);
    const half = p.close_fraction === 0.5;
    if (!held) return `${half ? "Half of" : "All of"} the ${show(p.coin)} position, reduce-only`;
    const sz = page.markets.get(p.coin);
    const whole = Math.abs(held.size);
    const amount = half ? Number((whole / 2).toFixed(Number.isInteger(sz) ? sz : 8)) : whole;
    const verb = held.size > 0 ? "Sell" : "Buy";
    return `${verb} ${size(amount, sz)} ${show(p.coin)}, reduce-only (${half ? "half of" : "all of"} ${size(whole, sz)})`;
  }

  function proposalAge() {
    const desk = page.desk;
    return desk.shownAt ? Math.max(0, Date.now() - desk.shownAt) : 0;
  }

  // Why the proposal on the desk cannot be sent as it is, or "" when it can.
  function retired() {
    const desk = page.desk;
    if (desk.sent) return "sent";
    if (desk.rejected) return "rejected";
    if (desk.unknown) return "unknown";
    if (desk.gone) return "gone";
    if (desk.replaced) return "replaced";
    if (desk.stale) return "stale";
    if (proposalAge() > SENDABLE_MS) return "old";
    return "";
  }

  function canSend() {
    const desk = page.desk;
    return Boolean(desk.proposal && desk.proposal.ready === true && !desk.sending && !desk.asking && !retired() && !page.service.down);
  }

  // The question before a send: side, size, market and network, on
  // mainnet that real money moves, and what the hidden stop will and will
  // not do. An open with a stop while the watcher is off offers to turn it on.
  function confirmQuestion(p) {
    const network = onPaper() ? "paper" : networkOf(p.network);
    const sz = szOf(p);
    if (p.change) return changeQuestion(p, network);
    let text;
    if (p.side === "close") {
      text = `${p.close_fraction === 0.5 ? "Close half of" : "Close"} your ${show(p.coin)} position with a market order on ${network}?`;
    } else {
      const side = p.side === "short" ? "short" : "long";
      text = `Send a market order: ${side} ${size(p.size, sz)} ${show(p.coin)} (about ${usd(p.notional)}) on ${network}?`;
    }
    const held = p.side === "close" ? null : heldPosition(p.coin);
    if (held) {
      text += ` You already hold ${held.size > 0 ? "long" : "short"} ${size(Math.abs(held.size), page.markets.get(p.coin))} ${show(p.coin)}; this adds to it.`;
    }
    const moneyWords = onPaper()
      ? "Paper order: nothing is sent. It fills on this computer at mainnet's live prices."
      : network === "mainnet"
        ? "Real money: this order spends real funds on mainnet."
        : "Testnet: no real money moves.";
    const levels = hasLevels(p) && p.side !== "close";
    const kept = levels ? `${levelWords(p)} ${protectionWords(p)}` : "";
    const offerWatch = levels && watchedNow().state === "off";
    return { text, money: moneyWords, protect: kept, offerWatch };
  }

  // The question before a change: what moves, and that no order goes out
  // for it (or that the exchange backstop moves with it).
  function changeQuestion(p, network) {
    const notes = Array.isArray(p.notes) ? p.notes : [];
    const text = `${changeTitle(p)} on ${network}? ${notes.length ? notes[0] : ""}`.trim();
    const moves = notes.some((n) => /exchange backstop (moves|is placed)/.test(n));
    const money = moves && !onPaper()
      ? "The exchange backstop moves with it: a stop order is placed on the exchange and the old one is cancelled. No position is opened or closed."
      : "No order is sent to the exchange: only the hidden levels on this computer change.";
    const stopKind = p.change.kind !== "take_profit";
    const protect = given(p.stop) ? `${levelWords(p)} ${protectionWords(p)}` : "";
    return { text, money, protect, offerWatch: stopKind && given(p.stop) && watchedNow().state === "off", change: true };
  }

  function hasLevels(p) { return given(p.stop) || given(p.take_profit); }

  // "The hidden stop 63,000 is kept on this computer." / "... and take-profit 66,000 are ..."
  function levelWords(p) {
    const levels = [];
    if (given(p.stop)) levels.push(`stop ${level(p.stop)}`);
    if (given(p.take_profit)) levels.push(`take-profit ${level(p.take_profit)}`);
    return `The hidden ${levels.join(" and ")} ${levels.length > 1 ? "are" : "is"} kept on this computer only.`;
  }

  // Two proposals are the same trade whether or not one was approved.
  function sameProposal(a, b) {
    const strip = (p) => JSON.stringify(p, (key, value) => (key === "approved" ? undefined : value));
    return strip(a) === strip(b);
  }

  // When the service made the proposal in LAST, when it says so.
  function proposalTime(last) {
    for (const key of ["shown_ms", "made_ms", "time_ms", "created_ms", "at_ms"]) if (isNumber(last[key])) return last[key];
    return null;
  }

  // ---------------------------------------------------------------------------
  // Readings: the exchange's answer to a send, its refusal and the next step

  // The order id of the first status the exchange gave, filled or resting.
  function orderId(exchange) {
    const statuses = exchange && exchange.response && exchange.response.data && Array.isArray(exchange.response.data.statuses)
      ? exchange.response.data.statuses : [];
    for (const st of statuses) {
      const oid = st && ((st.filled && st.filled.oid) || (st.resting && st.resting.oid));
      if (oid !== undefined && oid !== null) return String(oid);
    }
    return "";
  }

  // The exchange's refusal of an order in its own words, or "" when it
  // took the order (filled or resting).
  function rejectedWords(exchange) {
    if (!exchange || typeof exchange !== "object") return "";
    if (exchange.status === "err") return typeof exchange.response === "string" ? exchange.response : JSON.stringify(exchange.response);
    const statuses = exchange.response && exchange.response.data && Array.isArray(exchange.response.data.statuses)
      ? exchange.response.data.statuses : [];
    const errors = statuses.filter((st) => st && typeof st === "object" && "error" in st);
    if (!errors.length || errors.length !== statuses.length) return "";
    return errors.map((st) => show(st.error)).join(" ");
  }

  // What to do after the exchange refused an order, from its words, when the
  // service's answer brings no step of its own (`next_step`: an API wallet
  // the exchange does not know, whose rule the service keeps).
  const NEXT_STEPS = [
    [/minimum value/i, "The order is below the exchange's smallest order: take a larger risk or a closer stop, then show the trade again."],
    [/insufficient|margin/i, "The account lacks the margin for it: add funds or take a smaller trade, then show the trade again."],
    [/reduce only|reduce-only|position/i, "There is no position for this close to reduce: read your positions, then show the trade again."],
  ];
  function nextStep(words, result) {
    if (result && typeof result.next_step === "string" && result.next_step) return result.next_step;
    for (const [pattern, step] of NEXT_STEPS) if (pattern.test(words)) return step;
    return "Nothing was opened. Change what the exchange names, then show the trade again.";
  }

  // The exchange's answer in words: filled at what price and size, resting,
  // or rejected with the exchange's reason.
  function describeExchange(exchange, p) {
    const sz = szOf(p);
    const coin = show(p.coin);
    if (exchange === null || exchange === undefined) return [{ text: "The exchange gave no answer.", tone: "warn" }];
    if (typeof exchange !== "object") return [{ text: `The exchange answered: ${String(exchange)}`, tone: "warn" }];
    if (exchange.status === "err") {
      return [{ text: `Rejected by the exchange: ${typeof exchange.response === "string" ? exchange.response : JSON.stringify(exchange.response)}`, tone: "bad" }];
    }
    const statuses = exchange.response && exchange.response.data && Array.isArray(exchange.response.data.statuses)
      ? exchange.response.data.statuses : null;
    if (exchange.status !== "ok" || !statuses) return [{ text: `The exchange answered: ${JSON.stringify(exchange)}`, tone: "warn" }];
    if (statuses.length === 0) return [{ text: "The exchange accepted the request but reported no order.", tone: "warn" }];
    return statuses.map((s) => {
      if (s && typeof s === "object" && s.filled) {
        const filled = toNumber(s.filled.totalSz);
        const partly = isNumber(p.size) && filled !== null && filled < p.size;
        const what = partly ? `Partly filled: ${size(filled, sz)} of ${size(p.size, sz)} ${coin}` : `Filled: ${size(filled, sz)} ${coin}`;
        return { text: `${what} at ${price(s.filled.avgPx, sz)} (order ${show(s.filled.oid)}).`, tone: partly ? "warn" : "good" };
      }
      if (s && typeof s === "object" && s.resting) {
        return { text: `Resting on the book, not filled yet (order ${show(s.resting.oid)}).`, tone: "warn" };
      }
      if (s && typeof s === "object" && "error" in s) return { text: `Rejected by the exchange: ${show(s.error)}`, tone: "bad" };
      return { text: `The exchange answered: ${typeof s === "string" ? s : JSON.stringify(s)}`, tone: "warn" };
    });
  }

  // "No hidden stop" only when the trade had none to keep.
  function describeHiddenStop(stop, p, rejected) {
    if (!stop || typeof stop !== "object") {
      if (p.side === "close") return "No hidden stop was recorded for this close.";
      if (!hasLevels(p)) return "No hidden stop: this trade had no stop and no take-profit.";
      if (rejected) return "No hidden stop was recorded: the order was rejected, so there is no position for it to close.";
      return "No hidden stop was recorded, though this trade asked for one: look at your positions and add a stop before you leave it.";
    }
    const parts = [];
    if (given(stop.stop)) parts.push(`stop ${level(stop.stop)}`);
    if (given(stop.take_profit)) parts.push(`take-profit ${level(stop.take_profit)}`);
    return `Hidden stop ${show(stop.id)} recorded on this computer: ${parts.join(", ") || "no levels"} for ${show(stop.coin)}.`;
  }

  // ---------------------------------------------------------------------------
  // Readings: what protects a position, now and while Varnel is closed

  // The watcher counts as blind after this long without a price.
  const PRICE_STALE_MS = 10000;
  // A watcher record older than this tells nothing about now: it is read
  // every 3 s (every 15 s while the window is hidden).
  const WATCH_RECORD_MS = 20000;

  // How Varnel is started again, for every indicator that turned unknown.
  const START_AGAIN = "Start Varnel again (from your applications menu, or bash scripts/run); this page reconnects by itself.";

  // What protects an open position while Varnel is not running. Nothing is
  // placed on the exchange yet; when a backstop is, this one sentence names it.
  // Where the exchange backstop of a proposal or a hidden stop sits: the one
  // placed, else where the setting would place it (the service rounds it to
  // the market's price steps); null when there is none.
  function backstopLevel(p) {
    if (p && p.bound && p.bound.backstop && isNumber(p.bound.backstop.trigger)) return p.bound.backstop.trigger;
    const n = page.protect.backstop;
    if (!p || !isNumber(n) || !(n > 0) || !isNumber(p.entry) || !isNumber(p.stop) || !(p.stop > 0) || p.stop === p.entry) return null;
    const at = p.stop + ((p.stop - p.entry) * n) / 100;
    return at > 0 ? Number(at.toPrecision(5)) : null;
  }

  function whenClosedWords(p) {
    if (onPaper()) return "While Varnel is closed or the computer sleeps, nothing protects a paper position: nothing is on the exchange, and its hidden stop and any paper backstop act only while Varnel runs.";
    const at = backstopLevel(p);
    if (at !== null) {
      return `If Varnel is closed, the exchange closes this position at ${level(at)}: its backstop waits there as an order, whose level anyone can read in the account's open orders.`;
    }
    if (!p && isNumber(page.protect.backstop) && page.protect.backstop > 0) {
      return "If Varnel is closed, the exchange backstop closes the position beyond the hidden stop.";
    }
    return "While Varnel is closed or the computer sleeps, nothing protects the position: no stop is on the exchange.";
  }

  // The age of the watcher's newest price now, counted on from its last read.
  function watchPriceAge(w) {
    if (!w || !isNumber(w.age_ms)) return null;
    return w.age_ms + Math.max(0, Date.now() - page.watch.at);
  }

  // The watcher's record, when it still tells about now.
  function currentWatch() {
    const w = page.watch.record;
    if (!w || page.service.down || Date.now() - page.watch.at > WATCH_RECORD_MS) return null;
    return w;
  }

  function watcherBlind(w) {
    const age = watchPriceAge(w);
    return Boolean(w.stalled) || (w.enabled && (!w.flowing || (age !== null && age > PRICE_STALE_MS)));
  }

  // Whether hidden stops are watched at this moment: "watched", "blind" (on,
  // no fresh price), "off" or "unknown", with the words for it.
  function watchedNow() {
    const w = currentWatch();
    if (page.service.down) return { state: "unknown", words: "Watched now: unknown, Varnel is not running." };
    if (!w) return { state: "unknown", words: "Watched now: unknown, the watcher's state could not be read." };
    if (!w.enabled) return { state: "off", words: "Not watched now: the stop watcher is off, so the hidden stop closes nothing." };
    if (watcherBlind(w)) return { state: "blind", words: "Not watched now: the watcher is on but has no fresh prices." };
    return { state: "watched", words: "Watched now: the watcher closes the position when the price crosses it." };
  }

  // Both halves, said wherever a hidden stop is shown.
  function protectionWords(p) {
    return `${watchedNow().words} ${whenClosedWords(p)}`;
  }

  // Whether the watcher is on with a fresh price: then a crossed stop is its to close.
  function watcherCloses() {
    return watchedNow().state === "watched";
  }

  // ---------------------------------------------------------------------------
  // Readings: positions, their hidden stops, crossed stops and the watcher's words

  // "0x1111…1111", the way the header shows an account.
  function shortAccount(address) {
    const text = String(address || "").trim();
    return text.length > 12 ? `${text.slice(0, 6)}…${text.slice(-4)}` : text;
  }

  // Whether a hidden stop was bound where the positions were read: its
  // binding's network, and its account when the header knows the account.
  // A stop not bound yet is taken as this place's, as the service does.
  function boundHere(stop, data) {
    const bound = stop && stop.bound;
    if (!bound || typeof bound !== "object") return true;
    if (data && given(bound.network) && bound.network !== data.network) return false;
    const mine = page.account.short;
    if (mine && given(bound.account) && shortAccount(bound.account).toLowerCase() !== mine.toLowerCase()) return false;
    return true;
  }

  // The coins whose open positions have a hidden stop here, or null when
  // positions have not been read.
  function guardedCoins() {
    const data = page.positions.data;
    if (!data || !Array.isArray(data.positions)) return null;
    return data.positions
      .filter((x) => (Array.isArray(x.stops) ? x.stops : []).some((stop) => boundHere(stop, data)))
      .map((x) => x.coin);
  }

  // Why nothing closed a crossed stop.
  function alarmReason() {
    const now = watchedNow();
    if (now.state === "off") return "the stop watcher is off";
    if (now.state === "blind") return "the watcher has no fresh prices";
    if (now.state === "unknown") return "whether the watcher is on is unknown";
    return "the watcher's close has not gone through yet";
  }

  // The stops crossed that nothing closed: the service's own words when it
  // gives them, else worked out here from the mark; each with its coin and
  // the reason nothing closed it.
  function crossedStops() {
    const data = page.positions.data;
    const out = [];
    // A stop bound to another network or account raises no alarm here.
    const away = new Set();
    for (const position of data && Array.isArray(data.positions) ? data.positions : []) {
      for (const stop of Array.isArray(position.stops) ? position.stops : []) if (!boundHere(stop, data)) away.add(String(stop.id));
    }
    // The watcher's own alarms, when it reports them.
    const w = page.watch.record;
    if (w && Array.isArray(w.alarms)) {
      for (const a of w.alarms) {
        const text = typeof a === "string" ? a : a && typeof a.text === "string" ? a.text : "";
        if (a && away.has(String(a.id))) continue;
        if (text) out.push({ key: a && a.id ? `${a.id}` : text, text, coin: a && a.coin });
      }
    }
    for (const position of data && Array.isArray(data.positions) ? data.positions : []) {
      const mark = toNumber(position.mark);
      const held = toNumber(position.size) || 0;
      for (const stop of (Array.isArray(position.stops) ? position.stops : []).filter((s) => boundHere(s, data))) {
        const coin = position.coin;
        if (typeof stop.alarm === "string" && stop.alarm) { out.push({ key: `${stop.id}`, text: stop.alarm, coin }); continue; }
        if (stop.alarm || stop.crossed) { out.push({ key: `${stop.id}`, text: crossedText(coin, held, stop), coin }); continue; }
        if (mark === null || !held || !given(stop.stop)) continue;
        const level = toNumber(stop.stop);
        const crossed = held > 0 ? mark <= level : mark >= level;
        if (crossed && !watcherCloses()) out.push({ key: `${stop.id}`, text: crossedText(coin, held, stop), coin });
      }
    }
    const seen = new Set();
    const reason = alarmReason();
    return out.filter((a) => !seen.has(a.key) && seen.add(a.key)).map((a) => ({ ...a, reason, said: `${a.text}: ${reason}.` }));
  }

  function crossedText(coin, held, stop) {
    return `${show(coin)} is ${held > 0 ? "below" : "above"} its stop (${level(stop.stop)}) and nothing closed it`;
  }

  const MODES = { unifiedAccount: "unified account", portfolioMargin: "portfolio margin", default: "standard account",
    disabled: "standard account", dexAbstraction: "standard account" };
  function accountMode(data) {
    const mode = data.account_mode ?? data.mode;
    if (typeof mode !== "string" || !mode) return "";
    return ` (${MODES[mode] || mode})`;
  }

  // Today's realized result and fees beside equity, when the service gives them.
  function todayWords(data) {
    const pick = (...keys) => { for (const k of keys) if (toNumber(data[k]) !== null) return toNumber(data[k]); return null; };
    const realized = pick("realized_today");
    const fees = pick("fees_today");
    if (typeof data.realized_today_text === "string" && data.realized_today_text) return ` ${data.realized_today_text}`;
    if (realized === null && fees === null) return "";
    const parts = [];
    if (realized !== null) parts.push(`realized ${signedUsd(realized)}`);
    if (fees !== null) parts.push(`fees ${usd(fees)}`);
    return ` Today (UTC): ${parts.join(", ")}.`;
  }

  // The watcher in words. Its prices' age counts on between reads; with
  // Varnel stopped or the record old, the watcher is unknown.
  function watchWords(w) {
    if (page.service.down) return { text: `Unknown: Varnel is not running. ${START_AGAIN}`, tone: "stalled" };
    if (!currentWatch()) return { text: "Unknown: the watcher's state has not been read for a while.", tone: "stalled" };
    if (!w.enabled) return { text: "Not watching: hidden stops will not close anything", tone: "off" };
    const network = show(w.network);
    if (!w.flowing) return { text: `Turned on, but no prices are arriving from ${network}: hidden stops cannot act until they do`, tone: "stalled" };
    const ms = watchPriceAge(w);
    const age = ms !== null ? ` ${numberFormat({ minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(ms / 1000)} s old` : "";
    const from = w.source === "websocket" ? " (live feed)" : w.source === "polling" ? " (polling every 2 s)" : "";
    const tone = ms !== null && ms > PRICE_STALE_MS ? "stalled" : "on";
    // Only the coins of open positions with a hidden stop here are watched for anything.
    const coins = guardedCoins();
    if (coins === null) return { text: `Watching hidden stops on ${network}: prices${age}${from}`, tone };
    if (!coins.length) return { text: `Watching on ${network}: no open position has a hidden stop; prices${age}${from}`, tone };
    return { text: `Watching ${coins.join(", ")} on ${network}: prices${age}${from}`, tone };
  }

  // ---------------------------------------------------------------------------
  // Render: the header (network, account, key, watcher, setup, service) and the page's notices

  function renderHeader() {
    const record = page.record;
    if (record) {
      const paper = onPaper();
      const network = networkOf(record.network);
      put($("network-badge"), paper ? "PAPER" : network);
      $("real-money").hidden = paper || network !== "mainnet";
      document.body.classList.toggle("mainnet", !paper && network === "mainnet");
      document.body.classList.toggle("paper", paper);
      yesNo($("fact-api-key"), record.api_key_set, "set", "not set");
    }
    // The account, shortened, once one is set.
    if (record || page.account.read) {
      yesNo($("fact-account"), Boolean(record && record.account_set), page.account.short || "set", "not set");
    }
    drawWatchChip();
    drawSetupChip();
    renderPaper();
    $("service-chip").hidden = !page.service.down;
    box("service-help", page.service.down ? START_AGAIN : "");
    document.body.classList.toggle("down", page.service.down);
    drawPrices();
    $("refresh").disabled = page.service.down;
    box("error", page.notices.error);
    box("message", page.notices.message);
  }

  // The paper card, the first run's offer and the header's way out of paper.
  function renderPaper() {
    const paper = page.paper;
    const data = paper.data;
    const on = onPaper();
    const leave = $("paper-leave");
    leave.hidden = !on;
    if (on) put(leave, `Leave paper: trade on ${networkOf(data.returns_to)}`);
    leave.disabled = paper.busy || page.service.down;
    $("paper-offer").hidden = on || !(page.record && !page.record.api_key_set) || !data;
    $("paper-start").disabled = paper.busy || page.service.down;
    $("paper-section").hidden = !on;
    if (on) {
      put($("paper-balance"), `Cash ${usd(data.balance)} of ${usd(data.start_balance)} at the start · realized ${usd(data.realized)} · fees ${usd(data.fees)} · funding ${usd(data.funding)}`);
    }
    $("paper-reset").disabled = paper.busy || page.service.down;
    $("paper-reset-ask").hidden = !paper.askReset;
    if (data) put($("paper-reset-question"), `Start the paper account again with ${usd(data.start_balance)}? Its positions and results are dropped.`);
    box("paper-error", paper.error);
  }

  // The watcher's chip: red when a crossed stop was not closed, or when the
  // watcher is on but has had no price for more than 10 s.
  function drawWatchChip() {
    const watch = page.watch;
    const positions = page.positions;
    // Nothing read yet: the chip keeps its first words.
    if (!page.record && !watch.record && !watch.unreadable && !positions.data && !positions.error) return;
    // Varnel stopped, or a record too old to tell about now: never green.
    const w = currentWatch();
    const fact = $("fact-watch");
    const chip = $("watch-chip");
    if (!w) {
      put(fact, "unknown");
      fact.className = "no";
      chip.classList.remove("alarm");
      chip.title = page.service.down ? "Varnel is not running" : "";
      return;
    }
    const blind = watcherBlind(w);
    const crossed = crossedStops().length > 0;
    put(fact, !w.enabled ? "off" : blind ? "on, no prices" : "on");
    fact.className = w.enabled && !blind ? "yes" : "no";
    chip.classList.toggle("alarm", Boolean(blind || crossed || w.health === "red"));
    chip.title = crossed ? "A crossed stop was not closed" : blind ? "No price for more than 10 s" : "";
  }

  // The price line: the four markets with the age of their prices; unknown
  // when Varnel is not running or the prices have not been read for a while.
  const PRICES_UNKNOWN_MS = 60000;
  function drawPrices() {
    const prices = page.prices;
    const line = $("prices");
    const age = Date.now() - prices.at;
    if (page.service.down || !prices.mids || age > PRICES_UNKNOWN_MS) {
      put(line, page.service.down ? "Prices unknown: Varnel is not running." : prices.mids ? "Prices unknown: not read for a minute." : "Reading prices…");
      line.classList.add("unknown");
      return;
    }
    const parts = MARKETS.filter((coin) => isNumber(prices.mids[coin]))
      .map((coin) => `${coin} ${price(prices.mids[coin], page.markets.get(coin))}`);
    put(line, `${parts.join(" · ")} · ${prices.from} ${ageWords(age)}`);
    line.classList.remove("unknown");
  }

  // The setup chip points to the checks on first run and while a check fails.
  function drawSetupChip() {
    const data = page.preflight.data;
    const checks = data && Array.isArray(data.checks) ? data.checks : [];
    const failing = checks.filter((c) => c.status === "fail").length;
    const chip = $("setup-chip");
    if (failing) put(chip, `Setup: ${failing} problem${failing === 1 ? "" : "s"}`);
    else if (firstRun()) put(chip, "Set up Varnel");
    $("setup-chip-item").hidden = !(failing || firstRun());
  }

  // ---------------------------------------------------------------------------
  // Render: settings and keys, guardrails, and the setup checks

  const LOCKED_NOTE = "Your settings could not be read, so this form stays locked: saving it now would replace them. Press Refresh to try again.";
  const CHECK_NAMES = {
    network: "Network", account: "Account address", funds: "Funds", api_key: "API wallet key",
    wallet_role: "API wallet approval", address_mixup: "Addresses", check_model: "Second check",
    home_folder: "Varnel folder", secrets_file: "Keys file", home_files: "Varnel files",
  };
  const CHECK_MARKS = { ok: ["✓", "passed"], warn: ["!", "warning"], fail: ["✗", "failed"] };

  function renderSetup() {
    const record = page.record;
    const settings = page.settings;
    placeForFirstRun();
    // The form opens only once the saved settings are in it: saving a form
    // of built-in defaults would switch the network and blank the models.
    $("settings-fields").disabled = !settings.loaded;
    if (settings.loaded) put($("settings-note"), "Keys are never shown again once saved.");
    else if (settings.unreadable) put($("settings-note"), LOCKED_NOTE);
    $("save").disabled = settings.saving || page.service.down;
    box("settings-message", settings.message);
    box("settings-error", settings.error);
    $("mainnet-ask").hidden = !settings.askMainnet;
    $("mainnet-yes").disabled = settings.saving || page.service.down;
    if (record && fresh("guardrails", record)) drawGuardrails(record.guardrails);
    if (record) put($("fact-network"), networkWords(record.network));
    drawChecks();
  }

  // On first run the setup checks and the settings move above the plan.
  function placeForFirstRun() {
    const holder = $("first-run");
    // After the save that ends the first run nothing moves: the checks and
    // "Settings saved." stay where the person is looking, until the next open.
    const first = firstRun() || (page.settings.keepPlace && !holder.hidden);
    if (first === !holder.hidden) return;
    const rows = document.querySelector(".rows");
    if (first) holder.append($("setup-section"), $("settings-section"));
    else rows.append($("settings-section"), $("setup-section"));
    holder.hidden = !first;
  }

  function drawGuardrails(guardrails) {
    const list = $("guardrails");
    list.replaceChildren();
    if (!guardrails || typeof guardrails !== "object" || Object.keys(guardrails).length === 0) {
      list.append(element("dt", "", "none set"), element("dd", "", "—"));
      return;
    }
    for (const [key, value] of Object.entries(guardrails)) {
      const [label, words] = guardrailWords(key, value);
      list.append(element("dt", "", label), element("dd", "", words));
    }
  }

  function drawChecks() {
    const preflight = page.preflight;
    const data = preflight.data;
    const checks = data && Array.isArray(data.checks) ? data.checks : [];
    $("check-again").disabled = preflight.checking || page.service.down;
    box("preflight-error", preflight.error);
    const failing = checks.filter((c) => c.status === "fail").length;
    const warning = checks.filter((c) => c.status === "warn").length;
    const summary = $("preflight-summary");
    if (preflight.checking || !preflight.done) put(summary, "Checking your setup…");
    else if (!data) put(summary, "The setup could not be checked.");
    else if (failing) put(summary, `${failing} check${failing === 1 ? "" : "s"} failed: fix ${failing === 1 ? "it" : "them"} before you send.`);
    else if (warning) put(summary, `No check failed; ${warning} need${warning === 1 ? "s" : ""} a look.`);
    else put(summary, `Every check passed at ${localTime(preflight.at)}.`);
    if (preflight.done && fresh("checks", data, preflight.at)) {
      put($("wallet-address"), data && data.wallet_address ? data.wallet_address : "no API wallet key yet");
      const list = $("preflight-checks");
      list.replaceChildren();
      for (const check of checks) {
        const status = CHECK_MARKS[check.status] ? check.status : "warn";
        const item = element("li", status);
        item.append(element("span", "mark", CHECK_MARKS[status][0]));
        const name = element("span", "name", CHECK_NAMES[check.name] || show(check.name));
        name.append(element("span", "visually-hidden", `: ${CHECK_MARKS[status][1]}`));
        item.append(name, element("span", "text", show(check.text)));
        list.append(item);
      }
    }
    // The checklist shows on first run and whenever a check needs the person.
    if (page.record || preflight.done) {
      const open = firstRun() || checks.some((c) => c.status !== "ok");
      $("preflight-checks").hidden = !open || checks.length === 0;
    }
  }

  // ---------------------------------------------------------------------------
  // Render: the plan, the proposal and its send row

  function renderDesk() {
    const desk = page.desk;
    $("propose").disabled = desk.planBusy || page.service.down;
    $("plan-working").hidden = !desk.planBusy;
    box("plan-error", desk.planError);
    if (desk.proposal && fresh("proposal", desk.version)) drawProposal(desk.proposal);
    drawSendRow();
    box("send-error", desk.sendError);
    $("send-result").hidden = !desk.result;
    if (desk.result && fresh("result", desk.result)) drawSendResult(desk.result);
    renderProtection();
  }

  function factList(rows) {
    const list = element("dl", "proposal-facts");
    for (const [label, value] of rows) {
      const pair = element("div");
      pair.append(element("dt", "", label), element("dd", "", value));
      list.append(pair);
    }
    return list;
  }

  function textList(items, className) {
    const list = element("ul", className);
    for (const item of items) list.append(element("li", "", String(item)));
    return list;
  }

  // The proposal, its money and its notes; drawn once for each placing.
  function drawProposal(p) {
    const tool = page.desk.origin === "tool";
    const sz = szOf(p);
    $("proposal-empty").hidden = true;
    $("proposal-ready").hidden = false;
    $("proposal-origin").hidden = !tool;

    const view = $("proposal-view");
    view.replaceChildren();
    if (tool) {
      view.append(element("p", "origin-line",
        "A model you use put this proposal here through the tool server. Read it before you send it."));
    }
    const line = element("p", "trade-line");
    const sideSpan = element("span", `side-${p.side}`, sideWords(p));
    line.append(sideSpan);
    if (isNumber(p.size)) line.append(document.createTextNode(` · ${size(p.size, sz)} ${show(p.coin)}`));
    view.append(line);
    view.append(factList(p.change ? changeRows(p, sz) : p.side === "close" ? closeRows(p, sz) : openRows(p, sz)));
    const m = money(p);
    if (m.cut) {
      view.append(element("p", "size-note",
        `You asked ${percent(p.risk_pct)} (${dollars(m.asked)}); ${m.cut} cut it to ${dollars(m.risk)}.`));
    }
    const blocked = Array.isArray(p.blocked) ? p.blocked : [];
    if (blocked.length) {
      const reasons = textList(blocked, "reasons");
      reasons.setAttribute("aria-label", "Why it cannot be sent");
      view.append(reasons);
    }
    if (p.size_note && !blocked.includes(p.size_note)) view.append(element("p", "size-note", p.size_note));
    if (p.change) view.dataset.change = p.change.kind;
    else delete view.dataset.change;
    view.hidden = false;

    const notes = $("proposal-notes");
    notes.replaceChildren();
    notes.append(element("p", "notes-title", p.change ? "What changes" : p.conditions_met ? "Conditions met" : "Conditions not met"));
    const lines = [];
    if (Array.isArray(p.conditions)) lines.push(...p.conditions.map((c) => `asks: ${c}`));
    if (Array.isArray(p.notes)) lines.push(...p.notes);
    if (p.funding && isNumber(p.funding.hourly)) lines.push(`funding now: ${fundingWords(p.funding)}`);
    if (p.text && !p.change) lines.push(`plan as read: ${p.text}`);
    if (p.auto) lines.push("auto mode: the second model was asked");
    if (lines.length) notes.append(textList(lines, "notes"));
    $("send-box").hidden = false;
  }

  // The facts of an open. Exposure is this trade's notional over equity,
  // not the leverage setting the exchange shows beside a position.
  function openRows(p, sz) {
    const m = money(p);
    const rows = [
      ["Entry (mark)", price(p.entry, sz)],
      ["Size", isNumber(p.size) ? `${size(p.size, sz)} ${show(p.coin)}` : "—"],
      ["Notional", usd(p.notional)],
      ["Hidden stop", level(p.stop)],
      ["Hidden take-profit", level(p.take_profit)],
      ["Exposure", isNumber(m.exposure) ? `${times(m.exposure)} (notional ÷ equity)` : "—"],
      ["Risk", (isNumber(m.risk) ? `${dollars(m.risk)} · ${percent(m.riskPct)} of equity` : isNumber(p.risk_pct) ? `${percent(p.risk_pct)} asked` : "—") +
        (isNumber(p.fee) ? ` + ${usd(p.fee)} fees` : "")],
      ["Worst fill", isNumber(m.worst) ? `${price(m.worst, sz)} (risk ${dollars(m.worstRisk)} there)` : "—"],
    ];
    if (isNumber(m.reward)) rows.push(["Reward : risk", `${numberFormat({ maximumFractionDigits: 1 }).format(m.reward)} : 1`]);
    if (m.liquidation !== undefined) rows.push(["Liquidation (est.)", m.liquidation === null ? "none above zero" : price(m.liquidation, sz)]);
    rows.push(["Equity", usd(p.equity)]);
    rows.push(["Network", networkWords(p.network)]);
    return rows;
  }

  // The facts of a change: the level before and after, what the position
  // would give at the new stop, and that no order opens or closes anything.
  function changeRows(p, sz) {
    const c = p.change;
    const held = heldPosition(p.coin);
    const rows = [["Price now (mid)", price(p.entry, sz)],
      ["Position", isNumber(p.size) ? `${show(p.side)} ${size(p.size, sz)} ${show(p.coin)}${held && isNumber(held.entry) ? ` from ${price(held.entry, sz)}` : ""}` : "—"]];
    if (c.kind === "trail") {
      rows.push(["Hidden stop", level(p.stop)], ["Trail", `${trailWords(c.from)} → ${trailWords(c.to)}`]);
    } else {
      const name = c.kind === "take_profit" ? "Hidden take-profit" : "Hidden stop";
      rows.push([name, `${c.from === null ? "none" : level(c.from)} → ${level(c.to)}${c.kind === "break_even" ? " (break-even)" : ""}`]);
    }
    const direction = p.side === "long" ? 1 : p.side === "short" ? -1 : 0;
    if (c.kind !== "take_profit" && held && isNumber(held.entry) && isNumber(p.stop) && isNumber(p.size) && direction) {
      rows.push(["At the stop", `${signedUsd((p.stop - held.entry) * direction * p.size)} against the entry, before fees`]);
    }
    rows.push(["Order", "none: a change to the protection opens and closes nothing"]);
    rows.push(["Network", networkWords(p.network)]);
    return rows;
  }

  // The facts of a close: the mark it closes near, the order, and no risk to size.
  function closeRows(p, sz) {
    return [
      ["Mark price now", price(p.entry, sz)],
      ["Order", closeWords(p)],
      ["Risk", "none added: a close only makes the position smaller"],
      ["Equity", usd(p.equity)],
      ["Network", networkWords(p.network)],
    ];
  }

  // The send row: the button while the trade can be sent; what happened to
  // it and "Show the trade again" once it cannot.
  function drawSendRow() {
    const desk = page.desk;
    const down = page.service.down;
    const button = $("send");
    const p = desk.proposal;
    const why = p ? retired() : "";
    const change = Boolean(p && p.change);
    put(button, desk.sending ? (change ? "Making the change…" : "Sending…") : change ? "Make the change" : "Send order");
    button.hidden = Boolean(why) && !desk.sending;
    button.disabled = !canSend();
    button.setAttribute("aria-busy", desk.sending ? "true" : "false");
    const again = $("show-again");
    again.hidden = !why || desk.sending;
    again.disabled = down || desk.planBusy || (why === "unknown" && desk.unknown);
    const age = $("proposal-age");
    age.hidden = !p || desk.sending;
    if (p && desk.rejected && !desk.sent) put(age, "Rejected: nothing was opened");
    else if (p && desk.sent && change) put(age, `Made ${clockMinutes.format(new Date(desk.sent.at))}`);
    else if (p && desk.sent) put(age, `Sent ${clockMinutes.format(new Date(desk.sent.at))}${desk.sent.oid ? ` · order ${desk.sent.oid}` : ""}`);
    else if (p) put(age, `Shown ${ageWords(proposalAge())}`);
    age.className = `age${why === "old" ? " late" : ""}`;
    if (p) {
      const ready = $("proposal-ready");
      const words = { sent: change ? "made" : "sent", rejected: "rejected", unknown: "outcome unknown", stale: "stale", old: "stale",
        replaced: "replaced: newer plan failed", gone: "not on the desk" };
      put(ready, why ? words[why] : p.ready ? "ready to send" : "blocked");
      ready.className = `badge ${why ? "blocked" : p.ready ? "ready" : "blocked"}`;
    }
    const note = $("send-note");
    if (desk.sending && p && p.change) put(note, "The change is being made.");
    else if (desk.sending) put(note, "The order is on its way to the exchange.");
    else if (!p) put(note, "");
    else if (down) put(note, "Varnel is not running: nothing can be sent.");
    else if (why === "sent" && change) put(note, "This change was made. To change the protection again, use the position's row.");
    else if (why === "sent") put(note, "This trade was sent. To send another, show the trade again.");
    else if (why === "rejected") put(note, "REJECTED by the exchange: nothing was opened. Its words and the next step are below.");
    else if (why === "replaced") put(note, "A newer plan failed (see the plan box), so this older trade is off the desk and cannot be sent. Fix the plan, or show this trade again.");
    else if (why === "gone") put(note, "Varnel no longer holds this trade (it was restarted or another trade replaced it): show the trade again to send it.");
    else if (why === "unknown") put(note, "The last order's outcome is not known yet: check your positions. Sending again waits until they have been read.");
    else if (why === "stale") put(note, desk.stale);
    else if (why === "old") put(note, `This trade was shown ${ageWords(proposalAge())}; show it again to send it at today's price.`);
    else if (p.ready !== true) put(note, "Blocked: nothing can be sent until the reasons above are gone.");
    else if (desk.asking) put(note, "Confirm in the dialog.");
    else put(note, "You are asked once more before anything is sent.");
  }

  // The exchange's answer to a send and the hidden stop it recorded.
  function drawSendResult({ result, proposal, at }) {
    const target = $("send-result");
    target.replaceChildren();
    if (proposal && proposal.change) { drawChangeResult(target, result, proposal, at); return; }
    const exchange = result ? result.exchange : null;
    const refused = rejectedWords(exchange);
    if (onPaper()) target.append(element("p", "verdict paper", "Paper trade: nothing was sent to the exchange."));
    if (refused) {
      target.append(element("p", "verdict bad", "REJECTED: the exchange refused this order and nothing was opened."));
      target.append(element("p", "answer bad", `The exchange said: ${refused}`));
      target.append(element("p", "", nextStep(refused, result)));
    } else {
      for (const line of describeExchange(exchange, proposal)) target.append(element("p", `answer ${line.tone}`, line.text));
    }
    const stop = result ? result.hidden_stop : null;
    target.append(element("p", "", describeHiddenStop(stop, proposal, Boolean(refused))));
    // A recorded stop is said as it protects: watched now or not, and nothing while Varnel is closed.
    if (stop && typeof stop === "object") target.append(protectLine());
    target.append(element("p", "when", `${refused ? "Refused" : "Sent"} at ${localTime(at)}. The journal entry is below.`));
  }

  // A change made: the hidden stop as it is now, where its backstop went.
  function drawChangeResult(target, result, p, at) {
    const stop = result && result.hidden_stop;
    const c = p.change;
    let done = "The change was made.";
    if (stop && typeof stop === "object") {
      done = c.kind === "trail"
        ? `Done: hidden stop ${show(stop.id)} (now ${level(stop.stop)}) trails the price ${trailWords(c.to)} while the stop watcher runs.`
        : `Done: hidden stop ${show(stop.id)} of your ${show(p.coin)} ${show(p.side)} now has ${[given(stop.stop) ? `stop ${level(stop.stop)}` : "", given(stop.take_profit) ? `take-profit ${level(stop.take_profit)}` : ""].filter(Boolean).join(" and ")}.`;
    }
    target.append(element("p", "answer good", done));
    const backstop = result && result.backstop;
    if (backstop && typeof backstop === "object") {
      target.append(backstop.error
        ? element("p", "answer warn", `The exchange backstop did not move: ${backstop.error} The watcher tries again at its next look.`)
        : element("p", "", `Exchange backstop now at ${level(backstop.trigger)} for ${size(backstop.size, szOf(p))} ${show(p.coin)}.`));
    } else {
      target.append(element("p", "", "Nothing was sent to the exchange."));
    }
    if (result && typeof result.note === "string") target.append(element("p", "answer warn", result.note));
    if (given(p.stop)) target.append(protectLine());
    target.append(element("p", "when", `Changed at ${localTime(at)}. The journal entry is below.`));
  }

  // ---------------------------------------------------------------------------
  // Render: protection, said wherever a hidden stop shows

  // A line that always says what protects a hidden stop now; every such line
  // is brought up to date by renderProtection.
  // `stop`: a hidden stop whose own backstop the line names.
  function protectLine(short, stop) {
    const line = element("p", "protect");
    line.dataset.protect = short ? "short" : "long";
    const trigger = stop && stop.bound && stop.bound.backstop ? toNumber(stop.bound.backstop.trigger) : null;
    if (isNumber(trigger)) line.dataset.backstop = String(trigger);
    line.textContent = short ? watchedNow().words : protectionWords(ownBackstop(line));
    return line;
  }

  // The hidden stop a protection line speaks for, as far as its backstop goes.
  function ownBackstop(line) {
    const trigger = toNumber(line.dataset.backstop);
    return isNumber(trigger) ? { bound: { backstop: { trigger } } } : undefined;
  }

  // Every place that shows a hidden stop says whether it is watched now.
  function renderProtection() {
    const p = page.desk.proposal;
    // A rejected order left no stop to protect anything.
    const shown = Boolean(p && p.side !== "close" && hasLevels(p) && !page.desk.rejected);
    box("proposal-protect", shown ? protectionWords(p) : "");
    const legend = $("chart-legend").querySelector(".protect");
    if (legend) legend.hidden = !shown;
    $("proposal-protect").className = `protect ${watchedNow().state}`;
    for (const line of document.querySelectorAll("[data-protect]")) {
      put(line, line.dataset.protect === "short" ? watchedNow().words : protectionWords(ownBackstop(line)));
      line.classList.toggle("unwatched", watchedNow().state !== "watched");
    }
  }

  // ---------------------------------------------------------------------------
  // Render: the confirmation before a send, a modal dialog in the page

  function renderConfirm() {
    const desk = page.desk;
    if (desk.question) {
      put($("confirm-text"), desk.question.text);
      put($("confirm-money"), desk.question.money);
      box("confirm-protect", desk.question.protect);
      $("confirm-watch-send").hidden = !desk.question.offerWatch;
      put($("confirm-title"), desk.question.change ? "Make this change?" : "Send this order?");
      put($("confirm-send"), desk.question.change ? "Make the change" : "Send it");
    }
    $("confirm-send").disabled = page.service.down || desk.watching;
    $("confirm-watch-send").disabled = page.service.down || desk.watching;
    const making = Boolean(desk.question && desk.question.change);
    put($("confirm-watch-send"), desk.watching ? "Turning the watcher on…" : making ? "Watcher on, then make it" : "Turn the watcher on and send");
    const dialog = $("confirm");
    if (desk.asking && !dialog.open) dialog.showModal();
    else if (!desk.asking && dialog.open) dialog.close();
  }

  // ---------------------------------------------------------------------------
  // Render: positions, hidden stops and the alarms of crossed stops

  function renderPositions() {
    const positions = page.positions;
    $("positions-refresh").disabled = page.service.down;
    box("positions-error", positions.refusal);
    drawPositionsTime();
    // Nothing read yet: the card keeps its first words.
    if (!page.record && !positions.data && !positions.error) return;
    drawAlarms();
    const positionsBox = $("positions");
    const stopsBox = $("stops");
    positionsBox.replaceChildren();
    stopsBox.replaceChildren();
    const summary = $("positions-summary");
    const data = positions.data;
    const allStops = page.record && Array.isArray(page.record.stops) ? page.record.stops : [];
    const attached = new Set();
    const elsewhere = [];
    // Positions are read less often than the stops file: a stop removed since
    // the last read no longer shows under its position.
    const known = new Set(allStops.map((stop) => String(stop && stop.id)));
    const kept = (stop) => !page.record || known.has(String(stop && stop.id));
    // A stop bound to another network or account is not this position's.
    const here = (stop) => kept(stop) && boundHere(stop, data);
    if (data && Array.isArray(data.positions)) {
      const where = data.account_mode === "paper" ? "mainnet's prices" : show(data.network);
      put(summary, `Equity ${usd(data.equity)}${accountMode(data)} on ${where}` +
        (data.positions.length ? `, ${data.positions.length} open position${data.positions.length === 1 ? "" : "s"}.` : ": no open positions.") +
        todayWords(data) + (positions.error ? ` Shown ${asOf(positions.at, positions.error)}.` : ""));
      summary.title = typeof data.account_mode_text === "string" ? data.account_mode_text : "";
      if (data.positions.length) positionsBox.append(positionTable(data.positions, here));
      for (const position of data.positions) {
        for (const stop of (Array.isArray(position.stops) ? position.stops : []).filter(kept)) {
          if (here(stop)) attached.add(String(stop.id));
          else elsewhere.push(stop);
        }
      }
    } else {
      // A refused read (no account yet, the exchange down) says why, here.
      put(summary, positions.error || "Reading positions…");
    }
    summary.classList.toggle("refused", Boolean(positions.error));
    const away = new Set(elsewhere.map((s) => String(s.id)));
    const others = allStops.filter((s) => s && !attached.has(String(s.id)) && !away.has(String(s.id)));
    if (elsewhere.length) {
      stopsBox.append(element("h3", "stops-title", "Hidden stops bound to another network or account"));
      stopsBox.append(element("p", "hint", `Not under this ${show(data.network)} position: each was written for a trade on another network or account, and closes nothing here.`));
      stopsBox.append(stopTable(elsewhere, true));
    }
    if (others.length) {
      if (data) stopsBox.append(element("h3", "stops-title", "Hidden stops without an open position"));
      stopsBox.append(stopTable(others));
    } else if (attached.size === 0 && !elsewhere.length) {
      stopsBox.append(element("p", "empty", "No hidden stops."));
    }
  }

  // When the positions were read; with Varnel stopped they are only as of then.
  function drawPositionsTime() {
    const positions = page.positions;
    const line = $("positions-time");
    if (!positions.data) { put(line, page.service.down ? `Positions unknown: Varnel is not running. ${START_AGAIN}` : ""); return; }
    const when = localTime(positions.at);
    if (page.service.down) put(line, `As of ${when}; Varnel is not running, so they may have changed since. ${START_AGAIN}`);
    else put(line, `Read at ${when} (${ageWords(Date.now() - positions.at)}); read again every 15 s.`);
  }

  // Each crossed stop with why nothing closed it and a Close that makes a proposal.
  function drawAlarms() {
    const list = $("positions-alarms");
    const alarms = crossedStops();
    // Redrawn only when they change, so a focused Close keeps its focus.
    if (!fresh("alarms", alarms.map((a) => a.said).join("\n"), page.service.down, page.desk.planBusy)) return;
    list.replaceChildren();
    for (const a of alarms) {
      const item = element("li", "", a.said);
      if (a.coin) item.append(" ", closeButton(a.coin, false, `Close the ${a.coin} position`));
      list.append(item);
    }
    list.hidden = alarms.length === 0;
  }

  // Close and Close half make a proposal through the plan, as typed; the
  // same confirm then asks before anything is sent.
  function closeButton(coin, half, label) {
    const button = element("button", half ? "quiet" : "danger", half ? "Close half" : "Close");
    button.type = "button";
    button.dataset.close = half ? `half ${coin}` : coin;
    button.setAttribute("aria-label", label);
    button.disabled = page.service.down || page.desk.planBusy;
    button.addEventListener("click", () => proposeClose(coin, half));
    return button;
  }

  // Move stop, Break-even, Trail, Add stop, Add take-profit: each asks for a
  // proposal (break-even at once, the others after one field), which the
  // same confirm then asks about before anything changes.
  function manageButton(label, position, stop, kind) {
    const coin = String(position.coin);
    const side = (toNumber(position.size) || 0) > 0 ? "long" : "short";
    const button = element("button", "quiet", label);
    button.type = "button";
    button.dataset.manage = `${kind} ${coin}`;
    const whose = stop ? `hidden stop ${show(stop.id)} of the ${coin} ${side}` : `the ${coin} ${side}`;
    button.setAttribute("aria-label", `${label}: ${whose}`);
    button.disabled = page.service.down || page.desk.planBusy;
    const id = stop ? String(stop.id) : null;
    button.addEventListener("click", () => {
      if (kind === "break_even") { proposeChange({ coin, id, break_even: true }); return; }
      const now = stop ? (kind === "take_profit" ? stop.take_profit : stop.stop) : null;
      page.manage.form = { kind, coin, id, side, now: isNumber(toNumber(now)) ? toNumber(now) : null };
      page.manage.error = "";
      $("manage-value").value = "";
      $("manage-unit").value = "distance";
      renderManage();
      $("manage-value").focus();
    });
    return button;
  }

  // The one field of the change asked for, under the positions.
  function renderManage() {
    const m = page.manage;
    const form = $("manage-form");
    form.hidden = !m.form;
    box("manage-error", m.error);
    $("manage-show").disabled = page.service.down || page.desk.planBusy;
    if (!m.form) return;
    const f = m.form;
    const position = `your ${f.coin} ${f.side}`;
    const titles = {
      stop: f.now === null ? `Add a hidden stop to ${position}` : `Move the hidden stop of ${position} (now ${level(f.now)})`,
      take_profit: `Add a hidden take-profit to ${position}`,
      trail: `Make the hidden stop of ${position} (now ${level(f.now)}) trail the price`,
    };
    put($("manage-title"), titles[f.kind]);
    put($("manage-label"), f.kind === "trail" ? "Trail by" : f.kind === "take_profit" ? "Take-profit at" : "Stop at");
    $("manage-unit").hidden = f.kind !== "trail";
    put($("manage-hint"), f.kind === "trail"
      ? "A distance in price (800) or a percent of the best price (2). The stop watcher moves the stop while it runs; it never moves back."
      : `A price written in full (${f.side === "long" ? (f.kind === "stop" ? "below" : "above") : f.kind === "stop" ? "above" : "below"} the price now). Nothing changes until you confirm.`);
  }

  // Asks the service for the proposal of a change and puts it on the desk.
  async function proposeChange(body) {
    const desk = page.desk;
    if (desk.planBusy) return;
    desk.planBusy = true;
    page.manage.error = "";
    page.positions.refusal = "";
    renderDesk();
    renderManage();
    try {
      const proposal = await api("/api/stops/propose", body);
      desk.generation += 1;
      desk.seq = null;
      desk.proposal = null;  // a new proposal, even when it reads the same
      page.manage.form = null;
      placeProposal(proposal, "page", Date.now());
      $("proposal-section").scrollIntoView({ block: "nearest" });
      $("proposal-title").focus();
    } catch (e) {
      page.manage.error = e.message;
      if (!page.manage.form) {
        // Break-even has no field of its own: its refusal shows where positions are refused.
        page.positions.refusal = e.message;
        renderPositions();
        refuse("positions-error", e.message);
      } else {
        renderManage();
        refuse("manage-error", e.message);
      }
    } finally {
      desk.planBusy = false;
      renderDesk();
      renderManage();
      drawAlarms();
    }
  }

  // The field's value as the body of its change.
  function submitChange(event) {
    if (event) event.preventDefault();
    const f = page.manage.form;
    if (!f) return;
    const text = $("manage-value").value.trim().replace(/,/g, "");
    const value = text === "" ? NaN : Number(text);
    if (!Number.isFinite(value) || value <= 0) {
      page.manage.error = "Write a number above zero in full, for example 64000.";
      renderManage();
      refuse("manage-error", page.manage.error);
      return;
    }
    const body = { coin: f.coin };
    if (f.id) body.id = f.id;
    if (f.kind === "trail") body.trail = { [$("manage-unit").value === "percent" ? "percent" : "distance"]: value };
    else body[f.kind] = value;
    proposeChange(body);
  }

  function cancelChange() {
    page.manage.form = null;
    page.manage.error = "";
    renderManage();
  }

  function positionTable(positions, here) {
    const table = element("table");
    table.setAttribute("aria-label", "Open positions with their hidden stops");
    const head = table.createTHead().insertRow();
    const columns = [["Market", ""], ["Side", ""], ["Size", "num"], ["Entry", "num"], ["Mark", "num"],
      ["Unrealized", "num"], ["Liquidation", "num"], ["Leverage setting", "num"], ["Act", ""]];
    for (const [label, cls] of columns) {
      const th = element("th", cls, label);
      th.scope = "col";
      head.append(th);
    }
    const body = table.createTBody();
    for (const position of positions) {
      const sz = page.markets.get(position.coin);
      const row = body.insertRow();
      const s = toNumber(position.size) || 0;
      const cells = [
        [show(position.coin), ""], [s > 0 ? "long" : s < 0 ? "short" : "flat", ""], [size(Math.abs(s), sz), "num"],
        [price(position.entry, sz), "num"], [price(position.mark, sz), "num"],
        [signedUsd(position.upnl), `num ${toNumber(position.upnl) > 0 ? "gain" : toNumber(position.upnl) < 0 ? "loss" : ""}`],
        [price(position.liquidation, sz), "num"], [times(position.leverage), "num"],
      ];
      for (const [text, cls] of cells) {
        const cell = row.insertCell();
        cell.textContent = text;
        if (cls) cell.className = cls;
      }
      const act = row.insertCell();
      act.className = "act";
      const guards = (Array.isArray(position.stops) ? position.stops : []).filter(here);
      if (s) {
        act.append(closeButton(position.coin, false, `Close the ${position.coin} position`), " ",
          closeButton(position.coin, true, `Close half of the ${position.coin} position`));
        // A stop or a take-profit the position lacks can be added from its row.
        if (!guards.some((g) => given(g.stop))) act.append(" ", manageButton("Add stop", position, null, "stop"));
        if (!guards.some((g) => given(g.take_profit))) act.append(" ", manageButton("Add take-profit", position, null, "take_profit"));
      }
      figureRow(body.insertRow(), position, page.positions.data && page.positions.data.read_at);
      for (const stop of guards) {
        const stopRow = body.insertRow();
        stopRow.className = "stop-row";
        stopCells(stopRow, stop, sz, position);
      }
    }
    return table;
  }

  // A position's worth, margin, return on it and funding, with when they were read.
  function figureRow(row, position, readAt) {
    row.className = "figure-row";
    const parts = [];
    if (isNumber(toNumber(position.value))) parts.push(`value ${usd(position.value)}`);
    if (isNumber(toNumber(position.margin))) parts.push(`margin ${usd(position.margin)}`);
    if (isNumber(toNumber(position.return_on_margin))) parts.push(`return on margin ${percent(toNumber(position.return_on_margin) * 100, true)}`);
    // The exchange counts funding paid as positive.
    if (isNumber(toNumber(position.funding_since_open))) parts.push(`funding since open ${signedUsd(-toNumber(position.funding_since_open))}`);
    if (isNumber(toNumber(readAt))) parts.push(`read ${localTime(readAt)}`);
    const cell = row.insertCell();
    cell.colSpan = 9;
    cell.textContent = parts.join(" · ");
  }

  // A hidden stop under its position: one line of words with whether it is
  // watched now and what protects the position while Varnel is closed, then its button.
  function stopCells(row, stop, sz, position) {
    const distance = (v) => (isNumber(v) ? ` (${percent(v, true)} from the mark)` : "");
    const parts = [`Hidden stop ${show(stop.id)}`,
      stop.size === null || stop.size === undefined ? "the whole position" : `${size(stop.size, sz)} ${show(stop.coin)}`];
    if (given(stop.stop)) parts.push(`stop ${level(stop.stop)}${distance(stop.stop_distance_pct)}`);
    if (given(stop.take_profit)) parts.push(`take profit ${level(stop.take_profit)}${distance(stop.take_profit_distance_pct)}`);
    if (isNumber(toNumber(stop.result_at_stop))) parts.push(`${signedUsd(stop.result_at_stop)} if the stop fills, fee included`);
    const bound = stop.bound || {};
    if (bound.backstop && isNumber(bound.backstop.trigger)) parts.push(onPaper() ? `paper backstop ${level(bound.backstop.trigger)} (while Varnel runs)` : `exchange backstop ${level(bound.backstop.trigger)} (on the exchange)`);
    if (bound.trail) parts.push(isNumber(bound.trail.distance) ? `trails by ${level(bound.trail.distance)}` : `trails by ${bound.trail.percent}%`);
    const words = row.insertCell();
    words.colSpan = 8;
    words.append(element("span", "", `↳ ${parts.join(" · ")}`), protectLine(false, stop));
    const action = row.insertCell();
    action.className = "num act";
    if (position && given(stop.stop)) {
      action.append(manageButton("Move stop", position, stop, "stop"), " ",
        manageButton("Break-even", position, stop, "break_even"), " ",
        manageButton("Trail", position, stop, "trail"), " ");
    }
    action.append(removeControl(stop));
  }

  // ---------------------------------------------------------------------------
  // Render: tables of hidden stops not under a position, and their removal

  // `bound`: the stops of another network or account, with where they were bound.
  function stopTable(stops, bound) {
    const table = element("table");
    table.setAttribute("aria-label", bound ? "Hidden stops bound to another network or account" : "Hidden stops");
    const head = table.createTHead().insertRow();
    const columns = [["Id", ""], ["Market", ""], ["Side", ""], ["Size", "num"], ["Stop", "num"],
      ["Take profit", "num"], ["Entry", "num"]];
    if (bound) columns.push(["Bound to", ""]);
    for (const [label, cls] of columns.concat([["", ""]])) {
      const th = element("th", cls, label);
      th.scope = "col";
      head.append(th);
    }
    const body = table.createTBody();
    for (const stop of stops) {
      const sz = page.markets.get(stop.coin);
      const row = body.insertRow();
      const cells = [[show(stop.id), ""], [show(stop.coin), ""], [show(stop.side), ""],
        [stop.size === null || stop.size === undefined ? "whole" : size(stop.size, sz), "num"],
        [level(stop.stop), "num"], [level(stop.take_profit), "num"], [price(stop.entry, sz), "num"]];
      if (bound) cells.push([stop.bound ? `${show(stop.bound.network)} · ${shortAccount(stop.bound.account)}` : "—", ""]);
      for (const [text, cls] of cells) {
        const cell = row.insertCell();
        cell.textContent = text;
        if (cls) cell.className = cls;
      }
      row.insertCell().append(removeControl(stop));
    }
    return table;
  }

  // "Remove…", or the question it asks once pressed.
  function removeControl(stop) {
    const id = String(stop.id);
    const removal = page.removal;
    const down = page.service.down;
    if (removal.asking === id) {
      const ask = element("span", "remove-ask");
      ask.append(element("span", "", "Remove it? It will no longer close anything."));
      const yes = element("button", "danger", "Remove");
      yes.type = "button";
      yes.dataset.removeConfirm = id;
      yes.disabled = removal.busy || down;
      yes.addEventListener("click", () => removeStop(id));
      const no = element("button", "quiet", "Keep");
      no.type = "button";
      no.disabled = removal.busy || down;
      no.addEventListener("click", () => keepStop(id));
      ask.append(yes, no);
      return ask;
    }
    const button = element("button", "quiet", "Remove…");
    button.type = "button";
    button.dataset.remove = id;
    button.disabled = down;
    button.setAttribute("aria-label", `Remove hidden stop ${id} (${show(stop.coin)})`);
    button.addEventListener("click", () => askToRemove(id));
    return button;
  }

  // ---------------------------------------------------------------------------
  // Render: the stop watcher's switch, its words and its latest events

  function renderWatch() {
    const watch = page.watch;
    const w = watch.record;
    const button = $("watch-switch");
    button.disabled = watch.busy || !w || page.service.down;
    box("watch-error", watch.error);
    const line = $("watch-words");
    if (w) {
      button.setAttribute("aria-checked", String(Boolean(w.enabled)));
      const words = watchWords(w);
      put(line, words.text);
      line.className = `watch-words ${words.tone}`;
      if (fresh("events", w)) drawEvents(Array.isArray(w.events) ? w.events : []);
    } else if (watch.unreadable) {
      put(line, "The watcher's state could not be read.");
      line.className = "watch-words stalled";
    }
  }

  function drawEvents(events) {
    const list = $("watch-events");
    list.replaceChildren();
    if (!events.length) list.append(element("li", "note", "No events yet."));
    const kinds = { fired: "Closed", failed: "Failed", note: "Note" };
    for (const event of events) {
      const item = element("li", kinds[event.kind] ? event.kind : "note");
      const time = element("time", "", localTime(event.time_ms));
      if (isNumber(event.time_ms)) time.dateTime = new Date(event.time_ms).toISOString();
      item.append(time, element("span", "kind", kinds[event.kind] || "Note"), element("span", "", show(event.text)));
      list.append(item);
    }
  }

  // ---------------------------------------------------------------------------
  // Render: the chart, candles drawn as SVG with the proposal's levels as labelled lines

  function renderChart() {
    const chart = page.chart;
    const coin = chart.coin;
    for (const b of $("chart-coins").querySelectorAll("button")) b.setAttribute("aria-pressed", String(b.dataset.coin === coin));
    box("chart-error", chart.error);
    const svg = $("chart");
    const holder = $("chart-box");
    const width = Math.max(240, Math.floor(holder.clientWidth));
    const height = Math.max(180, Math.floor(holder.clientHeight));
    svg.setAttribute("viewBox", `0 0 ${width} ${height}`);
    const title = $("chart-desc");
    svg.replaceChildren(title);
    const sz = page.markets.get(coin);
    const levels = chartLevels();
    drawLegend(levels, sz);

    // Only this market's candles: another market's stay off while its own are read.
    const candles = chart.candlesCoin === coin ? chart.candles : null;
    const rows = (candles || []).map((c) => ({
      t: toNumber(c && c.t), o: toNumber(c && c.o), h: toNumber(c && c.h), l: toNumber(c && c.l), c: toNumber(c && c.c),
    })).filter((c) => c.t !== null && c.o !== null && c.h !== null && c.l !== null && c.c !== null);
    put($("chart-title"), `${coin} chart`);
    if (rows.length === 0) {
      title.textContent = `${coin}: no candles to show.`;
      const text = chart.error ? "The candles could not be read." : candles ? "No candles for this market." : "Reading the candles…";
      svgText(svg, { x: width / 2, y: height / 2, "text-anchor": "middle" }, "placeholder", text);
      return;
    }

    const values = rows.flatMap((c) => [c.h, c.l]).concat(levels.map((l) => l.value));
    let low = Math.min(...values);
    let high = Math.max(...values);
    const pad = (high - low) * 0.06 || Math.abs(high) * 0.01 || 1;
    low -= pad;
    high += pad;
    const left = 6, right = 108, top = 8, bottom = 22;
    const plotW = width - left - right;
    const plotH = height - top - bottom;
    const x = (i) => left + ((i + 0.5) * plotW) / rows.length;
    const y = (v) => top + ((high - v) / (high - low)) * plotH;

    // Price grid and axis labels on the right, clear of the level tags.
    const tags = layoutTags(levels.map((l) => ({ ...l, y: y(l.value) })), top, height - bottom);
    const step = niceStep((high - low) / 5);
    for (let v = Math.ceil(low / step) * step; v <= high; v += step) {
      const yy = y(v);
      svg.append(svgElement("line", { x1: left, x2: width - right, y1: yy, y2: yy }, "grid"));
      if (tags.some((t) => Math.abs(t.tagY - yy) < 12)) continue;
      svgText(svg, { x: width - right + 6, y: yy + 4 }, "axis-text", price(v, sz));
    }
    // Local midnights get a line and the day; with fewer than two, noons too.
    const hours = rows.map((c) => new Date(c.t).getHours());
    const midnights = hours.filter((h) => h === 0).length;
    const dayFormat = new Intl.DateTimeFormat(undefined, { weekday: "short", day: "numeric" });
    const hourFormat = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" });
    rows.forEach((c, i) => {
      const h = hours[i];
      if (h !== 0 && !(midnights < 2 && h === 12)) return;
      const xx = x(i);
      svg.append(svgElement("line", { x1: xx, x2: xx, y1: top, y2: height - bottom }, "grid"));
      svgText(svg, { x: xx, y: height - 6, "text-anchor": "middle" }, "axis-text",
        h === 0 ? dayFormat.format(new Date(c.t)) : hourFormat.format(new Date(c.t)));
    });

    const bodyW = Math.max(1, Math.min(10, (plotW / rows.length) * 0.62));
    rows.forEach((c, i) => {
      const dir = c.c >= c.o ? "up" : "down";
      const xx = x(i);
      svg.append(svgElement("line", { x1: xx, x2: xx, y1: y(c.h), y2: y(c.l) }, `wick ${dir}`));
      const y1 = y(Math.max(c.o, c.c));
      const y2 = y(Math.min(c.o, c.c));
      svg.append(svgElement("rect", { x: xx - bodyW / 2, y: y1, width: bodyW, height: Math.max(1, y2 - y1) }, `body ${dir}`));
    });

    for (const t of tags) {
      svg.append(svgElement("line", { x1: left, x2: width - right, y1: t.y, y2: t.y }, `level ${t.kind}`));
      const group = svgElement("g", {}, `tag ${t.kind}`);
      group.append(svgElement("rect", { x: width - right + 2, y: t.tagY - 9, width: right - 4, height: 18, rx: 3 }));
      svgText(group, { x: width - right + 6, y: t.tagY + 4 }, "",
        `${t.tag} ${t.own ? level(t.value) : price(t.value, sz)}`);
      svg.append(group);
    }

    const lastClose = rows[rows.length - 1].c;
    const spoken = levels.map((l) => `${l.label.toLowerCase()} ${l.own ? level(l.value) : price(l.value, sz)}`);
    title.textContent = `${coin}, 1-hour candles over the last 3 days: low ${price(Math.min(...rows.map((c) => c.l)), sz)}, ` +
      `high ${price(Math.max(...rows.map((c) => c.h)), sz)}, last ${price(lastClose, sz)}` +
      (spoken.length ? `; ${spoken.join(", ")}.` : ".") +
      (levels.some((l) => l.kind === "stop" || l.kind === "take") ? ` ${watchedNow().words}` : "");
  }

  function niceStep(raw) {
    const power = 10 ** Math.floor(Math.log10(raw));
    for (const m of [1, 2, 2.5, 5, 10]) if (m * power >= raw) return m * power;
    return 10 * power;
  }

  // The price levels a conditional plan waits for ("price at or below 64000").
  function triggerLevels(p) {
    const out = [];
    for (const c of Array.isArray(p.conditions) ? p.conditions : []) {
      const found = /^price at or (?:below|above) (-?[\d.]+(?:e[+-]?\d+)?)$/.exec(String(c));
      if (found && Number(found[1]) > 0) out.push(Number(found[1]));
    }
    return out;
  }

  // A close or a change to the protection opens nothing: its "entry" is the price now.
  function opensNothing(p) { return Boolean(p.change) || p.side === "close"; }

  // The proposal's levels, when it is for the market shown.
  function chartLevels() {
    const p = page.desk.proposal;
    if (!p || p.coin !== page.chart.coin) return [];
    const levels = [];
    const entryLabel = opensNothing(p) ? "Price now" : "Entry";
    // "tag" is the short name on the line's tag, which has room for a few letters.
    if (isNumber(p.entry) && p.entry > 0) {
      levels.push({ kind: "entry", label: entryLabel, tag: opensNothing(p) ? "Now" : "Entry", value: p.entry, own: false });
    }
    if (isNumber(p.stop) && p.stop > 0) levels.push({ kind: "stop", label: "Stop", tag: "Stop", value: p.stop, own: true });
    if (isNumber(p.take_profit) && p.take_profit > 0) {
      levels.push({ kind: "take", label: "Take profit", tag: "TP", value: p.take_profit, own: true });
    }
    for (const value of triggerLevels(p)) levels.push({ kind: "trigger", label: "Trigger", tag: "If", value, own: true });
    const backstop = p.side !== "close" ? backstopLevel(p) : null;
    if (backstop !== null) levels.push({ kind: "backstop", label: "Backstop", tag: "Backstop", value: backstop, own: true });
    return levels;
  }

  // Tags of the level lines are pushed apart so that none hides another.
  function layoutTags(tags, top, bottom) {
    const sorted = tags.slice().sort((a, b) => a.y - b.y);
    let previous = -Infinity;
    for (const t of sorted) {
      t.tagY = Math.max(t.y, previous + 20, top + 9);
      previous = t.tagY;
    }
    let next = Infinity;
    for (const t of sorted.slice().reverse()) {
      t.tagY = Math.min(t.tagY, next - 20, bottom - 9);
      next = t.tagY;
    }
    return sorted;
  }

  function drawLegend(levels, sz) {
    const list = $("chart-legend");
    list.replaceChildren();
    const p = page.desk.proposal;
    for (const l of levels) {
      let text = `${l.label} ${l.own ? level(l.value) : price(l.value, sz)}`;
      if (l.kind !== "entry" && isNumber(p.entry) && p.entry > 0) {
        const away = ((l.value - p.entry) / p.entry) * 100;
        text += ` (${percent(away, true)} from ${opensNothing(p) ? "the price now" : "entry"})`;
      }
      list.append(element("li", l.kind, text));
    }
    if (levels.some((l) => l.kind === "stop" || l.kind === "take") && p.side !== "close") {
      const line = element("li", watchedNow().state === "watched" ? "protect" : "protect unwatched", protectionWords(p));
      line.dataset.protect = "long";
      list.append(line);
    }
    if (p && p.coin !== page.chart.coin) list.append(element("li", "market", `The lines show on the ${show(p.coin)} chart, the proposal's market.`));
    else if (!p) list.append(element("li", "market", "Entry, stop and take-profit show here once a proposal is on the desk."));
  }

  // ---------------------------------------------------------------------------
  // Render: the journal's entries, each under its own heading

  // An answer line from the exchange wraps inside the card instead of running off it.
  function renderJournal() {
    if (!page.record) return;
    const text = page.record.journal || "";
    if (!fresh("journal", text)) return;
    const journal = $("journal");
    journal.replaceChildren();
    let entry = element("div", "entry lead");
    journal.append(entry);
    for (const line of text.split("\n")) {
      if (line.startsWith("## ")) {
        entry = element("article", "entry");
        entry.append(element("h3", "", line.slice(3)));
        journal.append(entry);
      } else if (line.trim() !== "") {
        entry.append(element("p", /^(exchange|answer|the exchange)\b/i.test(line) || /^\s*[{[]/.test(line) ? "answer" : "", line));
      }
    }
    journal.scrollTop = journal.scrollHeight;
  }

  // ---------------------------------------------------------------------------
  // Render: the agent pack and the tool server's snippet

  function renderPack() {
    const pack = page.pack;
    $("export").disabled = pack.busy || page.service.down;
    box("export-path", pack.path);
    box("export-error", pack.error);
    put($("snippet-command"), pack.command);
    put($("mcp-snippet"), pack.snippet);
    $("copy-snippet").disabled = !pack.snippetReady;
    put($("copy-done"), pack.copied);
  }

  // ---------------------------------------------------------------------------
  // Render: every card at once, from the state as it is now

  function renderAll() {
    renderHeader();
    renderSetup();
    renderDesk();
    renderConfirm();
    renderPositions();
    renderManage();
    renderWatch();
    renderChart();
    renderJournal();
    renderPack();
  }

  // ---------------------------------------------------------------------------
  // Notices: the whole-page error and the passing message, with desktop notifications

  // A message clears after a few seconds or at the person's next action.
  // `from` names what raised an error, so that only it clears it.
  const NOTICE_MS = 6000;
  function showError(text, from) {
    const notices = page.notices;
    notices.error = text || "";
    if (from !== undefined) notices.errorFrom = from;
    if (text) notices.message = "";
    renderHeader();
  }
  function showMessage(text) {
    const notices = page.notices;
    notices.message = text || "";
    clearTimeout(notices.timer);
    if (text) notices.timer = setTimeout(() => { notices.message = ""; renderHeader(); }, NOTICE_MS);
    renderHeader();
  }

  function notify(text) {
    if (typeof Notification !== "function") return;
    if (Notification.permission === "granted") {
      try { new Notification("Varnel", { body: text }); } catch (e) { /* the window may not show them */ }
    }
  }

  // ---------------------------------------------------------------------------
  // Requests: the state record, the header's account and the settings form

  // The state is this computer's files: it answers at once and feeds the
  // header, the settings, the stops and the journal.
  function showRecord(record) {
    page.record = record;
    renderHeader();
    renderSetup();
    renderPositions();
    renderJournal();
  }

  async function refresh() {
    try {
      const record = await api("/api/state");
      showRecord(record);
      if (!page.settings.loaded) openSettings(record);
      if (page.notices.errorFrom === "state") showError("");
      return record;
    } catch (e) {
      showError(e.message, "state");
      if (!page.settings.loaded) {
        page.settings.unreadable = true;
        renderSetup();
      }
      return null;
    }
  }

  async function loadProtect() {
    try {
      const answer = await api("/api/protect");
      page.protect.backstop = answer && isNumber(answer.backstop) ? answer.backstop : null;
    } catch (e) {
      page.protect.backstop = null;
    }
    renderProtection();
  }

  // The paper account and the switch; asked with the account, as both name who trades.
  async function loadPaper() {
    try {
      page.paper.data = await api("/api/paper");
    } catch (e) {
      page.paper.data = null;
    }
    renderHeader();
    renderSetup();
  }

  // The switch: on, or off back to the network the settings name.
  async function setPaper(enabled) {
    const paper = page.paper;
    if (paper.busy) return;
    paper.busy = true;
    paper.error = "";
    renderPaper();
    try {
      paper.data = await api("/api/paper", { enabled });
      showMessage(enabled ? "Paper trading is on: nothing is sent to the exchange." :
        `Paper trading is off: orders go to ${networkOf(paper.data.returns_to)} again.`);
    } catch (e) {
      paper.error = e.message;
    } finally {
      paper.busy = false;
    }
    renderHeader();
    refresh();
    loadAccount();
    loadPositions();
    loadPreflight();
  }

  async function resetPaper() {
    const paper = page.paper;
    if (paper.busy) return;
    paper.busy = true;
    paper.askReset = false;
    paper.error = "";
    renderPaper();
    try {
      paper.data = await api("/api/paper/reset", { reset: true });
      showMessage("The paper account starts again.");
    } catch (e) {
      paper.error = e.message;
    } finally {
      paper.busy = false;
    }
    renderPaper();
    loadPositions();
  }

  async function loadAccount() {
    try {
      const answer = await api("/api/account");
      page.account.short = answer && typeof answer.account === "string" ? answer.account : null;
    } catch (e) {
      page.account.short = null;
    }
    page.account.read = true;
    renderHeader();
  }

  // The form is the person's own: the saved settings go into it only when it
  // opens and after a save, never under their typing.
  function openSettings(record) {
    fillForm(record);
    page.settings.loaded = true;
    renderSetup();
  }

  function selectValue(select, value) {
    const text = value === null || value === undefined ? "" : String(value);
    if (![...select.options].some((o) => o.value === text)) {
      select.append(new Option(text === "" ? "none" : text, text));
    }
    select.value = text;
  }

  function fillForm(record) {
    const m = record.model || {};
    selectValue($("network"), networkOf(record.network));
    selectValue($("provider"), m.provider);
    selectValue($("check_provider"), m.check_provider);
    for (const key of ["base_url", "model", "check_base_url", "check_model"]) {
      $(key).value = m[key] === null || m[key] === undefined ? "" : String(m[key]);
    }
  }

  function settingsBody() {
    const body = {
      network: $("network").value,
      provider: $("provider").value,
      base_url: $("base_url").value,
      model: $("model").value,
      check_provider: $("check_provider").value,
      check_base_url: $("check_base_url").value,
      check_model: $("check_model").value,
    };
    // The state never shows the address, so an empty field keeps it.
    const address = $("account_address").value.trim();
    if ($("clear_account").checked) body.account_address = "";
    else if (address) body.account_address = address;
    // Keys are only sent when typed; the service cannot clear them.
    for (const key of ["model_key", "api_wallet_key", "check_key"]) {
      if ($(key).value) body[key] = $(key).value;
    }
    return body;
  }

  function clearTypedSecrets() {
    for (const key of ["model_key", "api_wallet_key", "check_key"]) $(key).value = "";
    $("account_address").value = "";
    $("clear_account").checked = false;
  }

  async function saveSettings(event) {
    event.preventDefault();
    const settings = page.settings;
    if (!settings.loaded) return;
    settings.error = "";
    settings.message = "";
    const body = settingsBody();
    const problem = (body.account_address ? addressProblem(body.account_address) : "") ||
      (body.api_wallet_key ? keyProblem(body.api_wallet_key.trim()) : "");
    if (problem) {
      settings.error = problem;
      renderSetup();
      refuse("settings-error", problem);
      return;
    }
    const before = networkOf(page.record && page.record.network);
    // Real money starts with a yes that names it.
    if (body.network === "mainnet" && before !== "mainnet" && !settings.mainnetAgreed) {
      settings.askMainnet = true;
      renderSetup();
      $("mainnet-ask").scrollIntoView({ block: "nearest" });
      $("mainnet-no").focus();
      announce($("mainnet-ask-text").textContent);
      return;
    }
    settings.askMainnet = false;
    settings.mainnetAgreed = false;
    const wasFirst = firstRun();
    settings.saving = true;
    renderSetup();
    try {
      const record = await api("/api/model", body);
      const changed = [];
      if (networkOf(record.network) !== before) changed.push("the network");
      if ("account_address" in body) changed.push("the account");
      if ("api_wallet_key" in body) changed.push("the API wallet key");
      const desk = page.desk;
      if (changed.length && desk.proposal && !desk.sent) {
        desk.stale = `The settings changed (${changed.join(", ")}) after this trade was shown. Show the trade again.`;
        renderDesk();
      }
      clearTypedSecrets();
      if (wasFirst) settings.keepPlace = true;
      showRecord(record);
      fillForm(record);
      settings.message = "Settings saved.";
      renderSetup();
      if (wasFirst) {
        // The first save: back to the top, where the checks run again under the saved notice.
        window.scrollTo(0, 0);
        showMessage("Settings saved. The setup checks below run again with them.");
      } else {
        $("settings-message").scrollIntoView({ block: "nearest" });
        announce("Settings saved.");
      }
      loadAccount();
      loadProtect();
      loadPreflight();
      loadPositions();
      loadWatch();
    } catch (e) {
      settings.error = e.message;
      renderSetup();
      refuse("settings-error", e.message);
    } finally {
      settings.saving = false;
      renderSetup();
    }
  }

  // The answer to the question before mainnet: yes saves as asked; no puts testnet back.
  function agreeMainnet() {
    page.settings.mainnetAgreed = true;
    saveSettings(new Event("submit"));
  }

  function stayOnTestnet() {
    const settings = page.settings;
    settings.askMainnet = false;
    $("network").value = "testnet";
    renderSetup();
    $("save").focus();
  }

  // ---------------------------------------------------------------------------
  // Requests: the desk (plan in, proposal out, then the send) and the proposal in LAST

  // A proposal placed on the desk: from this page's plan, from LAST, or from
  // a test. The answer to an earlier send stays only beside the proposal it sent.
  function placeProposal(p, origin, shownAt) {
    const desk = page.desk;
    if (!desk.proposal || !sameProposal(p, desk.proposal)) {
      desk.result = null;
      desk.sent = null;
      desk.stale = "";
      desk.unknown = false;
      desk.rejected = "";
      desk.replaced = false;
      desk.gone = false;
      desk.shownAt = isNumber(shownAt) ? shownAt : Date.now();
    } else if (isNumber(shownAt)) {
      desk.shownAt = shownAt;
    }
    desk.proposal = p;
    desk.origin = origin === "tool" ? "tool" : "page";
    desk.version += 1;
    desk.asking = false;
    desk.sendError = "";
    rememberMarket(p.market);
    renderConfirm();
    renderDesk();
    chartFollow(p.coin);
  }

  async function propose(event) {
    if (event) event.preventDefault();
    const desk = page.desk;
    if (desk.planBusy) return;
    desk.planBusy = true;
    desk.planError = "";
    renderDesk();
    try {
      const proposal = await api("/api/plan", { text: $("plan-text").value, auto: $("plan-auto").checked });
      desk.generation += 1;
      desk.seq = null;
      desk.proposal = null;  // a new proposal, even when it reads the same
      placeProposal(proposal, "page", Date.now());
      $("proposal-title").focus();
    } catch (e) {
      desk.planError = e.message;
      // The older proposal is not what the person asked for now: it leaves the desk.
      if (desk.proposal) desk.replaced = true;
      desk.asking = false;
      renderConfirm();
      renderDesk();
      refuse("plan-error", e.message);
    } finally {
      desk.planBusy = false;
      renderDesk();
    }
  }

  // A close from a position's row or an alarm: the plan, as if typed, then
  // the same proposal, confirm and send as any other.
  function proposeClose(coin, half) {
    $("plan-text").value = half ? `close half my ${coin}` : `close ${coin}`;
    propose();
    $("plan-section").scrollIntoView({ block: "nearest" });
  }

  // The same plan again, at today's price and settings.
  function showAgain() {
    const p = page.desk.proposal;
    if (!p) return;
    if (p.change) { proposeChange(changeBody(p)); return; }
    if (typeof p.text === "string" && p.text) $("plan-text").value = p.text;
    $("plan-auto").checked = p.auto === true;
    propose();
  }

  // ---------------------------------------------------------------------------
  // Requests: the send, after the confirmation (and the watcher turned on, when asked)

  // The confirmation asks again before each send.
  function askToSend() {
    if (!canSend()) return;
    const desk = page.desk;
    desk.question = confirmQuestion(desk.proposal);
    desk.asking = true;
    desk.sendError = "";
    renderConfirm();
    renderDesk();
    $("confirm-cancel").focus();
  }

  function cancelSend() {
    page.desk.asking = false;
    renderConfirm();
    renderDesk();
    if (!$("send").hidden) $("send").focus();
  }

  async function send() {
    const desk = page.desk;
    if (desk.sending || !desk.asking || !desk.proposal) return;
    const shown = desk.proposal;
    desk.sending = true;
    desk.asking = false;
    renderConfirm();
    renderDesk();
    $("send").focus();
    let focusTo = "send-result";
    try {
      // The proposal as shown goes along: when LAST holds another one, the
      // service refuses (409) and sends nothing.
      const answer = await api("/api/send", { proposal: shown });
      const result = answer && answer.result;
      // A refused order was not sent in any sense that matters: it reads REJECTED.
      const refused = rejectedWords(result && result.exchange);
      if (desk.proposal === shown && refused) desk.rejected = refused;
      else if (desk.proposal === shown) desk.sent = { at: Date.now(), oid: orderId(result && result.exchange) };
      desk.result = { result, proposal: shown, at: Date.now() };
    } catch (e) {
      desk.sending = false;
      if (e.status === 409) await pollLast(true);
      let text = e.message;
      if (e.status === 0 || /may or may not|outcome is unknown|not known/i.test(text)) {
        // It may have gone through: nothing more is sent until positions are read.
        desk.unknown = true;
        desk.unknownSince = Date.now();
        if (!/check your positions/i.test(text)) text += " It may have gone through: check your positions.";
      }
      desk.sendError = text;
      renderDesk();
      refuse("send-error", text);
      focusTo = "send-error";
    } finally {
      desk.sending = false;
      renderDesk();
    }
    const target = $(focusTo);
    if (target && !target.hidden) target.focus();
    refresh();
    loadPositions();
    loadWatch();
    if (onPaper()) loadPaper();
  }

  // The confirm's other button: the watcher on first (as its switch does),
  // then the same send. When the watcher cannot be turned on, nothing is sent.
  async function watchThenSend() {
    const desk = page.desk;
    if (desk.sending || desk.watching || !desk.asking || !desk.proposal) return;
    desk.watching = true;
    renderConfirm();
    try {
      takeWatch(await api("/api/watch", { enabled: true }));
      renderWatch();
      renderHeader();
    } catch (e) {
      desk.watching = false;
      desk.asking = false;
      desk.sendError = `The watcher could not be turned on, so nothing was sent: ${e.message}`;
      renderConfirm();
      renderDesk();
      refuse("send-error", desk.sendError);
      return;
    }
    desk.watching = false;
    await send();
  }

  // ---------------------------------------------------------------------------
  // Requests: the proposal in LAST, its outcome and whether it was sent

  // A proposal that reached LAST some other way (an outside model through
  // the tool server, another window) shows within a couple of seconds.
  async function pollLast(force) {
    const desk = page.desk;
    if (desk.lastReading && !force) return;
    if (!force && (desk.sending || desk.planBusy)) return;
    desk.lastReading = true;
    const generation = desk.generation;
    try {
      const last = await api("/api/last");
      // A plan answered while this read was on its way is newer than it.
      if (generation !== desk.generation || desk.planBusy || (desk.sending && !force)) return;
      if (last && Number.isInteger(last.seq) && last.seq === desk.seq) outcomeOf(last);
      if (!last || !Number.isInteger(last.seq) || last.seq === desk.seq) return;
      if (!last.proposal) {
        // The service holds no trade (it was restarted): the one shown here cannot be sent.
        desk.seq = last.seq;
        if (desk.proposal && !desk.sent && !desk.gone) {
          desk.gone = true;
          desk.asking = false;
          renderConfirm();
          renderDesk();
        }
        return;
      }
      const made = proposalTime(last);
      if (desk.proposal && sameProposal(last.proposal, desk.proposal)) {
        desk.seq = last.seq;
        if (isNumber(made) && !desk.sent) { desk.shownAt = made; renderDesk(); }
        outcomeOf(last);
        return;
      }
      const arrived = desk.seq !== null || desk.proposal !== null;  // not just the page opening
      desk.seq = last.seq;
      desk.generation += 1;
      placeProposal(last.proposal, last.origin, made);
      outcomeOf(last);
      if (last.origin === "tool" && arrived) showMessage("A new proposal arrived from an outside model. Read it before sending.");
    } catch (e) {
      // The desk keeps what it shows; the next poll tries again.
    } finally {
      desk.lastReading = false;
    }
  }

  // A send of the trade in LAST whose outcome is unknown (the service names
  // its client order id): no other send until positions are read.
  function outcomeOf(last) {
    const desk = page.desk;
    sentOf(last);
    const cloid = last.outcome_unknown;
    if (typeof cloid !== "string" || !cloid || desk.unknownCloid === cloid) return;
    if (!desk.proposal || !sameProposal(last.proposal, desk.proposal)) return;
    desk.unknownCloid = cloid;
    desk.unknown = true;
    desk.unknownSince = Date.now();
    renderDesk();
  }

  // A trade the service says was sent (from this page before a reload, or
  // another window) is retired here too: {time, client order id}.
  function sentOf(last) {
    const desk = page.desk;
    const sent = last.sent;
    if (!sent || typeof sent !== "object" || desk.sent || desk.rejected) return;
    if (!desk.proposal || !sameProposal(last.proposal, desk.proposal)) return;
    const at = [sent.time_ms, sent.at_ms, sent.sent_ms, sent.time].map(toNumber).find((v) => v !== null) ??
      (typeof sent.time === "string" && Number.isFinite(Date.parse(sent.time)) ? Date.parse(sent.time) : null);
    const order = sent.oid ?? sent.cloid ?? sent.client_order_id;
    desk.sent = { at: at ?? Date.now(), oid: typeof order === "string" && order.length > 14 ? shortAccount(order) : order ? String(order) : "" };
    desk.asking = false;
    renderConfirm();
    renderDesk();
  }

  // ---------------------------------------------------------------------------
  // Requests: what changed, from one counter, and whether Varnel is running

  // One cheap counter, read every second. When it moves, the records that may
  // have changed are read again; when it cannot be read, Varnel is not running
  // and nothing that needs it can be pressed.
  const CHANGES_LIMIT_MS = 3000;
  async function pollChanges() {
    const service = page.service;
    let seq;
    try {
      const answer = await api("/api/changes", undefined, CHANGES_LIMIT_MS);
      seq = answer && answer.seq;
    } catch (e) {
      if (e.status === 0) setDown(true);
      return;
    }
    const wasDown = service.down;
    setDown(false);
    if (seq === service.seq && !wasDown) return;
    const first = service.seq === null;
    service.seq = seq;
    if (first && !wasDown) return;
    refresh();
    loadPositions();
    loadWatch();
    loadPrices();  // saved settings may have moved the line to another network
    pollLast(false);
    if (wasDown) { loadPreflight(); loadAccount(); loadProtect(); }
  }

  function setDown(down) {
    if (page.service.down === down) return;
    page.service.down = down;
    // Nothing can be confirmed while Varnel is not running: the question closes.
    if (down) page.desk.asking = false;
    renderAll();
  }

  // ---------------------------------------------------------------------------
  // Requests: positions, hidden stops and their removal, and the alarms they raise

  // A failed read keeps the last positions on screen with their time.
  async function loadPositions() {
    const positions = page.positions;
    const desk = page.desk;
    if (positions.reading) return;
    positions.reading = true;
    const started = Date.now();
    try {
      const data = await api("/api/positions");
      positions.data = data;
      positions.error = "";
      positions.at = Date.now();
      if (desk.unknown && started >= desk.unknownSince) {
        desk.unknown = false;
        desk.stale = "Your positions have been read again since the order's outcome was lost: look at them, then show the trade again to send another.";
        renderDesk();
      }
      // Drawn at once; the market's precision follows when it is known.
      const missing = (data.positions || []).map((x) => x && x.coin).filter((coin) => coin && !page.markets.has(coin));
      if (missing.length) Promise.all(missing.map(szDecimalsOf)).then(() => { renderPositions(); renderHeader(); });
    } catch (e) {
      positions.error = e.message;
    } finally {
      positions.reading = false;
    }
    renderPositions();
    renderHeader();
    tellAlarms();
  }

  // A new alarm reaches the person even when the desk is out of view: a
  // notice on the desk and a desktop notification.
  function tellAlarms() {
    const alarms = crossedStops();
    if (!alarms.length && page.notices.errorFrom === "alarm") showError("");
    for (const a of alarms) {
      if (page.alarmsSeen.has(a.key)) continue;
      page.alarmsSeen.add(a.key);
      showError(a.said, "alarm");
      notify(a.said);
    }
  }

  function askToRemove(id) {
    page.removal.asking = id;
    renderPositions();
    const confirm = document.querySelector(`[data-remove-confirm="${CSS.escape(id)}"]`);
    if (confirm) confirm.focus();
  }

  function keepStop(id) {
    page.removal.asking = null;
    renderPositions();
    const button = document.querySelector(`[data-remove="${CSS.escape(id)}"]`);
    if (button) button.focus();
  }

  async function removeStop(id) {
    const removal = page.removal;
    if (removal.busy) return;
    removal.busy = true;
    page.positions.refusal = "";
    renderPositions();
    try {
      const remaining = await api("/api/stops/remove", { id });
      removal.asking = null;
      if (page.record && Array.isArray(remaining)) page.record.stops = remaining;
      showMessage(`Hidden stop ${id} removed.`);
      $("positions-title").focus();
    } catch (e) {
      page.positions.refusal = e.message;
      renderPositions();
      refuse("positions-error", e.message);
    } finally {
      removal.busy = false;
    }
    renderPositions();
    renderHeader();
    refresh();
    loadPositions();
    loadWatch();
  }

  // ---------------------------------------------------------------------------
  // Requests: the stop watcher's record and its switch

  // A record of the watcher; a close it made since the page last looked
  // shows on the desk and as a desktop notification.
  function takeWatch(record) {
    const watch = page.watch;
    watch.record = record;
    watch.at = Date.now();
    if (!record) return;
    const events = Array.isArray(record.events) ? record.events : [];
    const keyOf = (e) => `${e.time_ms}|${e.kind}|${e.text}`;
    if (watch.eventsSeen === null) {
      watch.eventsSeen = new Set(events.map(keyOf));
      return;
    }
    for (const event of events) {
      const key = keyOf(event);
      if (watch.eventsSeen.has(key)) continue;
      watch.eventsSeen.add(key);
      if (event.kind === "fired" || event.kind === "closed") {
        showMessage(`The watcher acted: ${show(event.text)}`);
        notify(show(event.text));
      }
    }
  }

  async function loadWatch() {
    const watch = page.watch;
    if (watch.reading) return;
    watch.reading = true;
    try {
      takeWatch(await api("/api/watch"));
      if (watch.errorFrom === "read") watch.error = "";
    } catch (e) {
      if (!watch.record) watch.unreadable = true;
      watch.error = e.message;
      watch.errorFrom = "read";
    } finally {
      watch.reading = false;
    }
    renderWatch();
    renderHeader();
    renderProtection();
    // The watcher's own alarms reach the person from here too, also while the window is hidden.
    drawAlarms();
    tellAlarms();
  }

  // ---------------------------------------------------------------------------
  // Requests: the price line

  // The service's own mids (GET /api/prices): the stop watcher's feed while
  // it runs fresh, else one read the service shares among its callers. A
  // failed read keeps the last mids, whose age then counts on.
  async function loadPrices() {
    const prices = page.prices;
    if (prices.reading) return;
    prices.reading = true;
    try {
      const data = await api("/api/prices");
      if (data && data.mids && typeof data.mids === "object" && isNumber(data.age_ms)) {
        prices.mids = Object.fromEntries(MARKETS.map((coin) => [coin, toNumber(data.mids[coin])]));
        prices.from = `${show(data.network)} mids${data.from === "watcher" ? " from the stop watcher" : ""}`;
        prices.at = Date.now() - data.age_ms;
      }
    } catch (e) {
      // The line keeps what it had; its age says how old.
    } finally {
      prices.reading = false;
    }
    renderHeader();
  }

  async function toggleWatch() {
    const watch = page.watch;
    if (watch.busy || !watch.record) return;
    // Turning the watcher on is when its notifications are worth allowing.
    if (!watch.record.enabled && typeof Notification === "function" && Notification.permission === "default" &&
        typeof Notification.requestPermission === "function") {
      Notification.requestPermission().catch(() => {});
    }
    watch.busy = true;
    watch.error = "";
    renderWatch();
    try {
      const record = await api("/api/watch", { enabled: !watch.record.enabled });
      watch.busy = false;
      takeWatch(record);
      renderWatch();
      renderHeader();
    } catch (e) {
      watch.busy = false;
      watch.error = e.message;
      watch.errorFrom = "switch";
      renderWatch();
      renderHeader();
      refuse("watch-error", e.message);
    }
  }

  // ---------------------------------------------------------------------------
  // Requests: the chart's candles and each market's precision

  function rememberMarket(snapshot) {
    if (snapshot && typeof snapshot.coin === "string" && Number.isInteger(snapshot.sz_decimals)) {
      page.markets.set(snapshot.coin, snapshot.sz_decimals);
    }
  }

  async function szDecimalsOf(coin) {
    if (page.markets.has(coin)) return page.markets.get(coin);
    try {
      rememberMarket(await api(`/api/market?coin=${encodeURIComponent(coin)}`));
    } catch (e) {
      // Numbers then show with six significant digits.
    }
    return page.markets.get(coin);
  }

  // The chart follows the market of the proposal placed on the desk.
  function chartFollow(coin) {
    if (typeof coin === "string" && coin) loadChart(coin);
  }

  async function loadChart(coin) {
    const chart = page.chart;
    chart.coin = coin;
    const ticket = ++chart.loading;
    renderChart();
    szDecimalsOf(coin).then(() => { if (ticket === chart.loading) renderChart(); });
    try {
      const candles = await api(`/api/candles?coin=${encodeURIComponent(coin)}`);
      if (ticket !== chart.loading) return;
      chart.candles = Array.isArray(candles) ? candles : [];
      chart.candlesCoin = coin;
      chart.at = Date.now();
      chart.error = "";
    } catch (e) {
      if (ticket !== chart.loading) return;
      // The last candles of this market stay, with their time.
      if (chart.candlesCoin !== coin) chart.candles = null;
      chart.error = chart.candles ? `Candles shown ${asOf(chart.at, e.message)}.` : e.message;
    }
    renderChart();
  }

  // ---------------------------------------------------------------------------
  // Requests: the setup checks

  // `byPerson`: pressed "Check again", so a refusal is announced there.
  async function loadPreflight(byPerson) {
    const preflight = page.preflight;
    preflight.checking = true;
    preflight.error = "";
    renderSetup();
    try {
      preflight.data = await api("/api/preflight");
    } catch (e) {
      preflight.data = null;
      preflight.error = e.message;
    } finally {
      preflight.checking = false;
    }
    preflight.done = true;
    preflight.at = Date.now();
    renderSetup();
    renderHeader();
    if (byPerson === true && preflight.error) refuse("preflight-error", preflight.error);
  }

  // ---------------------------------------------------------------------------
  // Requests: the agent pack's export and the tool server's snippet

  async function exportPack(event) {
    event.preventDefault();
    const pack = page.pack;
    if (pack.busy || page.service.down) return;
    pack.busy = true;
    pack.error = "";
    pack.path = "";
    renderPack();
    const folder = $("export-folder").value.trim();
    try {
      const answer = await api("/api/export", folder ? { folder } : {});
      pack.path = `Written to ${show(answer && answer.path)}`;
    } catch (e) {
      pack.error = e.message;
      renderPack();
      refuse("export-error", e.message);
    } finally {
      pack.busy = false;
      renderPack();
    }
  }

  async function loadSnippet() {
    const pack = page.pack;
    try {
      const answer = await api("/api/mcp-snippet");
      pack.command = `Paste this into your model client's settings. It starts ${show(answer.command)}, which reaches this Varnel while it runs.`;
      pack.snippet = show(answer.snippet);
      pack.snippetReady = true;
    } catch (e) {
      pack.command = "";
      pack.snippet = `The snippet could not be read: ${e.message}`;
    }
    renderPack();
  }

  async function copySnippet() {
    const pack = page.pack;
    try {
      await navigator.clipboard.writeText(pack.snippet);
    } catch (e) {
      // Without clipboard access the text is selected for Ctrl+C.
      const range = document.createRange();
      range.selectNodeContents($("mcp-snippet"));
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      pack.copied = "Selected: press Ctrl+C to copy.";
      renderPack();
      return;
    }
    pack.copied = "Copied.";
    renderPack();
  }

  // ---------------------------------------------------------------------------
  // Results: the closed trades of 30 days and their cumulative result (GET /api/results)

  // The last answer and when it came; a failed read keeps it with its error.
  const results = { data: null, at: 0, error: "", reading: false };

  async function loadResults() {
    if (results.reading) return;
    results.reading = true;
    try {
      results.data = await api("/api/results");
      results.error = "";
      results.at = Date.now();
    } catch (e) {
      results.error = e.message;
    } finally {
      results.reading = false;
    }
    renderResults();
  }

  function startResults() {
    $("results-refresh").addEventListener("click", () => loadResults());
    if (typeof ResizeObserver === "function") new ResizeObserver(() => renderResults()).observe($("results-box"));
    loadResults();
    every(60000, loadResults);
  }

  function renderResults() {
    const data = results.data;
    const trades = data && Array.isArray(data.trades) ? data.trades.filter((t) => t && isNumber(t.result) && isNumber(t.closed)) : [];
    const failures = data && Array.isArray(data.failures) ? data.failures : [];
    box("results-error", [results.error && data ? `Shown ${asOf(results.at, results.error)}.` : results.error, ...failures].filter(Boolean).join(" "));
    if (!data) {
      put($("results-summary"), results.error ? "No results could be read." : "Reading results…");
    } else {
      const wins = trades.filter((t) => t.result > 0).length;
      // Paper trades are the paper account's, whichever network its prices come from.
      const where = trades.some((t) => t.paper === true) || (!trades.length && onPaper()) ? "paper" : show(data.network);
      put($("results-summary"), trades.length
        ? `${trades.length} closed trade${trades.length === 1 ? "" : "s"} on ${where}, ${wins} won: ${signedUsd(data.total)} in all. Read ${localTime(data.read_at)}.`
        : `No closed trades on ${where} in the last 30 days. Read ${localTime(data.read_at)}.`);
    }
    drawResults(trades);
    listResults(trades);
  }

  // The cumulative result after each closed trade, drawn like the price chart:
  // grid and dollar labels on the right, days below, a dot per trade.
  function drawResults(trades) {
    const svg = $("results-chart");
    const holder = $("results-box");
    const width = Math.max(240, Math.floor(holder.clientWidth));
    const height = Math.max(140, Math.floor(holder.clientHeight));
    svg.setAttribute("viewBox", `0 0 ${width} ${height}`);
    const title = $("results-desc");
    svg.replaceChildren(title);
    if (trades.length === 0) {
      title.textContent = "Cumulative result: no closed trades to show.";
      svgText(svg, { x: width / 2, y: height / 2, "text-anchor": "middle" }, "placeholder",
        results.data ? "No closed trades yet." : results.error ? "The results could not be read." : "Reading results…");
      return;
    }
    let sum = 0;
    const points = trades.map((t) => ({ t: t.closed, v: (sum += t.result), r: t.result, paper: t.paper === true }));
    const since = isNumber(results.data.since) ? results.data.since : points[0].t;
    const until = Math.max(isNumber(results.data.read_at) ? results.data.read_at : 0, points[points.length - 1].t);
    const values = points.map((p) => p.v).concat([0]);
    let low = Math.min(...values);
    let high = Math.max(...values);
    const pad = (high - low) * 0.08 || Math.abs(high) * 0.1 || 1;
    low -= pad;
    high += pad;
    const left = 6, right = 74, top = 8, bottom = 22;
    const plotW = width - left - right;
    const plotH = height - top - bottom;
    const x = (t) => left + ((t - since) / Math.max(1, until - since)) * plotW;
    const y = (v) => top + ((high - v) / (high - low)) * plotH;

    const step = niceStep((high - low) / 4);
    for (let v = Math.ceil(low / step) * step; v <= high; v += step) {
      svg.append(svgElement("line", { x1: left, x2: width - right, y1: y(v), y2: y(v) }, "grid"));
      svgText(svg, { x: width - right + 6, y: y(v) + 4 }, "axis-text", signedUsd(v));
    }
    svg.append(svgElement("line", { x1: left, x2: width - right, y1: y(0), y2: y(0) }, "zero"));
    // A line and the date every week back from today.
    const dayFormat = new Intl.DateTimeFormat(undefined, { day: "numeric", month: "short" });
    for (let t = until; t >= since; t -= 7 * 86400000) {
      svg.append(svgElement("line", { x1: x(t), x2: x(t), y1: top, y2: height - bottom }, "grid"));
      svgText(svg, { x: Math.min(x(t), width - right - 20), y: height - 6, "text-anchor": "middle" }, "axis-text", dayFormat.format(new Date(t)));
    }
    // A step path: flat until the next trade closes.
    let d = `M ${x(since)} ${y(0)}`;
    for (const p of points) d += ` H ${x(p.t)} V ${y(p.v)}`;
    d += ` H ${x(until)}`;
    svg.append(svgElement("path", { d }, "path"));
    // A paper trade's dot is violet, as the PAPER header: never taken for money.
    for (const p of points) {
      svg.append(svgElement("circle", { cx: x(p.t), cy: y(p.v), r: 3 }, `dot ${p.paper ? "paper" : p.r >= 0 ? "up" : "down"}`));
    }
    const best = Math.max(...points.map((p) => p.v));
    const worst = Math.min(...points.map((p) => p.v));
    title.textContent = `Cumulative result of ${points.length} closed trade${points.length === 1 ? "" : "s"} over 30 days: ` +
      `${signedUsd(points[points.length - 1].v)} now, highest ${signedUsd(best)}, lowest ${signedUsd(worst)}.`;
  }

  const closedDay = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric" });

  // The trades, newest first.
  function listResults(trades) {
    const list = $("results-list");
    list.replaceChildren();
    if (trades.length === 0) return;
    const table = element("table");
    table.setAttribute("aria-label", "Closed trades, newest first");
    const head = table.createTHead().insertRow();
    for (const [label, cls] of [["Closed", ""], ["Market", ""], ["Side", ""], ["Result", "num"], ["Fees", "num"],
      ["Funding", "num"], ["R", "num"]]) {
      const th = element("th", cls, label);
      th.scope = "col";
      head.append(th);
    }
    const body = table.createTBody();
    for (const t of trades.slice().reverse()) {
      const row = body.insertRow();
      if (t.paper === true) row.className = "paper";
      const cells = [[closedDay.format(new Date(t.closed)), ""], [t.paper === true ? `${show(t.coin)} (paper)` : show(t.coin), ""], [show(t.side), ""],
        [signedUsd(t.result), `num ${t.result > 0 ? "gain" : t.result < 0 ? "loss" : ""}`], [usd(t.fees), "num"],
        [isNumber(t.funding) ? signedUsd(t.funding) : "—", "num"],
        [isNumber(t.r) ? `${t.r < 0 ? "−" : "+"}${numberFormat({ maximumFractionDigits: 2 }).format(Math.abs(t.r))}R` : "—", "num"]];
      for (const [text, cls] of cells) {
        const cell = row.insertCell();
        cell.textContent = text;
        if (cls) cell.className = cls;
      }
    }
    list.append(table);
  }

  // ---------------------------------------------------------------------------
  // Timers: the page's own rereads; the ones that carry alarms go on while the window is hidden

  // `hiddenMs`: how often the task runs while the window is hidden (less
  // often); without it, the task waits until the window shows again.
  function every(ms, task, hiddenMs) {
    let last = 0;
    page.timers.push(setInterval(() => {
      const now = Date.now();
      if (document.hidden && !(hiddenMs && now - last >= hiddenMs)) return;
      last = now;
      task();
    }, ms));
  }

  // The counter every second (every 5 s hidden), the ages every second,
  // the watcher every 3 s (15 s hidden), positions every 15 s (60 s
  // hidden: crossed stops), prices every 5 s, candles every 5 minutes.
  function startTimers() {
    every(1000, pollChanges, 5000);
    every(1000, tick);
    every(3000, loadWatch, 15000);
    every(15000, () => loadPositions(), 60000);
    every(5000, loadPrices);
    every(300000, () => loadChart(page.chart.coin));
  }

  // What ages by itself: the proposal's age, the watcher's prices, the price line and the positions' time.
  function tick() {
    if (page.desk.proposal && !page.desk.sending) renderDesk();
    renderWatch();
    renderHeader();
    drawPositionsTime();
    renderProtection();
  }

  // ---------------------------------------------------------------------------
  // Start: the page's controls, the first reads, the timers

  function wireControls() {
    $("settings").addEventListener("submit", saveSettings);
    $("plan-box").addEventListener("submit", propose);
    $("plan-text").addEventListener("keydown", (event) => {
      if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) propose(event);
    });
    $("send").addEventListener("click", askToSend);
    $("confirm-send").addEventListener("click", send);
    $("confirm-watch-send").addEventListener("click", watchThenSend);
    $("mainnet-yes").addEventListener("click", agreeMainnet);
    $("paper-start").addEventListener("click", () => setPaper(true));
    $("paper-leave").addEventListener("click", () => setPaper(false));
    $("paper-reset").addEventListener("click", () => { page.paper.askReset = true; renderPaper(); $("paper-reset-no").focus(); });
    $("paper-reset-no").addEventListener("click", () => { page.paper.askReset = false; renderPaper(); $("paper-reset").focus(); });
    $("paper-reset-yes").addEventListener("click", resetPaper);
    $("mainnet-no").addEventListener("click", stayOnTestnet);
    $("confirm-cancel").addEventListener("click", cancelSend);
    // Escape closes the dialog: that is a cancel.
    $("confirm").addEventListener("cancel", (event) => { event.preventDefault(); cancelSend(); });
    $("show-again").addEventListener("click", showAgain);
    $("manage-form").addEventListener("submit", submitChange);
    $("manage-cancel").addEventListener("click", cancelChange);
    // A notice is about the last action; the next one clears it.
    document.addEventListener("click", (event) => {
      if (event.target.closest && event.target.closest("button, a")) {
        page.notices.message = "";
        renderHeader();
      }
    }, true);
    $("refresh").addEventListener("click", () => {
      showError("");
      refresh();
      loadPositions();
      loadWatch();
      loadPreflight();
      pollLast(true);
      loadChart(page.chart.coin);
    });
    $("positions-refresh").addEventListener("click", () => loadPositions());
    $("watch-switch").addEventListener("click", toggleWatch);
    $("export-form").addEventListener("submit", exportPack);
    $("copy-snippet").addEventListener("click", copySnippet);
    $("check-again").addEventListener("click", () => loadPreflight(true));
    for (const b of $("chart-coins").querySelectorAll("button")) b.addEventListener("click", () => loadChart(b.dataset.coin));
    // Back in view: what ages is read at once instead of at the next tick.
    document.addEventListener("visibilitychange", () => {
      if (document.hidden) return;
      loadPrices();
      loadPositions();
    });
    if (typeof ResizeObserver === "function") new ResizeObserver(() => renderChart()).observe($("chart-box"));
  }

  function start() {
    wireControls();
    renderAll();
    // The state is this computer's files and answers at once: it is drawn
    // first, and every card that needs the exchange fills in as its own
    // answer arrives; nothing waits for the slowest.
    refresh();
    loadAccount();
    loadProtect();
    loadPaper();
    loadChart(page.chart.coin);
    pollLast(true);
    loadPositions();
    loadWatch().then(loadPrices);
    loadSnippet();
    loadPreflight();
    pollChanges();
    startTimers();
    startResults();
  }

  document.addEventListener("DOMContentLoaded", start);
  return {
    api, refresh, render: showRecord, renderProposal: placeProposal, showError, showMessage, drawChart: renderChart,
    describeExchange, localTime,
  };
})();
