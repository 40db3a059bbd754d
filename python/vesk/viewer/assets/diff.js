// vesk viewer: two runs of a test side by side, where they part and what differs.
"use strict";

// Offers the other stored runs of the current trace's test for comparison.
async function offerComparison(summary) {
  const button = $("view-diff");
  let runs;
  try {
    runs = await api(`/api/traces?test=${encodeURIComponent(summary.test_nodeid)}&limit=50`);
  } catch (error) { return; }
  const others = runs.filter((run) => run.trace_id !== summary.trace_id && run.test_nodeid === summary.test_nodeid);
  if (!current || current.id !== summary.trace_id) return;
  button.hidden = !others.length;
  const box = $("diff");
  const select = el("select", {id: "diff-with", "aria-label": "the run to compare with"},
    ...others.map((run) => el("option", {value: run.trace_id, text: `${when(run.created_at)} · ${run.outcome || "?"} · ${run.trace_id}`})));
  // The most useful comparison: a failed run with the last passed one, and the other way round.
  const opposite = others.find((run) => (run.outcome === "passed") !== (summary.outcome === "passed"));
  if (opposite) select.value = opposite.trace_id;
  box.replaceChildren(el("form", {className: "diff-choose", onsubmit: (event) => { event.preventDefault(); showDiff(select.value); }},
    el("label", {}, "Compare with ", select), " ", el("button", {type: "submit", text: "Compare"})),
    el("div", {id: "diff-result"}));
}

async function showDiff(otherId, remember = true) {
  if (!current) return;
  if (remember) writeHash({view: "diff", diff: otherId}, true);
  showView("diff", false);
  const result = $("diff-result") || $("diff").appendChild(el("div", {id: "diff-result"}));
  result.replaceChildren(el("p", {className: "facts", text: "Comparing…"}));
  let comparison;
  try {
    comparison = await api(`/api/diff?a=${encodeURIComponent(current.id)}&b=${encodeURIComponent(otherId)}`);
  } catch (error) {
    result.replaceChildren(el("p", {className: "facts bad", text: `Cannot compare: ${error.message}`}));
    return;
  }
  result.replaceChildren(...diffView(comparison));
}

function diffView(comparison) {
  const [titleA, titleB] = comparison.titles;
  const [outcomeA, outcomeB] = comparison.outcomes;
  const heads = el("div", {className: "diff-sides"},
    el("div", {className: "side"}, el("h4", {}, "A: this run ", badge(outcomeA)), el("div", {className: "facts", text: `${comparison.a} · ${titleA}`})),
    el("div", {className: "side"}, el("h4", {}, "B: ", badge(outcomeB)), el("div", {className: "facts", text: `${comparison.b} · ${titleB}`}),
      el("a", {href: "#", onclick: (event) => { event.preventDefault(); openTrace(comparison.b, {}, true); }, text: "open B"})));
  if (comparison.same) return [heads, el("p", {className: "same", text: "The two runs made the same calls with the same values."})];
  const first = comparison.first;
  const path = (side, call) => el("div", {}, el("ol", {className: "diff-path"}, ...first.path.map((name, depth) => el("li", {
    className: depth === first.path.length - 1 ? "diverges" : "", text: name}))),
    el("div", {className: "facts", text: call !== null && call !== undefined ? `call ${call}` : "not in this run"}));
  const value = (item) => el("div", {className: "value"}, valueNode(item, 0));
  const sides = el("div", {className: "diff-sides"},
    el("div", {className: "side" + (first.call_a === null ? " missing" : "")}, path("a", first.call_a),
      "a" in first ? value(first.a) : null,
      first.call_a !== null ? el("button", {type: "button", className: "go", text: "show in A", onclick: () => openCall(first.call_a)}) : null),
    el("div", {className: "side" + (first.call_b === null ? " missing" : "")}, path("b", first.call_b),
      "b" in first ? value(first.b) : null));
  const summary = el("table", {className: "functions"}, el("thead", {}, el("tr", {}, el("th", {text: "Function"}), el("th", {text: "Differences"}))),
    el("tbody", {}, ...Object.entries(comparison.by_function).map(([name, counts]) => el("tr", {},
      el("td", {className: "fname", text: name}),
      el("td", {text: Object.entries(counts).map(([kind, count]) => `${count} × ${kind}`).join(", ")})))));
  const where = first.thread ? ` on thread ${first.thread}` : "";
  return [heads,
    el("h4", {className: "diverges", text: `First divergence${where}: ${first.kind}` +
      (first.differing_arguments ? ` (${first.differing_arguments.join(", ")})` : "")}),
    sides, el("h4", {text: "Differences by function"}), summary];
}
