// The library against the real program: a copy of the built quorvanCert, run from a temporary
// directory on port 9999, and stand-ins on ephemeral loopback ports for what the program never
// does (answer slowly, answer something else, refuse the caller). Imported by the package's own
// name, so through its "exports". Node.js has no permission to reach this device: every call
// that gets no answer is "not-running".
//
//   QUORVAN_BINARY=<built quorvanCert> node --test clients/js/test/service.test.mjs

import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { describe, it, before, after } from "node:test";
import { QuorvanCert, QuorvanCertError } from "quorvancert-client";

const SERVICE_PORT = 9999;
const KEY_FILE_NAME = "mirtasolvend.tbl";
const KEY_FORM = /^\d{4}(0[1-9]|1[0-2])(0[1-9]|[12]\d|3[01])([01]\d|2[0-3])[0-5]\d[0-5]\d\d{7}C$/;
// Ceilings for a loaded machine: a quiet one needs a tenth of each.
const START_BOUND_MS = 10_000;
const STOP_BOUND_MS = 10_000;

// ---- The program ----

function exited(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

function waitExit(child, bound) {
  if (exited(child)) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), bound);
    child.once("exit", () => { clearTimeout(timer); resolve(true); });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: "127.0.0.1", port });
    const done = (ok) => { socket.destroy(); resolve(ok); };
    socket.setTimeout(1000, () => done(false));
    socket.once("connect", () => done(true));
    socket.once("error", () => done(false));
  });
}

class Program {
  constructor(binary) {
    // The real path: the program names its key file by its own directory's real path.
    this.dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "quorvan-js-client-")));
    this.keyPath = path.join(this.dir, KEY_FILE_NAME);
    this.program = path.join(this.dir, "quorvanCert");
    fs.copyFileSync(binary, this.program);
    fs.chmodSync(this.program, 0o755);
    this.child = null;
    this.stderr = "";
  }

  async start() {
    this.child = spawn(this.program, [], { cwd: "/", stdio: ["ignore", "ignore", "pipe"] });
    this.child.stderr.on("data", (chunk) => { this.stderr += chunk; });
    const deadline = Date.now() + START_BOUND_MS;
    while (Date.now() < deadline && !exited(this.child)) {
      // A program that cannot bind the port ends at once: only one still running counts.
      if (await canConnect(SERVICE_PORT) && !await waitExit(this.child, 250)) return;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    throw new Error(`the program did not start on port ${SERVICE_PORT}: ${this.stderr}`);
  }

  async stop() {
    if (!this.child || exited(this.child)) return;
    this.child.kill("SIGTERM");
    if (!await waitExit(this.child, STOP_BOUND_MS)) {
      this.child.kill("SIGKILL");
      await waitExit(this.child, STOP_BOUND_MS);
      throw new Error("the program did not stop on SIGTERM");
    }
  }

  keyFile() {
    return fs.readFileSync(this.keyPath, "latin1");
  }

  // Whatever stands at the key file's path, replaced by `what`: a file's content, or "directory".
  setKeyFile(what) {
    fs.rmSync(this.keyPath, { recursive: true, force: true });
    if (what === "directory") fs.mkdirSync(this.keyPath);
    else if (what !== null) fs.writeFileSync(this.keyPath, what, "latin1");
  }

  remove() {
    if (this.child && !exited(this.child)) this.child.kill("SIGKILL");
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// ---- Stand-ins for what the program never does ----

// An HTTP server on an ephemeral loopback port: `handle(request, response)` answers; every
// request it got is kept.
async function standIn(handle) {
  const requests = [];
  const server = http.createServer((request, response) => {
    requests.push({ method: request.method, url: request.url, headers: request.headers });
    handle(request, response);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// A loopback port where nothing listens: one just taken and given back.
async function unusedBase() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return `http://127.0.0.1:${port}`;
}

// Answers as the program does: these headers, one body, connection closed.
function answerWith(status, body) {
  return (request, response) => response.writeHead(status, {
    "Connection": "close", "Content-Encoding": "UTF-8", "Content-Type": "text/html",
    "Content-Length": Buffer.byteLength(body), "Access-Control-Allow-Origin": "*",
  }).end(body);
}

// ---- Checks ----

// `promise` rejects with a QuorvanCertError of `code` (and `message`, `httpStatus` if given).
async function rejectsWith(promise, { code, message, httpStatus }) {
  await assert.rejects(promise, (error) => {
    assert.ok(error instanceof QuorvanCertError, `a QuorvanCertError, not ${error}`);
    assert.ok(error instanceof Error);
    assert.equal(error.name, "QuorvanCertError");
    assert.equal(error.code, code, error.message);
    if (message instanceof RegExp) assert.match(error.message, message);
    else if (message !== undefined) assert.equal(error.message, message);
    if (httpStatus !== undefined) assert.equal(error.httpStatus, httpStatus);
    return true;
  });
}

const NOT_RUNNING = { code: "not-running",
                      message: /does not answer: it is not installed, or not running/ };

// Every call, where nothing answers at `base`.
async function nothingAnswers(base) {
  const service = new QuorvanCert({ base });
  const status = await service.status();
  assert.deepEqual({ ...status, message: undefined },
                   { state: "not-running", permission: null, message: undefined });
  assert.match(status.message, NOT_RUNNING.message);
  await rejectsWith(service.makeKey(), { ...NOT_RUNNING, httpStatus: null });
  await rejectsWith(service.storedKey(), NOT_RUNNING);
}

// ---- The real program ----

const binary = process.env.QUORVAN_BINARY;

describe("the library against the real program", { skip: !binary && "QUORVAN_BINARY not set" },
         () => {
  let program;
  const service = new QuorvanCert();

  before(async () => {
    program = new Program(binary);
    await program.start();
  });
  after(async () => {
    try {
      await program?.stop();
    } finally {
      program?.remove();
    }
  });

  it("status() is ready", async () => {
    assert.deepEqual(await service.status(), { state: "ready", permission: null,
                                               message: "The certificate service is running." });
  });

  it("storedKey() is null where there is no key file", async () => {
    program.setKeyFile(null);
    assert.equal(await service.storedKey(), null);
  });

  it("makeKey() makes and stores a key, which storedKey() reads back", async () => {
    const key = await service.makeKey();
    assert.match(key, KEY_FORM);
    assert.equal(program.keyFile(), "\u0001" + key, "the key file holds the byte 0x01 and the key");
    assert.equal(await service.storedKey(), key);
    const next = await service.makeKey();
    assert.notEqual(next, key, "every call makes a new key");
    assert.equal(await service.storedKey(), next);
  });

  // A key file edited by hand comes back as it is; only a leading 0x01 is dropped.
  for (const [content, expected, what] of [
    ["20261217050000123456AC", "20261217050000123456AC", "a key without the byte 0x01"],
    ["\u0001my own key\r\n", "my own key\r\n", "another text after 0x01, line ending kept"],
    ["\u0001\u0001twice", "\u0001twice", "two bytes 0x01: one is dropped"],
    ["NOFOUND\n", "NOFOUND\n", "a text that only looks like the answer for no key"],
    ["", "", "an empty key file"],
  ]) {
    it(`storedKey() of a key file edited by hand: ${what}`, async () => {
      program.setKeyFile(content);
      assert.equal(await service.storedKey(), expected);
    });
  }

  it("makeKey() and storedKey() fail with the program's reason where the key file is a " +
     "directory; status() is still ready", async () => {
    program.setKeyFile("directory");
    await rejectsWith(service.makeKey(), {
      code: "failed", httpStatus: 500,
      message: `Cannot write file "${program.keyPath}". Is a directory` });
    await rejectsWith(service.storedKey(), {
      code: "failed", httpStatus: 500,
      message: new RegExp(`^Cannot open file "${program.keyPath.replace(/[.]/g, "\\.")}"\\. ` +
                          "It is a directory") });
    assert.equal((await service.status()).state, "ready");
    program.setKeyFile(null);
    assert.match(await service.makeKey(), KEY_FORM, "the next save succeeds");
  });

  it("nothing answers on a port where nothing listens", async () => {
    await nothingAnswers(await unusedBase());
  });

  it("nothing answers once the program has stopped", async () => {
    await program.stop();
    await nothingAnswers("http://127.0.0.1:9999");
  });
});

// ---- What the program never does ----

describe("the library against stand-ins", () => {
  it("sends simple requests only: GET, no header of its own, no body", async () => {
    const server = await standIn(answerWith(200, "INSTALLED"));
    try {
      await new QuorvanCert({ base: server.base }).status();
      assert.equal(server.requests.length, 1);
      const [request] = server.requests;
      assert.equal(request.method, "GET");
      assert.equal(request.url, "/INSTALL");
      // What fetch() sends on its own; no Content-Type, Authorization, cookie or X- header.
      const own = Object.keys(request.headers).filter((name) => ![
        "host", "connection", "accept", "accept-language", "accept-encoding", "user-agent",
        "sec-fetch-mode", "pragma", "cache-control"].includes(name));
      assert.deepEqual(own, []);
    } finally {
      await server.close();
    }
  });

  it("keeps a path in the base, and drops a trailing slash", async () => {
    const server = await standIn(answerWith(200, "INSTALLED"));
    try {
      const service = new QuorvanCert({ base: `${server.base}/service/` });
      assert.equal(service.base, `${server.base}/service`);
      assert.equal((await service.status()).state, "ready");
      assert.equal(server.requests[0].url, "/service/INSTALL");
    } finally {
      await server.close();
    }
  });

  it("forbidden: the program's refusal of a site not on its list", async () => {
    const server = await standIn(answerWith(403, "FORBIDDEN"));
    try {
      const service = new QuorvanCert({ base: server.base });
      const status = await service.status();
      assert.equal(status.state, "forbidden");
      assert.match(status.message, /does not serve this site/);
      for (const call of [service.makeKey(), service.storedKey()]) {
        await rejectsWith(call, { code: "forbidden", httpStatus: 403 });
      }
    } finally {
      await server.close();
    }
  });

  // What answers is not the program; each call is made against its own stand-in.
  for (const [what, call, status, body] of [
    ["status(): another body", "status", 200, "INSTALLED\n"],
    ["status(): not found", "status", 404, "no such thing"],
    ["status(): 403 without the program's body", "status", 403, "Forbidden by a proxy"],
    ["status(): a 500", "status", 500, "Internal error"],
    ["makeKey(): no key", "makeKey", 200, "<html>hello</html>"],
    ["makeKey(): a key too short", "makeKey", 200, "2026121705000012345C"],
    ["makeKey(): a 500 without a reason", "makeKey", 500, ""],
    ["storedKey(): a redirect", "storedKey", 302, ""],
  ]) {
    it(`bad-answer: ${what}`, async () => {
      const server = await standIn(answerWith(status, body));
      try {
        await rejectsWith(new QuorvanCert({ base: server.base })[call](), {
          code: "bad-answer", httpStatus: status,
          message: new RegExp(`^Something else than the certificate service answers at ${
            server.base}: status ${status}`) });
      } finally {
        await server.close();
      }
    });
  }

  // Stand-ins that never finish their answer: each call gives up after timeoutMs.
  for (const [what, handle] of [
    ["no answer at all", () => {}],
    ["the head, then nothing", (request, response) => {
      response.writeHead(200, { "Content-Type": "text/html", "Content-Length": 9 });
      response.write("INST");
    }],
  ]) {
    it(`timeout: ${what}`, async () => {
      const server = await standIn(handle);
      try {
        const service = new QuorvanCert({ base: server.base, timeoutMs: 300 });
        for (const call of ["status", "makeKey", "storedKey"]) {
          const started = Date.now();
          await rejectsWith(service[call](), { code: "timeout",
            message: "The certificate service did not answer within 0.3 seconds." });
          assert.ok(Date.now() - started >= 250, `${call} waited for the timeout`);
        }
      } finally {
        await server.close();
      }
    });
  }

  it("refuses options it cannot use", () => {
    for (const [options, kind] of [
      [{ base: "127.0.0.1:9999" }, TypeError], [{ base: "ftp://127.0.0.1:9999" }, TypeError],
      [{ base: "http://127.0.0.1:9999/?x=1" }, TypeError],
      [{ base: "http://user@127.0.0.1:9999" }, TypeError],
      [{ timeoutMs: 0 }, RangeError], [{ timeoutMs: "3000" }, RangeError],
      [{ timeoutMs: Infinity }, RangeError], [{ promptTimeoutMs: -1 }, RangeError],
    ]) {
      assert.throws(() => new QuorvanCert(options), kind, JSON.stringify(options));
    }
    const service = new QuorvanCert();
    assert.deepEqual([service.base, service.timeoutMs, service.promptTimeoutMs],
                     ["http://127.0.0.1:9999", 3000, 300000]);
  });

  it("permission() is null where there is no such permission", async () => {
    assert.equal(await new QuorvanCert().permission(), null);
  });
});

// ---- What a browser's permission decides ----

// Runs `body` with a browser's navigator.permissions (`states` maps a permission's name to its
// state; a name it lacks is one the browser does not know) and a page served from `hostname`,
// then takes them away again. `asked` gets every name queried.
async function inBrowser({ states = {}, hostname = "app.example.com" }, body) {
  const asked = [];
  const permissions = {
    query: async ({ name }) => {
      asked.push(name);
      if (!(name in states)) throw new TypeError(`'${name}' is not a valid permission name`);
      return { state: states[name] };
    },
  };
  const saved = ["navigator", "location"].map((name) =>
    [name, Object.getOwnPropertyDescriptor(globalThis, name)]);
  const define = (name, value) => Object.defineProperty(globalThis, name,
      { value, configurable: true, writable: true });
  define("navigator", { permissions });
  define("location", { hostname });
  try {
    return await body(asked);
  } finally {
    for (const [name, descriptor] of saved) {
      if (descriptor) Object.defineProperty(globalThis, name, descriptor);
      else delete globalThis[name];
    }
  }
}

describe("what the browser's permission to reach this device decides", () => {
  // Nothing answers; what the permission reads after the call tells why.
  for (const [what, browser, state, permission] of [
    ["denied: the browser refused", { states: { "loopback-network": "denied" } },
     "blocked", "denied"],
    ["granted: let through, nothing answers", { states: { "loopback-network": "granted" } },
     "not-running", "granted"],
    ["prompt after the call: either (Firefox ESR)", { states: { "loopback-network": "prompt" } },
     "unknown", "prompt"],
    ["no such permission", { states: {} }, "not-running", null],
    ["a state of no meaning here", { states: { "loopback-network": "unexpected" } },
     "not-running", null],
    ["the earlier name, where the browser knows only that",
     { states: { "local-network-access": "denied" } }, "blocked", "denied"],
    ...["localhost", "127.0.0.1", "[::1]"].map((hostname) => [
      `prompt, but the page is served from this PC (${hostname}): never asked`,
      { states: { "loopback-network": "prompt" }, hostname }, "not-running", "prompt"]),
  ]) {
    it(`${what}: ${state}`, async () => {
      const base = await unusedBase();
      await inBrowser(browser, async () => {
        const service = new QuorvanCert({ base });
        const status = await service.status();
        assert.deepEqual({ state: status.state, permission: status.permission },
                         { state, permission });
        await rejectsWith(service.makeKey(), { code: state });
        await assert.rejects(service.storedKey(), (error) =>
          error.code === state && error.permission === permission);
      });
    });
  }

  it("reads loopback-network first, then local-network-access", async () => {
    await inBrowser({ states: { "local-network-access": "granted" } }, async (asked) => {
      assert.equal(await new QuorvanCert().permission(), "granted");
      assert.deepEqual(asked, ["loopback-network", "local-network-access"]);
    });
  });

  it("a call waits promptTimeoutMs while the browser may ask, timeoutMs once it has let a call " +
     "through or where it never asks", async () => {
    let requests = 0;
    const server = await standIn((request, response) => {
      if (++requests === 1) answerWith(200, "INSTALLED")(request, response);
    });
    try {
      await inBrowser({ states: { "loopback-network": "prompt" } }, async () => {
        const within = (seconds) =>
          `The certificate service did not answer within ${seconds} seconds.`;
        const waiting = new QuorvanCert({ base: server.base, timeoutMs: 100,
                                          promptTimeoutMs: 600 });
        assert.equal((await waiting.status()).state, "ready", "the first call is answered");
        await rejectsWith(waiting.makeKey(), { code: "timeout", message: within(0.1) });
        const fresh = new QuorvanCert({ base: server.base, timeoutMs: 100, promptTimeoutMs: 600 });
        await rejectsWith(fresh.makeKey(), { code: "timeout", message: within(0.6) });
      });
      // A page served from this PC is never asked.
      await inBrowser({ states: { "loopback-network": "prompt" }, hostname: "localhost" },
                      async () => rejectsWith(
                          new QuorvanCert({ base: server.base, timeoutMs: 100 }).makeKey(),
                          { code: "timeout", message: /within 0.1 seconds/ }));
    } finally {
      await server.close();
    }
  });
});
