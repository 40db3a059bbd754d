// vesk viewer: asks the local server for small pieces of a trace and shows
// them. No framework and nothing fetched from elsewhere.
"use strict";

const token = new URLSearchParams(location.search).get("token");
const $ = (id) => document.getElementById(id);
let current = null; // {id, summary}

async function api(path) {
  const headers = token ? {"X-Vesk-Token": token} : {};
  const response = await fetch(path, {headers, credentials: "same-origin"});
  const body = await response.json().catch(() => ({error: response.statusText}));
  if (!response.ok) throw new Error(body.error || response.statusText);
  return body;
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

function duration(seconds) {
  if (seconds == null) return "?";
  if (seconds < 1e-3) return `${(seconds * 1e6).toFixed(0)}µs`;
  if (seconds < 1) return `${(seconds * 1e3).toFixed(1)}ms`;
  return `${seconds.toFixed(2)}s`;
}

function when(epoch) { return epoch ? new Date(epoch * 1000).toLocaleString() : "-"; }

function badge(outcome) { return outcome ? el("span", {className: `badge ${outcome}`, text: outcome}) : null; }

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
      list.append(el("li", {className: "more", text: "More traces…", onclick: () => loadList(last)}));
    }
    status(`${list.querySelectorAll(".trace").length} traces`);
  } catch (error) {
    status(`Cannot list traces: ${error.message}`);
  }
}

function traceItem(info) {
  const what = info.test_nodeid || info.command_line || info.trace_id;
  const item = el("li", {className: "trace", "data-id": info.trace_id, onclick: () => openTrace(info.trace_id)},
    el("div", {className: "what", text: what}),
    el("div", {className: "facts"},
      badge(info.outcome), " ", info.incomplete ? badge("incomplete") : "", info.incomplete ? " " : "",
      `${when(info.created_at)} · ${info.source || "?"} · ${info.records} records · ${info.threads} threads`));
  if (current && current.id === info.trace_id) item.classList.add("current");
  return item;
}

// ---- one trace ----

async function openTrace(id) {
  const started = performance.now();
  if (location.hash !== `#trace=${id}`) history.replaceState(null, "", `${location.search}#trace=${id}`);
  status(`Loading ${id}…`);
  for (const item of document.querySelectorAll(".trace")) item.classList.toggle("current", item.dataset.id === id);
  let summary;
  try {
    summary = await api(`/api/traces/${encodeURIComponent(id)}`);
  } catch (error) {
    status(`Cannot open ${id}: ${error.message}`);
    return;
  }
  current = {id: summary.trace_id, summary};
  $("hint").hidden = true;
  showHead(summary);
  showRaised(summary);
  showTree(summary);
  $("search").hidden = false;
  $("search-results").replaceChildren();
  const shownMs = performance.now() - started;
  document.body.dataset.treeShownMs = shownMs.toFixed(0);
  status(`${summary.calls} calls · tree shown in ${shownMs.toFixed(0)} ms`);
  showTimeline(summary.trace_id);
}

// The functions whose later calls the call budget left out (only counted).
function budgetText(cut) {
  if (!cut.length) return "";
  const named = cut.slice(0, 5).map(f => `${f.qualname || f.path} (${f.calls} calls)`).join(", ");
  return ` · only the first ${cut[0].recorded} calls recorded of ${named}` +
    (cut.length > 5 ? ` and ${cut.length - 5} more` : "");
}

function showHead(summary) {
  const head = $("trace-head");
  const title = summary.test_nodeid || (summary.command_line || []).join(" ") || summary.trace_id;
  head.replaceChildren(
    el("h2", {}, title, " ", badge(summary.outcome), summary.incomplete ? " " : "",
       summary.incomplete ? badge("incomplete") : ""),
    el("div", {className: "facts", text:
      `${summary.trace_id} · ${summary.source || "?"} · ${when(summary.started_at)} · ` +
      `${summary.calls} calls · ${duration(summary.duration)}` + (summary.commit ? ` · commit ${summary.commit.slice(0, 10)}` : "") +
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
    box.append(el("a", {className: "raised-link", onclick: () => reveal(call.path), text: `${call.name} (${call.loc})`}));
  });
}

function showTree(summary) {
  const tree = $("tree");
  tree.replaceChildren();
  summary.threads.forEach((thread, index) => {
    const holder = el("div", {className: "thread-calls"});
    const startedBy = thread.started_by ? `, started by ${thread.started_by}` : "";
    tree.append(el("div", {className: "thread-title", text: `Thread ${thread.name} (${thread.native_id ?? "?"})${startedBy}`}), holder);
    appendCalls(holder, thread.calls, thread.roots, (offset) => `/threads/${index}?offset=${offset}`);
  });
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
  const node = el("div", {className: "call" + (call.raised ? " raised" : ""), "data-i": call.i});
  const toggle = el("span", {className: "toggle", text: call.n ? "▸" : "·"});
  const outcome = call.exit ? ` → ${call.ret}` : call.raised ? raisedText(call)
    : call.body ? (call.returned ? "" : " (did not finish)")
    : call.returned ? ` → ${call.ret}`
    : call.runs && call.ret === "suspended" ? " (suspended)" : " (did not return)";
  const row = el("div", {className: "row"}, toggle,
    el("span", {className: "name", text: call.name, onclick: () => showDetail(call.i)}),
    el("span", {className: "args", text: call.body ? "" : `(${call.args})`}),
    el("span", {className: "ret", text: outcome}),
    el("span", {className: "dur", text: (call.phase && call.phase !== "call" ? `  (${call.phase})` : "") + `  [${duration(call.dur)}]`}),
    el("span", {className: "loc", text: `  ${call.loc}`}));
  node.append(row);
  if (call.n) toggle.addEventListener("click", () => expand(node, call));
  return node;
}

async function expand(node, call) {
  const open = node.querySelector(":scope > .children");
  const toggle = node.querySelector(":scope > .row > .toggle");
  if (open) {
    open.hidden = !open.hidden;
    toggle.textContent = open.hidden ? "▸" : "▾";
    return open;
  }
  const holder = el("div", {className: "children"});
  node.append(holder);
  toggle.textContent = "▾";
  const page = await api(`/api/traces/${encodeURIComponent(current.id)}/calls/${call.i}/children`);
  appendCalls(holder, page.calls, page.total, (offset) => `/calls/${call.i}/children?offset=${offset}`);
  return holder;
}

// Expands the tree down to the last call of `path` (indices, outermost first).
async function reveal(path) {
  let holders = [...document.querySelectorAll("#tree .thread-calls")];
  let node = null;
  for (const index of path) {
    node = await findCall(holders, index);
    if (!node) break;
    if (index !== path[path.length - 1]) {
      let holder = node.querySelector(":scope > .children");
      if (!holder) holder = await expand(node, {i: index});
      else if (holder.hidden) { holder.hidden = false; node.querySelector(":scope > .row > .toggle").textContent = "▾"; }
      holders = [holder];
    }
  }
  if (node) {
    node.scrollIntoView({block: "center"});
    await showDetail(path[path.length - 1]);
  }
}

// ---- one call's values ----

async function showDetail(index) {
  for (const row of document.querySelectorAll(".row.selected")) row.classList.remove("selected");
  document.querySelector(`.call[data-i="${index}"] > .row`)?.classList.add("selected");
  const call = await api(`/api/traces/${encodeURIComponent(current.id)}/calls/${index}`);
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
    el("h3", {text: call.name}),
    el("div", {className: "facts", text: `${call.loc} · ${duration(call.dur)} · ${call.frame_id || "no frame id"}`}),
    ...runs, ...values);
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

// ---- search ----

async function search(event) {
  event.preventDefault();
  const pattern = $("search-input").value.trim();
  const box = $("search-results");
  if (!pattern) { box.replaceChildren(); return; }
  const found = await api(`/api/traces/${encodeURIComponent(current.id)}/search?q=${encodeURIComponent(pattern)}`);
  box.replaceChildren(el("div", {className: "facts", text: `${found.total} calls match ${pattern}`}),
    ...found.calls.map((call) => el("div", {className: "hit", onclick: () => reveal(call.path),
      text: `${call.name}${call.body ? "" : `(${call.args})`}${call.raised ? raisedText(call) : call.body ? "" : ` → ${call.ret}`}  ${call.loc}`})));
}

// ---- timeline ----

const COLOURS = ["#6d9eeb", "#93c47d", "#f6b26b", "#b4a7d6", "#76a5af"];

async function showTimeline(id) {
  const box = $("timeline");
  let data;
  try { data = await api(`/api/traces/${encodeURIComponent(id)}/timeline`); } catch (error) { return; }
  if (!current || current.id !== id) return;
  box.replaceChildren();
  box.hidden = false;
  for (const track of data.tracks) {
    const canvas = el("canvas", {width: 1200, height: 64});
    box.append(el("div", {className: "track-name", text: `Thread ${track.name}`}), canvas);
    drawTrack(canvas, track, data.duration);
  }
}

function drawTrack(canvas, track, total) {
  const context = canvas.getContext("2d");
  const rowHeight = 15;
  const scale = canvas.width / (total || 1);
  for (const [start, end, depth, , name, raised] of track.spans) {
    const x = start * scale, width = Math.max((end - start) * scale, 1);
    context.fillStyle = raised ? "#e06666" : COLOURS[depth % COLOURS.length];
    context.fillRect(x, depth * rowHeight + 2, width, rowHeight - 2);
    if (width > 40) {
      context.fillStyle = "#1d2430";
      context.font = "11px sans-serif";
      context.fillText(name, x + 2, depth * rowHeight + 12, width - 4);
    }
  }
  canvas.addEventListener("click", async (event) => {
    const bounds = canvas.getBoundingClientRect();
    const x = (event.clientX - bounds.left) * canvas.width / bounds.width;
    const depth = Math.floor((event.clientY - bounds.top) * canvas.height / bounds.height / rowHeight);
    const hit = track.spans.find(([start, end, d]) => d === depth && start * scale <= x && x <= Math.max(end * scale, start * scale + 1));
    if (hit) {
      const detail = await api(`/api/traces/${encodeURIComponent(current.id)}/calls/${hit[3]}`);
      await reveal(detail.path);
    }
  });
}

// ---- start ----

$("filters").addEventListener("submit", (event) => { event.preventDefault(); loadList(); });
$("search").addEventListener("submit", search);
$("layout").classList.add("no-detail");
loadList();
const wanted = location.hash.match(/^#trace=(.+)$/);
if (wanted) openTrace(decodeURIComponent(wanted[1]));
