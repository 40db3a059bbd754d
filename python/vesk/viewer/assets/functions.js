// vesk viewer: per-function totals, and one function's callers and callees.
//
// Total time counts a recursive function once per outermost call. Self time is
// a call's time less its traced callees' time: the function's own code and the
// untraced code it called (C functions, libraries left out by the filters),
// shown as "untraced" where the callees leave a gap.
"use strict";

function functionTotals(calls) {
  const time = calls.time(), names = calls.labels.length;
  const rows = Array.from({length: names}, (_, name) => ({name, label: calls.labels[name], file: calls.header.files[name],
    calls: 0, total: 0, self: 0, raised: 0}));
  const childTime = new Float64Array(calls.count);
  for (let c = 0; c < calls.count; c++) if (calls.parent[c]) childTime[calls.parent[c] - 1] += time[c];
  // How many calls of each function are open above the current call, per thread: numbers
  // run depth-first within a thread, so a stack per thread follows each tree.
  const stacks = new Map(), open = new Map();
  for (let c = 0; c < calls.count; c++) {
    const thread = calls.thread[c];
    let stack = stacks.get(thread), counts = open.get(thread);
    if (!stack) { stacks.set(thread, stack = []); open.set(thread, counts = new Map()); }
    const parent = calls.parent[c] - 1;
    while (stack.length && stack[stack.length - 1] !== parent) {
      const closed = calls.name[stack.pop()];
      counts.set(closed, counts.get(closed) - 1);
    }
    const name = calls.name[c], row = rows[name];
    row.calls++;
    if (!(counts.get(name) > 0)) row.total += time[c];
    row.self += Math.max(time[c] - childTime[c], 0);
    if (calls.raised(c)) row.raised++;
    stack.push(c);
    counts.set(name, (counts.get(name) || 0) + 1);
  }
  return rows.filter((row) => row.calls);
}

// Per asyncio task, in the order first seen: the task that created it ("" when not told), its calls,
// and the time it ran (its top calls' running time, a coroutine's suspensions left out).
function taskTotals(calls) {
  if (!calls.task) return [];
  const time = calls.time(), row = new Map();
  const names = new Map(calls.tasks.map((task) => [task.number, task.name ?? String(task.number)]));
  const rows = calls.tasks.map((task) => ({number: task.number, name: names.get(task.number),
    thread: calls.header.threads[task.thread]?.name ?? "?", createdBy: names.get(task.created_by) ?? "",
    calls: 0, running: 0}));
  rows.forEach((item) => row.set(item.number, item));
  for (let c = 0; c < calls.count; c++) {
    const item = row.get(calls.task[c]);
    if (!item) continue;
    item.calls++;
    const parent = calls.parent[c] - 1;
    if (parent < 0 || calls.task[parent] !== calls.task[c]) item.running += time[c];
  }
  return rows;
}

// For the function `name`: who called it and what it called, with the time of each.
function sandwich(calls, name) {
  const time = calls.time();
  const callers = new Map(), callees = new Map();
  let own = 0, total = 0, count = 0;
  const add = (map, key, seconds) => {
    const entry = map.get(key) || {name: key, calls: 0, time: 0};
    entry.calls++; entry.time += seconds; map.set(key, entry);
  };
  for (let c = 0; c < calls.count; c++) {
    if (calls.name[c] !== name) continue;
    count++;
    total += time[c];
    const parent = calls.parent[c] - 1;
    add(callers, parent >= 0 ? calls.name[parent] : -1, time[c]);
    let inCallees = 0;
    for (const child of calls.children(c)) { add(callees, calls.name[child], time[child]); inCallees += time[child]; }
    own += Math.max(time[c] - inCallees, 0);
  }
  const sorted = (map) => [...map.values()].sort((a, b) => b.time - a.time);
  return {name, calls: count, total, untraced: own, callers: sorted(callers), callees: sorted(callees)};
}

class FunctionTable {
  constructor(box, calls, events) {
    this.box = box;
    this.calls = calls;
    // {choose(name), loadRows(): a large trace's rows, and loadLinks(name): a function's callers and
    // callees, summed by the server}
    this.events = events;
    this.links = new Map(); // a large trace's: name -> the server's answer, or an Error
    this.large = !!events.loadRows;
    this.rows = this.large ? [] : functionTotals(calls);
    this.tasks = this.large ? [] : taskTotals(calls);
    this.pending = this.large;
    if (this.large) {
      events.loadRows().then((rows) => { this.rows = rows; this.pending = false; this.render(); })
        .catch((error) => { this.pending = false; this.failed = error.message; this.render(); });
    }
    this.sortKey = "total";
    this.descending = true;
    this.chosen = null;
    this.render();
  }

  sortBy(key) {
    if (this.sortKey === key) this.descending = !this.descending;
    else { this.sortKey = key; this.descending = key !== "label"; }
    this.render();
  }

  render() {
    if (this.pending || this.failed) {
      this.box.replaceChildren(el("p", {className: "facts loading-functions", text: this.failed
        ? `Cannot sum the functions: ${this.failed}` : "Summing every call of the trace (once its whole call index is read)…"}));
      return;
    }
    const key = this.sortKey, sign = this.descending ? -1 : 1;
    const rows = [...this.rows].sort((a, b) => (a[key] < b[key] ? -sign : a[key] > b[key] ? sign : a.name - b.name));
    const columns = [["label", "Function"], ["calls", "Calls"], ["total", "Total"], ["self", "Self"], ["raised", "Raised"]];
    const head = el("tr", {}, ...columns.map(([column, title]) => el("th", {
      scope: "col", "aria-sort": column === key ? (this.descending ? "descending" : "ascending") : "none"},
      el("button", {className: "sort", "data-key": column, onclick: () => this.sortBy(column),
        text: title + (column === key ? (this.descending ? " ▾" : " ▴") : "")}))));
    const body = el("tbody");
    for (const row of rows.slice(0, 500)) {
      const line = el("tr", {className: "function" + (row.name === this.chosen ? " chosen" : ""), tabindex: "0",
        "data-name": String(row.name), onclick: () => this.choose(row.name),
        onkeydown: (event) => { if (event.key === "Enter") this.choose(row.name); }},
        el("td", {className: "fname", title: row.file, text: row.label}),
        el("td", {className: "num", text: String(row.calls)}),
        el("td", {className: "num", text: duration(row.total)}),
        el("td", {className: "num", text: duration(row.self)}),
        el("td", {className: "num" + (row.raised ? " bad" : ""), text: String(row.raised)}));
      body.append(line);
    }
    const note = rows.length > 500 ? el("p", {className: "facts", text: `the first 500 of ${rows.length} functions`}) : "";
    const chosen = this.chosen === null ? "" : this.chosenView(this.chosen);
    this.box.replaceChildren(chosen,
      el("table", {className: "functions"}, el("thead", {}, head), body), note, this.tasksView());
  }

  tasksView() {
    if (!this.tasks.length) return "";
    const head = el("tr", {}, ...["Task", "Thread", "Created by", "Calls", "Running"].map((title) => el("th", {scope: "col", text: title})));
    const body = el("tbody", {}, ...this.tasks.map((task) => el("tr", {className: "task", "data-task": String(task.number)},
      el("td", {className: "fname", text: task.name}),
      el("td", {text: task.thread}),
      el("td", {className: "created-by", text: task.createdBy}),
      el("td", {className: "num", text: String(task.calls)}),
      el("td", {className: "num", "data-seconds": String(task.running), text: duration(task.running)}))));
    return el("section", {className: "tasks"}, el("h3", {text: "asyncio tasks"}),
      el("table", {className: "functions tasks"}, el("thead", {}, head), body));
  }

  choose(name) {
    this.chosen = name;
    this.render();
    this.events.choose?.(name);
    this.box.querySelector(".sandwich")?.scrollIntoView({block: "nearest"});
  }

  // The function chosen: summed here, or for a large trace by the server (asked once per function).
  chosenView(name) {
    if (!this.large) return this.sandwichView(name, sandwich(this.calls, name));
    const known = this.links.get(name);
    if (known instanceof Error) {
      return el("p", {className: "facts sandwich-note", text: `Cannot sum the callers and callees: ${known.message}`});
    }
    if (known) return this.sandwichView(name, known);
    if (!this.links.has(name) && this.events.loadLinks) {
      this.links.set(name, null);
      this.events.loadLinks(name).then((view) => this.links.set(name, view), (error) => this.links.set(name, error))
        .then(() => { if (this.chosen === name) this.render(); });
    }
    return el("p", {className: "facts sandwich-note", text: `${this.calls.labels[name]}: summing its callers and callees…`});
  }

  sandwichView(name, view) {
    const share = (seconds) => (view.total ? `${((seconds / view.total) * 100).toFixed(1)}%` : "-");
    const list = (title, items, what) => el("div", {className: "side"}, el("h4", {text: title}),
      items.length ? el("table", {className: "functions"}, el("tbody", {}, ...items.slice(0, 50).map((item) =>
        el("tr", {className: item.name >= 0 ? "function" : "", tabindex: item.name >= 0 ? "0" : "-1",
          onclick: () => { if (item.name >= 0) this.choose(item.name); },
          onkeydown: (event) => { if (event.key === "Enter" && item.name >= 0) this.choose(item.name); }},
          el("td", {className: "fname", text: item.name >= 0 ? this.calls.labels[item.name] : "(thread's top)"}),
          el("td", {className: "num", text: String(item.calls)}),
          el("td", {className: "num", text: duration(item.time)}),
          el("td", {className: "num", text: share(item.time)}))))) : el("p", {className: "facts", text: what}));
    return el("section", {className: "sandwich"},
      el("h3", {text: this.calls.labels[name]}),
      el("div", {className: "facts", text: `${counted(view.calls, "call")} · ${duration(view.total)} in all · ` +
        `${duration(view.untraced)} (${share(view.untraced)}) in its own code and untraced calls`}),
      list("Called by", view.callers, "no callers"),
      list("Calls", view.callees, "no traced callees"));
  }
}
