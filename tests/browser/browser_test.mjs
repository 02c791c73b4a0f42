// Browser end-to-end test: a page served from another origin on loopback calls the real service
// on http://127.0.0.1:9999 with fetch() in a headless browser, as a page author's script would.
// The same calls and checks run in either engine: Chromium or Firefox.
//
// Then the same page as a public site's (its origin on 127.0.0.2, an address the browser is told
// to count as public): without a policy the browser refuses its calls to this PC, and the page
// sees the refusal; with the policy a fleet's administrator sets (Chromium: a managed-policy JSON
// file; Firefox: policies.json) the page makes and reads a key with no prompt, and a policy that
// names another site changes nothing. The policy is put in place only for the test's own
// browser: the browser runs in a private mount namespace in which a temporary copy of the policy
// folder, with the test's file added, is bound over the machine's; nothing on the machine
// changes, which the test checks. That needs root; elsewhere the policy runs are skipped with
// the reason.
//
//   node browser_test.mjs --binary <built quorvanCert> [--browser chromium|firefox]
//                         [--executable <the browser's program>]
//   node browser_test.mjs --binary <built quorvanCert> --serve     (by hand: serve until Ctrl-C)
//   node browser_test.mjs --binary <built quorvanCert> --allowed-origins [--browser ...]
//   node browser_test.mjs --binary <built quorvanCert> --library [--browser ...]
//
// With --allowed-origins the service runs with a list of one origin (QUORVAN_ALLOWED_ORIGINS):
// a page of another origin is refused, by fetch() and through an <img>, and leaves the key file
// as it was; then a page of the listed origin reads the key and makes a new one.
//
// With --library the page calls the service through the page authors' library instead of
// fetch(), in runs of its own (library_cases.mjs).
//
// The program is copied into a temporary directory and run from there on port 9999. The test
// starts two servers of its own on ephemeral loopback ports: the page's origin, which serves
// page.html and page.js, the list of calls to make and a place for the page to report what it
// saw; and a control origin, which answers a pre-flight properly or sends no cross-origin lines
// at all, to show that the browser's cross-origin checks are really in force. The browser gets a
// fresh profile and a home directory of its own in the temporary directory. Every wait is
// bounded; the browser (its whole process group) and the service are stopped and the temporary
// directory removed whatever happens; on a failure the browser's and the service's output are
// printed.

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { describe, it, before, after } from "node:test";
import { librarySuites } from "./library_cases.mjs";
import { PAGE, awaitReport, canConnect, cleanUpOnExit, closeSession, exitStatus, exited, killNow,
         listen, parseArgs, readBody, readIn, startCopy, stopChild, stopGroup, tail, waitExit,
         writeUserJs } from "./support.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SERVICE = "http://127.0.0.1:9999";
const SERVICE_PORT = 9999;
const KEY_FILE_NAME = "mirtasolvend.tbl";

// The public page's origin; the page's own server listens there. The other is a site that a
// policy may name instead, where nothing listens.
const PUBLIC_HOST = "127.0.0.2";
const OTHER_HOST = "127.0.0.3";

const SERVICE_START_BOUND_MS = 30_000;  // ceilings: each wait ends when its condition holds
const PAGE_BOUND_MS = 60_000;  // from the browser's start to the page's report
const STOP_BOUND_MS = 20_000;
const CONSOLE_BOUND_MS = 10_000;  // for the browser to log a refusal it has already given the page

// ---- The engines: how each is started, and how it words a refused call ----

// Firefox's preferences for a run on a machine without network: nothing that reaches out on its
// own (updates, telemetry, remote settings, the new tab page's feeds, safe browsing lists, captive
// portal and connectivity probes, speculative connections, plug-in downloads), no first-run or
// welcome pages, no proxy. Firefox heeds the remote settings server's preference only with
// MOZ_REMOTE_SETTINGS_DEVTOOLS set (see `env` below).
const FIREFOX_PREFS = {
  "app.update.disabledForTesting": true,
  "app.normandy.enabled": false,
  "browser.aboutwelcome.enabled": false,
  "browser.newtabpage.activity-stream.testing.shouldInitializeFeeds": false,
  "browser.region.network.url": "",
  "browser.safebrowsing.blockedURIs.enabled": false,
  "browser.safebrowsing.downloads.enabled": false,
  "browser.safebrowsing.malware.enabled": false,
  "browser.safebrowsing.phishing.enabled": false,
  "browser.search.update": false,
  "browser.shell.checkDefaultBrowser": false,
  "browser.startup.homepage_override.mstone": "ignore",
  "browser.startup.page": 0,
  "datareporting.healthreport.uploadEnabled": false,
  "datareporting.policy.dataSubmissionEnabled": false,
  "dom.push.connection.enabled": false,
  "extensions.getAddons.cache.enabled": false,
  "extensions.systemAddon.update.enabled": false,
  "extensions.update.enabled": false,
  "geo.provider.network.url": "",
  "media.gmp-manager.updateEnabled": false,
  "network.captive-portal-service.enabled": false,
  "network.connectivity-service.enabled": false,
  "network.dns.disablePrefetch": true,
  "network.http.speculative-parallel-limit": 0,
  "network.prefetch-next": false,
  "network.proxy.type": 0,
  "services.settings.server": "data:,#no-remote-settings",
  "startup.homepage_welcome_url": "about:blank",
  "telemetry.fog.test.localhost_port": -1,
  "toolkit.telemetry.enabled": false,
  "toolkit.telemetry.reportingpolicy.firstRun": false,
  "toolkit.telemetry.server": "",
};

const ENGINES = {
  chromium: {
    title: "Chromium",
    executable: "/usr/bin/chromium",
    // `publicPage`: the public page's "host:port", or none.
    args: (profile, url, publicPage) => [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--no-proxy-server", "--enable-logging=stderr",  // the console's messages go to stderr too
      ...(publicPage ? [`--ip-address-space-overrides=${publicPage}=public`] : []),
      `--user-data-dir=${profile}`, url],
    prepareProfile: () => {},
    env: {},
    refusal: "Failed to fetch",
    // Its managed policies: every JSON file in this folder.
    policyFolder: () => ({ folder: "/etc/chromium/policies/managed", root: "/etc/chromium" }),
    // The policy names the sites that may call, by origin: the page's lets it through, another
    // site's does not. `lets`: whether the page gets through.
    policies: [
      ...["LoopbackNetworkAllowedForUrls", "LocalNetworkAccessAllowedForUrls"].map((name) =>
        ({ name, lets: true, content: (origin) => ({ [name]: [origin] }) })),
      { name: `LoopbackNetworkAllowedForUrls naming another site (${OTHER_HOST})`, lets: false,
        content: (origin) => {
          const other = new URL(origin);
          other.hostname = OTHER_HOST;
          return { LoopbackNetworkAllowedForUrls: [other.origin] };
        } },
    ].map((policy) => ({ ...policy, file: "quorvan-test.json" })),
    // Headless, it answers its own prompt at once with a refusal, which the permission then
    // reads as "denied"; a policy that lets the page through reads as "granted".
    permission: { refused: { before: "prompt", after: "denied" },
                  letThrough: { before: "granted", after: "granted" } },
    lnaConsole: "Permission was denied for this request to access the `loopback` address space.",
    // Console lines look like `[...:CONSOLE(12)] "message", source: ...`.
    console: (output) => output.split("\n").filter((l) => l.includes(":CONSOLE"))
        .map((l) => l.replace(/^.*:CONSOLE[^\]]*\] /, "")),
    // Every headless run complains about the missing D-Bus.
    noise: /dbus|D-Bus/,
  },
  firefox: {
    title: "Firefox",
    executable: "/usr/bin/firefox-esr",
    args: (profile, url) => ["--headless", "--no-remote", "--new-instance", "--profile", profile,
                             url],
    // A profile's user.js sets its preferences at every start. For a public page's run: its
    // origin counts as public, and the user has set "Block new requests to access to apps and
    // services on this device" (Settings, Permissions, Device apps and services), since headless
    // Firefox leaves its prompt open and the call would wait for it for five minutes.
    prepareProfile: (profile, publicPage) => writeUserJs(profile, {
      ...FIREFOX_PREFS,
      ...(publicPage ? { "network.lna.address_space.public.override": publicPage,
                         "permissions.default.loopback-network": 2 } : {}),
    }),
    env: { MOZ_REMOTE_SETTINGS_DEVTOOLS: "1" },
    refusal: "NetworkError when attempting to fetch resource.",
    // Its policies: /etc/firefox/policies/policies.json where that folder exists, else
    // policies.json in the distribution folder beside the program (Debian's firefox-esr reads
    // no /etc/firefox-esr/policies).
    policyFolder: (executable) => {
      if (fs.existsSync("/etc/firefox/policies")) {
        return { folder: "/etc/firefox/policies", root: "/etc/firefox/policies" };
      }
      const distribution = path.join(path.dirname(fs.realpathSync(executable)), "distribution");
      return { folder: distribution, root: distribution };
    },
    // SkipDomains may name the target (here every site may reach the service) or the calling
    // site (here this site may reach everything local); naming neither lets nothing through.
    policies: [["the service", "127.0.0.1", true], ["the page", PUBLIC_HOST, true],
               ["another site", OTHER_HOST, false]].map(([what, domain, lets]) => ({
      name: `LocalNetworkAccess, SkipDomains naming ${what} (${domain})`,
      lets,
      file: "policies.json",
      content: () => ({ policies: { LocalNetworkAccess: { SkipDomains: [domain] } } }),
    })),
    // Firefox 153 answers "prompt" whatever lets a call through or stops it.
    permission: { refused: { before: "prompt", after: "prompt" },
                  letThrough: { before: "prompt", after: "prompt" } },
    lnaConsole: null,
    // Firefox keeps its console's reasons for a refused call to its developer tools.
    console: () => [],
    // Every headless run says so, and that it draws without a GPU.
    noise: /You are running in headless mode|RenderCompositorSWGL/,
  },
};

// ---- The calls the page makes, in this order, and what it must see ----

const KEY_FORM = /^\d{4}(0[1-9]|1[0-2])(0[1-9]|[12]\d|3[01])([01]\d|2[0-3])[0-5]\d[0-5]\d\d{7}C$/;
const ascii = (text) => Array.from(text, (c) => c.charCodeAt(0));
// A call the browser refused: fetch() rejects with a TypeError, in the engine's own words.
const refused = (seen, all, session) =>
  assert.deepEqual(seen, { error: { name: "TypeError", message: session.engine.refusal } });
// What the page sees of an answer of the service: the status, the two headers that a script of
// another origin may read, and the body (its length by default is the body's).
function answer(body, { status = 200, length = body.length } = {}) {
  return { status, ok: status >= 200 && status < 300, contentType: "text/html",
           contentLength: String(length), body };
}
// The same without the body, for a body checked on its own.
const head = (seen) => ({ ...seen, body: undefined });

// `check(seen, all, session)`: `seen` is what the page saw for this call, `all` maps every call's
// name to what was seen, and `session` holds what the test saw around the page.
function theCalls(controlOrigin) {
  const key = (all) => all.get("SETCERTKEY").body;
  return [
    // The three commands.
    { name: "INSTALL", url: `${SERVICE}/INSTALL`, check: (seen) =>
      assert.deepEqual(seen, answer("INSTALLED")) },
    { name: "GETCERTKEY before any key", url: `${SERVICE}/GETCERTKEY`, check: (seen) =>
      assert.deepEqual(seen, answer("NOFOUND")) },
    { name: "SETCERTKEY", url: `${SERVICE}/SETCERTKEY`, check: (seen) => {
      assert.deepEqual(head(seen), answer(undefined, { length: 22 }));
      assert.match(seen.body, KEY_FORM, "22 characters: date and time, 7 digits, C");
    } },
    { name: "GETCERTKEY as text", url: `${SERVICE}/GETCERTKEY`, check: (seen, all) => {
      assert.equal(seen.body.charCodeAt(0), 0x01, "the first character is U+0001");
      assert.deepEqual(seen, answer("\u0001" + key(all)));
    } },
    { name: "GETCERTKEY as bytes", url: `${SERVICE}/GETCERTKEY`, read: "bytes",
      check: (seen, all) => {
        const { body, ...without } = answer(undefined, { length: 23 });
        assert.deepEqual(seen, { ...without, bytes: [0x01, ...ascii(key(all))] });
      } },

    // Simple requests: no pre-flight, the service's cross-origin lines let the page read them.
    { name: "HEAD INSTALL", url: `${SERVICE}/INSTALL`, init: { method: "HEAD" }, check: (seen) =>
      assert.deepEqual(seen, answer("", { length: 9 })) },
    { name: "POST INSTALL, text body", url: `${SERVICE}/INSTALL`,
      init: { method: "POST", body: "anything" }, check: (seen) =>
        assert.deepEqual(seen, answer("INSTALLED")) },
    { name: "POST INSTALL, form body", url: `${SERVICE}/INSTALL`,
      init: { method: "POST", headers: { "Content-Type": "application/x-www-form-urlencoded" },
              body: "a=1&b=2" },
      check: (seen) => assert.deepEqual(seen, answer("INSTALLED")) },

    // Requests that need a pre-flight: the service answers OPTIONS without cross-origin lines, so
    // the browser refuses them, fetch() rejects with a TypeError, and the request itself is never
    // sent: no new key is made.
    { name: "SETCERTKEY with a custom header", url: `${SERVICE}/SETCERTKEY`,
      init: { headers: { "X-Custom": "1" } }, check: refused },
    { name: "SETCERTKEY with a JSON content type", url: `${SERVICE}/SETCERTKEY`,
      init: { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" },
      check: refused },
    { name: "PUT SETCERTKEY", url: `${SERVICE}/SETCERTKEY`, init: { method: "PUT", body: "x" },
      check: refused },
    { name: "GETCERTKEY after the pre-flights", url: `${SERVICE}/GETCERTKEY`,
      check: (seen, all) => assert.deepEqual(seen, answer("\u0001" + key(all))) },

    // No pre-flight, but "*" admits no request that carries the user's credentials: the request
    // is carried out (a new key is stored) and then its answer is kept from the page.
    { name: "SETCERTKEY with credentials", url: `${SERVICE}/SETCERTKEY`,
      init: { credentials: "include" }, check: refused },
    { name: "GETCERTKEY after the call with credentials", url: `${SERVICE}/GETCERTKEY`,
      check: (seen, all, session) => {
        assert.deepEqual(head(seen), answer(undefined, { length: 23 }));
        assert.match(seen.body.slice(1), KEY_FORM);
        assert.notEqual(seen.body.slice(1), key(all), "a new key was stored");
        assert.deepEqual(session.keyFileBytes, ascii(seen.body), "the key file holds the same");
      } },

    // Controls: the same custom header to a server that answers the pre-flight goes through, and
    // a server without cross-origin lines is not readable: the browser checks what it should.
    { name: "control: custom header, pre-flight answered", url: `${controlOrigin}/preflight-ok`,
      init: { headers: { "X-Custom": "1" } }, check: (seen, all, session) => {
        assert.deepEqual(seen, { status: 200, ok: true, contentType: "text/plain",
                                 contentLength: "2", body: "OK" });
        const asked = session.controlRequests.filter((r) => r.method === "OPTIONS");
        assert.equal(asked.length, 1, "the browser sent one pre-flight");
        assert.equal(asked[0].headers["access-control-request-headers"], "x-custom");
      } },
    { name: "control: no cross-origin lines", url: `${controlOrigin}/no-cors`, check: refused },

    // Failures: status 500 with the reason as the body, readable by the page.
    { name: "SETCERTKEY, key not stored", url: `${SERVICE}/SETCERTKEY`,
      prepare: "key-file-is-a-directory", check: (seen, all, session) => assert.deepEqual(
        seen, answer(`Cannot write file "${session.keyPath}". Is a directory`, { status: 500 })) },
    { name: "GETCERTKEY, key file unreadable", url: `${SERVICE}/GETCERTKEY`,
      check: (seen, all, session) => {
        assert.deepEqual(head(seen), answer(undefined, { status: 500, length: seen.body.length }));
        assert.ok(seen.body.startsWith(`Cannot open file "${session.keyPath}". `), seen.body);
      } },
  ];
}

// ---- The same page as a public site's ----

// Without a policy (or with one that names another site) every call to the service is refused
// before it reaches the service: no key file is made. With a policy that lets the page through
// (`letThrough`) the page makes and reads a key; no prompt came, since a prompt
// would have refused the call (Chromium headless answers it so; the Firefox profile blocks new
// requests); and a call to a port where nothing listens fails as a refused call does, which is
// how a page that is let through sees a service that is not there. What the page reads of the
// permission, before and after, is the engine's own.
function publicCalls(letThrough, unused) {
  const key = (all) => all.get("SETCERTKEY").body;
  const state = (when) => (seen, all, session) => assert.deepEqual(
      seen, { state: session.engine.permission[letThrough ? "letThrough" : "refused"][when] });
  const command = (name) => ({ name, url: `${SERVICE}/${name}` });
  // Refused, and (where the console is at hand) for the reason of the loopback address space,
  // then `also`. The run waits for the console's line of such a call (`console`).
  const refusedHere = (name, also = () => {}) => ({
    ...command(name), console: true, check: (seen, all, session) => {
      refused(seen, all, session);
      const url = `${SERVICE}/${name}`;
      const reason = session.engine.lnaConsole;
      if (reason) {
        assert.ok(session.consoleMessages().some((l) => l.includes(`'${url}'`) &&
                                                        l.includes(reason)),
                  `the console says of ${url}: ${reason}`);
      }
      also(session);
    } });
  const permission = (when) => ({ name: `loopback-network permission ${when} the calls`,
                                  permission: "loopback-network", check: state(when) });
  if (!letThrough) {
    return [
      permission("before"),
      refusedHere("INSTALL"),
      refusedHere("SETCERTKEY", (session) =>
        assert.equal(session.keyFileAfterPage, null, "no key file: the command never ran")),
      refusedHere("GETCERTKEY"),
      permission("after"),
    ];
  }
  return [
    permission("before"),
    { ...command("INSTALL"), check: (seen) => assert.deepEqual(seen, answer("INSTALLED")) },
    { ...command("SETCERTKEY"), check: (seen) => {
      assert.deepEqual(head(seen), answer(undefined, { length: 22 }));
      assert.match(seen.body, KEY_FORM);
    } },
    { ...command("GETCERTKEY"), check: (seen, all, session) => {
      assert.deepEqual(seen, answer("\u0001" + key(all)));
      assert.deepEqual(session.keyFileAfterPage, ascii(seen.body), "the key file holds the same");
    } },
    { name: "INSTALL where nothing listens", url: `${unused}/INSTALL`, check: refused },
    permission("after"),
  ];
}

// Why the policy runs cannot be made here, or null.
function policyRunsUnavailable() {
  if (process.getuid() !== 0) {
    return "needs root: the policy is put in place in a private mount namespace of the " +
           "browser's own, so that nothing on the machine changes";
  }
  for (const [program, args] of [["unshare", ["--mount", "--propagation", "private", "true"]],
                                 ["mount", ["--version"]]]) {
    const run = spawnSync(program, args, { encoding: "utf8" });
    if (run.error) return `no ${program}: ${run.error.message}`;
    if (run.status !== 0) {
      return `${program} ${args.join(" ")} failed: ${run.stderr.trim() || exitStatus(run)}`;
    }
  }
  return null;
}

// Every entry below `folder`, with its kind, size and time of change: what the policy runs must
// leave as it was.
function listing(folder) {
  return fs.readdirSync(folder, { recursive: true }).sort().map((name) => {
    const stat = fs.lstatSync(path.join(folder, name));
    const kind = stat.isDirectory() ? "dir" : stat.isSymbolicLink() ? "link" : "file";
    return `${name} ${kind} ${stat.size} ${stat.mtimeMs}`;
  });
}

// ---- Processes and servers, all bounded ----

// An origin on loopback where nothing listens: a port just taken and given back.
async function unusedOrigin() {
  const server = net.createServer();
  const port = await listen(server);
  await new Promise((resolve) => server.close(resolve));
  return `http://127.0.0.1:${port}`;
}

class Session {
  // `publicPage`: the page is served from PUBLIC_HOST and counts as a public site's; `policy`:
  // one of the engine's policies, put in place for this browser; `page`: the files the page's
  // origin serves, by path ("/" is the page), when not page.html's.
  constructor({ binary, engine, executable }, { publicPage = false, policy = null,
                                               page = null } = {}) {
    this.binary = binary;
    this.engine = engine;
    this.executable = executable;
    this.publicPage = publicPage;
    this.policy = policy;
    this.pageFiles = page ?? PAGE;
    this.policyCovered = null;  // the machine's folder the policy's copy is bound over
    this.policyListing = null;  // and what it held before
    // The real path: the service names its key file by its own directory's real path.
    this.dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "quorvan-browser-")));
    this.appDir = path.join(this.dir, "app");
    this.keyPath = path.join(this.appDir, KEY_FILE_NAME);
    this.controlRequests = [];
    this.keyFileBytes = null;
    this.keyFileAfterPage = null;
    this.servers = [];
    this.service = null;
    this.browser = null;
    this.report = null;
  }

  // The program, copied into <temp>/app, started from "/" and waited for on port 9999.
  async startService(env = {}) {
    this.service = startCopy(this.binary, this.appDir, this.dir, env);
    const deadline = Date.now() + SERVICE_START_BOUND_MS;
    while (Date.now() < deadline && !exited(this.service)) {
      if (await canConnect(SERVICE_PORT, 200)) {
        // The port might belong to someone else, and a service that cannot bind it ends at
        // once: only a service still running a moment later counts.
        await waitExit(this.service, 250);
        if (!exited(this.service)) return;
        break;
      }
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`the service did not start on port ${SERVICE_PORT} (${
      exited(this.service) ? exitStatus(this.service) : "still not listening"}); stderr:\n${
      this.serviceStderr()}`);
  }

  async startControl() {
    const server = http.createServer(async (request, response) => {
      await readBody(request);
      this.controlRequests.push({ method: request.method, url: request.url,
                                  headers: request.headers });
      if (request.url === "/preflight-ok") {
        const lines = { "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "*",
                        "Access-Control-Allow-Methods": "*" };
        if (request.method === "OPTIONS") {
          response.writeHead(204, lines).end();
        } else {
          response.writeHead(200, { ...lines, "Content-Type": "text/plain", "Content-Length": 2 })
              .end("OK");
        }
      } else {  // /no-cors
        response.writeHead(200, { "Content-Type": "text/plain" }).end("OK");
      }
    });
    this.servers.push(server);
    return `http://127.0.0.1:${await listen(server)}`;
  }

  async startPageOrigin(calls, { onReport, fresh = true }) {
    const files = this.pageFiles;
    const server = http.createServer(async (request, response) => {
      const body = await readBody(request);
      const reply = (status, type, content) =>
        response.writeHead(status, { "Content-Type": type, "Cache-Control": "no-store" })
            .end(content);
      try {
        const route = request.url.split("?")[0];
        if (request.method === "GET" && files[route]) {
          const [file, type] = files[route];
          reply(200, type, fs.readFileSync(path.join(HERE, file)));
        } else if (request.method === "GET" && route === "/calls.json") {
          // Every load of the page starts with no key file (by hand, the page may be reloaded).
          if (fresh) fs.rmSync(this.keyPath, { recursive: true, force: true });
          // Everything but the checks (the library's page reads other fields).
          const list = calls.map(({ check, ...call }) => ({ ...call, init: call.init || {} }));
          reply(200, "application/json", JSON.stringify(list));
        } else if (request.method === "POST" && route === "/prepare/key-file-is-a-directory") {
          // What the earlier calls left on disk, then a key file that can be neither written
          // nor read.
          this.keyFileBytes = fs.existsSync(this.keyPath) ?
              Array.from(fs.readFileSync(this.keyPath)) : null;
          fs.rmSync(this.keyPath, { recursive: true, force: true });
          fs.mkdirSync(this.keyPath);
          reply(200, "text/plain", "prepared");
        } else if (request.method === "POST" && route === "/report") {
          reply(200, "text/plain", "thanks");
          onReport(JSON.parse(body));
        } else {
          reply(404, "text/plain", "no such thing");
        }
      } catch (error) {
        reply(500, "text/plain", String(error));
      }
    });
    this.servers.push(server);
    const host = this.publicPage ? PUBLIC_HOST : "127.0.0.1";
    return `http://${host}:${await listen(server, host)}`;
  }

  // The policy folder as this browser sees it: a copy of the machine's, with the policy's file
  // added. The deepest folder on the way to the policy's that exists on the machine is the one
  // covered, so that nothing has to be made there, and its copy keeps whatever it holds.
  preparePolicy(pageOrigin) {
    const { folder, root } = this.engine.policyFolder(this.executable);
    if (!fs.existsSync(root)) throw new Error(`no ${root} to put the policy into`);
    let covered = folder;
    while (!fs.existsSync(covered)) covered = path.dirname(covered);
    this.policyCovered = fs.realpathSync(covered);
    this.policyListing = listing(this.policyCovered);
    const copy = path.join(this.dir, "policy");
    fs.cpSync(this.policyCovered, copy, { recursive: true, verbatimSymlinks: true });
    const target = path.join(copy, path.relative(covered, folder));
    fs.mkdirSync(target, { recursive: true });
    fs.chmodSync(copy, 0o755);
    fs.writeFileSync(path.join(target, this.policy.file),
                     JSON.stringify(this.policy.content(pageOrigin), null, 2));
    return copy;
  }

  // The headless browser in a process group of its own, with a fresh profile (`name`), on the
  // page at `pageOrigin`. Its home is the temporary directory too: what it keeps beside the profile
  // (caches, settings) stays out of the machine's own. With a policy, the browser starts in a
  // private mount namespace (unshare and sh exec, so the browser keeps the process and its
  // group) with the policy folder's copy bound over the machine's.
  startBrowser(pageOrigin, name = "profile") {
    const profile = path.join(this.dir, name);
    const home = path.join(this.dir, "home");
    fs.mkdirSync(profile);
    fs.mkdirSync(home, { recursive: true });
    const publicPage = this.publicPage ? new URL(pageOrigin).host : null;
    this.engine.prepareProfile(profile, publicPage);
    const env = { ...process.env, ...this.engine.env, HOME: home,
                  XDG_CACHE_HOME: path.join(home, ".cache"),
                  XDG_CONFIG_HOME: path.join(home, ".config") };
    let command = [this.executable, ...this.engine.args(profile, `${pageOrigin}/`, publicPage)];
    if (this.policy) {
      command = ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                 'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh",
                 this.preparePolicy(pageOrigin), this.policyCovered, ...command];
    }
    const out = fs.openSync(path.join(this.dir, "browser.log"), "a");
    this.browser = spawn(command[0], command.slice(1),
                         { detached: true, env, stdio: ["ignore", out, out] });
    fs.closeSync(out);
  }

  // The key file's bytes, or null when there is no key file.
  keyFileNow() {
    try { return Array.from(fs.readFileSync(this.keyPath)); } catch { return null; }
  }

  // The page's report; rejects when the browser ends first or the bound passes.
  async runPage(calls) {
    let onReport;
    const reported = new Promise((resolve) => { onReport = resolve; });
    const control = await this.startControl();
    const page = await this.startPageOrigin(calls(control, await unusedOrigin()), { onReport });
    this.startBrowser(page);
    this.report = await awaitReport(this.browser, this.engine, reported, PAGE_BOUND_MS,
                                    "the page");
    this.keyFileAfterPage = this.keyFileNow();
    if (this.report.pageError) throw new Error(`the page failed: ${this.report.pageError}`);
    return this.report;
  }

  // The page at the origin `url` in a browser of its own (profile `name`): the report that
  // `reported` brings; rejects when the browser ends first or the bound passes.
  async visit(url, name, reported) {
    this.startBrowser(url, name);
    const browser = this.browser;
    const report = await awaitReport(browser, this.engine, reported, PAGE_BOUND_MS, url);
    await this.stopBrowser();
    if (report.pageError) throw new Error(`the page ${url} failed: ${report.pageError}`);
    return report;
  }

  async stopBrowser() { await stopGroup(this.browser, STOP_BOUND_MS); }

  // The browser writes a refusal's console line after the page has seen the refusal, and a
  // browser stopped in between never writes it: this waits until the console names each of
  // `urls` (where the engine's console is at hand), or the bound has passed.
  async awaitConsoleLines(urls) {
    if (!this.engine.lnaConsole || urls.length === 0) return;
    const deadline = Date.now() + CONSOLE_BOUND_MS;
    const named = () => urls.every((url) =>
      this.consoleMessages().some((line) => line.includes(`'${url}'`)));
    while (!named() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  }

  // SIGTERM, as systemd stops it; the exit status, or null when it had to be killed.
  stopService() { return stopChild(this.service, STOP_BOUND_MS); }

  close() { return closeSession(this); }

  killNow() { killNow(this); }

  read(name) { return readIn(this.dir, name); }
  serviceStderr() { return this.read("service.stderr"); }
  // The browser's standard output and error, less the lines every run has.
  browserOutput() {
    return this.read("browser.log").split("\n").filter((l) => !this.engine.noise.test(l))
        .join("\n");
  }
  // The console's messages, among them the browser's reasons for refusing a call.
  consoleMessages() { return this.engine.console(this.read("browser.log")); }
}

// ---- Command line ----

const args = parseArgs(process.argv.slice(2), ENGINES, {
  "--serve": "serve", "--allowed-origins": "allowedOrigins", "--library": "library" });
let current = null;
cleanUpOnExit(() => current);

// ---- With a list of allowed origins ----

// The key file the service starts with, and the calls of a page of another origin and of the
// listed one. The other page is of "localhost", a site other than the service's "127.0.0.1".
const PRESET_KEY = "\u0001" + "20261217050000123456AC";
const FORBIDDEN = answer("FORBIDDEN", { status: 403 });
const otherOriginCalls = [
  { name: "other origin: GETCERTKEY", url: `${SERVICE}/GETCERTKEY`, check: (seen) =>
    assert.deepEqual(seen, FORBIDDEN) },
  { name: "other origin: SETCERTKEY", url: `${SERVICE}/SETCERTKEY`, check: (seen) =>
    assert.deepEqual(seen, FORBIDDEN) },
  { name: "other origin: POST SETCERTKEY, form body", url: `${SERVICE}/SETCERTKEY`,
    init: { method: "POST", headers: { "Content-Type": "application/x-www-form-urlencoded" },
            body: "a=1" },
    check: (seen) => assert.deepEqual(seen, FORBIDDEN) },
  // Sent without Origin: refused by the browser's Sec-Fetch-Site. The page learns nothing of it
  // either way (no image); the key file tells.
  { name: "other origin: <img> of SETCERTKEY", url: `${SERVICE}/SETCERTKEY`, read: "image",
    check: (seen, all, session) => {
      assert.deepEqual(seen, { image: "error" });
      assert.deepEqual(session.keyFileBytes, ascii(PRESET_KEY), "the key file is as it was");
    } },
];
const listedOriginCalls = [
  { name: "listed origin: INSTALL", url: `${SERVICE}/INSTALL`, check: (seen) =>
    assert.deepEqual(seen, answer("INSTALLED")) },
  { name: "listed origin: GETCERTKEY", url: `${SERVICE}/GETCERTKEY`, check: (seen) =>
    assert.deepEqual(seen, answer(PRESET_KEY)) },
  { name: "listed origin: SETCERTKEY", url: `${SERVICE}/SETCERTKEY`, check: (seen) => {
    assert.deepEqual(head(seen), answer(undefined, { length: 22 }));
    assert.match(seen.body, KEY_FORM);
  } },
  { name: "listed origin: GETCERTKEY after SETCERTKEY", url: `${SERVICE}/GETCERTKEY`,
    check: (seen, all, session) => {
      const key = all.get("listed origin: SETCERTKEY").body;
      assert.deepEqual(seen, answer("\u0001" + key));
      assert.deepEqual(session.keyFileBytes, ascii("\u0001" + key), "the key file holds it");
    } },
];

// Both pages in turn, each in a browser of its own; the checks get what each page saw, and the
// key file's bytes after each page.
async function visitBothOrigins(session) {
  const origin = async (calls) => {
    let reported;
    const report = new Promise((resolve) => { reported = resolve; });
    const url = await session.startPageOrigin(calls, { onReport: reported, fresh: false });
    return { url, report };
  };
  const other = await origin(otherOriginCalls);
  const listed = await origin(listedOriginCalls);
  await session.startService({ QUORVAN_ALLOWED_ORIGINS: listed.url });
  fs.writeFileSync(session.keyPath, PRESET_KEY, "latin1");
  const seen = new Map();
  const keyFile = () => Array.from(fs.readFileSync(session.keyPath));
  const otherPage = other.url.replace("127.0.0.1", "localhost");
  for (const [page, report, name] of [[otherPage, other.report, "profile-other"],
                                      [listed.url, listed.report, "profile-listed"]]) {
    const { results } = await session.visit(page, name, report);
    const bytes = keyFile();
    for (const r of results) seen.set(r.name, { ...r.seen, keyFileBytes: bytes });
  }
  return seen;
}

if (args.allowedOrigins) {
  describe(`pages of a listed and of another origin in ${args.engine.title}`, () => {
    let failed = false;
    let seen = new Map();
    before(async () => {
      current = new Session(args);
      try {
        seen = await visitBothOrigins(current);
        await current.stopService();
      } catch (error) {
        failed = true;
        throw error;
      }
    }, { timeout: SERVICE_START_BOUND_MS + 2 * (PAGE_BOUND_MS + 2 * STOP_BOUND_MS) });
    after(async () => {
      if (failed) {
        console.log(`--- ${args.engine.title}'s output:\n${tail(current?.browserOutput() ?? "", 200)}`);
        console.log(`--- the service's stderr:\n${current?.serviceStderr()}`);
      }
      await current?.close();
    });
    for (const c of [...otherOriginCalls, ...listedOriginCalls]) {
      it(c.name, () => {
        try {
          assert.ok(seen.has(c.name), "the page made this call");
          const { keyFileBytes, ...call } = seen.get(c.name);
          c.check(call, new Map([...seen].map(([n, v]) => [n, v])), { keyFileBytes });
        } catch (error) {
          failed = true;
          throw error;
        }
      });
    }
  });
} else if (args.serve) {
  // By hand: the service and both origins stay up until Ctrl-C; open the printed address.
  current = new Session(args);
  await current.startService();
  const control = await current.startControl();
  const page = await current.startPageOrigin(theCalls(control), {
    onReport: (r) => console.log(JSON.stringify(r, null, 1)) });
  console.log(`service ${SERVICE} from ${current.appDir}\npage ${page}/\nCtrl-C stops`);
} else if (args.library) {
  librarySuites({ engine: args.browser, title: args.engine.title, suite,
                  policies: args.engine.policies, policyUnavailable: policyRunsUnavailable() });
} else {
  const { title } = args.engine;
  suite(`a page of another origin calls the service with fetch() in ${title}`, theCalls);
  suite(`a public site's page calls the service in ${title}, no policy: refused, and the page ` +
        "sees it", (control, unused) => publicCalls(false, unused), { publicPage: true });
  const unavailable = policyRunsUnavailable();
  for (const policy of args.engine.policies) {
    suite(`a public site's page calls the service in ${title}, policy ${policy.name}: ${
            policy.lets ? "no prompt" : "refused as without one"}`,
          (control, unused) => publicCalls(policy.lets, unused),
          { publicPage: true, policy, skip: unavailable ?? false });
  }
}

// One run of the page, with its checks as the cases of a suite. `calls(controlOrigin,
// unusedOrigin)`: the calls and their checks; the names are taken before those origins exist.
// `page`: the page's files, as Session takes them; `serviceEnv`: the service's environment.
function suite(title, calls, { publicPage = false, policy = null, skip = false, page = null,
                               serviceEnv = {} } = {}) {
  describe(title, { skip }, () => {
    let failed = false;
    let seen = new Map();
    let serviceExit = null;
    const checked = (check) => () => {
      try {
        check();
      } catch (error) {
        failed = true;
        throw error;
      }
    };

    before(async () => {
      current = new Session(args, { publicPage, policy, page });
      try {
        await current.startService(serviceEnv);
        const report = await current.runPage(calls);
        seen = new Map(report.results.map((r) => [r.name, r.seen]));
        await current.awaitConsoleLines(calls("").filter((c) => c.console).map((c) => c.url));
        await current.stopBrowser();
        serviceExit = await current.stopService();
      } catch (error) {
        failed = true;
        throw error;
      }
    }, { timeout: SERVICE_START_BOUND_MS + PAGE_BOUND_MS + CONSOLE_BOUND_MS + 4 * STOP_BOUND_MS });

    after(async () => {
      // The browser's own words for every call it refused, as TAP comments.
      for (const line of current?.consoleMessages() ?? []) {
        console.log(`# browser console: ${line}`);
      }
      if (failed) {
        console.log(`--- page's report:\n${JSON.stringify(current?.report, null, 1)}`);
        console.log(`--- ${args.engine.title}'s output (lines every run has left out):\n${
          tail(current?.browserOutput() ?? "", 200)}`);
        console.log(`--- the service's stderr:\n${current?.serviceStderr()}`);
      }
      await current?.close();
      current = null;
    });

    for (const c of calls("")) {
      it(c.name, checked(() => {
        assert.ok(seen.has(c.name), "the page made this call");
        c.check(seen.get(c.name), seen, current);
      }));
    }

    it("the service is stopped by SIGTERM with exit code 0", checked(() =>
      assert.equal(serviceExit, "exit code 0")));

    if (policy) {
      it("the machine's own policy folder is as it was", checked(() => {
        assert.ok(current.policyCovered, "the policy was put in place");
        assert.deepEqual(listing(current.policyCovered), current.policyListing,
                         `${current.policyCovered} on the machine`);
      }));
    }
  });
}
