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
  async function api(path, body) {
    const options = body === undefined
      ? { method: "GET" }
      : { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) };
    let response;
    try {
      response = await fetch(path, { ...options, cache: "no-store", credentials: "same-origin" });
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
  function refuse(id, text) {
    say(id, text);
    if (typeof $(id).scrollIntoView === "function") $(id).scrollIntoView({ block: "nearest" });
  }

  // The whole-page notices (the state could not be read, a general refusal).
  function showError(text) {
    say("error", text);
    if (text) $("message").hidden = true;
  }
  function showMessage(text) { say("message", text); }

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

  const clockFormat = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });
  const dayClockFormat = new Intl.DateTimeFormat(undefined, { weekday: "short", day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" });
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

  const page = { state: null, loaded: false, preflight: null, positions: null, watch: null };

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
      list.append(element("dt", "", key.replaceAll("_", " ")), element("dd", "", show(value)));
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
    yesNo($("fact-account"), state.account_set, "set", "not set");
    yesNo($("fact-api-key"), state.api_key_set, "set", "not set");
    renderGuardrails(state.guardrails);
    const journal = $("journal");
    journal.textContent = state.journal || "";
    journal.scrollTop = journal.scrollHeight;
    renderStops();
    renderSetupChip();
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

  async function saveSettings(event) {
    event.preventDefault();
    if (!page.loaded) return;
    const button = $("save");
    button.disabled = true;
    say("settings-error", "");
    say("settings-message", "");
    try {
      const state = await api("/api/model", settingsBody());
      clearSecrets();
      $("account_address").value = "";
      $("clear_account").checked = false;
      render(state);
      fillForm(state);
      say("settings-message", "Settings saved.");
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
  const desk = { proposal: null, seq: null, origin: "page", generation: 0, planBusy: false, sending: false, asking: false };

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

  function renderProposal(p, origin) {
    // The answer to an earlier send stays only beside the proposal it sent.
    if (!desk.proposal || !sameProposal(p, desk.proposal)) $("send-result").hidden = true;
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
    view.append(factList([
      ["Entry (mark)", price(p.entry, sz)],
      ["Size", isNumber(p.size) ? `${size(p.size, sz)} ${show(p.coin)}` : "—"],
      ["Notional", usd(p.notional)],
      ["Hidden stop", level(p.stop)],
      ["Hidden take-profit", level(p.take_profit)],
      ["Leverage", times(p.leverage)],
      ["Risk", isNumber(p.risk_pct) ? percent(p.risk_pct) : "—"],
      ["Equity", usd(p.equity)],
      ["Network", networkOf(p.network) === "mainnet" ? "mainnet (real money)" : "testnet"],
    ]));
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

    $("confirm").hidden = true;
    say("send-error", "");
    $("send-box").hidden = false;
    updateSendButton();
    chartFollow(p.coin);
  }

  function canSend() {
    return Boolean(desk.proposal && desk.proposal.ready === true && !desk.sending && !desk.asking);
  }

  function updateSendButton() {
    const button = $("send");
    const p = desk.proposal;
    button.textContent = desk.sending ? "Sending…" : "Send order";
    button.disabled = !canSend();
    button.setAttribute("aria-busy", desk.sending ? "true" : "false");
    const note = $("send-note");
    if (desk.sending) note.textContent = "The order is on its way to the exchange.";
    else if (!p) note.textContent = "";
    else if (p.ready !== true) note.textContent = "Blocked: nothing can be sent until the reasons above are gone.";
    else if (desk.asking) note.textContent = "Confirm below.";
    else note.textContent = "You are asked once more before anything is sent.";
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
      renderProposal(proposal, "page");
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
    $("confirm-text").textContent = text;
    $("confirm-money").textContent = network === "mainnet"
      ? `Real money: this order spends real funds on mainnet.${kept}`
      : `Testnet: no real money moves.${kept}`;
    desk.asking = true;
    say("send-error", "");
    $("confirm").hidden = false;
    updateSendButton();
    $("confirm").focus();
  }

  function cancelSend() {
    desk.asking = false;
    $("confirm").hidden = true;
    updateSendButton();
    $("send").focus();
  }

  async function send() {
    if (desk.sending || !desk.asking || !desk.proposal) return;
    const shown = desk.proposal;
    desk.sending = true;
    desk.asking = false;
    $("confirm").hidden = true;
    updateSendButton();
    $("send").focus();
    try {
      // The proposal as shown goes along: when LAST holds another one, the
      // service refuses (409) and sends nothing.
      const answer = await api("/api/send", { proposal: shown });
      renderSendResult(answer && answer.result, shown);
    } catch (e) {
      desk.sending = false;
      if (e.status === 409) await pollLast(true);
      refuse("send-error", e.message);
    } finally {
      desk.sending = false;
      updateSendButton();
    }
    refresh();
    loadPositions();
    loadWatch();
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

  let polling = false;
  async function pollLast(force) {
    if (polling && !force) return;
    if (!force && (desk.sending || desk.planBusy)) return;
    polling = true;
    const generation = desk.generation;
    try {
      const last = await api("/api/last");
      // A plan answered while this read was on its way is newer than it.
      if (generation !== desk.generation || desk.planBusy || (desk.sending && !force)) return;
      if (!last || !Number.isInteger(last.seq) || last.seq === desk.seq) return;
      if (!last.proposal) { desk.seq = last.seq; return; }
      if (desk.proposal && sameProposal(last.proposal, desk.proposal)) { desk.seq = last.seq; return; }
      desk.seq = last.seq;
      desk.generation += 1;
      renderProposal(last.proposal, last.origin);
      if (last.origin === "tool") showMessage("A new proposal arrived from an outside model. Read it before sending.");
    } catch (e) {
      // The desk keeps what it shows; the next poll tries again.
    } finally {
      polling = false;
    }
  }

  // ---------------------------------------------------------------------------
  // The chart: candles from the service, drawn as SVG by this page, with the
  // proposal's entry, stop and take-profit as labelled lines.

  const chart = { coin: "BTC", candles: null, error: "", loading: 0 };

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
      chart.error = "";
    } catch (e) {
      if (ticket !== chart.loading) return;
      chart.candles = null;
      chart.error = e.message;
    }
    say("chart-error", chart.error);
    drawChart();
  }

  function niceStep(raw) {
    const power = 10 ** Math.floor(Math.log10(raw));
    for (const m of [1, 2, 2.5, 5, 10]) if (m * power >= raw) return m * power;
    return 10 * power;
  }

  function chartLevels() {
    const p = desk.proposal;
    if (!p || p.coin !== chart.coin) return [];
    const levels = [];
    if (isNumber(p.entry) && p.entry > 0) levels.push({ kind: "entry", label: "Entry", value: p.entry, own: false });
    if (isNumber(p.stop) && p.stop > 0) levels.push({ kind: "stop", label: "Stop", value: p.stop, own: true });
    if (isNumber(p.take_profit) && p.take_profit > 0) levels.push({ kind: "take", label: "Take profit", value: p.take_profit, own: true });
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
        `${t.kind === "take" ? "TP" : t.label} ${t.own ? level(t.value) : price(t.value, sz)}`);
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

  const removal = { asking: null, busy: false };

  async function loadPositions() {
    try {
      page.positions = await api("/api/positions");
      page.positionsError = "";
      for (const position of page.positions.positions || []) await szDecimalsOf(position.coin);
    } catch (e) {
      page.positions = null;
      page.positionsError = e.message;
    }
    renderStops();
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
      summary.textContent = `Equity ${usd(data.equity)} on ${show(data.network)}` +
        (data.positions.length ? `, ${data.positions.length} open position${data.positions.length === 1 ? "" : "s"}.` : ": no open positions.");
      if (data.positions.length) positionsBox.append(positionTable(data.positions, kept));
      for (const position of data.positions) {
        for (const stop of (Array.isArray(position.stops) ? position.stops : []).filter(kept)) attached.add(String(stop.id));
      }
      summary.classList.remove("refused");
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

  // ---------------------------------------------------------------------------
  // The stop watcher

  let watchBusy = false;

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
    button.disabled = watchBusy || !w;
    const fact = $("fact-watch");
    if (!w) {
      fact.textContent = "unknown";
      fact.className = "no";
      return;
    }
    button.setAttribute("aria-checked", String(Boolean(w.enabled)));
    fact.textContent = w.enabled ? "on" : "off";
    fact.className = w.enabled ? "yes" : "no";
    const words = watchWords(w);
    const line = $("watch-words");
    line.textContent = words.text;
    line.className = `watch-words ${words.tone}`;
    const list = $("watch-events");
    list.replaceChildren();
    const events = Array.isArray(w.events) ? w.events : [];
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

  let watchReading = false;
  async function loadWatch() {
    if (watchReading) return;
    watchReading = true;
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
      watchReading = false;
    }
  }

  async function toggleWatch() {
    if (watchBusy || !page.watch) return;
    watchBusy = true;
    $("watch-switch").disabled = true;
    say("watch-error", "");
    try {
      const w = await api("/api/watch", { enabled: !page.watch.enabled });
      watchBusy = false;
      renderWatch(w);
    } catch (e) {
      watchBusy = false;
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
    $("confirm").addEventListener("keydown", (event) => { if (event.key === "Escape") cancelSend(); });
    $("refresh").addEventListener("click", () => {
      showError("");
      refresh();
      loadPositions();
      loadWatch();
      loadPreflight();
      pollLast(true);
      loadChart(chart.coin);
    });
    $("positions-refresh").addEventListener("click", loadPositions);
    $("watch-switch").addEventListener("click", toggleWatch);
    $("export-form").addEventListener("submit", exportPack);
    $("copy-snippet").addEventListener("click", copySnippet);
    $("check-again").addEventListener("click", () => loadPreflight(true));
    for (const b of $("chart-coins").querySelectorAll("button")) b.addEventListener("click", () => loadChart(b.dataset.coin));
    if (typeof ResizeObserver === "function") new ResizeObserver(() => drawChart()).observe($("chart-box"));

    updateSendButton();
    drawChart();
    await refresh();
    loadChart(chart.coin);
    pollLast(true);
    loadPositions();
    loadWatch();
    loadSnippet();
    loadPreflight();
    every(1500, () => pollLast(false));
    every(3000, loadWatch);
    every(15000, loadPositions);
    every(300000, () => loadChart(chart.coin));
  }

  document.addEventListener("DOMContentLoaded", start);
  return { api, refresh, render, renderProposal, showError, showMessage, drawChart, describeExchange, localTime };
})();
