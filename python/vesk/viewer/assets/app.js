// vesk viewer: asks the local server for pieces of a trace and shows them:
// the list of traces, a trace's flame chart, call tree and per-function
// totals, one call's values, searches and comparisons. No framework and
// nothing fetched from elsewhere. Every view's state is in the URL's hash.
"use strict";

const token = new URLSearchParams(location.search).get("token");
const $ = (id) => document.getElementById(id);
let current = null; // {id, summary, calls (TraceCalls), chart, table}

async function api(path) {
  const response = await fetchApi(path);
  const body = await response.json().catch(() => ({error: response.statusText}));
  if (!response.ok) throw new Error(body.error || response.statusText);
  return body;
}

function fetchApi(path) {
  const headers = token ? {"X-Vesk-Token": token} : {};
  return fetch(path, {headers, credentials: "same-origin"});
}

// The body of `path` as bytes, telling `progress` how much of it has come.
async function apiBytes(path, progress) {
  const response = await fetchApi(path);
  if (!response.ok) {
    const body = await response.json().catch(() => ({error: response.statusText}));
    throw new Error(body.error || response.statusText);
  }
  const size = Number(response.headers.get("Content-Length")) || 0;
  const reader = response.body.getReader();
  const whole = size ? new Uint8Array(size) : null;
  const pieces = [];
  let received = 0;
  for (;;) {
    const {done, value} = await reader.read();
    if (done) break;
    if (whole && received + value.length <= size) whole.set(value, received); else pieces.push(value);
    received += value.length;
    progress?.(received, size);
  }
  if (whole && !pieces.length && received === size) return whole.buffer;
  const joined = new Uint8Array(received);
  let at = 0;
  if (whole) { joined.set(whole.subarray(0, Math.min(received, size)), 0); at = Math.min(received, size); }
  for (const piece of pieces) { joined.set(piece, at); at += piece.length; }
  return joined.buffer;
}

function el(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes)) {
    if (key === "className") node.className = value;
    else if (key === "text") node.textContent = value;
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value);
  }
  for (const child of children) if (child != null) node.append(child);
  return node;
}

function status(text) { $("status").textContent = text; }

function showError(text) {
  const box = $("error");
  box.hidden = !text;
  box.replaceChildren(...(text ? [el("span", {text}), el("button", {type: "button", text: "×", "aria-label": "dismiss",
    onclick: () => showError(null)})] : []));
}

// Loading states: shown only for what takes over 300 ms.
let loadingTimer = null;
function loading(text, progress) {
  clearTimeout(loadingTimer);
  const box = $("loading");
  if (text === null) { box.hidden = true; return; }
  $("loading-text").textContent = text;
  const bar = $("loading-progress");
  if (progress === undefined) bar.removeAttribute("value"); else bar.value = progress;
  if (box.hidden) loadingTimer = setTimeout(() => { box.hidden = false; }, 300);
}

function duration(seconds) {
  if (seconds == null) return "?";
  if (seconds === 0) return "0";
  if (seconds < 1e-6) return `${(seconds * 1e9).toFixed(0)}ns`;
  if (seconds < 1e-3) return `${(seconds * 1e6).toFixed(seconds < 1e-5 ? 1 : 0)}µs`;
  if (seconds < 1) return `${(seconds * 1e3).toFixed(seconds < 1e-2 ? 2 : 1)}ms`;
  return `${seconds.toFixed(2)}s`;
}

// "1 call", "3 calls".
function counted(count, noun) { return `${count} ${count === 1 ? noun : noun + "s"}`; }

function when(epoch) { return epoch ? new Date(epoch * 1000).toLocaleString() : "-"; }

function badge(outcome) { return outcome ? el("span", {className: `badge ${outcome}`, text: outcome}) : null; }

// ---- the URL: trace, call, zoom, search, order and view ----

function readHash() {
  const params = new URLSearchParams(location.hash.slice(1));
  const zoom = (params.get("zoom") || "").split(",").map(Number);
  return {
    trace: params.get("trace"),
    call: params.has("call") ? Number(params.get("call")) : null,
    zoom: zoom.length === 2 && zoom.every(Number.isFinite) ? zoom : null,
    q: params.get("q") || "",
    in: params.get("in") || "names",
    regex: params.get("regex") === "1",
    order: params.get("order") || "time",
    view: params.get("view") || "tree",
    fn: params.has("fn") ? Number(params.get("fn")) : null,
    diff: params.get("diff"),
  };
}

function writeHash(changes, push = false) {
  const state = {...readHash(), ...changes};
  const params = new URLSearchParams();
  if (state.trace) params.set("trace", state.trace);
  if (state.call !== null && state.call !== undefined) params.set("call", String(state.call));
  if (state.zoom) params.set("zoom", state.zoom.map((t) => t.toPrecision(9)).join(","));
  if (state.q) { params.set("q", state.q); params.set("in", state.in); if (state.regex) params.set("regex", "1"); }
  if (state.order !== "time") params.set("order", state.order);
  if (state.view !== "tree") params.set("view", state.view);
  if (state.fn !== null && state.fn !== undefined) params.set("fn", String(state.fn));
  if (state.diff) params.set("diff", state.diff);
  const url = `${location.search}#${params}`;
  if (`#${params}` === location.hash) return;
  if (push) history.pushState(null, "", url); else history.replaceState(null, "", url);
}

async function applyHash() {
  const state = readHash();
  if (!state.trace) return;
  if (!current || current.id !== state.trace) { await openTrace(state.trace, state); return; }
  await applyState(state);
}

async function applyState(state) {
  if (!current) return;
  if (current.chart && current.chart.order !== state.order) setOrder(state.order, false);
  if (current.chart && state.zoom) current.chart.setView(state.zoom[0], state.zoom[1]);
  showView(state.view, false);
  if (state.view === "functions" && state.fn !== null && current.table && current.table.chosen !== state.fn) current.table.choose(state.fn);
  if (state.view === "diff" && state.diff) await showDiff(state.diff, false);
  if (state.q && ($("search-input").value !== state.q || $("search-in").value !== state.in)) {
    $("search-input").value = state.q; $("search-in").value = state.in; $("search-regex").checked = state.regex;
    await runSearch(false);
  }
  if (state.call !== null && state.call !== current.selected && state.call < (current.summary.calls || 0)) {
    await openCall(state.call, {push: false, keepView: !!state.zoom});
  } else if (state.call === null && current.selected !== null) {
    closeDetail(false);
  }
}

// ---- the list of traces ----

const LIST_PAGE = 50;

// One page of the list at a time: `before` is the last trace shown, and the
// next page starts after it.
async function loadList(before) {
  const form = new FormData($("filters"));
  const query = new URLSearchParams();
  for (const [key, value] of form.entries()) if (value) query.set(key, value);
  query.set("limit", String(LIST_PAGE));
  if (before) query.set("before", before);
  const list = $("trace-list");
  try {
    const traces = await api(`/api/traces?${query}`);
    const more = list.querySelector(".more");
    if (more) more.remove();
    if (before) list.append(...traces.map(traceItem));
    else list.replaceChildren(...traces.map(traceItem));
    if (!before && !traces.length) list.append(el("li", {className: "empty", text: "No traces match."}));
    if (traces.length === LIST_PAGE) {
      const last = traces[traces.length - 1].trace_id;
      list.append(el("li", {className: "more", tabindex: "0", text: "More traces…", onclick: () => loadList(last),
        onkeydown: (event) => { if (event.key === "Enter") loadList(last); }}));
    }
    if (!current) status(counted(list.querySelectorAll(".trace").length, "trace"));
  } catch (error) {
    showError(`Cannot list traces: ${error.message}`);
  }
}

function traceItem(info) {
  const what = info.test_nodeid || info.command_line || info.trace_id;
  const open = () => openTrace(info.trace_id, {}, true);
  const item = el("li", {className: "trace", tabindex: "0", "data-id": info.trace_id, onclick: open,
    onkeydown: (event) => listKey(event, open)},
    el("div", {className: "what", text: what}),
    el("div", {className: "facts"},
      badge(info.outcome), " ", info.incomplete ? badge("incomplete") : "", info.incomplete ? " " : "",
      `${when(info.created_at)} · ${info.source || "?"} · ${counted(info.records, "record")} · ${counted(info.threads, "thread")}`));
  if (current && current.id === info.trace_id) item.classList.add("current");
  return item;
}

function listKey(event, open) {
  const item = event.currentTarget;
  if (event.key === "Enter" || event.key === " ") { event.preventDefault(); open(); }
  else if (event.key === "ArrowDown") { event.preventDefault(); item.nextElementSibling?.focus(); }
  else if (event.key === "ArrowUp") { event.preventDefault(); item.previousElementSibling?.focus(); }
}

// ---- one trace ----

async function openTrace(id, state = {}, push = false) {
  const started = performance.now();
  if (push) writeHash({trace: id, call: null, zoom: null, q: "", fn: null, view: "tree", diff: null}, true);
  showError(null);
  if (narrowLayout()) toggleSidebar(false);
  status(`Loading ${id}…`);
  $("hint").hidden = true;
  loading(`Opening ${id}…`);
  for (const item of document.querySelectorAll(".trace")) item.classList.toggle("current", item.dataset.id === id);
  let summary;
  try {
    summary = await api(`/api/traces/${encodeURIComponent(id)}`);
  } catch (error) {
    loading(null);
    showError(`Cannot open ${id}: ${error.message}`);
    status("");
    return;
  }
  current = {id: summary.trace_id, summary, calls: null, chart: null, table: null, selected: null};
  showHead(summary);
  showRaised(summary);
  showTree(summary);
  closeDetail(false);
  $("search").hidden = false;
  $("views").hidden = false;
  $("search-results").replaceChildren();
  $("functions").replaceChildren();
  $("diff").replaceChildren();
  $("view-diff").hidden = true; // until the trace's test shows other runs
  showView("tree", false);
  const shownMs = performance.now() - started;
  document.body.dataset.treeShownMs = shownMs.toFixed(0);
  status(`${counted(summary.calls, "call")} · tree shown in ${shownMs.toFixed(0)} ms`);
  await showChart(summary.trace_id, started);
  if (summary.test_nodeid) offerComparison(summary);
  await applyState({...readHash(), ...state, trace: summary.trace_id});
}

// The functions whose later calls the call budget left out (only counted).
function budgetText(cut) {
  if (!cut.length) return "";
  const counts = f => counted(f.calls, "call") + (f.runs != null ? `, ${f.runs} runs` : "");
  const named = cut.slice(0, 5).map(f => `${f.qualname || f.path} (${counts(f)})`).join(", ");
  const unit = cut.some(f => f.runs != null) ? "calls or generator runs" : "calls";
  return ` · only the first ${cut[0].recorded} ${unit} recorded of ${named}` +
    (cut.length > 5 ? ` and ${cut.length - 5} more` : "");
}

function showHead(summary) {
  const head = $("trace-head");
  const title = summary.test_nodeid || (summary.command_line || []).join(" ") || summary.trace_id;
  const exception = summary.ending_exception ? el("div", {className: "ending", text: `ended by ${summary.ending_exception.text}`}) : "";
  head.replaceChildren(
    el("h2", {}, title, " ", badge(summary.outcome), summary.incomplete ? " " : "",
       summary.incomplete ? badge("incomplete") : ""),
    exception,
    el("div", {className: "facts", text:
      `${summary.trace_id} · ${summary.source || "?"} · ${when(summary.started_at)} · ` +
      `${counted(summary.calls, "call")} · ${duration(summary.duration)}` + (summary.commit ? ` · commit ${summary.commit.slice(0, 10)}` : "") +
      (summary.exit_status !== null && summary.exit_status !== undefined ? ` · exit status ${summary.exit_status}` : "") +
      (summary.outcome_detail ? ` · ${summary.outcome_detail}` : "") +
      (summary.incomplete ? " · incomplete: a part of this trace is missing or was not saved" : "") +
      budgetText(summary.cut_functions || [])}));
  head.hidden = false;
}

function showRaised(summary) {
  const box = $("raised");
  box.hidden = !summary.raised.length;
  box.replaceChildren();
  if (!summary.raised.length) return;
  const ending = summary.ending_exception ? `: ${summary.ending_exception.text}` : "";
  box.append(el("strong", {text: `The test failed${ending}. Calls that raised: `}));
  summary.raised.forEach((call, position) => {
    if (position) box.append(", ");
    box.append(el("a", {className: "raised-link", href: "#", onclick: (event) => { event.preventDefault(); openCall(call.i, {path: call.path}); },
      text: `${call.name} (${call.loc})`}));
  });
}

// ---- the flame chart ----

async function showChart(id, started) {
  loading("Reading the calls for the chart…", 0);
  let calls;
  try {
    const buffer = await apiBytes(`/api/traces/${encodeURIComponent(id)}/chart`,
      (received, size) => loading("Reading the calls for the chart…", size ? received / size : undefined));
    calls = parseChartData(buffer);
  } catch (error) {
    loading(null);
    showError(`Cannot draw the chart: ${error.message}`);
    return;
  }
  loading(null);
  if (!current || current.id !== id) return;
  current.calls = calls;
  const box = $("chart-box");
  box.hidden = false;
  const canvas = $("chart");
  const replacement = canvas.cloneNode(false); // drops the last trace's listeners
  canvas.replaceWith(replacement);
  const large = calls.header.kind === "coarse";
  const trace = `/api/traces/${encodeURIComponent(id)}`;
  current.chart = new FlameChart(replacement, calls, {
    select: (call, open) => openCall(call, {fromChart: true, focusDetail: open}),
    hover: showTooltip,
    view: (t0, t1) => chartMoved(t0, t1),
    chooseFunction: (name) => { showView("functions", true); current.table.choose(name); },
    fetchPiece: (from, to, px) => apiBytes(`${trace}/chart?from=${from}&to=${to}&px=${px}`).then(parseChartData),
    pieceShown: (piece) => { document.body.dataset.pieceShown = `${piece.from},${piece.to}`; },
  });
  current.table = new FunctionTable($("functions"), calls, {choose: (name) => {
    writeHash({fn: name, view: "functions"}, true);
    const chart = current.chart;
    chart.setHighlight({names: new Set([name]), calls: new Set()});
  }, loadRows: large ? () => api(`${trace}/functions`).then((answer) => answer.functions) : null,
     loadLinks: large ? (name) => api(`${trace}/functions/${name}`) : null});
  $("order-left-heavy").hidden = large;
  if (large) followIndexReading(id, current.summary.large);
  fillLaneFilters(calls);
  current.chart.draw();
  const shownMs = performance.now() - started;
  document.body.dataset.chartShownMs = shownMs.toFixed(0);
  status(`${counted(current.summary.calls, "call")} · shown in ${shownMs.toFixed(0)} ms`);
}

// A large trace's whole index is read in the background: its progress shown until it is read, then
// the chart's coarse view and the summary's raised calls made again from every call.
async function followIndexReading(id, large) {
  let state = large;
  while (state && !state.ready) {
    loading("Reading the whole call index (deeper calls, search and the function table wait for it)…", state.progress);
    await new Promise((resolve) => setTimeout(resolve, 400));
    if (!current || current.id !== id) return;
    try { state = await api(`/api/traces/${encodeURIComponent(id)}/status`); } catch (error) { break; }
  }
  loading(null);
  if (!current || current.id !== id) return;
  if (!large.ready) {
    try {
      const summary = await api(`/api/traces/${encodeURIComponent(id)}`);
      const calls = parseChartData(await apiBytes(`/api/traces/${encodeURIComponent(id)}/chart`));
      if (!current || current.id !== id) return;
      current.summary = summary;
      showRaised(summary);
      current.calls = calls;
      current.chart.setCoarse(calls);
    } catch (error) {
      showError(`Cannot read the whole trace: ${error.message}`);
    }
  }
  // Told once the chart and summary are those of every call.
  document.body.dataset.indexRead = "1";
}

let hashTimer = null;
function chartMoved(t0, t1) {
  $("chart-range").textContent = `${duration(t0)} – ${duration(t1)} (${duration(t1 - t0)} shown)`;
  clearTimeout(hashTimer);
  hashTimer = setTimeout(() => writeHash({zoom: [t0, t1]}), 250);
}

function setOrder(order, remember = true) {
  if (!current?.chart) return;
  current.chart.setOrder(order);
  $("order-time").setAttribute("aria-pressed", String(order === "time"));
  $("order-left-heavy").setAttribute("aria-pressed", String(order !== "time"));
  if (remember) writeHash({order, zoom: null});
}

function fillLaneFilters(calls) {
  $("thread-filter").replaceChildren(el("option", {value: "", text: "all"}),
    ...calls.header.thread_order.map((thread) => el("option", {value: String(thread), text: calls.header.threads[thread].name})));
  $("task-filter").replaceChildren(el("option", {value: "", text: "all"}),
    ...calls.tasks.map((task) => el("option", {value: String(task.number), text: task.name ?? String(task.number)})));
  $("task-filter-label").hidden = calls.tasks.length === 0;
}

// The thread and task filters: the chart shows the lanes of the one chosen last (a thread's own and its tasks').
function filterLanes(kind, chosen) {
  const chart = current?.chart;
  if (!chart) return;
  $(kind === "thread" ? "task-filter" : "thread-filter").value = "";
  if (chosen === "") chart.showOnly(null);
  else if (kind === "thread") chart.showOnly((lane) => String(lane.thread) === chosen);
  else chart.showOnly((lane) => String(lane.task) === chosen);
}

function showTooltip(found, x, y) {
  const tip = $("tooltip");
  if (!found || !current?.calls) { tip.hidden = true; return; }
  const calls = current.calls, chart = current.chart;
  let lines;
  if (chart.order === "time") {
    const shown = chart.calls, item = found.item, call = found.block ? -1 : shown.number(item);
    if (found.count > 1 || found.block) {
      lines = [`${counted(found.count, "call")}, each narrower than a pixel`, `${duration(found.end - found.start)} · click to zoom in`];
    } else {
      const raised = shown.raised(item) ? " · raised" : "";
      lines = [shown.label(item), `${duration(shown.end[item] - shown.start[item])}${raised}`];
      tooltipArguments(call).then((text) => { if (!tip.hidden && tip.dataset.call === String(call) && text) {
        tip.append(el("div", {className: "args", text})); } });
    }
    tip.dataset.call = String(call);
  } else {
    const node = found.item;
    const total = found.end - found.start;
    lines = [calls.labels[chart.layout.nameOf(node)], `${duration(total)} in ${counted(chart.layout.nodeCalls[node], "call")} on this path`];
    tip.dataset.call = "";
  }
  tip.replaceChildren(...lines.map((line, k) => el("div", {className: k ? "facts" : "name", text: line})));
  tip.hidden = false;
  const box = $("chart-box").getBoundingClientRect();
  tip.style.left = `${Math.min(x - box.left + 12, box.width - 260)}px`;
  tip.style.top = `${y - box.top + 14}px`;
}

const argumentTexts = new Map();
let tooltipTimer = null;
function tooltipArguments(call) {
  if (argumentTexts.has(call)) return Promise.resolve(argumentTexts.get(call));
  clearTimeout(tooltipTimer);
  return new Promise((resolve) => {
    tooltipTimer = setTimeout(async () => {
      try {
        const row = await api(`/api/traces/${encodeURIComponent(current.id)}/calls/${call}/row`);
        const text = row.body ? "" : `(${row.args}) → ${row.ret}`;
        argumentTexts.set(call, text);
        resolve(text);
      } catch (error) { resolve(""); }
    }, 120);
  });
}

// ---- the call tree ----

function showTree(summary) {
  const tree = $("tree");
  tree.replaceChildren();
  summary.threads.forEach((thread, index) => {
    const holder = el("div", {className: "thread-calls", role: "group"});
    const startedBy = thread.started_by ? `, started by ${thread.started_by}` : "";
    tree.append(el("div", {className: "thread-title", text: `Thread ${thread.name} (${thread.native_id ?? "?"})${startedBy}`}), holder);
    appendCalls(holder, thread.calls, thread.roots, (offset) => `/threads/${index}?offset=${offset}`);
  });
  const first = tree.querySelector(".row");
  if (first) first.tabIndex = 0;
}

function appendCalls(holder, calls, total, nextPage) {
  for (const call of calls) holder.append(callNode(call));
  const shown = holder.querySelectorAll(":scope > .call").length;
  holder.querySelector(":scope > .more")?.remove();
  if (shown < total) {
    const more = el("button", {className: "more", text: `show ${Math.min(200, total - shown)} more of ${total - shown}`});
    more.loadMore = async () => {
      more.disabled = true;
      const page = await api(`/api/traces/${encodeURIComponent(current.id)}${nextPage(shown)}`);
      appendCalls(holder, page.calls, page.total, nextPage);
    };
    more.addEventListener("click", more.loadMore);
    holder.append(more);
  }
}

// The row of call `index` among the calls of `holders`, loading further pages of them until it shows.
async function findCall(holders, index) {
  for (const holder of holders) {
    for (;;) {
      const node = holder.querySelector(`:scope > .call[data-i="${index}"]`);
      if (node) return node;
      const more = holder.querySelector(":scope > .more");
      if (!more) break;
      await more.loadMore();
    }
  }
  return null;
}

// " ✗ raised KeyError: 'FREE'", or the mark alone when the trace does not tell the exception.
function raisedText(call) {
  return call.exc ? ` ✗ raised ${call.exc}` : " ✗ raised";
}

function callNode(call) {
  const node = el("div", {className: "call" + (call.raised ? " raised" : ""), "data-i": call.i, role: "none"});
  const toggle = el("span", {className: "toggle", "aria-hidden": "true", text: call.n ? "▸" : "·"});
  const outcome = call.exit ? ` → ${call.ret}` : call.raised ? raisedText(call)
    : call.body ? (call.returned ? "" : " (did not finish)")
    : call.returned ? ` → ${call.ret}`
    : call.runs && call.ret === "suspended" ? " (suspended)" : " (did not return)";
  const row = el("div", {className: "row", role: "treeitem", tabindex: "-1", "aria-level": "1"}, toggle,
    el("span", {className: "name", text: call.name}),
    el("span", {className: "args", text: call.body ? "" : `(${call.args})`}),
    el("span", {className: "ret", text: outcome}),
    el("span", {className: "dur", text: (call.phase && call.phase !== "call" ? `  (${call.phase})` : "") + `  [${duration(call.dur)}]`}),
    el("span", {className: "loc", text: `  ${call.loc}`}));
  if (call.n) row.setAttribute("aria-expanded", "false");
  row.addEventListener("click", (event) => {
    if (event.target === toggle) return;
    openCall(call.i);
  });
  row.addEventListener("keydown", (event) => treeKey(event, node, call));
  node.append(row);
  if (call.n) toggle.addEventListener("click", () => expand(node, call));
  node.callInfo = call;
  return node;
}

async function expand(node, call, open = null) {
  const holder = node.querySelector(":scope > .children");
  const toggle = node.querySelector(":scope > .row > .toggle");
  const row = node.querySelector(":scope > .row");
  if (holder) {
    holder.hidden = open === null ? !holder.hidden : !open;
    toggle.textContent = holder.hidden ? "▸" : "▾";
    row.setAttribute("aria-expanded", String(!holder.hidden));
    return holder;
  }
  if (open === false || !(call.n ?? true)) return null;
  const children = el("div", {className: "children", role: "group"});
  node.append(children);
  toggle.textContent = "▾";
  row.setAttribute("aria-expanded", "true");
  const page = await api(`/api/traces/${encodeURIComponent(current.id)}/calls/${call.i}/children`);
  appendCalls(children, page.calls, page.total, (offset) => `/calls/${call.i}/children?offset=${offset}`);
  return children;
}

// Rows the keyboard moves through: those not inside a closed call.
function visibleRows() {
  return [...document.querySelectorAll("#tree .row")].filter((row) => !row.closest(".children[hidden]"));
}

function focusRow(row) {
  if (!row) return;
  for (const other of document.querySelectorAll("#tree .row[tabindex='0']")) other.tabIndex = -1;
  row.tabIndex = 0;
  row.focus();
}

async function treeKey(event, node, call) {
  const row = event.currentTarget;
  const rows = visibleRows(), at = rows.indexOf(row);
  const handled = {
    ArrowDown: () => focusRow(rows[at + 1]),
    ArrowUp: () => focusRow(rows[at - 1]),
    Home: () => focusRow(rows[0]),
    End: () => focusRow(rows[rows.length - 1]),
    ArrowRight: async () => {
      const holder = node.querySelector(":scope > .children");
      if (call.n && (!holder || holder.hidden)) await expand(node, call, true);
      else if (holder) focusRow(holder.querySelector(".row"));
    },
    ArrowLeft: () => {
      const holder = node.querySelector(":scope > .children");
      if (holder && !holder.hidden) expand(node, call, false);
      else focusRow(node.parentElement.closest(".call")?.querySelector(":scope > .row"));
    },
    Enter: () => openCall(call.i, {focusDetail: true}),
    " ": () => openCall(call.i),
  }[event.key];
  if (handled) { event.preventDefault(); await handled(); }
}

// Expands the tree down to the last call of `path` (indices, outermost first).
async function reveal(path) {
  let holders = [...document.querySelectorAll("#tree .thread-calls")];
  let node = null;
  for (const index of path) {
    node = await findCall(holders, index);
    if (!node) break;
    if (index !== path[path.length - 1]) {
      const holder = await expand(node, {i: index}, true);
      if (!holder) break;
      holders = [holder];
    }
  }
  return node;
}

// ---- one call: selected everywhere, its values in the side panel ----

async function openCall(index, options = {}) {
  if (!current) return;
  const {push = true, path = null, focusDetail = false} = options;
  current.selected = index;
  if (push) writeHash({call: index}, true);
  if (current.chart) {
    current.chart.select(index);
    if (!options.fromChart && !options.keepView && current.calls && current.chart.order === "time") {
      const chart = current.chart, calls = chart.calls, item = calls.itemOf(index);
      const start = calls.start[item], end = calls.end[item];
      if (item >= 0 && (end < chart.t0 || start > chart.t1)) chart.focusSpan(start, end);
    }
  }
  let ancestry = path;
  if (!ancestry) {
    try { ancestry = (await api(`/api/traces/${encodeURIComponent(current.id)}/calls/${index}/row`)).path; }
    catch (error) { showError(`Cannot find call ${index}: ${error.message}`); return; }
  }
  const node = await reveal(ancestry);
  for (const row of document.querySelectorAll(".row.selected")) { row.classList.remove("selected"); row.removeAttribute("aria-selected"); }
  const row = node?.querySelector(":scope > .row");
  if (row) {
    row.classList.add("selected");
    row.setAttribute("aria-selected", "true");
    if (!$("tree").hidden) { row.scrollIntoView({block: "nearest"}); focusRow(row); }
  }
  await showDetail(index, focusDetail);
}

function closeDetail(remember = true) {
  $("detail").hidden = true;
  $("layout").classList.add("no-detail");
  if (current) {
    current.selected = null;
    current.chart?.select(-1);
  }
  if (remember) writeHash({call: null}, true);
}

async function showDetail(index, focus) {
  let call;
  try {
    call = await api(`/api/traces/${encodeURIComponent(current.id)}/calls/${index}`);
  } catch (error) {
    showError(`Cannot read call ${index}: ${error.message}`);
    return;
  }
  if (!current || current.selected !== index) return;
  const panel = $("detail");
  panel.hidden = false;
  $("layout").classList.remove("no-detail");
  const runs = call.runs
    ? [el("div", {className: "facts runs", text: `${call.runs} runs · ${duration(call.running)} running · ${duration(call.awaited)} suspended`})]
    : [];
  const raised = () => el("div", {className: "value raised-mark", text: call.exception
    ? call.exception.text + (call.exception.line != null ? ` (left the call at line ${call.exception.line})` : "")
    : "the call ended by an exception"});
  // A class or module body has no arguments and no result of its own.
  const values = call.body
    ? [...(call.raised ? [el("h4", {text: "Raised"}), raised()] : []),
       el("h4", {text: "Names defined"}), valueView(call.locals)]
    : [el("h4", {text: "Arguments"}), valueView(call.arguments),
       el("h4", {text: call.raised ? "Raised" : "Returned"}),
       call.raised ? raised() : valueView(call.return_value),
       el("h4", {text: "Locals at the end"}), valueView(call.locals)];
  panel.replaceChildren(
    el("div", {className: "detail-head"}, el("h3", {text: call.name}),
      el("button", {type: "button", className: "close", "aria-label": "close (Escape)", text: "×", onclick: () => closeDetail()})),
    el("div", {className: "facts", text: `${call.loc} · ${duration(call.dur)} · ${call.frame_id || "no frame id"}`}),
    ...runs, ...selfTime(index), neighbours(index), ...values);
  if (focus) panel.querySelector("button, a")?.focus();
}

// How much of the call's time its traced callees do not account for.
function selfTime(index) {
  const calls = current.calls;
  if (!calls || index >= calls.count) return [];
  const time = calls.time();
  let inCallees = 0;
  for (const child of calls.children(index)) inCallees += time[child];
  const own = Math.max(time[index] - inCallees, 0);
  return [el("div", {className: "facts self", text:
    `${duration(inCallees)} in traced callees · ${duration(own)} in its own code and untraced calls`})];
}

// Links to the caller, the siblings and the callees of the call.
function neighbours(index) {
  const calls = current.calls;
  const box = el("nav", {className: "neighbours", "aria-label": "related calls"});
  if (!calls || index >= calls.count) return box;
  const link = (text, call) => el("a", {href: "#", className: "go", onclick: (event) => { event.preventDefault(); openCall(call); },
    text: `${text}${calls.label(call)}`});
  const parent = calls.parent[index] - 1;
  const siblings = parent >= 0 ? calls.children(parent) : calls.roots(calls.thread[index]);
  const at = Array.prototype.indexOf.call(siblings, index);
  const items = [];
  if (parent >= 0) items.push(link("↑ called by ", parent));
  if (at > 0) items.push(link("← before: ", siblings[at - 1]));
  if (at >= 0 && at + 1 < siblings.length) items.push(link("→ after: ", siblings[at + 1]));
  const callees = calls.children(index);
  for (const item of items) box.append(el("div", {}, item));
  if (callees.length) {
    const list = el("div", {className: "callees"}, el("span", {className: "facts", text: `calls (${callees.length}): `}));
    Array.from(callees.subarray(0, 12)).forEach((callee, k) => { if (k) list.append(", "); list.append(link("", callee)); });
    if (callees.length > 12) list.append(" …");
    box.append(list);
  }
  return box;
}

function valueView(value) {
  const box = el("div", {className: "value"});
  box.append(valueNode(value, 0));
  return box;
}

// The tracer's text of an object ("<...>"), shown as it is; any other string is quoted.
function isObjectText(value) {
  return typeof value === "string" && value.startsWith("<") && value.endsWith(">");
}

function valueNode(value, depth) {
  if (isObjectText(value)) return el("span", {text: value});
  if (value === null || typeof value !== "object") return el("span", {text: JSON.stringify(value)});
  const entries = Array.isArray(value) ? value.map((item, i) => [i, item]) : Object.entries(value);
  const details = el("details");
  if (depth < 1) details.open = true;
  details.append(el("summary", {text: Array.isArray(value) ? `list (${entries.length})` : `dict (${entries.length})`}));
  for (const [key, item] of entries) {
    details.append(el("div", {}, el("span", {className: "key", text: `${key}: `}), valueNode(item, depth + 1)));
  }
  return details;
}

// ---- views: call tree, functions, comparison ----

function showView(view, remember = true) {
  for (const [name, box] of [["tree", "tree"], ["functions", "functions"], ["diff", "diff"]]) {
    $(box).hidden = name !== view;
    $(`view-${name}`).setAttribute("aria-pressed", String(name === view));
  }
  if (remember) writeHash({view}, true);
}

// ---- search ----

async function runSearch(remember = true) {
  const pattern = $("search-input").value.trim();
  const where = $("search-in").value;
  const regex = $("search-regex").checked;
  const box = $("search-results");
  if (remember) writeHash({q: pattern, in: where, regex}, true);
  if (!pattern) { box.replaceChildren(); current?.chart?.setHighlight(null); return; }
  const started = performance.now();
  try {
    if (where === "store") {
      const found = await api(`/api/calls?q=${encodeURIComponent(pattern)}`);
      box.replaceChildren(el("div", {className: "facts", text: `${found.more ? `${found.calls.length}+ calls` : counted(found.calls.length, "call")} of ${pattern} in the store`}),
        ...found.calls.map((call) => el("div", {className: "hit", tabindex: "0",
          onclick: () => openTrace(call.trace_id, {call: call.call}, true),
          onkeydown: (event) => { if (event.key === "Enter") openTrace(call.trace_id, {call: call.call}, true); },
          text: `${call.test_nodeid || call.trace_id} · ${call.function} · ${call.raised ? `raised ${call.exception_type || ""}` : "returned"} · ${call.file}:${call.line}`})));
      return;
    }
    const query = `q=${encodeURIComponent(pattern)}&in=${where}${regex ? "&regex=1" : ""}`;
    const found = await api(`/api/traces/${encodeURIComponent(current.id)}/search?${query}`);
    const scanned = found.scanned !== undefined && found.scanned < found.of ? ` (looked at the first ${found.scanned} of ${found.of} calls)` : "";
    const ms = performance.now() - started;
    document.body.dataset.searchMs = ms.toFixed(0);
    box.replaceChildren(el("div", {className: "facts", text: `${counted(found.total, "call")} ${found.total === 1 ? "matches" : "match"} ${pattern}${scanned}`}),
      ...found.calls.map((call) => el("div", {className: "hit", tabindex: "0",
        onclick: () => openCall(call.i, {path: call.path}),
        onkeydown: (event) => { if (event.key === "Enter") openCall(call.i, {path: call.path}); },
        text: `${call.name}${call.body ? "" : `(${call.args})`}${call.raised ? raisedText(call) : call.body ? "" : ` → ${call.ret}`}  ${call.loc}`})));
    highlightSearch(found, where, pattern, regex);
  } catch (error) {
    box.replaceChildren(el("div", {className: "facts bad", text: `Cannot search: ${error.message}`}));
  }
}

// Marks the matches in the chart: by name for a name search (every call of those functions), else the calls found.
function highlightSearch(found, where, pattern, regex) {
  const calls = current?.calls;
  if (!calls || !current.chart) return;
  const names = new Set();
  if (where === "names") {
    const matchName = nameMatcher(pattern, regex);
    calls.labels.forEach((label, name) => { if (matchName(label)) names.add(name); });
  }
  current.chart.setHighlight({names, calls: new Set(found.calls.map((call) => call.i))});
}

function nameMatcher(pattern, regex) {
  if (regex) { const expression = new RegExp(pattern, "i"); return (label) => expression.test(label); }
  const lowered = pattern.toLowerCase();
  const glob = new RegExp("^" + lowered.replace(/[.+^${}()|\\]/g, "\\$&").replace(/\*/g, ".*").replace(/\?/g, ".") + "$");
  return (label) => { const name = label.toLowerCase(); return name.includes(lowered) || glob.test(name); };
}

// ---- the keyboard everywhere ----

document.addEventListener("keydown", (event) => {
  const typing = ["INPUT", "SELECT", "TEXTAREA"].includes(document.activeElement?.tagName);
  if (event.key === "/" && !typing) {
    event.preventDefault();
    if (!$("search").hidden) $("search-input").focus();
  } else if (event.key === "Escape") {
    if (!$("tooltip").hidden) $("tooltip").hidden = true;
    if (typing) { document.activeElement.blur(); return; }
    if (!$("detail").hidden) {
      const selected = document.querySelector("#tree .row.selected");
      closeDetail();
      selected?.focus();
    }
  }
});

// ---- start ----

function narrowLayout() { return matchMedia("(max-width: 1000px)").matches; }

function toggleSidebar(show = !document.body.classList.contains("sidebar-open")) {
  document.body.classList.toggle("sidebar-open", show);
  document.body.classList.toggle("sidebar-closed", !show);
  $("toggle-sidebar").setAttribute("aria-expanded", String(show));
}

$("filters").addEventListener("submit", (event) => { event.preventDefault(); loadList(); });
$("search").addEventListener("submit", (event) => { event.preventDefault(); runSearch(); });
$("toggle-sidebar").addEventListener("click", () => toggleSidebar());
$("order-time").addEventListener("click", () => setOrder("time"));
$("order-left-heavy").addEventListener("click", () => setOrder("left-heavy"));
$("zoom-in").addEventListener("click", () => current?.chart?.zoom(0.5));
$("zoom-out").addEventListener("click", () => current?.chart?.zoom(2));
$("zoom-reset").addEventListener("click", () => current?.chart?.setView(0, current.chart.layout.extent));
$("thread-filter").addEventListener("change", (event) => filterLanes("thread", event.target.value));
$("task-filter").addEventListener("change", (event) => filterLanes("task", event.target.value));
$("view-tree").addEventListener("click", () => showView("tree"));
$("view-functions").addEventListener("click", () => showView("functions"));
$("view-diff").addEventListener("click", () => showView("diff"));
window.addEventListener("popstate", () => applyHash());
$("layout").classList.add("no-detail");
toggleSidebar(!narrowLayout() || !readHash().trace);
loadList();
if (readHash().trace) applyHash();
