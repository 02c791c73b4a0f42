// What both pages of the browser test do around their calls: ask the page's origin for the calls
// to make (/calls.json), make each in turn, show what was seen and send the whole record back
// (POST /report). They judge nothing: the test does. A page gives `runCalls` how to make one call
// (`make(entry)`: what was seen), how to name it in the table (`request(entry)`) and how to show
// what was seen (`seenText(seen)`).
"use strict";

function show(entry, request, seenText) {
  const row = document.createElement("tr");
  for (const [text, className] of [[entry.name, ""], [request(entry), "seen"],
                                   [seenText(entry.seen), "seen"]]) {
    const cell = document.createElement("td");
    cell.textContent = text;
    if (className) cell.className = className;
    row.appendChild(cell);
  }
  document.getElementById("calls").appendChild(row);
}

async function report(record) {
  await fetch("/report", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(record),
  });
}

async function makeCalls({ make, request, seenText }) {
  document.getElementById("origin").textContent = location.origin;
  const calls = await (await fetch("/calls.json")).json();
  const results = [];
  for (const c of calls) {
    // The test changes something around the service before this call (same origin, answered
    // once it is done).
    if (c.prepare) {
      const prepared = await fetch(`/prepare/${c.prepare}`, { method: "POST" });
      if (!prepared.ok) throw new Error(`prepare ${c.prepare}: ${await prepared.text()}`);
    }
    const seen = await make(c);
    results.push({ name: c.name, seen });
    show({ ...c, seen }, request, seenText);
  }
  document.getElementById("state").textContent = `done: ${results.length} calls`;
  await report({ origin: location.origin, userAgent: navigator.userAgent, results });
}

function runCalls(page) {
  makeCalls(page).catch(async (error) => {
    document.getElementById("state").textContent = `page failed: ${error}`;
    try {
      await report({ origin: location.origin, pageError: String(error && error.stack || error) });
    } catch (ignored) {
      // The test then times out waiting for the report, and says so.
    }
  });
}
