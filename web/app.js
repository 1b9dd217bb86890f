// Varnel's page. Every action is one request to the local service; the page
// keeps nothing but what it shows. Text from the service is always placed with
// textContent, never parsed as HTML (the journal is the person's own text).
"use strict";

const Varnel = (() => {
  const $ = (id) => document.getElementById(id);

  // One request to the service. POST bodies are JSON; a refused request
  // throws an Error whose message is the service's `error` text.
  async function api(path, body) {
    const options = body === undefined
      ? { method: "GET" }
      : { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) };
    let response;
    try {
      response = await fetch(path, { ...options, cache: "no-store", credentials: "same-origin" });
    } catch (e) {
      throw new Error("Varnel's local service did not answer. Is Varnel still running?");
    }
    let data = null;
    try {
      data = await response.json();
    } catch (e) {
      data = null;
    }
    if (!response.ok) {
      const text = data && typeof data.error === "string" ? data.error : `The request failed (status ${response.status}).`;
      throw new Error(text);
    }
    return data;
  }

  function showError(text) {
    const box = $("error");
    box.textContent = text;
    box.hidden = !text;
    if (text) $("message").hidden = true;
  }

  function showMessage(text) {
    const box = $("message");
    box.textContent = text;
    box.hidden = !text;
  }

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
    if (!guardrails || typeof guardrails !== "object") {
      list.append(Object.assign(document.createElement("dd"), { textContent: "none set" }));
      return;
    }
    for (const [key, value] of Object.entries(guardrails)) {
      list.append(Object.assign(document.createElement("dt"), { textContent: key.replaceAll("_", " ") }));
      list.append(Object.assign(document.createElement("dd"), { textContent: show(value) }));
    }
  }

  function renderStops(stops) {
    const box = $("stops");
    box.replaceChildren();
    if (!Array.isArray(stops) || stops.length === 0) {
      box.append(Object.assign(document.createElement("p"), { className: "empty", textContent: "No hidden stops." }));
      return;
    }
    const columns = ["id", "coin", "side", "size", "entry", "stop", "take_profit"];
    const table = document.createElement("table");
    const head = table.createTHead().insertRow();
    for (const c of columns) head.append(Object.assign(document.createElement("th"), { textContent: c.replace("_", " ") }));
    const body = table.createTBody();
    for (const stop of stops) {
      const row = body.insertRow();
      for (const c of columns) row.insertCell().textContent = show(stop ? stop[c] : null);
    }
    box.append(table);
  }

  // The network orders go to: testnet only when the setting is absent, empty
  // or exactly "testnet"; any other value ("Mainnet" too) is the real one.
  function networkOf(value) {
    const empty = value === null || value === undefined || value === "" || value === false || value === 0 ||
      (typeof value === "object" && Object.keys(value).length === 0);
    return empty || value === "testnet" ? "testnet" : "mainnet";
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
    $("ticker").textContent = state.ticker || "";
    const network = networkOf(state.network);
    const badge = $("network-badge");
    badge.textContent = network;
    badge.className = `badge ${network}`;
    $("fact-network").textContent = network === "mainnet" ? "mainnet (real money)" : "testnet";
    yesNo($("fact-account"), state.account_set, "set", "not set");
    yesNo($("fact-api-key"), state.api_key_set, "set", "not set");
    const m = state.model || {};
    $("fact-model").textContent = [show(m.provider), m.model ? String(m.model) : ""].filter(Boolean).join(" · ");
    yesNo($("fact-model-key"), m.key_set, "set", "not set (or from the environment)");
    $("fact-check").textContent = m.check_provider ? [show(m.check_provider), m.check_model || ""].filter(Boolean).join(" · ") : "none";
    renderGuardrails(state.guardrails);
    renderStops(state.stops);
    const journal = $("journal");
    journal.textContent = state.journal || "";
    journal.scrollTop = journal.scrollHeight;
  }

  async function refresh() {
    try {
      const state = await api("/api/state");
      render(state);
      return state;
    } catch (e) {
      showError(e.message);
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
    const button = $("save");
    button.disabled = true;
    showError("");
    showMessage("");
    try {
      const state = await api("/api/model", settingsBody());
      clearSecrets();
      $("account_address").value = "";
      $("clear_account").checked = false;
      render(state);
      fillForm(state);
      showMessage("Settings saved.");
    } catch (e) {
      showError(e.message);
    } finally {
      button.disabled = false;
    }
  }

  // --- the trade desk: plan in, proposal out --------------------------------

  const usd = new Intl.NumberFormat("en-US", { maximumFractionDigits: 2 });

  function money(value) {
    return typeof value === "number" ? `$${usd.format(value)}` : "—";
  }

  function element(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function factList(rows) {
    const list = element("dl", "facts");
    for (const [label, value] of rows) {
      list.append(element("dt", "", label), element("dd", "", value));
    }
    return list;
  }

  function textList(items, className) {
    const list = element("ul", className);
    for (const item of items) list.append(element("li", "", String(item)));
    return list;
  }

  function renderProposal(p) {
    const view = $("proposal-view");
    view.replaceChildren();
    const ready = $("proposal-ready");
    ready.textContent = p.ready ? "ready to send" : "blocked";
    ready.className = `badge ${p.ready ? "ready" : "blocked"}`;

    view.append(element("p", "trade-line", `${show(p.side)} ${show(p.coin)}`));
    view.append(factList([
      ["Entry (mark)", show(p.entry)],
      ["Size", p.size === null || p.size === undefined ? "—" : `${p.size} ${show(p.coin)}`],
      ["Notional", money(p.notional)],
      ["Leverage", typeof p.leverage === "number" ? `${Number(p.leverage.toFixed(4))}x` : "—"],
      ["Equity", money(p.equity)],
      ["Stop (on this computer)", show(p.stop)],
      ["Take profit (on this computer)", show(p.take_profit)],
      ["Risk", typeof p.risk_pct === "number" ? `${p.risk_pct}%` : "—"],
      ["Network", show(p.network)],
      ["Auto mode", p.auto ? "on" : "off"],
    ]));

    view.append(element("h3", "", p.conditions_met ? "Conditions: met" : "Conditions: not met"));
    if (Array.isArray(p.conditions) && p.conditions.length) view.append(textList(p.conditions, "conditions"));
    if (Array.isArray(p.notes) && p.notes.length) view.append(textList(p.notes, "notes"));
    if (p.size_note) view.append(element("p", "size-note", p.size_note));

    if (Array.isArray(p.blocked) && p.blocked.length) {
      view.append(element("h3", "", "Why it cannot be sent"));
      view.append(textList(p.blocked, "blocked"));
    } else {
      view.append(element("p", "ready-line", "Nothing blocks this trade."));
    }
    $("proposal-section").hidden = false;
  }

  async function propose(event) {
    if (event) event.preventDefault();
    const button = $("propose");
    if (button.disabled) return;
    button.disabled = true;
    $("plan-working").hidden = false;
    showError("");
    showMessage("");
    try {
      const proposal = await api("/api/plan", { text: $("plan-text").value, auto: $("plan-auto").checked });
      renderProposal(proposal);
    } catch (e) {
      showError(e.message);
    } finally {
      button.disabled = false;
      $("plan-working").hidden = true;
    }
  }

  async function start() {
    $("settings").addEventListener("submit", saveSettings);
    $("plan-box").addEventListener("submit", propose);
    $("plan-text").addEventListener("keydown", (event) => {
      if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) propose(event);
    });
    $("refresh").addEventListener("click", () => { showError(""); refresh(); });
    const state = await refresh();
    if (state) fillForm(state);
  }

  document.addEventListener("DOMContentLoaded", start);
  return { api, refresh, render, renderProposal, showError, showMessage };
})();
