// vesk viewer: the flame chart. Every call of the trace, one lane per thread
// and one per asyncio task (after its thread's), drawn on a canvas at the device's pixel ratio. Calls narrower than a pixel
// are merged into a block that stays visible; nothing is dropped at any zoom.
"use strict";

// ---- the trace's calls in columns (see vesk/render/chart_data.py) ----

const CHART_FLAGS = {ended: 1, raised: 2, resumable: 1 << 7, moduleBody: 1 << 4, classBody: 1 << 5, merged: 1 << 30,
                     shownRaised: 2 ** 31};

function parseChartData(buffer) {
  const bytes = new Uint8Array(buffer);
  const magic = String.fromCharCode(...bytes.subarray(0, 4));
  if (magic !== "VSKC") throw new Error("the server sent no chart data");
  const headerLength = new DataView(buffer).getUint32(4, true);
  const header = JSON.parse(new TextDecoder().decode(bytes.subarray(8, 8 + headerLength)));
  let offset = 8 + headerLength;
  const columns = {};
  for (const column of header.columns) {
    offset += (8 - offset % 8) % 8;
    const count = column.name.startsWith("run_") ? header.runs : header.calls;
    const Kind = column.type === "u32" ? Uint32Array : Float64Array;
    columns[column.name] = new Kind(buffer, offset, count);
    offset += count * Kind.BYTES_PER_ELEMENT;
  }
  return new TraceCalls(header, columns);
}

// The task lanes of one thread (by lane number, in the order first seen), each followed by the
// lanes of the tasks it created, depth first. A task whose creator ran in another thread, or is not
// told, starts a group of its own.
function tasksByCreator(lanes, facts, tasks) {
  const laneOf = new Map(lanes.map((l) => [facts[l].task, l]));
  const creatorOf = new Map(tasks.map((task) => [task.number, task.created_by ?? null]));
  const created = new Map(lanes.map((l) => [l, []]));
  const tops = [];
  for (const l of lanes) {
    const creator = laneOf.get(creatorOf.get(facts[l].task));
    if (creator === undefined || creator === l) tops.push(l);
    else created.get(creator).push(l);
  }
  const order = [];
  const visit = (l) => { order.push(l); for (const child of created.get(l)) visit(child); };
  tops.forEach(visit);
  return order;
}

class TraceCalls {
  constructor(header, columns) {
    this.header = header;
    this.count = header.calls;
    this.labels = header.labels;
    this.parent = columns.parent; // parent number + 1, 0 for a root
    this.depth = columns.depth;
    this.name = columns.name;
    this.thread = columns.thread;
    this.task = columns.task || null; // the asyncio task's number, 0 for none; sent only when there are tasks
    this.tasks = header.tasks || [];
    this.flags = columns.flags;
    this.duration = header.duration;
    // Times from the trace's first time; a call whose start or end was not recorded spans to the trace's edge.
    const first = header.first, count = this.count;
    this.start = new Float64Array(count);
    this.end = new Float64Array(count);
    for (let i = 0; i < count; i++) {
      const start = columns.start[i], end = columns.end[i];
      this.start[i] = start === start ? start - first : 0;
      this.end[i] = end === end ? end - first : header.duration;
    }
    // A large trace's chart comes in pieces (see vesk/render/chart_view.py): each item is a call
    // (its number in `call`) or a block of calls too narrow to draw apart (`merged` calls).
    this.callNumber = columns.call || null;
    this.merged = columns.merged || null;
    this._items = null;
    this.runCall = columns.run_call;
    this.runStart = columns.run_start.map((t) => t - first);
    this.runEnd = columns.run_end.map((t) => t - first);
    this._time = null;
    this._children = null;
    this._lanes = null;
  }

  // The chart's lanes: a thread's first, then those of the tasks first seen in it, each task's
  // followed by those of the tasks it created (in the order first seen), then the next one's.
  // {facts: [{thread, task, name}] by lane, order: lanes top to bottom, lane: per call, depth: per call in its lane}.
  // A call on a task is in its task's lane, from the task's top calls down; every other call in its thread's.
  lanes() {
    if (this._lanes) return this._lanes;
    const threads = this.header.threads;
    const facts = threads.map((thread, t) => ({thread: t, task: 0, name: thread.name}));
    const laneOfTask = new Map(), tasksOfThread = new Map();
    for (const task of this.tasks) {
      laneOfTask.set(task.number, facts.length);
      if (!tasksOfThread.has(task.thread)) tasksOfThread.set(task.thread, []);
      tasksOfThread.get(task.thread).push(facts.length);
      facts.push({thread: task.thread, task: task.number, name: task.name ?? String(task.number)});
    }
    const order = [];
    for (const t of this.header.thread_order) order.push(t, ...tasksByCreator(tasksOfThread.get(t) || [], facts, this.tasks));
    if (!laneOfTask.size || !this.task) return (this._lanes = {facts, order, lane: this.thread, depth: this.depth});
    const lane = new Uint32Array(this.count), depth = new Uint32Array(this.count);
    for (let c = 0; c < this.count; c++) { // parents come before their children
      const onTask = laneOfTask.get(this.task[c]);
      lane[c] = onTask === undefined ? this.thread[c] : onTask;
      const parent = this.parent[c] - 1;
      depth[c] = parent >= 0 && lane[parent] === lane[c] ? depth[parent] + 1 : 0;
    }
    return (this._lanes = {facts, order, lane, depth});
  }

  raised(i) { return (this.flags[i] & CHART_FLAGS.shownRaised) !== 0; }
  isBlock(i) { return (this.flags[i] & CHART_FLAGS.merged) !== 0; }
  number(i) { return this.callNumber ? this.callNumber[i] : i; }
  // The item of call `number`, -1 when this piece does not hold it.
  itemOf(number) {
    if (!this.callNumber) return number >= 0 && number < this.count ? number : -1;
    if (!this._items) {
      this._items = new Map();
      for (let i = 0; i < this.count; i++) if (!this.isBlock(i)) this._items.set(this.callNumber[i], i);
    }
    return this._items.get(number) ?? -1;
  }
  resumable(i) { return (this.flags[i] & CHART_FLAGS.resumable) !== 0; }
  label(i) { return this.labels[this.name[i]]; }

  // The time a call ran: for a generator or coroutine its runs' time, without its suspensions.
  time() {
    if (this._time) return this._time;
    const time = new Float64Array(this.count);
    for (let i = 0; i < this.count; i++) time[i] = this.resumable(i) ? 0 : Math.max(this.end[i] - this.start[i], 0);
    for (let r = 0; r < this.runCall.length; r++) time[this.runCall[r]] += Math.max(this.runEnd[r] - this.runStart[r], 0);
    return (this._time = time);
  }

  // Children of every call as one array: children(i) is a slice of it, in number (start) order.
  children(i) {
    if (!this._children) {
      const count = this.count, firstChild = new Uint32Array(count + 2);
      for (let c = 0; c < count; c++) firstChild[this.parent[c]]++;
      let sum = 0;
      for (let p = 0; p <= count; p++) { const n = firstChild[p]; firstChild[p] = sum; sum += n; }
      firstChild[count + 1] = sum;
      const next = firstChild.slice(), list = new Uint32Array(count);
      for (let c = 0; c < count; c++) list[next[this.parent[c]]++] = c;
      this._children = {firstChild, list};
    }
    const {firstChild, list} = this._children;
    return list.subarray(firstChild[i + 1], firstChild[i + 2]);
  }

  roots(thread) { return Array.from(this.children(-1)).filter((c) => this.thread[c] === thread); }

  // Whether call `c` is `ancestor` or inside it.
  within(c, ancestor) {
    for (let at = c + 1; at; at = this.parent[at - 1]) if (at - 1 === ancestor) return true;
    return false;
  }
}

// ---- spans laid out in lanes: the rectangles the chart draws ----

// Spans sorted by row (a thread's lane, then depth) and, within a row, by start.
class SpanRows {
  constructor(spanCount, rowOf, startOf, endOf, callOf, rowCount) {
    const rowStart = new Uint32Array(rowCount + 1);
    for (let s = 0; s < spanCount; s++) rowStart[rowOf(s) + 1]++;
    for (let r = 0; r < rowCount; r++) rowStart[r + 1] += rowStart[r];
    const at = rowStart.slice(0, rowCount);
    this.start = new Float64Array(spanCount);
    this.end = new Float64Array(spanCount);
    this.call = new Uint32Array(spanCount);
    for (let s = 0; s < spanCount; s++) {
      const position = at[rowOf(s)]++;
      this.start[position] = startOf(s);
      this.end[position] = endOf(s);
      this.call[position] = callOf(s);
    }
    this.rowStart = rowStart;
    for (let r = 0; r < rowCount; r++) this._sortRow(rowStart[r], rowStart[r + 1]);
  }

  _sortRow(from, to) {
    let sorted = true;
    for (let s = from + 1; s < to && sorted; s++) sorted = this.start[s - 1] <= this.start[s];
    if (sorted) return;
    const order = Array.from({length: to - from}, (_, k) => from + k).sort((a, b) => this.start[a] - this.start[b]);
    const start = order.map((s) => this.start[s]), end = order.map((s) => this.end[s]), call = order.map((s) => this.call[s]);
    this.start.set(start, from); this.end.set(end, from); this.call.set(call, from);
  }

  // The first span of row `row` that starts at or after `time`.
  firstFrom(row, time, from = this.rowStart[row]) {
    let low = from, high = this.rowStart[row + 1];
    while (low < high) {
      const middle = (low + high) >>> 1;
      if (this.start[middle] < time) low = middle + 1; else high = middle;
    }
    return low;
  }
}

// The deepest depth of each lane's calls (-1: none), at least `atLeast`'s.
function deepestOfLanes(calls, atLeast = null) {
  const {facts, lane, depth} = calls.lanes();
  const deepest = atLeast ? Int32Array.from(atLeast) : new Int32Array(facts.length).fill(-1);
  for (let i = 0; i < calls.count; i++) deepest[lane[i]] = Math.max(deepest[lane[i]], depth[i]);
  return deepest;
}

// Time order: each call where and when it ran; a generator once per run. `atLeast`: the deepest
// depth of each lane to keep rows for (a large trace's pieces keep the rows of its coarse chart).
function timeOrderLayout(calls, atLeast = null) {
  const {facts, order, lane, depth} = calls.lanes();
  const deepest = deepestOfLanes(calls, atLeast);
  const {lanes, rowCount, rowOfLane} = laneRows(order, facts, (l) => Math.max(deepest[l] + 1, 1));
  const plain = [];
  for (let i = 0; i < calls.count; i++) if (!calls.resumable(i)) plain.push(i);
  const runCount = calls.runCall.length;
  const spanCall = (s) => (s < plain.length ? plain[s] : calls.runCall[s - plain.length]);
  const rows = new SpanRows(plain.length + runCount,
    (s) => rowOfLane[lane[spanCall(s)]] + depth[spanCall(s)],
    (s) => (s < plain.length ? calls.start[plain[s]] : calls.runStart[s - plain.length]),
    (s) => (s < plain.length ? calls.end[plain[s]] : calls.runEnd[s - plain.length]),
    spanCall, rowCount);
  return {kind: "time", rows, lanes, rowCount, deepest, extent: calls.duration, nameOf: (call) => calls.name[call]};
}

// Left-heavy order: per lane, calls of one function under the same caller path merged
// into one box, the heaviest first; widths are total time.
function leftHeavyLayout(calls) {
  const time = calls.time(), names = calls.labels.length;
  const node = new Int32Array(calls.count);
  const key = new Map();
  const {facts, order, lane, depth} = calls.lanes();
  const nodeName = [], nodeParent = [], nodeTotal = [], nodeCalls = [], nodeLane = [], nodeDepth = [], nodeFirst = [];
  for (let c = 0; c < calls.count; c++) { // parents come before their children
    const caller = calls.parent[c] - 1;
    const parent = caller >= 0 && lane[caller] === lane[c] ? node[caller] : -1 - lane[c];
    const k = (parent + facts.length + 1) * (names + 1) + calls.name[c];
    let n = key.get(k);
    if (n === undefined) {
      n = nodeName.length;
      key.set(k, n);
      nodeName.push(calls.name[c]); nodeParent.push(parent); nodeTotal.push(0); nodeCalls.push(0);
      nodeLane.push(lane[c]); nodeDepth.push(depth[c]); nodeFirst.push(c);
    }
    node[c] = n;
    nodeTotal[n] += time[c];
    nodeCalls[n]++;
  }
  const children = new Map(); // parent node (negative: a lane's top) -> its nodes
  for (let n = 0; n < nodeName.length; n++) {
    if (!children.has(nodeParent[n])) children.set(nodeParent[n], []);
    children.get(nodeParent[n]).push(n);
  }
  const nodeStart = new Float64Array(nodeName.length);
  let extent = 0;
  const place = (parent, at) => {
    const list = (children.get(parent) || []).sort((a, b) => nodeTotal[b] - nodeTotal[a]);
    for (const n of list) { nodeStart[n] = at; place(n, at); at += nodeTotal[n]; }
    return at;
  };
  const deepest = new Int32Array(facts.length).fill(-1);
  for (const l of order) extent = Math.max(extent, place(-1 - l, 0));
  for (let n = 0; n < nodeName.length; n++) deepest[nodeLane[n]] = Math.max(deepest[nodeLane[n]], nodeDepth[n]);
  const {lanes, rowCount, rowOfLane} = laneRows(order, facts, (l) => Math.max(deepest[l] + 1, 1));
  const rows = new SpanRows(nodeName.length, (n) => rowOfLane[nodeLane[n]] + nodeDepth[n],
    (n) => nodeStart[n], (n) => nodeStart[n] + nodeTotal[n], (n) => n, rowCount);
  return {kind: "left-heavy", rows, lanes, rowCount, extent, nodeCalls, nodeFirst,
          nameOf: (n) => nodeName[n], firstCallOf: (n) => nodeFirst[n]};
}

// One title row and then one row per depth for each lane, in the order given.
function laneRows(order, facts, rowsOf) {
  const lanes = [], rowOfLane = new Int32Array(facts.length).fill(-1);
  let row = 0;
  for (const l of order) {
    const {thread, task, name} = facts[l];
    lanes.push({lane: l, thread, task, title: row, name});
    rowOfLane[l] = row + 1;
    row += 1 + rowsOf(l);
  }
  return {lanes, rowCount: row, rowOfLane};
}

// ---- drawing and interaction ----

const ROW_HEIGHT = 16, AXIS_HEIGHT = 20, MIN_LABEL_WIDTH = 28;

function niceStep(rough) {
  const power = 10 ** Math.floor(Math.log10(rough));
  for (const factor of [1, 2, 5, 10]) if (factor * power >= rough) return factor * power;
  return 10 * power;
}

// A function's colour: hues from orange round to violet, leaving red to calls that raised.
function hue(name) { return 30 + (name * 47) % 270; }

// The text drawn in a block `fits` characters wide: the whole name, else the
// function's own name (the part after the last dot: "reserve" of
// "shop.Inventory.reserve"), cut with an ellipsis when even that is too long.
// Bodies ("module shop", "class Item body") keep their words.
function blockText(label, fits) {
  if (label.length <= fits) return label;
  const dot = label.lastIndexOf(".");
  const own = dot > 0 && dot < label.length - 1 && !label.includes(" ") ? label.slice(dot + 1) : label;
  return own.length <= fits ? own : own.slice(0, Math.max(fits - 1, 1)) + "…";
}

class FlameChart {
  constructor(canvas, calls, events) {
    this.canvas = canvas;
    this.calls = calls;
    this.events = events; // {select(call), hover(info, x, y), view(t0, t1), chooseFunction(name)}
    this.layouts = {};
    // A large trace: the coarse chart of the whole trace, and the latest piece of a zoomed range.
    this.coarse = calls.header.kind === "coarse" ? calls : null;
    this.detail = null; // {calls, layout, from, to, pixel}
    this._asked = null; // {from, to, px, serial} of the piece asked for last
    this._askTimer = null;
    this._serial = 0;
    this.setOrder("time");
    this.selected = -1;
    this.highlight = null; // {names: Set, calls: Set} or null
    this.hiddenLanes = new Set(); // lanes drawn as their title only
    this.scrollTop = 0;
    this.frameTimes = [];
    this._pending = false;
    this._listen();
    this.resize();
  }

  setOrder(kind) {
    if (this.coarse) kind = "time";
    if (!this.layouts[kind]) this.layouts[kind] = kind === "time" ? timeOrderLayout(this.calls) : leftHeavyLayout(this.calls);
    this.layout = this.layouts[kind];
    this.t0 = 0;
    this.t1 = this.layout.extent || 1e-6;
    this.scrollTop = 0;
    this.request();
  }

  get order() { return this.layout.kind; }

  resize() {
    const ratio = window.devicePixelRatio || 1;
    const width = this.canvas.clientWidth || 800;
    const height = Math.min(AXIS_HEIGHT + this.visibleRowCount() * ROW_HEIGHT + 4, 420);
    this.canvas.style.height = `${height}px`;
    this.canvas.width = Math.round(width * ratio);
    this.canvas.height = Math.round(height * ratio);
    this.ratio = ratio;
    this.width = width;
    this.height = height;
    this.request();
  }

  visibleRowCount() {
    return this.layout.lanes.reduce((sum, lane) => sum + (this.hiddenLanes.has(lane.lane) ? 1 : this.laneRows(lane)), 0);
  }

  laneRows(lane) {
    const index = this.layout.lanes.indexOf(lane);
    const next = this.layout.lanes[index + 1];
    return (next ? next.title : this.layout.rowCount) - lane.title;
  }

  // Rows on screen, top to bottom: {row (layout row), y, lane, depth (-1: the lane's title)}.
  screenRows() {
    const shown = [];
    let y = AXIS_HEIGHT - this.scrollTop;
    for (const lane of this.layout.lanes) {
      const count = this.hiddenLanes.has(lane.lane) ? 1 : this.laneRows(lane);
      for (let k = 0; k < count; k++, y += ROW_HEIGHT) {
        if (y + ROW_HEIGHT >= AXIS_HEIGHT && y < this.height) shown.push({row: lane.title + k, y, lane, depth: k - 1});
      }
    }
    return shown;
  }

  setView(t0, t1) {
    const extent = this.layout.extent || 1e-6;
    const smallest = Math.max(extent * 1e-9, 1e-9);
    let span = Math.min(Math.max(t1 - t0, smallest), extent);
    t0 = Math.min(Math.max(t0, 0), extent - span);
    this.t0 = t0;
    this.t1 = t0 + span;
    this.request();
    this.events.view?.(this.t0, this.t1);
  }

  zoom(factor, atX = this.width / 2) {
    const at = this.t0 + (atX / this.width) * (this.t1 - this.t0);
    this.setView(at - (at - this.t0) * factor, at + (this.t1 - at) * factor);
  }

  pan(pixels) {
    const shift = (pixels / this.width) * (this.t1 - this.t0);
    this.setView(this.t0 + shift, this.t1 + shift);
  }

  scrollBy(pixels) {
    const most = Math.max(AXIS_HEIGHT + this.visibleRowCount() * ROW_HEIGHT - this.height + 4, 0);
    this.scrollTop = Math.min(Math.max(this.scrollTop + pixels, 0), most);
    this.request();
  }

  // Zooms to a call (or, in left-heavy order, a box) with a margin around it.
  focusSpan(start, end) {
    const margin = (end - start) * 0.1 || (this.t1 - this.t0) * 0.01;
    this.setView(start - margin, end + margin);
  }

  request() {
    if (this._pending) return;
    this._pending = true;
    requestAnimationFrame(() => { this._pending = false; this.draw(); });
  }

  colours() {
    const style = getComputedStyle(this.canvas);
    return {
      text: style.getPropertyValue("--chart-text").trim() || "#1d2430",
      axis: style.getPropertyValue("--dim").trim() || "#6b7482",
      grid: style.getPropertyValue("--line").trim() || "#dde2e8",
      background: style.getPropertyValue("--panel").trim() || "#fff",
      merged: style.getPropertyValue("--merged").trim() || "#9aa5b1",
      lightness: style.getPropertyValue("--box-lightness").trim() || "72%",
    };
  }

  // A large trace: the piece to draw (a zoomed range's when it covers the view, else the coarse
  // chart), asking for a finer one when the view needs it; the latest request wins.
  _choosePiece() {
    if (!this.coarse || this.order !== "time") return;
    const span = this.t1 - this.t0, pixel = span / this.width;
    const covers = (d) => d && d.from <= this.t0 && d.to >= this.t1;
    const detail = covers(this.detail) ? this.detail : null;
    const source = detail || {calls: this.coarse, layout: this.layouts.time};
    this.calls = source.calls;
    this.layout = source.layout;
    const coarseEnough = span >= this.coarse.duration * 0.5;
    if (coarseEnough || (detail && detail.pixel <= pixel * 1.5)) return;
    const asked = this._asked;
    if (asked && asked.from <= this.t0 && asked.to >= this.t1 && (asked.to - asked.from) / asked.px <= pixel * 1.5) return;
    clearTimeout(this._askTimer);
    this._askTimer = setTimeout(() => this._askPiece(), 120);
  }

  _askPiece() {
    const span = this.t1 - this.t0, extent = this.coarse.duration;
    const from = Math.max(this.t0 - span, 0), to = Math.min(this.t1 + span, extent);
    const px = Math.max(Math.round(this.width * (to - from) / span), 1);
    const asked = this._asked = {from, to, px, serial: ++this._serial};
    this.events.fetchPiece?.(from, to, px).then((calls) => {
      if (asked.serial !== this._serial) return; // a later one was asked for
      const layout = timeOrderLayout(calls, this.layouts.time.deepest);
      const rows = this.layouts.time.rowCount;
      this.detail = {calls, layout, from, to, pixel: (to - from) / px};
      this.events.pieceShown?.(this.detail);
      if (layout.rowCount !== rows) this.layouts.time = timeOrderLayout(this.coarse, layout.deepest);
      this.resize();
    }).catch(() => { if (asked.serial === this._serial) this._asked = null; });
  }

  // A large trace's coarse chart made again (once its whole index is read).
  setCoarse(calls) {
    this.coarse = calls;
    this.layouts = {time: timeOrderLayout(calls, this.layouts.time?.deepest)};
    this.calls = calls;
    this.layout = this.layouts.time;
    this.resize(); // deeper levels may have come with it
  }

  draw() {
    this._choosePiece();
    const began = performance.now();
    const context = this.canvas.getContext("2d");
    const colours = this._colours || (this._colours = this.colours());
    context.setTransform(this.ratio, 0, 0, this.ratio, 0, 0);
    context.fillStyle = colours.background;
    context.fillRect(0, 0, this.width, this.height);
    context.font = "11px system-ui, sans-serif";
    context.textBaseline = "middle";
    const scale = this.width / (this.t1 - this.t0);
    const rows = this.layout.rows, calls = this.calls;
    const selected = this.selected, highlight = this.highlight;
    const {lane: laneOf, depth: depthOf} = calls.lanes();
    const selectedItem = selected >= 0 && this.order === "time" ? calls.itemOf(selected) : -1;
    const inSelection = selectedItem >= 0
      ? {lane: laneOf[selectedItem], depth: depthOf[selectedItem], start: calls.start[selectedItem], end: calls.end[selectedItem]}
      : null;
    for (const {row, y, lane, depth} of this.screenRows()) {
      if (depth < 0) {
        context.fillStyle = colours.axis;
        const hidden = this.hiddenLanes.has(lane.lane);
        context.fillText(`${hidden ? "▸" : "▾"} ${lane.task ? "Task" : "Thread"} ${lane.name}`, 4, y + ROW_HEIGHT / 2);
        continue;
      }
      if (this.hiddenLanes.has(lane.lane)) continue;
      let s = Math.max(rows.firstFrom(row, this.t0) - 1, rows.rowStart[row]);
      const last = rows.rowStart[row + 1];
      while (s < last) {
        const start = rows.start[s];
        if (start > this.t1) break;
        const end = rows.end[s];
        if (end < this.t0) { s++; continue; }
        const x0 = (start - this.t0) * scale, x1 = (end - this.t0) * scale;
        const call = rows.call[s];
        if (x1 - x0 >= 1 && calls.isBlock(call)) {
          this._block(context, colours, call, x0, x1, y, highlight);
          s++;
          continue;
        }
        if (x1 - x0 >= 1) {
          this._box(context, colours, call, x0, x1, y, scale, inSelection, highlight, depth);
          s++;
          continue;
        }
        // Calls narrower than a pixel: one block up to the next pixel boundary, never dropped.
        const boundary = this.t0 + (Math.floor(x0) + 1) / scale;
        let next = rows.firstFrom(row, boundary, s + 1);
        if (next - 1 > s && (rows.end[next - 1] - rows.start[next - 1]) * scale >= 1) next--;
        const blockEnd = Math.max((rows.end[next - 1] - this.t0) * scale, Math.floor(x0) + 1);
        context.globalAlpha = this._dimmed(call, inSelection, highlight) ? 0.35 : 1;
        context.fillStyle = next - s > 1 || calls.isBlock(call) ? colours.merged : `hsl(${hue(this.layout.nameOf(call))} 55% ${colours.lightness})`;
        context.fillRect(Math.floor(x0), y + 1, Math.max(blockEnd - Math.floor(x0), 1), ROW_HEIGHT - 2);
        context.globalAlpha = 1;
        s = Math.max(next, s + 1);
      }
    }
    this._axis(context, colours, scale);
    const took = performance.now() - began;
    this.frameTimes.push(took);
    if (this.frameTimes.length > 500) this.frameTimes.splice(0, 250);
  }

  // Calls of a large trace too narrow to draw apart, merged by the server: one block, never dropped.
  _block(context, colours, item, x0, x1, y, highlight) {
    const left = Math.max(x0, -1), right = Math.min(x1, this.width + 1);
    context.globalAlpha = highlight ? 0.35 : 1;
    context.fillStyle = colours.merged;
    context.fillRect(left, y + 1, Math.max(right - left, 1), ROW_HEIGHT - 2);
    context.globalAlpha = 1;
  }

  _dimmed(item, inSelection, highlight) {
    if (highlight && this.calls.isBlock(item)) return true;
    if (highlight) {
      const name = this.layout.nameOf(item);
      const call = this.order === "time" ? this.calls.number(item) : this.layout.firstCallOf(item);
      if (!highlight.names.has(name) && !highlight.calls.has(call)) return true;
    }
    if (inSelection) {
      const calls = this.calls, {lane, depth} = calls.lanes();
      return !(lane[item] === inSelection.lane && calls.start[item] >= inSelection.start &&
               calls.end[item] <= inSelection.end && depth[item] >= inSelection.depth);
    }
    return false;
  }

  _box(context, colours, item, x0, x1, y, scale, inSelection, highlight) {
    const left = Math.max(x0, -1), right = Math.min(x1, this.width + 1);
    const raised = this.order === "time" && this.calls.raised(item);
    context.globalAlpha = this._dimmed(item, inSelection, highlight) ? 0.35 : 1;
    context.fillStyle = raised ? "hsl(0 70% 62%)" : `hsl(${hue(this.layout.nameOf(item))} 55% ${colours.lightness})`;
    context.fillRect(left, y + 1, Math.max(right - left - (right - left > 3 ? 1 : 0), 1), ROW_HEIGHT - 2);
    if (this.order === "time" && this.calls.number(item) === this.selected && !this.calls.isBlock(item)) {
      context.strokeStyle = colours.text;
      context.lineWidth = 2;
      context.strokeRect(left + 1, y + 2, Math.max(right - left - 2, 1), ROW_HEIGHT - 4);
    }
    const width = right - left;
    if (width >= MIN_LABEL_WIDTH) {
      const label = this.calls.labels[this.layout.nameOf(item)];
      const fits = Math.floor((width - 6) / 6.2);
      context.fillStyle = "#111";
      context.fillText(blockText(label, fits), left + 3, y + ROW_HEIGHT / 2 + 0.5);
    }
    context.globalAlpha = 1;
  }

  _axis(context, colours, scale) {
    context.fillStyle = colours.background;
    context.fillRect(0, 0, this.width, AXIS_HEIGHT);
    const step = niceStep((this.t1 - this.t0) / Math.max(this.width / 110, 1));
    context.strokeStyle = colours.grid;
    context.fillStyle = colours.axis;
    context.lineWidth = 1;
    for (let t = Math.ceil(this.t0 / step) * step; t <= this.t1; t += step) {
      const x = Math.round((t - this.t0) * scale) + 0.5;
      context.beginPath(); context.moveTo(x, AXIS_HEIGHT - 6); context.lineTo(x, AXIS_HEIGHT); context.stroke();
      context.fillText(duration(t), x + 3, AXIS_HEIGHT / 2);
    }
    context.beginPath(); context.moveTo(0, AXIS_HEIGHT - 0.5); context.lineTo(this.width, AXIS_HEIGHT - 0.5); context.stroke();
  }

  // What is under the point (x, y) of the canvas: {item, count (merged calls), start, end} or a lane title, or null.
  hit(x, y) {
    const rowAt = this.screenRows().find((shown) => y >= shown.y && y < shown.y + ROW_HEIGHT);
    if (!rowAt) return null;
    if (rowAt.depth < 0) return {lane: rowAt.lane};
    if (this.hiddenLanes.has(rowAt.lane.lane)) return null;
    const rows = this.layout.rows, row = rowAt.row;
    const scale = this.width / (this.t1 - this.t0);
    const at = this.t0 + x / scale, slack = 1 / scale;
    let s = rows.firstFrom(row, at + slack) - 1;
    const first = rows.rowStart[row];
    // The call covering the point, else the calls within a pixel of it.
    for (let k = s; k >= first && k >= s - 2; k--) {
      if (rows.start[k] <= at && rows.end[k] >= at) {
        const item = rows.call[k], block = this.order === "time" && this.calls.isBlock(item);
        return {item, count: block ? this.calls.merged[item] : 1, block, start: rows.start[k], end: rows.end[k]};
      }
    }
    const low = rows.firstFrom(row, at - slack);
    if (s < low || s < first) return null;
    if (rows.end[s] < at - slack) return null;
    const block = this.order === "time" && this.calls.isBlock(rows.call[low]);
    return {item: rows.call[low], count: s - low + 1, block, start: rows.start[low], end: rows.end[s]};
  }

  _listen() {
    const canvas = this.canvas;
    let drag = null;
    canvas.addEventListener("wheel", (event) => {
      event.preventDefault();
      const x = event.offsetX;
      if (event.shiftKey || Math.abs(event.deltaX) > Math.abs(event.deltaY)) this.pan(event.shiftKey ? event.deltaY : event.deltaX);
      else this.zoom(Math.exp(event.deltaY * (event.ctrlKey ? 0.01 : 0.002)), x);
    }, {passive: false});
    canvas.addEventListener("pointerdown", (event) => {
      drag = {x: event.clientX, y: event.clientY, moved: false};
      canvas.setPointerCapture(event.pointerId);
    });
    canvas.addEventListener("pointermove", (event) => {
      if (drag) {
        const dx = event.clientX - drag.x, dy = event.clientY - drag.y;
        if (Math.abs(dx) + Math.abs(dy) > 2) drag.moved = true;
        if (drag.moved) { this.pan(-dx); this.scrollBy(-dy); drag.x = event.clientX; drag.y = event.clientY; }
        return;
      }
      const found = this.hit(event.offsetX, event.offsetY);
      this.events.hover?.(found && found.item !== undefined ? found : null, event.clientX, event.clientY);
    });
    canvas.addEventListener("pointerleave", () => this.events.hover?.(null));
    canvas.addEventListener("pointerup", (event) => {
      const moved = drag && drag.moved;
      drag = null;
      if (moved) return;
      const found = this.hit(event.offsetX, event.offsetY);
      if (!found) return;
      if (found.lane) { this.toggleLane(found.lane.lane); return; }
      if (found.count > 1 || found.block) { this.setView(found.start, found.end); return; }
      this.choose(found.item);
    });
    canvas.addEventListener("keydown", (event) => {
      const keys = {
        "+": () => this.zoom(0.8), "=": () => this.zoom(0.8), "w": () => this.zoom(0.8),
        "-": () => this.zoom(1.25), "s": () => this.zoom(1.25),
        "ArrowLeft": () => this.pan(-this.width / 10), "a": () => this.pan(-this.width / 10),
        "ArrowRight": () => this.pan(this.width / 10), "d": () => this.pan(this.width / 10),
        "ArrowUp": () => this.scrollBy(-ROW_HEIGHT * 3), "ArrowDown": () => this.scrollBy(ROW_HEIGHT * 3),
        "0": () => this.setView(0, this.layout.extent), "Home": () => this.setView(0, this.layout.extent),
        "Enter": () => { if (this.selected >= 0) this.events.select?.(this.selected, true); },
      };
      const action = keys[event.key];
      if (action && !event.ctrlKey && !event.metaKey && !event.altKey) { event.preventDefault(); action(); }
    });
    new ResizeObserver(() => this.resize()).observe(canvas);
    matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => { this._colours = null; this.request(); });
  }

  choose(item) {
    if (this.order === "time") {
      const number = this.calls.number(item);
      this.select(number);
      this.events.select?.(number, false);
    } else {
      this.events.chooseFunction?.(this.layout.nameOf(item));
    }
  }

  select(call) {
    this.selected = call;
    this.request();
  }

  toggleLane(lane) {
    if (this.hiddenLanes.has(lane)) this.hiddenLanes.delete(lane); else this.hiddenLanes.add(lane);
    this.scrollTop = 0;
    this.resize();
  }

  // Shows only the lanes for which `shown(lane)` is true ({lane, thread, task}), every lane when it is null.
  showOnly(shown) {
    this.hiddenLanes = new Set(shown ? this.layout.lanes.filter((lane) => !shown(lane)).map((lane) => lane.lane) : []);
    this.scrollTop = 0;
    this.resize();
  }

  setHighlight(highlight) {
    this.highlight = highlight;
    this.request();
  }
}
