// The page of the browser test, served from an origin of its own: it makes each of the calls its
// origin gives with fetch() (or, for an entry that names a permission, asks navigator.permissions
// about it); page_common.js does the rest.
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

runCalls({
  make: (c) => c.permission ? permission(c.permission) : call(c.url, c.init, c.read),
  request: (entry) => entry.permission ? `permissions.query({name: "${entry.permission}"})` :
      `${entry.init.method || "GET"} ${entry.url}` +
      Object.entries(entry.init.headers || {}).map(([k, v]) => `\n${k}: ${v}`).join(""),
  // Control characters made visible, so that the byte 0x01 shows as \u0001; bytes in hex.
  seenText: (seen) => JSON.stringify(
      { ...seen, bytes: seen.bytes && seen.bytes.map((b) => b.toString(16).padStart(2, "0"))
                                                 .join(" ") }, null, 1),
});
