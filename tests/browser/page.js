// The page of the browser test. It is served from an origin of its own, asks that origin for the
// list of calls to make (/calls.json), makes each with fetch() in turn (or, for an entry that
// names a permission, asks navigator.permissions about it), shows what it saw and sends the whole
// record back (POST /report). It judges nothing: browser_test.mjs does.
"use strict";

// What a script can see of one fetch(): the answer (status, two headers, and the body
// as text or as its bytes), or the exception that fetch() or the body's reading threw.
async function call(url, init, read) {
  if (read === "image") return { image: await loadImage(url) };
  try {
    // A service that never answers shows as a TimeoutError, not as a page that never reports.
    const response = await fetch(url, { ...init, signal: AbortSignal.timeout(10000) });
    const seen = {
      status: response.status,
      ok: response.ok,
      contentType: response.headers.get("Content-Type"),
      contentLength: response.headers.get("Content-Length"),
    };
    if (read === "bytes") {
      seen.bytes = Array.from(new Uint8Array(await response.arrayBuffer()));
    } else {
      seen.body = await response.text();
    }
    return seen;
  } catch (error) {
    return { error: { name: error.name, message: error.message } };
  }
}

// What an <img> of `url` ends in: "load" or "error" (a page can learn no more of it).
function loadImage(url) {
  return new Promise((resolve) => {
    const image = new Image();
    const timer = setTimeout(() => resolve("timeout"), 10000);
    image.onload = () => { clearTimeout(timer); resolve("load"); };
    image.onerror = () => { clearTimeout(timer); resolve("error"); };
    image.src = url;
  });
}

// What the browser says of a permission, as a page asks before its first call: "granted",
// "prompt" or "denied", or the exception of a browser that does not know the name.
async function permission(name) {
  try {
    return { state: (await navigator.permissions.query({ name })).state };
  } catch (error) {
    return { error: { name: error.name, message: error.message } };
  }
}

function show(entry) {
  const row = document.createElement("tr");
  const request = entry.permission ? `permissions.query({name: "${entry.permission}"})` :
      `${entry.init.method || "GET"} ${entry.url}` +
      Object.entries(entry.init.headers || {}).map(([k, v]) => `\n${k}: ${v}`).join("");
  // Control characters made visible, so that the byte 0x01 shows as \u0001; bytes in hex.
  const hex = entry.seen.bytes &&
      entry.seen.bytes.map((b) => b.toString(16).padStart(2, "0")).join(" ");
  const seen = JSON.stringify({ ...entry.seen, bytes: hex }, null, 1);
  for (const [text, className] of [[entry.name, ""], [request, "seen"], [seen, "seen"]]) {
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
    const seen = c.permission ? await permission(c.permission) : await call(c.url, c.init, c.read);
    const entry = { name: c.name, url: c.url, init: c.init, permission: c.permission, seen };
    results.push({ name: entry.name, seen: entry.seen });
    show(entry);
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
