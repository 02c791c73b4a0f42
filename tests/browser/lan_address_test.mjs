// Browser end-to-end test: a page on the local network points an <img> at this PC's LAN address
// while the service runs with a list of allowed origins that does not name the page. A browser
// sends no Origin with a no-cors <img> and no Sec-Fetch-Site to a plain-HTTP address that is not
// loopback, so the service has only the Host to go by: the key must stay as it was.
//
//   node lan_address_test.mjs --binary <built quorvanCert> [--browser chromium|firefox]
//                             [--executable <the browser's program>]
//
// The test gives itself a network namespace of its own (unshare --net, as root or, where user
// namespaces are allowed, as a mapped root; skipped otherwise) with loopback and one veth pair,
// on which the service's LAN address (SERVICE_HOST) and the page's (PAGE_HOST) live; then it runs
// again inside it (--inside). Nothing on the machine's own network changes, and port 9999 there
// is not used. In the namespace: the program, copied into a temporary directory, on port 9999
// (every local address) with the list; the page's origin on the page's address, which serves
// page.html and page.js and the calls to make; and a probe server on the service's address that
// records what the browser sends for an <img>. Every wait is bounded; the browser's process group
// and the service are stopped and the temporary directory removed whatever happens.

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { describe, it, before, after } from "node:test";
import { PAGE, awaitReport, canConnect, cleanUpOnExit, closeSession, exitStatus, exited, killNow,
         listen, parseArgs, readBody, readIn, startCopy, stopChild, stopGroup, tail,
         writeUserJs } from "./support.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SERVICE_HOST = "10.77.0.1";
const PAGE_HOST = "10.77.0.2";
const SERVICE_PORT = 9999;
const SERVICE = `http://${SERVICE_HOST}:${SERVICE_PORT}`;
const KEY_FILE_NAME = "mirtasolvend.tbl";
const LISTED = "https://portal.example";
const PRESET_KEY = "\u0001" + "20261217050000123456AC";

const SERVICE_START_BOUND_MS = 30_000;  // ceilings: each wait ends when its condition holds
const PAGE_BOUND_MS = 60_000;  // from the browser's start to the page's report
const STOP_BOUND_MS = 20_000;

// The namespace's links: loopback, and a veth pair whose one end holds both addresses.
const NETWORK_SETUP = [
  "ip link set lo up",
  "ip link add quorvan0 type veth peer name quorvan1",
  `ip addr add ${SERVICE_HOST}/24 dev quorvan0`,
  `ip addr add ${PAGE_HOST}/24 dev quorvan0`,
  "ip link set quorvan1 up",
  "ip link set quorvan0 up",
].join(" && ");

// Firefox: nothing that reaches out on its own (there is no way out of the namespace anyway,
// but every attempt would be noise and time), no first-run pages.
const FIREFOX_PREFS = {
  "app.normandy.enabled": false,
  "app.update.disabledForTesting": true,
  "browser.aboutwelcome.enabled": false,
  "browser.shell.checkDefaultBrowser": false,
  "browser.startup.homepage_override.mstone": "ignore",
  "browser.startup.page": 0,
  "datareporting.policy.dataSubmissionEnabled": false,
  "network.captive-portal-service.enabled": false,
  "network.connectivity-service.enabled": false,
  "network.proxy.type": 0,
  "services.settings.server": "data:,#no-remote-settings",
  "toolkit.telemetry.enabled": false,
};

const ENGINES = {
  chromium: {
    title: "Chromium",
    executable: "/usr/bin/chromium",
    args: (profile, url) => [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--no-proxy-server", `--user-data-dir=${profile}`, url],
    prepareProfile: () => {},
    env: {},
    refusal: "Failed to fetch",
  },
  firefox: {
    title: "Firefox",
    executable: "/usr/bin/firefox-esr",
    args: (profile, url) => ["--headless", "--no-remote", "--new-instance", "--profile", profile,
                             url],
    prepareProfile: (profile) => writeUserJs(profile, FIREFOX_PREFS),
    env: { MOZ_REMOTE_SETTINGS_DEVTOOLS: "1" },
    refusal: "NetworkError when attempting to fetch resource.",
  },
};

// ---- The calls the page makes, in this order, and what each must show ----

const ascii = (text) => Array.from(text, (c) => c.charCodeAt(0));

function theCalls(probeOrigin) {
  return [
    // What the service gets from such an <img>, seen by a server of the test's own at the same
    // address: no Origin. (Fetch Metadata, if any, is printed.)
    { name: "<img> of the LAN address: the browser sends no Origin", url: `${probeOrigin}/probe`,
      read: "image", check: (seen, session) => {
        assert.deepEqual(seen, { image: "error" });
        assert.equal(session.probeRequests.length, 1, "the probe got the <img>'s request");
        const { headers } = session.probeRequests[0];
        assert.equal(headers.origin, undefined, "no Origin");
        assert.equal(headers.host, new URL(probeOrigin).host);
      } },
    // The page reaches the service at that address (no browser rule stops it): a fetch() of it,
    // which carries the page's Origin, is refused by the list and the page reads the refusal.
    { name: "fetch() of INSTALL at the LAN address: refused by the list", url: `${SERVICE}/INSTALL`,
      check: (seen) => assert.deepEqual(seen, { status: 403, ok: false, contentType: "text/html",
                                                contentLength: "9", body: "FORBIDDEN" }) },
    { name: "<img> of SETCERTKEY at the LAN address: the key stays as it was",
      url: `${SERVICE}/SETCERTKEY`, read: "image", check: (seen, session) => {
        assert.deepEqual(seen, { image: "error" });
        assert.deepEqual(session.keyFileAfterPage, ascii(PRESET_KEY), "the key file is as it was");
      } },
    { name: "<img> of SETCERTKEY?x at the LAN address: the key stays as it was",
      url: `${SERVICE}/SETCERTKEY?x=1`, read: "image", check: (seen, session) => {
        assert.deepEqual(seen, { image: "error" });
        assert.deepEqual(session.keyFileAfterPage, ascii(PRESET_KEY), "the key file is as it was");
      } },
  ];
}

// ---- Processes and servers, all bounded ----

class Session {
  constructor({ binary, engine, executable }) {
    this.binary = binary;
    this.engine = engine;
    this.executable = executable;
    this.dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "quorvan-lan-")));
    this.appDir = path.join(this.dir, "app");
    this.keyPath = path.join(this.appDir, KEY_FILE_NAME);
    this.probeRequests = [];
    this.keyFileAfterPage = null;
    this.servers = [];
    this.service = null;
    this.browser = null;
    this.report = null;
  }

  // The program, copied into <temp>/app with the key file beside it, started from "/" with the
  // list, and waited for on the LAN address.
  async startService() {
    fs.mkdirSync(this.appDir, { recursive: true });
    fs.writeFileSync(this.keyPath, PRESET_KEY, "latin1");
    this.service = startCopy(this.binary, this.appDir, this.dir,
                             { QUORVAN_ALLOWED_ORIGINS: LISTED });
    const deadline = Date.now() + SERVICE_START_BOUND_MS;
    while (Date.now() < deadline && !exited(this.service)) {
      if (await canConnect(SERVICE_PORT, 200, SERVICE_HOST)) return;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`the service did not start on ${SERVICE} (${
      exited(this.service) ? exitStatus(this.service) : "still not listening"}); stderr:\n${
      this.read("service.stderr")}`);
  }

  // Records every request; answers as a server of no image would.
  async startProbe() {
    const server = http.createServer(async (request, response) => {
      await readBody(request);
      this.probeRequests.push({ method: request.method, url: request.url,
                                headers: request.headers });
      response.writeHead(200, { "Content-Type": "text/plain" }).end("OK");
    });
    this.servers.push(server);
    return `http://${SERVICE_HOST}:${await listen(server, SERVICE_HOST)}`;
  }

  async startPageOrigin(calls, onReport) {
    const files = PAGE;
    const server = http.createServer(async (request, response) => {
      const body = await readBody(request);
      const reply = (status, type, content) =>
        response.writeHead(status, { "Content-Type": type, "Cache-Control": "no-store" })
            .end(content);
      const route = request.url.split("?")[0];
      if (request.method === "GET" && files[route]) {
        const [file, type] = files[route];
        reply(200, type, fs.readFileSync(path.join(HERE, file)));
      } else if (request.method === "GET" && route === "/calls.json") {
        reply(200, "application/json", JSON.stringify(
            calls.map(({ name, url, read }) => ({ name, url, init: {}, read }))));
      } else if (request.method === "POST" && route === "/report") {
        reply(200, "text/plain", "thanks");
        onReport(JSON.parse(body));
      } else {
        reply(404, "text/plain", "no such thing");
      }
    });
    this.servers.push(server);
    return `http://${PAGE_HOST}:${await listen(server, PAGE_HOST)}`;
  }

  startBrowser(url) {
    const profile = path.join(this.dir, "profile");
    const home = path.join(this.dir, "home");
    fs.mkdirSync(profile);
    fs.mkdirSync(home);
    this.engine.prepareProfile(profile);
    const env = { ...process.env, ...this.engine.env, HOME: home,
                  XDG_CACHE_HOME: path.join(home, ".cache"),
                  XDG_CONFIG_HOME: path.join(home, ".config") };
    const out = fs.openSync(path.join(this.dir, "browser.log"), "a");
    this.browser = spawn(this.executable, this.engine.args(profile, `${url}/`),
                         { detached: true, env, stdio: ["ignore", out, out] });
    fs.closeSync(out);
  }

  // The page's report; rejects when the browser ends first or the bound passes.
  async runPage(calls) {
    let onReport;
    const reported = new Promise((resolve) => { onReport = resolve; });
    const page = await this.startPageOrigin(calls, onReport);
    this.startBrowser(page);
    this.report = await awaitReport(this.browser, this.engine, reported, PAGE_BOUND_MS,
                                    "the page");
    this.keyFileAfterPage = Array.from(fs.readFileSync(this.keyPath));
    if (this.report.pageError) throw new Error(`the page failed: ${this.report.pageError}`);
    return this.report;
  }

  async stopBrowser() { await stopGroup(this.browser, STOP_BOUND_MS); }

  async stopService() { await stopChild(this.service, STOP_BOUND_MS); }

  close() { return closeSession(this); }

  killNow() { killNow(this); }

  read(name) { return readIn(this.dir, name); }
}

// ---- The namespace ----

// The unshare command line that gives the namespace, or the reason there is none.
function namespaceCommand() {
  const flags = process.getuid() === 0 ? ["--net"] : ["--map-root-user", "--net"];
  const probe = spawnSync("unshare", [...flags, "/bin/sh", "-c", NETWORK_SETUP],
                          { encoding: "utf8" });
  if (probe.error) return { reason: `no unshare: ${probe.error.message}` };
  if (probe.status !== 0) {
    return { reason: `unshare ${flags.join(" ")} with a veth pair failed: ${
      probe.stderr.trim() || exitStatus(probe)}` };
  }
  return { flags };
}

// ---- Command line ----

const argv = process.argv.slice(2);
const args = parseArgs(argv, ENGINES, { "--inside": "inside" });
const title = `a page on the local network, an <img> of this PC's LAN address, a list that does ` +
              `not name the page, in ${args.engine.title}`;

if (!args.inside) {
  // Again, inside a namespace of its own; its TAP output and exit code are this run's.
  const { flags, reason } = namespaceCommand();
  if (reason) {
    describe(title, { skip: reason }, () => {});
  } else {
    const child = spawn("unshare", [...flags, "/bin/sh", "-c", `${NETWORK_SETUP} && exec "$@"`,
                                    "sh", process.execPath, fileURLToPath(import.meta.url),
                                    ...argv, "--inside"], { stdio: "inherit" });
    for (const s of ["SIGINT", "SIGTERM", "SIGHUP"]) process.on(s, () => child.kill(s));
    child.on("exit", (code, signal) => process.exit(signal ? 1 : code));
  }
} else {
  let current = null;
  cleanUpOnExit(() => current);

  describe(title, () => {
    let failed = false;
    let seen = new Map();
    let calls = theCalls("");
    before(async () => {
      current = new Session(args);
      try {
        await current.startService();
        calls = theCalls(await current.startProbe());
        const report = await current.runPage(calls);
        seen = new Map(report.results.map((r) => [r.name, r.seen]));
        await current.stopBrowser();
        await current.stopService();
      } catch (error) {
        failed = true;
        throw error;
      }
    }, { timeout: SERVICE_START_BOUND_MS + PAGE_BOUND_MS + 4 * STOP_BOUND_MS });

    after(async () => {
      for (const { url, headers } of current?.probeRequests ?? []) {
        const metadata = Object.entries(headers).filter(([name]) => name.startsWith("sec-fetch-"));
        console.log(`# the probe's ${url} came with ${
          metadata.length ? metadata.map(([n, v]) => `${n}: ${v}`).join(", ") :
                            "no Fetch Metadata"}`);
      }
      if (failed) {
        console.log(`--- page's report:\n${JSON.stringify(current?.report, null, 1)}`);
        console.log(`--- ${args.engine.title}'s output:\n${tail(current?.read("browser.log") ?? "", 200)}`);
        console.log(`--- the service's stderr:\n${current?.read("service.stderr")}`);
      }
      await current?.close();
      current = null;
    });

    for (const c of theCalls("http://probe")) {
      it(c.name, () => {
        try {
          assert.ok(seen.has(c.name), "the page made this call");
          calls.find((d) => d.name === c.name).check(seen.get(c.name), current);
        } catch (error) {
          failed = true;
          throw error;
        }
      });
    }
  });
}
