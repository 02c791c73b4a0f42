// The library's page of the browser test. Like page.js it asks its origin for the calls to make
// (/calls.json), makes each in turn, shows what it saw and sends the whole record back (POST
// /report), judging nothing; but it calls the page authors' library (served as
// /quorvancert.js), not fetch(). An entry names the library call ("permission", "status",
// "makeKey", "storedKey") and, where it is not the default, the service's base.
import { QuorvanCert, QuorvanCertError } from "./quorvancert.js";

// What the call resolved to, or what it rejected with.
async function call(action, base) {
  const service = new QuorvanCert(base ? { base } : {});
  try {
    return { value: await service[action]() };
  } catch (error) {
    const seen = { name: error.name, message: error.message,
                   isQuorvanCertError: error instanceof QuorvanCertError };
    if (seen.isQuorvanCertError) {
      Object.assign(seen, { code: error.code, httpStatus: error.httpStatus,
                            permission: error.permission });
    }
    return { error: seen };
  }
}

function show(entry) {
  const row = document.createElement("tr");
  const request = `${entry.action}()${entry.base ? ` at ${entry.base}` : ""}`;
  // Control characters made visible, so that a byte 0x01 shows as \u0001.
  for (const [text, className] of [[entry.name, ""], [request, "seen"],
                                   [JSON.stringify(entry.seen, null, 1), "seen"]]) {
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

async function main() {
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
    const seen = await call(c.action, c.base);
    results.push({ name: c.name, seen });
    show({ ...c, seen });
  }
  document.getElementById("state").textContent = `done: ${results.length} calls`;
  await report({ origin: location.origin, userAgent: navigator.userAgent, results });
}

main().catch(async (error) => {
  document.getElementById("state").textContent = `page failed: ${error}`;
  try {
    await report({ origin: location.origin, pageError: String(error && error.stack || error) });
  } catch (ignored) {
    // The test then times out waiting for the report, and says so.
  }
});
