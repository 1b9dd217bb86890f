// Varnel's page. Every action is one request to the local service; the page
// keeps nothing but what it shows. Text from the service is always placed with
// textContent, never parsed as HTML (the journal is the person's own text).
"use strict";

const Varnel = (() => {
  const $ = (id) => document.getElementById(id);
  const SVG = "http://www.w3.org/2000/svg";

  // ---------------------------------------------------------------------------
  // Requests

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
  // Small helpers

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

  // A message in one of the page's inline boxes; the empty text hides it.
  function say(id, text) {
    const box = $(id);
    box.textContent = text || "";
    box.hidden = !text;
  }

  // The refusal of something the person just did, beside where they did it,
  // scrolled into view if needed. Background reads never move the page.
  // The page keeps its live regions few: inline boxes are silent, and a
  // refusal is read out once through the one polite announcer.
  function refuse(id, text) {
    say(id, text);
    $("announce").textContent = text || "";
    if (typeof $(id).scrollIntoView === "function") $(id).scrollIntoView({ block: "nearest" });
  }

  // The whole-page notices (the state could not be read, a general refusal).
  // A message clears after a few seconds or at the person's next action.
  const NOTICE_MS = 6000;
  function showError(text) {
    say("error", text);
    if (text) $("message").hidden = true;
  }
  function showMessage(text) {
    say("message", text);
    clearTimeout(page.noticeTimer);
    if (text) page.noticeTimer = setTimeout(() => say("message", ""), NOTICE_MS);
  }

  // ---------------------------------------------------------------------------
  // Numbers and times: thousands separators, the market's precision, the
  // person's local time.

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

  const clockFormat = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" });
  const dayClockFormat = new Intl.DateTimeFormat(undefined, { weekday: "short", day: "numeric", month: "short", hour: "2-digit", minute: "2-digit", hourCycle: "h23" });
  function localTime(ms) {
    const v = toNumber(ms);
    if (v === null) return "—";
    const date = new Date(v);
    const today = new Date();
    return date.toDateString() === today.toDateString() ? clockFormat.format(date) : dayClockFormat.format(date);
  }

  // The network orders go to: testnet only when the setting is absent, empty
  // or exactly "testnet"; any other value ("Mainnet" too) is the real one.
  function networkOf(value) {
    return !given(value) || value === "testnet" ? "testnet" : "mainnet";
  }

  // The size decimals of each market the page has seen, for its numbers.
  const markets = new Map();
  function rememberMarket(snapshot) {
    if (snapshot && typeof snapshot.coin === "string" && Number.isInteger(snapshot.sz_decimals)) {
      markets.set(snapshot.coin, snapshot.sz_decimals);
    }
  }
  async function szDecimalsOf(coin) {
    if (markets.has(coin)) return markets.get(coin);
    try {
      rememberMarket(await api(`/api/market?coin=${encodeURIComponent(coin)}`));
    } catch (e) {
      // Numbers then show with six significant digits.
    }
    return markets.get(coin);
  }

  // ---------------------------------------------------------------------------
  // The state record: header, journal, guardrails, settings form

  // Everything the page knows, in one record; each card has one render
  // function that draws it from here. `desk`, `chart` and `removal` below are
  // parts of it.
  const page = {
    state: null, loaded: false, preflight: null, watch: null, account: null,
    positions: null, positionsError: "", positionsAt: 0, positionsReading: false,
    seq: null, down: false, watchBusy: false, watchReading: false, lastPolling: false,
    alarmsSeen: new Set(), eventsSeen: null, noticeTimer: 0,
  };

  function yesNo(element, value, yes, no) {
    element.textContent = value ? yes : no;
    element.className = value ? "yes" : "no";
  }

  function show(value) {
    if (value === null || value === undefined || value === "") return "—";
    if (Array.isArray(value)) return value.map(show).join(", ");
    if (typeof value === "object") return JSON.stringify(value);
    return String(value);
  }

  function renderGuardrails(guardrails) {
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

  function selectValue(select, value) {
    const text = value === null || value === undefined ? "" : String(value);
    if (![...select.options].some((o) => o.value === text)) {
      select.append(new Option(text === "" ? "none" : text, text));
    }
    select.value = text;
  }

  function fillForm(state) {
    const m = state.model || {};
    selectValue($("network"), networkOf(state.network));
    selectValue($("provider"), m.provider);
    selectValue($("check_provider"), m.check_provider);
    for (const key of ["base_url", "model", "check_base_url", "check_model"]) {
      $(key).value = m[key] === null || m[key] === undefined ? "" : String(m[key]);
    }
  }

  function render(state) {
    page.state = state;
    $("ticker").textContent = state.ticker || "";
    const network = networkOf(state.network);
    $("network-badge").textContent = network;
    $("real-money").hidden = network !== "mainnet";
    document.body.classList.toggle("mainnet", network === "mainnet");
    $("fact-network").textContent = network === "mainnet" ? "mainnet (real money)" : "testnet";
    yesNo($("fact-api-key"), state.api_key_set, "set", "not set");
    renderGuardrails(state.guardrails);
    renderJournal(state.journal || "");
    renderAccount();
    renderStops();
    renderSetupChip();
    renderFirstRun();
  }

  // Until an account and a key are set, the setup checks and the settings
  // come first, above the plan.
  function renderFirstRun() {
    const box = $("first-run");
    const first = firstRun();
    if (first === !box.hidden) return;
    const rows = document.querySelector(".rows");
    if (first) box.append($("setup-section"), $("settings-section"));
    else rows.append($("settings-section"), $("setup-section"));
    box.hidden = !first;
  }

  // The journal's entries, each under its own heading; an answer line from
  // the exchange wraps inside the card instead of running off it.
  function renderJournal(text) {
    const journal = $("journal");
    if (journal.dataset.text === text) return;
    journal.dataset.text = text;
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

  // The header's account: shortened, once one is set.
  function renderAccount() {
    const fact = $("fact-account");
    const set = Boolean(page.state && page.state.account_set);
    fact.textContent = set ? (page.account || "set") : "not set";
    fact.className = set ? "yes" : "no";
  }

  async function loadAccount() {
    try {
      const answer = await api("/api/account");
      page.account = answer && typeof answer.account === "string" ? answer.account : null;
    } catch (e) {
      page.account = null;
    }
    renderAccount();
  }

  // The settings form opens only once the saved settings are in it: saving a
  // form of built-in defaults would switch the network and blank the models.
  function unlockSettings(state) {
    fillForm(state);
    page.loaded = true;
    $("settings-fields").disabled = false;
    $("settings-note").textContent = "Keys are never shown again once saved.";
  }

  async function refresh() {
    try {
      const state = await api("/api/state");
      render(state);
      if (!page.loaded) unlockSettings(state);
      if ($("error").dataset.from === "state") showError("");
      return state;
    } catch (e) {
      showError(e.message);
      $("error").dataset.from = "state";
      if (!page.loaded) {
        $("settings-note").textContent =
          "Your settings could not be read, so this form stays locked: saving it now would replace them. Press Refresh to try again.";
      }
      return null;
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

  function clearSecrets() {
    for (const key of ["model_key", "api_wallet_key", "check_key"]) $(key).value = "";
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

  async function saveSettings(event) {
    event.preventDefault();
    if (!page.loaded) return;
    const button = $("save");
    say("settings-error", "");
    say("settings-message", "");
    const body = settingsBody();
    const problem = (body.account_address ? addressProblem(body.account_address) : "") ||
      (body.api_wallet_key ? keyProblem(body.api_wallet_key.trim()) : "");
    if (problem) {
      refuse("settings-error", problem);
      return;
    }
    const before = networkOf(page.state && page.state.network);
    button.disabled = true;
    try {
      const state = await api("/api/model", body);
      const changed = [];
      if (networkOf(state.network) !== before) changed.push("the network");
      if ("account_address" in body) changed.push("the account");
      if ("api_wallet_key" in body) changed.push("the API wallet key");
      if (changed.length && desk.proposal && !desk.sent) {
        desk.stale = `The settings changed (${changed.join(", ")}) after this trade was shown. Show the trade again.`;
        updateSendButton();
      }
      clearSecrets();
      $("account_address").value = "";
      $("clear_account").checked = false;
      render(state);
      fillForm(state);
      say("settings-message", "Settings saved.");
      loadAccount();
      loadPreflight();
      loadPositions();
      loadWatch();
    } catch (e) {
      refuse("settings-error", e.message);
    } finally {
      button.disabled = false;
    }
  }

  // ---------------------------------------------------------------------------
  // The trade desk: plan in, proposal out, then the send

  // What the desk shows: the proposal exactly as the service gave it (it goes
  // back with the send), the sequence number of LAST it matches (null until
  // known), and where it came from.
  // shownAt: when the service made it (or when this page first saw it);
  // sent: {at, oid} once sent, and it can no longer be sent again from here;
  // stale: why the settings made it stale; unknown: its send's outcome is
  // unknown until positions have been read again.
  const desk = (page.desk = {
    proposal: null, seq: null, origin: "page", generation: 0, planBusy: false, sending: false, asking: false,
    shownAt: 0, sent: null, stale: "", unknown: false, unknownSince: 0, unknownCloid: "",
  });
  // A proposal can be sent this long after it was made; then it is shown again.
  const SENDABLE_MS = 120000;

  function sideWords(p) {
    const coin = show(p.coin);
    if (p.side === "close") return p.close_fraction === 0.5 ? `Close half of the ${coin} position` : `Close the ${coin} position`;
    const side = p.side === "short" ? "Short" : p.side === "long" ? "Long" : show(p.side);
    return `${side} ${coin}`;
  }

  function szOf(p) {
    return p && p.market && Number.isInteger(p.market.sz_decimals) ? p.market.sz_decimals : markets.get(p && p.coin);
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
    const rules = (page.state && page.state.guardrails) || {};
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

  // What a close will do to the position held: "Sell 0.7326 ETH, reduce-only (half of 1.4651)".
  function closeWords(p) {
    const held = heldPosition(p.coin);
    const half = p.close_fraction === 0.5;
    if (!held) return `${half ? "Half of" : "All of"} the ${show(p.coin)} position, reduce-only`;
    const sz = markets.get(p.coin);
    const whole = Math.abs(held.size);
    const amount = half ? Number((whole / 2).toFixed(Number.isInteger(sz) ? sz : 8)) : whole;
    const verb = held.size > 0 ? "Sell" : "Buy";
    return `${verb} ${size(amount, sz)} ${show(p.coin)}, reduce-only (${half ? "half of" : "all of"} ${size(whole, sz)})`;
  }

  // The open position of a market, as last read: {size (signed), entry}.
  function heldPosition(coin) {
    const list = page.positions && Array.isArray(page.positions.positions) ? page.positions.positions : [];
    const found = list.find((x) => x && x.coin === coin && toNumber(x.size));
    return found ? { size: toNumber(found.size), entry: toNumber(found.entry) } : null;
  }

  function renderProposal(p, origin, shownAt) {
    // The answer to an earlier send stays only beside the proposal it sent.
    if (!desk.proposal || !sameProposal(p, desk.proposal)) {
      $("send-result").hidden = true;
      desk.sent = null;
      desk.stale = "";
      desk.unknown = false;
      desk.shownAt = isNumber(shownAt) ? shownAt : Date.now();
    } else if (isNumber(shownAt)) {
      desk.shownAt = shownAt;
    }
    desk.proposal = p;
    desk.origin = origin === "tool" ? "tool" : "page";
    desk.asking = false;
    rememberMarket(p.market);
    const sz = szOf(p);
    $("proposal-empty").hidden = true;

    const ready = $("proposal-ready");
    ready.hidden = false;
    ready.textContent = p.ready ? "ready to send" : "blocked";
    ready.className = `badge ${p.ready ? "ready" : "blocked"}`;
    $("proposal-origin").hidden = desk.origin !== "tool";

    const view = $("proposal-view");
    view.replaceChildren();
    if (desk.origin === "tool") {
      view.append(element("p", "origin-line",
        "A model you use put this proposal here through the tool server. Read it before you send it."));
    }
    const line = element("p", "trade-line");
    const sideSpan = element("span", `side-${p.side}`, sideWords(p));
    line.append(sideSpan);
    if (isNumber(p.size)) line.append(document.createTextNode(` · ${size(p.size, sz)} ${show(p.coin)}`));
    view.append(line);
    const m = money(p);
    const rows = [
      ["Entry (mark)", price(p.entry, sz)],
      ["Size", isNumber(p.size) ? `${size(p.size, sz)} ${show(p.coin)}` : "—"],
      ["Notional", usd(p.notional)],
      ["Hidden stop", level(p.stop)],
      ["Hidden take-profit", level(p.take_profit)],
      ["Exposure", isNumber(m.exposure) ? times(m.exposure) : "—"],
      ["Risk", isNumber(m.risk) ? `${dollars(m.risk)} · ${percent(m.riskPct)} of equity` : isNumber(p.risk_pct) ? `${percent(p.risk_pct)} asked` : "—"],
      ["Worst fill", isNumber(m.worst) ? `${price(m.worst, sz)} (risk ${dollars(m.worstRisk)} there)` : "—"],
    ];
    if (isNumber(m.reward)) rows.push(["Reward : risk", `${numberFormat({ maximumFractionDigits: 1 }).format(m.reward)} : 1`]);
    if (m.liquidation !== undefined) rows.push(["Liquidation (est.)", m.liquidation === null ? "none above zero" : price(m.liquidation, sz)]);
    rows.push(["Equity", usd(p.equity)]);
    rows.push(["Network", networkOf(p.network) === "mainnet" ? "mainnet (real money)" : "testnet"]);
    if (p.side === "close") rows.splice(1, 2, ["Order", closeWords(p)]);
    view.append(factList(rows));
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
    view.hidden = false;

    const notes = $("proposal-notes");
    notes.replaceChildren();
    notes.append(element("p", "notes-title", p.conditions_met ? "Conditions met" : "Conditions not met"));
    const lines = [];
    if (Array.isArray(p.conditions)) lines.push(...p.conditions.map((c) => `asks: ${c}`));
    if (Array.isArray(p.notes)) lines.push(...p.notes);
    if (p.text) lines.push(`plan as read: ${p.text}`);
    if (p.auto) lines.push("auto mode: the second model was asked");
    if (lines.length) notes.append(textList(lines, "notes"));

    closeConfirm();
    say("send-error", "");
    $("send-box").hidden = false;
    updateSendButton();
    chartFollow(p.coin);
  }

  function proposalAge() { return desk.shownAt ? Math.max(0, Date.now() - desk.shownAt) : 0; }

  // Why the proposal on the desk cannot be sent as it is, or "" when it can.
  function retired() {
    if (desk.sent) return "sent";
    if (desk.unknown) return "unknown";
    if (desk.stale) return "stale";
    if (proposalAge() > SENDABLE_MS) return "old";
    return "";
  }

  function canSend() {
    return Boolean(desk.proposal && desk.proposal.ready === true && !desk.sending && !desk.asking && !retired() && !page.down);
  }

  function ageWords(ms) {
    const seconds = Math.floor(ms / 1000);
    if (seconds < 60) return `${seconds} s ago`;
    const minutes = Math.floor(seconds / 60);
    return minutes === 1 ? "1 minute ago" : `${minutes} minutes ago`;
  }

  const clockMinutes = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit", hourCycle: "h23" });

  // The send row: the button while the trade can be sent; what happened to
  // it and "Show the trade again" once it cannot.
  function updateSendButton() {
    const button = $("send");
    const p = desk.proposal;
    const why = p ? retired() : "";
    button.textContent = desk.sending ? "Sending…" : "Send order";
    button.hidden = Boolean(why) && !desk.sending;
    button.disabled = !canSend();
    button.setAttribute("aria-busy", desk.sending ? "true" : "false");
    const again = $("show-again");
    again.hidden = !why || desk.sending;
    again.disabled = page.down || desk.planBusy || (why === "unknown" && desk.unknown);
    const age = $("proposal-age");
    age.hidden = !p || desk.sending;
    if (p && desk.sent) age.textContent = `Sent ${clockMinutes.format(new Date(desk.sent.at))}${desk.sent.oid ? ` · order ${desk.sent.oid}` : ""}`;
    else if (p) age.textContent = `Shown ${ageWords(proposalAge())}`;
    age.className = `age${why === "old" ? " late" : ""}`;
    if (p) {
      const ready = $("proposal-ready");
      const words = { sent: "sent", unknown: "outcome unknown", stale: "stale", old: "stale" };
      ready.textContent = why ? words[why] : p.ready ? "ready to send" : "blocked";
      ready.className = `badge ${why ? "blocked" : p.ready ? "ready" : "blocked"}`;
    }
    const note = $("send-note");
    if (desk.sending) note.textContent = "The order is on its way to the exchange.";
    else if (!p) note.textContent = "";
    else if (page.down) note.textContent = "Varnel is not running: nothing can be sent.";
    else if (why === "sent") note.textContent = "This trade was sent. To send another, show the trade again.";
    else if (why === "unknown") note.textContent = "The last order's outcome is not known yet: check your positions. Sending again waits until they have been read.";
    else if (why === "stale") note.textContent = desk.stale;
    else if (why === "old") note.textContent = `This trade was shown ${ageWords(proposalAge())}; show it again to send it at today's price.`;
    else if (p.ready !== true) note.textContent = "Blocked: nothing can be sent until the reasons above are gone.";
    else if (desk.asking) note.textContent = "Confirm in the dialog.";
    else note.textContent = "You are asked once more before anything is sent.";
  }

  // The same plan again, at today's price and settings.
  function showAgain() {
    const p = desk.proposal;
    if (!p) return;
    if (typeof p.text === "string" && p.text) $("plan-text").value = p.text;
    $("plan-auto").checked = p.auto === true;
    propose();
  }

  async function propose(event) {
    if (event) event.preventDefault();
    const button = $("propose");
    if (desk.planBusy) return;
    desk.planBusy = true;
    button.disabled = true;
    $("plan-working").hidden = false;
    say("plan-error", "");
    try {
      const proposal = await api("/api/plan", { text: $("plan-text").value, auto: $("plan-auto").checked });
      desk.generation += 1;
      desk.seq = null;
      desk.proposal = null;  // a new proposal, even when it reads the same
      renderProposal(proposal, "page", Date.now());
      $("proposal-title").focus();
    } catch (e) {
      refuse("plan-error", e.message);
    } finally {
      desk.planBusy = false;
      button.disabled = false;
      $("plan-working").hidden = true;
    }
  }

  // The confirmation, in the page: side, size, market and network, and on
  // mainnet that real money moves. Each send asks again.
  function askToSend() {
    if (!canSend()) return;
    const p = desk.proposal;
    const network = networkOf(p.network);
    const sz = szOf(p);
    let text;
    if (p.side === "close") {
      text = `${p.close_fraction === 0.5 ? "Close half of" : "Close"} your ${show(p.coin)} position with a market order on ${network}?`;
    } else {
      const side = p.side === "short" ? "short" : "long";
      text = `Send a market order: ${side} ${size(p.size, sz)} ${show(p.coin)} (about ${usd(p.notional)}) on ${network}?`;
    }
    const levels = [];
    if (given(p.stop)) levels.push(`stop ${level(p.stop)}`);
    if (given(p.take_profit)) levels.push(`take-profit ${level(p.take_profit)}`);
    const kept = levels.length ? ` The ${levels.join(" and ")} stay on this computer.` : "";
    const held = p.side === "close" ? null : heldPosition(p.coin);
    if (held) {
      text += ` You already hold ${held.size > 0 ? "long" : "short"} ${size(Math.abs(held.size), markets.get(p.coin))} ${show(p.coin)}; this adds to it.`;
    }
    $("confirm-text").textContent = text;
    $("confirm-money").textContent = network === "mainnet"
      ? `Real money: this order spends real funds on mainnet.${kept}`
      : `Testnet: no real money moves.${kept}`;
    desk.asking = true;
    say("send-error", "");
    const dialog = $("confirm");
    if (!dialog.open) dialog.showModal();
    updateSendButton();
    $("confirm-cancel").focus();
  }

  function closeConfirm() {
    const dialog = $("confirm");
    if (dialog.open) dialog.close();
  }

  function cancelSend() {
    desk.asking = false;
    closeConfirm();
    updateSendButton();
    if (!$("send").hidden) $("send").focus();
  }

  async function send() {
    if (desk.sending || !desk.asking || !desk.proposal) return;
    const shown = desk.proposal;
    desk.sending = true;
    desk.asking = false;
    closeConfirm();
    updateSendButton();
    $("send").focus();
    let focusTo = "send-result";
    try {
      // The proposal as shown goes along: when LAST holds another one, the
      // service refuses (409) and sends nothing.
      const answer = await api("/api/send", { proposal: shown });
      const result = answer && answer.result;
      if (desk.proposal === shown) desk.sent = { at: Date.now(), oid: orderId(result && result.exchange) };
      renderSendResult(result, shown);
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
      refuse("send-error", text);
      focusTo = "send-error";
    } finally {
      desk.sending = false;
      updateSendButton();
    }
    const target = $(focusTo);
    if (target && !target.hidden) target.focus();
    refresh();
    loadPositions();
    loadWatch();
  }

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

  function describeHiddenStop(stop, p) {
    if (!stop || typeof stop !== "object") {
      return p.side === "close" ? "No hidden stop was recorded for this close." : "No hidden stop: this trade had no stop and no take-profit.";
    }
    const parts = [];
    if (given(stop.stop)) parts.push(`stop ${level(stop.stop)}`);
    if (given(stop.take_profit)) parts.push(`take-profit ${level(stop.take_profit)}`);
    return `Hidden stop ${show(stop.id)} recorded on this computer: ${parts.join(", ") || "no levels"} for ${show(stop.coin)}.`;
  }

  function renderSendResult(result, p) {
    const box = $("send-result");
    box.replaceChildren();
    for (const line of describeExchange(result ? result.exchange : null, p)) {
      box.append(element("p", `answer ${line.tone}`, line.text));
    }
    box.append(element("p", "", describeHiddenStop(result ? result.hidden_stop : null, p)));
    box.append(element("p", "when", `Sent at ${localTime(Date.now())}. The journal entry is below.`));
    box.hidden = false;
  }

  // A proposal that reached LAST some other way (an outside model through
  // the tool server, another window) shows within a couple of seconds.
  function sameProposal(a, b) {
    const strip = (p) => JSON.stringify(p, (key, value) => (key === "approved" ? undefined : value));
    return strip(a) === strip(b);
  }

  async function pollLast(force) {
    if (page.lastPolling && !force) return;
    if (!force && (desk.sending || desk.planBusy)) return;
    page.lastPolling = true;
    const generation = desk.generation;
    try {
      const last = await api("/api/last");
      // A plan answered while this read was on its way is newer than it.
      if (generation !== desk.generation || desk.planBusy || (desk.sending && !force)) return;
      if (last && Number.isInteger(last.seq) && last.seq === desk.seq) outcomeOf(last);
      if (!last || !Number.isInteger(last.seq) || last.seq === desk.seq) return;
      if (!last.proposal) { desk.seq = last.seq; return; }
      const made = proposalTime(last);
      if (desk.proposal && sameProposal(last.proposal, desk.proposal)) {
        desk.seq = last.seq;
        if (isNumber(made) && !desk.sent) { desk.shownAt = made; updateSendButton(); }
        outcomeOf(last);
        return;
      }
      const arrived = desk.seq !== null || desk.proposal !== null;  // not just the page opening
      desk.seq = last.seq;
      desk.generation += 1;
      renderProposal(last.proposal, last.origin, made);
      outcomeOf(last);
      if (last.origin === "tool" && arrived) showMessage("A new proposal arrived from an outside model. Read it before sending.");
    } catch (e) {
      // The desk keeps what it shows; the next poll tries again.
    } finally {
      page.lastPolling = false;
    }
  }

  // A send of the trade in LAST whose outcome is unknown (the service names
  // its client order id): no other send until positions are read.
  function outcomeOf(last) {
    const cloid = last.outcome_unknown;
    if (typeof cloid !== "string" || !cloid || desk.unknownCloid === cloid) return;
    if (!desk.proposal || !sameProposal(last.proposal, desk.proposal)) return;
    desk.unknownCloid = cloid;
    desk.unknown = true;
    desk.unknownSince = Date.now();
    updateSendButton();
  }

  // When the service made the proposal in LAST, when it says so.
  function proposalTime(last) {
    for (const key of ["shown_ms", "made_ms", "time_ms", "created_ms", "at_ms"]) if (isNumber(last[key])) return last[key];
    return null;
  }

  // ---------------------------------------------------------------------------
  // What changed: one cheap counter, read every second. When it moves, the
  // records that may have changed are read again; when it cannot be read,
  // Varnel is not running and nothing that needs it can be pressed.

  const CHANGES_LIMIT_MS = 3000;
  async function pollChanges() {
    let seq;
    try {
      const answer = await api("/api/changes", undefined, CHANGES_LIMIT_MS);
      seq = answer && answer.seq;
    } catch (e) {
      if (e.status === 0) setDown(true);
      return;
    }
    const wasDown = page.down;
    setDown(false);
    if (seq === page.seq && !wasDown) return;
    const first = page.seq === null;
    page.seq = seq;
    if (first && !wasDown) return;
    refresh();
    loadPositions();
    loadWatch();
    pollLast(false);
    if (wasDown) { loadPreflight(); loadAccount(); }
  }

  const NEEDS_SERVICE = ["propose", "save", "refresh", "positions-refresh", "export", "check-again", "confirm-send"];
  function setDown(down) {
    if (page.down === down) return;
    page.down = down;
    $("service-chip").hidden = !down;
    document.body.classList.toggle("down", down);
    for (const id of NEEDS_SERVICE) {
      if (down) $(id).dataset.downDisabled = String($(id).disabled);
      $(id).disabled = down ? true : $(id).dataset.downDisabled === "true";
    }
    $("watch-switch").disabled = down || page.watchBusy || !page.watch;
    for (const b of document.querySelectorAll("[data-remove], [data-remove-confirm]")) b.disabled = down || removal.busy;
    if (down) closeConfirm();
    updateSendButton();
  }

  // ---------------------------------------------------------------------------
  // The chart: candles from the service, drawn as SVG by this page, with the
  // proposal's entry, stop and take-profit as labelled lines.

  const chart = (page.chart = { coin: "BTC", candles: null, candlesCoin: "", error: "", at: 0, loading: 0 });

  function chartFollow(coin) {
    if (typeof coin === "string" && coin) loadChart(coin);
  }

  async function loadChart(coin) {
    chart.coin = coin;
    for (const b of $("chart-coins").querySelectorAll("button")) b.setAttribute("aria-pressed", String(b.dataset.coin === coin));
    const ticket = ++chart.loading;
    szDecimalsOf(coin).then(() => { if (ticket === chart.loading) drawChart(); });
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
    say("chart-error", chart.error);
    drawChart();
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

  function chartLevels() {
    const p = desk.proposal;
    if (!p || p.coin !== chart.coin) return [];
    const levels = [];
    if (isNumber(p.entry) && p.entry > 0) levels.push({ kind: "entry", label: "Entry", value: p.entry, own: false });
    if (isNumber(p.stop) && p.stop > 0) levels.push({ kind: "stop", label: "Stop", value: p.stop, own: true });
    if (isNumber(p.take_profit) && p.take_profit > 0) levels.push({ kind: "take", label: "Take profit", value: p.take_profit, own: true });
    for (const value of triggerLevels(p)) levels.push({ kind: "trigger", label: "Trigger", value, own: true });
    return levels;
  }

  function drawChart() {
    const svg = $("chart");
    const box = $("chart-box");
    const width = Math.max(240, Math.floor(box.clientWidth));
    const height = Math.max(180, Math.floor(box.clientHeight));
    svg.setAttribute("viewBox", `0 0 ${width} ${height}`);
    const title = $("chart-desc");
    svg.replaceChildren(title);
    const coin = chart.coin;
    const sz = markets.get(coin);
    const levels = chartLevels();
    renderLegend(levels, sz);

    const rows = (chart.candles || []).map((c) => ({
      t: toNumber(c && c.t), o: toNumber(c && c.o), h: toNumber(c && c.h), l: toNumber(c && c.l), c: toNumber(c && c.c),
    })).filter((c) => c.t !== null && c.o !== null && c.h !== null && c.l !== null && c.c !== null);
    $("chart-title").textContent = `${coin} chart`;
    if (rows.length === 0) {
      title.textContent = `${coin}: no candles to show.`;
      const text = chart.error ? "The candles could not be read." : chart.candles ? "No candles for this market." : "Reading the candles…";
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
        `${t.kind === "take" ? "TP" : t.kind === "trigger" ? "If" : t.label} ${t.own ? level(t.value) : price(t.value, sz)}`);
      svg.append(group);
    }

    const lastClose = rows[rows.length - 1].c;
    const spoken = levels.map((l) => `${l.label.toLowerCase()} ${l.own ? level(l.value) : price(l.value, sz)}`);
    title.textContent = `${coin}, 1-hour candles over the last 3 days: low ${price(Math.min(...rows.map((c) => c.l)), sz)}, ` +
      `high ${price(Math.max(...rows.map((c) => c.h)), sz)}, last ${price(lastClose, sz)}` +
      (spoken.length ? `; ${spoken.join(", ")}.` : ".");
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

  function renderLegend(levels, sz) {
    const list = $("chart-legend");
    list.replaceChildren();
    const p = desk.proposal;
    for (const l of levels) {
      let text = `${l.label} ${l.own ? level(l.value) : price(l.value, sz)}`;
      if (l.kind !== "entry" && isNumber(p.entry) && p.entry > 0) {
        const away = ((l.value - p.entry) / p.entry) * 100;
        text += ` (${percent(away, true)} from entry)`;
      }
      list.append(element("li", l.kind, text));
    }
    if (p && p.coin !== chart.coin) list.append(element("li", "market", `The lines show on the ${show(p.coin)} chart, the proposal's market.`));
    else if (!p) list.append(element("li", "market", "Entry, stop and take-profit show here once a proposal is on the desk."));
  }

  // ---------------------------------------------------------------------------
  // Positions and hidden stops

  const removal = (page.removal = { asking: null, busy: false });

  // A failed read keeps the last positions on screen with their time.
  async function loadPositions() {
    if (page.positionsReading) return;
    page.positionsReading = true;
    const started = Date.now();
    try {
      const data = await api("/api/positions");
      page.positions = data;
      page.positionsError = "";
      page.positionsAt = Date.now();
      if (desk.unknown && started >= desk.unknownSince) {
        desk.unknown = false;
        desk.stale = "Your positions have been read again since the order's outcome was lost: look at them, then show the trade again to send another.";
        updateSendButton();
      }
      // Drawn at once; the market's precision follows when it is known.
      const missing = (data.positions || []).map((x) => x && x.coin).filter((coin) => coin && !markets.has(coin));
      if (missing.length) Promise.all(missing.map(szDecimalsOf)).then(renderStops);
    } catch (e) {
      page.positionsError = e.message;
    } finally {
      page.positionsReading = false;
    }
    renderStops();
    watchAlarms();
  }

  // "as of 17:42, the exchange is not answering (502)" for data kept after a failed read.
  function asOf(at, error) {
    const reason = /^The exchange is not answering \((\d+)\)/.exec(error);
    const why = reason ? `the exchange is not answering (${reason[1]})` : error.replace(/\.$/, "");
    return `as of ${clockMinutes.format(new Date(at))}, ${why.charAt(0).toLowerCase()}${why.slice(1)}`;
  }

  // The stops crossed that nothing closed: the service's own words when it
  // gives them, else worked out here from the mark.
  function crossedStops() {
    const data = page.positions;
    const out = [];
    // The watcher's own alarms, when it reports them.
    const w = page.watch;
    if (w && Array.isArray(w.alarms)) {
      for (const a of w.alarms) {
        const text = typeof a === "string" ? a : a && typeof a.text === "string" ? a.text : "";
        if (text) out.push({ key: a && a.id ? `${a.id}` : text, text });
      }
    }
    for (const position of data && Array.isArray(data.positions) ? data.positions : []) {
      const mark = toNumber(position.mark);
      const held = toNumber(position.size) || 0;
      for (const stop of Array.isArray(position.stops) ? position.stops : []) {
        if (typeof stop.alarm === "string" && stop.alarm) { out.push({ key: `${stop.id}`, text: stop.alarm }); continue; }
        if (stop.alarm || stop.crossed) { out.push({ key: `${stop.id}`, text: crossedText(position.coin, held, stop, mark) }); continue; }
        if (mark === null || !held || !given(stop.stop)) continue;
        const level = toNumber(stop.stop);
        const crossed = held > 0 ? mark <= level : mark >= level;
        if (crossed && !watcherCloses()) out.push({ key: `${stop.id}`, text: crossedText(position.coin, held, stop, mark) });
      }
    }
    const seen = new Set();
    return out.filter((a) => !seen.has(a.key) && seen.add(a.key));
  }

  function crossedText(coin, held, stop) {
    return `${show(coin)} is ${held > 0 ? "below" : "above"} its stop (${level(stop.stop)}) and nothing closed it`;
  }

  // Whether the watcher is on with a fresh price: then a crossed stop is its to close.
  const PRICE_STALE_MS = 10000;
  function watcherCloses() {
    const w = page.watch;
    return Boolean(w && w.enabled && w.flowing && !(isNumber(w.age_ms) && w.age_ms > PRICE_STALE_MS));
  }

  // A hidden stop under its position: one line of words, then its button.
  function stopCells(row, stop, sz) {
    const distance = (v) => (isNumber(v) ? ` (${percent(v, true)} from the mark)` : "");
    const parts = [`Hidden stop ${show(stop.id)}`,
      stop.size === null || stop.size === undefined ? "the whole position" : `${size(stop.size, sz)} ${show(stop.coin)}`];
    if (given(stop.stop)) parts.push(`stop ${level(stop.stop)}${distance(stop.stop_distance_pct)}`);
    if (given(stop.take_profit)) parts.push(`take profit ${level(stop.take_profit)}${distance(stop.take_profit_distance_pct)}`);
    const words = row.insertCell();
    words.colSpan = 7;
    words.textContent = `↳ ${parts.join(" · ")}`;
    const action = row.insertCell();
    action.className = "num";
    action.append(removeControl(stop));
  }

  function removeControl(stop) {
    const id = String(stop.id);
    if (removal.asking === id) {
      const ask = element("span", "remove-ask");
      ask.append(element("span", "", "Remove it? It will no longer close anything."));
      const yes = element("button", "danger", "Remove");
      yes.type = "button";
      yes.dataset.removeConfirm = id;
      yes.disabled = removal.busy;
      yes.addEventListener("click", () => removeStop(id));
      const no = element("button", "quiet", "Keep");
      no.type = "button";
      no.disabled = removal.busy;
      no.addEventListener("click", () => { removal.asking = null; renderStops(); focusRemove(id); });
      ask.append(yes, no);
      return ask;
    }
    const button = element("button", "quiet", "Remove…");
    button.type = "button";
    button.dataset.remove = id;
    button.setAttribute("aria-label", `Remove hidden stop ${id} (${show(stop.coin)})`);
    button.addEventListener("click", () => {
      removal.asking = id;
      renderStops();
      const confirm = document.querySelector(`[data-remove-confirm="${CSS.escape(id)}"]`);
      if (confirm) confirm.focus();
    });
    return button;
  }

  function focusRemove(id) {
    const button = document.querySelector(`[data-remove="${CSS.escape(id)}"]`);
    if (button) button.focus();
  }

  async function removeStop(id) {
    if (removal.busy) return;
    removal.busy = true;
    say("positions-error", "");
    renderStops();
    try {
      const remaining = await api("/api/stops/remove", { id });
      removal.asking = null;
      if (page.state && Array.isArray(remaining)) page.state.stops = remaining;
      showMessage(`Hidden stop ${id} removed.`);
      $("positions-title").focus();
    } catch (e) {
      refuse("positions-error", e.message);
    } finally {
      removal.busy = false;
    }
    renderStops();
    refresh();
    loadPositions();
    loadWatch();
  }

  function positionTable(positions, kept) {
    const table = element("table");
    table.setAttribute("aria-label", "Open positions with their hidden stops");
    const head = table.createTHead().insertRow();
    const columns = [["Market", ""], ["Side", ""], ["Size", "num"], ["Entry", "num"], ["Mark", "num"],
      ["Unrealized", "num"], ["Liquidation", "num"], ["Leverage", "num"]];
    for (const [label, cls] of columns) {
      const th = element("th", cls, label);
      th.scope = "col";
      head.append(th);
    }
    const body = table.createTBody();
    for (const position of positions) {
      const sz = markets.get(position.coin);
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
      for (const stop of (Array.isArray(position.stops) ? position.stops : []).filter(kept)) {
        const stopRow = body.insertRow();
        stopRow.className = "stop-row";
        stopCells(stopRow, stop, sz);
      }
    }
    return table;
  }

  function stopTable(stops) {
    const table = element("table");
    table.setAttribute("aria-label", "Hidden stops");
    const head = table.createTHead().insertRow();
    for (const [label, cls] of [["Id", ""], ["Market", ""], ["Side", ""], ["Size", "num"], ["Stop", "num"],
      ["Take profit", "num"], ["Entry", "num"], ["", ""]]) {
      const th = element("th", cls, label);
      th.scope = "col";
      head.append(th);
    }
    const body = table.createTBody();
    for (const stop of stops) {
      const sz = markets.get(stop.coin);
      const row = body.insertRow();
      const cells = [[show(stop.id), ""], [show(stop.coin), ""], [show(stop.side), ""],
        [stop.size === null || stop.size === undefined ? "whole" : size(stop.size, sz), "num"],
        [level(stop.stop), "num"], [level(stop.take_profit), "num"], [price(stop.entry, sz), "num"]];
      for (const [text, cls] of cells) {
        const cell = row.insertCell();
        cell.textContent = text;
        if (cls) cell.className = cls;
      }
      row.insertCell().append(removeControl(stop));
    }
    return table;
  }

  function renderStops() {
    const positionsBox = $("positions");
    const stopsBox = $("stops");
    renderAlarms();
    positionsBox.replaceChildren();
    stopsBox.replaceChildren();
    const summary = $("positions-summary");
    const data = page.positions;
    const allStops = page.state && Array.isArray(page.state.stops) ? page.state.stops : [];
    const attached = new Set();
    // Positions are read less often than the stops file: a stop removed since
    // the last read no longer shows under its position.
    const known = new Set(allStops.map((stop) => String(stop && stop.id)));
    const kept = (stop) => !page.state || known.has(String(stop && stop.id));
    if (data && Array.isArray(data.positions)) {
      summary.textContent = `Equity ${usd(data.equity)}${accountMode(data)} on ${show(data.network)}` +
        (data.positions.length ? `, ${data.positions.length} open position${data.positions.length === 1 ? "" : "s"}.` : ": no open positions.") +
        todayWords(data) + (page.positionsError ? ` Shown ${asOf(page.positionsAt, page.positionsError)}.` : "");
      summary.title = typeof data.account_mode_text === "string" ? data.account_mode_text : "";
      if (data.positions.length) positionsBox.append(positionTable(data.positions, kept));
      for (const position of data.positions) {
        for (const stop of (Array.isArray(position.stops) ? position.stops : []).filter(kept)) attached.add(String(stop.id));
      }
      summary.classList.toggle("refused", Boolean(page.positionsError));
    } else {
      // A refused read (no account yet, the exchange down) says why, here.
      summary.textContent = page.positionsError || "Reading positions…";
      summary.classList.toggle("refused", Boolean(page.positionsError));
    }
    const others = allStops.filter((s) => s && !attached.has(String(s.id)));
    if (others.length) {
      if (data) stopsBox.append(element("h3", "stops-title", "Hidden stops without an open position"));
      stopsBox.append(stopTable(others));
    } else if (attached.size === 0) {
      stopsBox.append(element("p", "empty", "No hidden stops."));
    }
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

  function renderAlarms() {
    const list = $("positions-alarms");
    list.replaceChildren();
    const alarms = crossedStops();
    for (const a of alarms) list.append(element("li", "", a.text));
    list.hidden = alarms.length === 0;
    renderWatchChip();
  }

  // A new alarm, or a close by the watcher, reaches the person even when the
  // desk is out of view: a notice on the desk and a desktop notification.
  function watchAlarms() {
    renderAlarms();
    const alarms = crossedStops();
    if (!alarms.length && $("error").dataset.from === "alarm") showError("");
    for (const a of alarms) {
      if (page.alarmsSeen.has(a.key)) continue;
      page.alarmsSeen.add(a.key);
      showError(`${a.text}.`);
      $("error").dataset.from = "alarm";
      notify(`${a.text}.`);
    }
  }

  function notify(text) {
    if (typeof Notification !== "function") return;
    if (Notification.permission === "granted") {
      try { new Notification("Varnel", { body: text }); } catch (e) { /* the window may not show them */ }
    }
  }

  // ---------------------------------------------------------------------------
  // The stop watcher

  
  function watchWords(w) {
    if (!w.enabled) return { text: "Not watching: hidden stops will not close anything", tone: "off" };
    const network = show(w.network);
    if (!w.flowing) return { text: `Turned on, but no prices are arriving from ${network}: hidden stops cannot act until they do`, tone: "stalled" };
    const age = isNumber(w.age_ms) ? ` ${numberFormat({ minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(w.age_ms / 1000)} s old` : "";
    const from = w.source === "websocket" ? " (live feed)" : w.source === "polling" ? " (polling every 2 s)" : "";
    const coins = Array.isArray(w.coins) ? w.coins : [];
    if (!coins.length) return { text: `Watching on ${network}: no open position has a hidden stop; prices${age}${from}`, tone: "on" };
    return { text: `Watching ${coins.join(", ")} on ${network}: prices${age}${from}`, tone: "on" };
  }

  function renderWatch(w) {
    page.watch = w;
    const button = $("watch-switch");
    button.disabled = page.watchBusy || !w;
    if (!w) {
      renderWatchChip();
      return;
    }
    button.setAttribute("aria-checked", String(Boolean(w.enabled)));
    renderWatchChip();
    const words = watchWords(w);
    const line = $("watch-words");
    line.textContent = words.text;
    line.className = `watch-words ${words.tone}`;
    const list = $("watch-events");
    list.replaceChildren();
    const events = Array.isArray(w.events) ? w.events : [];
    if (!events.length) list.append(element("li", "note", "No events yet."));
    announceEvents(events);
    const kinds = { fired: "Closed", failed: "Failed", note: "Note" };
    for (const event of events) {
      const item = element("li", kinds[event.kind] ? event.kind : "note");
      const time = element("time", "", localTime(event.time_ms));
      if (isNumber(event.time_ms)) time.dateTime = new Date(event.time_ms).toISOString();
      item.append(time, element("span", "kind", kinds[event.kind] || "Note"), element("span", "", show(event.text)));
      list.append(item);
    }
  }

    // The header's chip: red when a crossed stop was not closed, or when the
  // watcher is on but has had no price for more than 10 s.
  function renderWatchChip() {
    const w = page.watch;
    const fact = $("fact-watch");
    const chip = $("watch-chip");
    if (!w) {
      fact.textContent = "unknown";
      fact.className = "no";
      chip.classList.remove("alarm");
      return;
    }
    const blind = Boolean(w.stalled) || (w.enabled && (!w.flowing || (isNumber(w.age_ms) && w.age_ms > PRICE_STALE_MS)));
    const crossed = crossedStops().length > 0;
    fact.textContent = !w.enabled ? "off" : blind ? "on, no prices" : "on";
    fact.className = w.enabled && !blind ? "yes" : "no";
    chip.classList.toggle("alarm", Boolean(blind || crossed || w.health === "red"));
    chip.title = crossed ? "A crossed stop was not closed" : blind ? "No price for more than 10 s" : "";
  }

  // A close the watcher made since the page last looked shows on the desk.
  function announceEvents(events) {
    const keyOf = (e) => `${e.time_ms}|${e.kind}|${e.text}`;
    if (page.eventsSeen === null) {
      page.eventsSeen = new Set(events.map(keyOf));
      return;
    }
    for (const event of events) {
      const key = keyOf(event);
      if (page.eventsSeen.has(key)) continue;
      page.eventsSeen.add(key);
      if (event.kind === "fired" || event.kind === "closed") {
        showMessage(`The watcher acted: ${show(event.text)}`);
        notify(show(event.text));
      }
    }
  }

  async function loadWatch() {
    if (page.watchReading) return;
    page.watchReading = true;
    try {
      renderWatch(await api("/api/watch"));
      if ($("watch-error").dataset.from === "read") say("watch-error", "");
    } catch (e) {
      if (!page.watch) {
        renderWatch(null);
        $("watch-words").textContent = "The watcher's state could not be read.";
        $("watch-words").className = "watch-words stalled";
      }
      say("watch-error", e.message);
      $("watch-error").dataset.from = "read";
    } finally {
      page.watchReading = false;
    }
  }

  async function toggleWatch() {
    if (page.watchBusy || !page.watch) return;
    // Turning the watcher on is when its notifications are worth allowing.
    if (!page.watch.enabled && typeof Notification === "function" && Notification.permission === "default" &&
        typeof Notification.requestPermission === "function") {
      Notification.requestPermission().catch(() => {});
    }
    page.watchBusy = true;
    $("watch-switch").disabled = true;
    say("watch-error", "");
    try {
      const w = await api("/api/watch", { enabled: !page.watch.enabled });
      page.watchBusy = false;
      renderWatch(w);
    } catch (e) {
      page.watchBusy = false;
      renderWatch(page.watch);
      refuse("watch-error", e.message);
      $("watch-error").dataset.from = "switch";
    }
  }

  // ---------------------------------------------------------------------------
  // The agent pack and the tool server's snippet

  async function exportPack(event) {
    event.preventDefault();
    const button = $("export");
    if (button.disabled) return;
    button.disabled = true;
    say("export-error", "");
    say("export-path", "");
    const folder = $("export-folder").value.trim();
    try {
      const answer = await api("/api/export", folder ? { folder } : {});
      say("export-path", `Written to ${show(answer && answer.path)}`);
    } catch (e) {
      refuse("export-error", e.message);
    } finally {
      button.disabled = false;
    }
  }

  async function loadSnippet() {
    try {
      const answer = await api("/api/mcp-snippet");
      $("snippet-command").textContent = `Paste this into your model client's settings. It starts ${show(answer.command)}, which reaches this Varnel while it runs.`;
      $("mcp-snippet").textContent = show(answer.snippet);
      $("copy-snippet").disabled = false;
    } catch (e) {
      $("snippet-command").textContent = "";
      $("mcp-snippet").textContent = `The snippet could not be read: ${e.message}`;
    }
  }

  async function copySnippet() {
    const text = $("mcp-snippet").textContent;
    try {
      await navigator.clipboard.writeText(text);
    } catch (e) {
      // Without clipboard access the text is selected for Ctrl+C.
      const range = document.createRange();
      range.selectNodeContents($("mcp-snippet"));
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      $("copy-done").textContent = "Selected: press Ctrl+C to copy.";
      return;
    }
    $("copy-done").textContent = "Copied.";
  }

  // ---------------------------------------------------------------------------
  // Setup checks

  const CHECK_NAMES = {
    network: "Network", account: "Account address", funds: "Funds", api_key: "API wallet key",
    wallet_role: "API wallet approval", address_mixup: "Addresses", check_model: "Second check",
    home_folder: "Varnel folder", secrets_file: "Keys file",
  };
  const CHECK_MARKS = { ok: ["✓", "passed"], warn: ["!", "warning"], fail: ["✗", "failed"] };

  function firstRun() {
    return Boolean(page.state && (!page.state.account_set || !page.state.api_key_set));
  }

  async function loadPreflight(byPerson) {
    const button = $("check-again");
    button.disabled = true;
    say("preflight-error", "");
    $("preflight-summary").textContent = "Checking your setup…";
    try {
      page.preflight = await api("/api/preflight");
    } catch (e) {
      page.preflight = null;
      (byPerson === true ? refuse : say)("preflight-error", e.message);
    } finally {
      button.disabled = false;
    }
    renderPreflight();
  }

  function renderPreflight() {
    const data = page.preflight;
    const list = $("preflight-checks");
    list.replaceChildren();
    const checks = data && Array.isArray(data.checks) ? data.checks : [];
    $("wallet-address").textContent = data && data.wallet_address ? data.wallet_address : "no API wallet key yet";
    const failing = checks.filter((c) => c.status === "fail").length;
    const warning = checks.filter((c) => c.status === "warn").length;
    for (const check of checks) {
      const status = CHECK_MARKS[check.status] ? check.status : "warn";
      const item = element("li", status);
      item.append(element("span", "mark", CHECK_MARKS[status][0]));
      const name = element("span", "name", CHECK_NAMES[check.name] || show(check.name));
      name.append(element("span", "visually-hidden", `: ${CHECK_MARKS[status][1]}`));
      item.append(name, element("span", "text", show(check.text)));
      list.append(item);
    }
    const summary = $("preflight-summary");
    if (!data) summary.textContent = "The setup could not be checked.";
    else if (failing) summary.textContent = `${failing} check${failing === 1 ? "" : "s"} failed: fix ${failing === 1 ? "it" : "them"} before you send.`;
    else if (warning) summary.textContent = `No check failed; ${warning} need${warning === 1 ? "s" : ""} a look.`;
    else summary.textContent = `Every check passed at ${localTime(Date.now())}.`;
    renderSetupChip();
  }

  function renderSetupChip() {
    const checks = page.preflight && Array.isArray(page.preflight.checks) ? page.preflight.checks : [];
    const failing = checks.filter((c) => c.status === "fail").length;
    const chip = $("setup-chip");
    if (failing) chip.textContent = `Setup: ${failing} problem${failing === 1 ? "" : "s"}`;
    else if (firstRun()) chip.textContent = "Set up Varnel";
    $("setup-chip-item").hidden = !(failing || firstRun());
    // The checklist shows on first run and whenever a check needs the person.
    const open = firstRun() || checks.some((c) => c.status !== "ok");
    $("preflight-checks").hidden = !open || checks.length === 0;
  }

  // ---------------------------------------------------------------------------
  // Start

  function every(ms, task) {
    setInterval(() => { if (!document.hidden) task(); }, ms);
  }

  async function start() {
    $("settings").addEventListener("submit", saveSettings);
    $("plan-box").addEventListener("submit", propose);
    $("plan-text").addEventListener("keydown", (event) => {
      if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) propose(event);
    });
    $("send").addEventListener("click", askToSend);
    $("confirm-send").addEventListener("click", send);
    $("confirm-cancel").addEventListener("click", cancelSend);
    // Escape closes the dialog: that is a cancel.
    $("confirm").addEventListener("cancel", (event) => { event.preventDefault(); cancelSend(); });
    $("show-again").addEventListener("click", showAgain);
    // A notice is about the last action; the next one clears it.
    document.addEventListener("click", (event) => {
      if (event.target.closest && event.target.closest("button, a")) say("message", "");
    }, true);
    $("refresh").addEventListener("click", () => {
      showError("");
      refresh();
      loadPositions();
      loadWatch();
      loadPreflight();
      pollLast(true);
      loadChart(chart.coin);
    });
    $("positions-refresh").addEventListener("click", () => loadPositions());
    $("watch-switch").addEventListener("click", toggleWatch);
    $("export-form").addEventListener("submit", exportPack);
    $("copy-snippet").addEventListener("click", copySnippet);
    $("check-again").addEventListener("click", () => loadPreflight(true));
    for (const b of $("chart-coins").querySelectorAll("button")) b.addEventListener("click", () => loadChart(b.dataset.coin));
    if (typeof ResizeObserver === "function") new ResizeObserver(() => drawChart()).observe($("chart-box"));

    updateSendButton();
    drawChart();
    // The state is this computer's files and answers at once: it is drawn
    // first, and every card that needs the exchange fills in as its own
    // answer arrives; nothing waits for the slowest.
    refresh();
    loadAccount();
    loadChart(chart.coin);
    pollLast(true);
    loadPositions();
    loadWatch();
    loadSnippet();
    loadPreflight();
    pollChanges();
    every(1000, pollChanges);
    every(1000, () => { if (desk.proposal && !desk.sending) updateSendButton(); });
    every(3000, loadWatch);
    every(15000, () => loadPositions());
    every(300000, () => loadChart(chart.coin));
  }

  document.addEventListener("DOMContentLoaded", start);
  return { api, refresh, render, renderProposal, showError, showMessage, drawChart, describeExchange, localTime };
})();
