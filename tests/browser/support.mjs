// What both browser tests need around their processes and servers: every wait bounded, every
// child stopped whatever happens.

import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";

// The fetch() page's files, by the path its origin serves each at ("/" is the page).
export const PAGE = {
  "/": ["page.html", "text/html"],
  "/page.js": ["page.js", "text/javascript"],
  "/page_common.js": ["page_common.js", "text/javascript"],
  "/page.css": ["page.css", "text/css"],
};

export function exited(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

export function waitExit(child, bound) {
  if (exited(child)) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), bound);
    child.once("exit", () => { clearTimeout(timer); resolve(true); });
  });
}

// Of a child process, or of spawnSync's result.
export function exitStatus(child) {
  const signal = child.signalCode ?? child.signal ?? null;
  return signal !== null ? `signal ${signal}` : `exit code ${child.exitCode ?? child.status}`;
}

export function canConnect(port, bound, host = "127.0.0.1") {
  return new Promise((resolve) => {
    const socket = net.connect({ host, port });
    const done = (ok) => { socket.destroy(); clearTimeout(timer); resolve(ok); };
    const timer = setTimeout(() => done(false), bound);
    socket.once("connect", () => done(true));
    socket.once("error", () => done(false));
  });
}

// On an ephemeral port of `host`; the port.
export function listen(server, host = "127.0.0.1") {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, host, () => resolve(server.address().port));
  });
}

export function readBody(request) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    request.on("data", (c) => chunks.push(c));
    request.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    request.on("error", reject);
  });
}

export function tail(text, lines) {
  const all = text.split("\n");
  return (all.length > lines ? [`... (${all.length - lines} lines before)`] : [])
      .concat(all.slice(-lines)).join("\n");
}

// A Firefox profile's user.js, which sets these preferences at every start.
export function writeUserJs(profile, prefs) {
  fs.writeFileSync(path.join(profile, "user.js"), Object.entries(prefs)
      .map(([name, value]) => `user_pref("${name}", ${JSON.stringify(value)});\n`).join(""));
}

// The browser's whole process group, started detached. Firefox's crash helper alone starts a
// session of its own; it ends by itself once Firefox has ended.
export async function stopGroup(leader, bound) {
  if (!leader) return;
  const group = leader.pid;
  const signal = (s) => { try { process.kill(-group, s); } catch { /* already gone */ } };
  signal("SIGTERM");
  if (!await waitExit(leader, bound)) signal("SIGKILL");
  signal("SIGKILL");  // whatever of the group outlived its leader
  await waitExit(leader, bound);
}

// SIGTERM, as systemd stops a service; the exit status, or null when it had to be killed (or
// there was no child).
export async function stopChild(child, bound) {
  if (!child || exited(child)) return child && exitStatus(child);
  child.kill("SIGTERM");
  if (await waitExit(child, bound)) return exitStatus(child);
  child.kill("SIGKILL");
  await waitExit(child, bound);
  return null;
}

export function closeServers(servers) {
  return Promise.all(servers.map((s) => new Promise((r) => {
    s.closeAllConnections?.();
    s.close(() => r());
  })));
}

// Last resort on the way out (an uncaught exception, a signal): nothing may outlive the test.
export function killNow({ browser, service }) {
  try { if (browser && !exited(browser)) process.kill(-browser.pid, "SIGKILL"); }
  catch { /* gone */ }
  try { if (service && !exited(service)) service.kill("SIGKILL"); }
  catch { /* gone */ }
}

// A file of `dir` as text, or "" when there is none.
export function readIn(dir, name) {
  try { return fs.readFileSync(path.join(dir, name), "utf8"); } catch { return ""; }
}

// The page's report, which `reported` brings, while `browser` (of `engine`) runs; rejects when
// the browser ends first or `bound` passes. `what` names the page in the messages.
export function awaitReport(browser, engine, reported, bound, what) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(
        `no report from ${what} within ${bound} ms`)), bound);
    const fail = (error) => { clearTimeout(timer); reject(error); };
    browser.once("error", (error) => fail(new Error(
        `${engine.title} could not be started: ${error.message}`)));
    browser.once("exit", () => fail(new Error(
        `${engine.title} ended before ${what} reported (${exitStatus(browser)})`)));
    reported.then((r) => { clearTimeout(timer); resolve(r); }, fail);
  });
}

// The program at `binary`, copied into `appDir` and started from "/" with `env` added to this
// process's environment; its output goes to service.stdout and service.stderr in `logDir`.
export function startCopy(binary, appDir, logDir, env = {}) {
  fs.mkdirSync(appDir, { recursive: true });
  const program = path.join(appDir, "quorvanCert");
  fs.copyFileSync(binary, program);
  fs.chmodSync(program, 0o755);
  const out = fs.openSync(path.join(logDir, "service.stdout"), "w");
  const err = fs.openSync(path.join(logDir, "service.stderr"), "w");
  const child = spawn(program, [], { cwd: "/", stdio: ["ignore", out, err],
                                     env: { ...process.env, ...env } });
  fs.closeSync(out);
  fs.closeSync(err);
  return child;
}

// Browser, service and servers stopped, and the session's temporary directory removed.
export async function closeSession(session) {
  await session.stopBrowser();
  await session.stopService();
  await closeServers(session.servers);
  fs.rmSync(session.dir, { recursive: true, force: true });
}

// Whatever way this process ends, the session that `current()` gives leaves nothing behind.
export function cleanUpOnExit(current) {
  process.on("exit", () => {
    const session = current();
    session?.killNow();
    if (session) fs.rmSync(session.dir, { recursive: true, force: true });
  });
  for (const s of ["SIGINT", "SIGTERM", "SIGHUP"]) {
    process.on(s, () => { current()?.killNow(); process.exit(1); });
  }
}

// The command line both tests share: --binary, --browser (a name of `engines`), --executable,
// and each of `switches` (an option and the field it sets to true).
export function parseArgs(argv, engines, switches) {
  const args = { browser: "chromium" };
  for (const field of Object.values(switches)) args[field] = false;
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--binary") args.binary = argv[++i];
    else if (argv[i] === "--browser") args.browser = argv[++i];
    else if (argv[i] === "--executable") args.executable = argv[++i];
    else if (Object.hasOwn(switches, argv[i])) args[switches[argv[i]]] = true;
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!args.binary) throw new Error("--binary <path of the built quorvanCert> is required");
  args.engine = engines[args.browser];
  if (!args.engine) {
    throw new Error(`--browser ${args.browser}: one of ${Object.keys(engines).join(", ")}`);
  }
  args.executable ??= args.engine.executable;
  return args;
}
