// The page authors' library (clients/js) in the browser test: the same runs of a page as
// browser_test.mjs makes with fetch(), here through the library's calls, and what the page must
// see of each. browser_test.mjs runs these with --library:
//
//   node browser_test.mjs --binary <built quorvanCert> --library [--browser chromium|firefox]
//
// - a page of another origin on this PC: ready, no key (null), a key made and read back, not
//   running (a port where nothing listens), failed (a key file that is a directory);
// - a public site's page without a policy: blocked, where the browser tells so;
// - the same with the fleet's policy: ready, a key made and read back, and not running;
// - a page whose origin is not on the service's list of allowed origins: forbidden.

import assert from "node:assert/strict";

// The page, and the library as a page author serves it.
export const LIBRARY_PAGE = {
  "/": ["library_page.html", "text/html"],
  "/library_page.js": ["library_page.js", "text/javascript"],
  "/page_common.js": ["page_common.js", "text/javascript"],
  "/page.css": ["page.css", "text/css"],
  "/quorvancert.js": ["../../clients/js/index.js", "text/javascript"],
};

const KEY_FORM = /^\d{4}(0[1-9]|1[0-2])(0[1-9]|[12]\d|3[01])([01]\d|2[0-3])[0-5]\d[0-5]\d\d{7}C$/;
const ascii = (text) => Array.from(text, (c) => c.charCodeAt(0));
// A pattern that matches `text` from the start.
const startsWith = (text) => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}`);

// What each engine lets a page tell of a call that got no answer, and what the permission reads
// before it. Chromium changes the permission: "denied" after its (headless: its own) refusal,
// "granted" where a policy lets the site through. Firefox ESR reads "prompt" whatever happened,
// so there refused and not running cannot be told apart.
const ENGINES = {
  chromium: {
    refused: { before: "prompt", state: "blocked", permission: "denied" },
    letThrough: { before: "granted", state: "not-running", permission: "granted" },
  },
  firefox: {
    refused: { before: "prompt", state: "unknown", permission: "prompt" },
    letThrough: { before: "prompt", state: "unknown", permission: "prompt" },
  },
};

const MESSAGES = {
  "not-running": /^The certificate service does not answer: it is not installed, or not running\.$/,
  blocked: /^The browser does not let this site reach this device/,
  // Both causes, since the page cannot tell which.
  unknown: /not installed or not running, or the browser did not let this site reach this device/,
  forbidden: /^The certificate service does not serve this site/,
};

// ---- What the page saw of one call ----

const resolvedTo = (value) => (seen) => assert.deepEqual(seen, { value });

// A status() of `state`, with the message for it.
const statusIs = (state, permission) => (seen) => {
  assert.ok(seen.value, `status() resolved: ${JSON.stringify(seen)}`);
  const { message, ...rest } = seen.value;
  assert.deepEqual(rest, { state, permission });
  if (MESSAGES[state]) assert.match(message, MESSAGES[state]);
};

// A rejection with a QuorvanCertError of `code`, its message matching `message`.
const rejectedWith = (code, { message = MESSAGES[code], httpStatus = null,
                              permission = null } = {}) => (seen) => {
  assert.ok(seen.error, `rejected: ${JSON.stringify(seen)}`);
  const { message: text, ...rest } = seen.error;
  assert.deepEqual(rest, { name: "QuorvanCertError", isQuorvanCertError: true, code, httpStatus,
                           permission });
  assert.match(text, message);
};

const keyMade = (seen) => {
  assert.equal(typeof seen.value, "string", JSON.stringify(seen));
  assert.match(seen.value, KEY_FORM, "22 characters: date and time, 7 digits, C");
};

// ---- The runs ----

// A page of another origin on this PC (127.0.0.1 at another port): never asked, so a call that
// gets no answer is "not-running" in either engine.
function localCalls(unused) {
  const made = (all) => all.get("makeKey()").value;
  return [
    { name: "status()", action: "status", check: (seen) => {
      assert.equal(seen.value?.state, "ready", JSON.stringify(seen));
      assert.equal(seen.value.message, "The certificate service is running.");
    } },
    { name: "storedKey() before any key", action: "storedKey", check: resolvedTo(null) },
    { name: "makeKey()", action: "makeKey", check: keyMade },
    { name: "storedKey() after makeKey()", action: "storedKey", check: (seen, all) =>
      resolvedTo(made(all))(seen) },
    { name: "status() where nothing listens", action: "status", base: unused, check: (seen) => {
      assert.equal(seen.value?.state, "not-running", JSON.stringify(seen));
      assert.match(seen.value.message, MESSAGES["not-running"]);
    } },
    { name: "makeKey() where nothing listens", action: "makeKey", base: unused,
      check: (seen) => {
        assert.equal(seen.error?.code, "not-running", JSON.stringify(seen));
        assert.match(seen.error.message, MESSAGES["not-running"]);
      } },
    { name: "makeKey(), key file a directory", action: "makeKey",
      prepare: "key-file-is-a-directory", check: (seen, all, session) => {
        const reason = `Cannot write file "${session.keyPath}". Is a directory`;
        rejectedWith("failed", { httpStatus: 500, message: startsWith(reason) })(seen);
        assert.equal(seen.error.message, reason);
        assert.deepEqual(session.keyFileBytes, ascii("\u0001" + made(all)),
                         "the key file held the key that was made");
      } },
    { name: "storedKey(), key file a directory", action: "storedKey",
      check: (seen, all, session) => rejectedWith("failed", { httpStatus: 500,
        message: startsWith(`Cannot open file "${session.keyPath}". It is a directory`) })(seen) },
    { name: "status(), key file a directory", action: "status", check: (seen) =>
      assert.equal(seen.value?.state, "ready", JSON.stringify(seen)) },
  ];
}

// A public site's page: refused by the browser without a policy (nothing reaches the service, no
// key file is made), let through with the fleet's policy.
function publicCalls(engine, letThrough, unused) {
  const expected = ENGINES[engine][letThrough ? "letThrough" : "refused"];
  const permissionBefore = { name: "permission() before the calls", action: "permission",
                             check: resolvedTo(expected.before) };
  if (!letThrough) {
    const refused = rejectedWith(expected.state, { permission: expected.permission });
    return [
      permissionBefore,
      { name: "status()", action: "status", check: statusIs(expected.state, expected.permission) },
      { name: "makeKey()", action: "makeKey", check: (seen, all, session) => {
        refused(seen);
        assert.equal(session.keyFileAfterPage, null, "no key file: the command never ran");
      } },
      { name: "storedKey()", action: "storedKey", check: refused },
    ];
  }
  return [
    permissionBefore,
    { name: "status()", action: "status", check: statusIs("ready", expected.permission) },
    { name: "makeKey()", action: "makeKey", check: keyMade },
    { name: "storedKey() after makeKey()", action: "storedKey", check: (seen, all, session) => {
      resolvedTo(all.get("makeKey()").value)(seen);
      assert.deepEqual(session.keyFileAfterPage, ascii("\u0001" + seen.value),
                       "the key file holds the same");
    } },
    { name: "status() where nothing listens", action: "status", base: unused,
      check: statusIs(expected.state, expected.permission) },
    { name: "makeKey() where nothing listens", action: "makeKey", base: unused,
      check: rejectedWith(expected.state, { permission: expected.permission }) },
  ];
}

// The service serves pages of one origin, not this page's: every call is refused, nothing done.
const LISTED_ORIGIN = "https://portal.example";
function forbiddenCalls() {
  const refused = rejectedWith("forbidden", { httpStatus: 403 });
  return [
    { name: "status()", action: "status", check: (seen) => {
      assert.equal(seen.value?.state, "forbidden", JSON.stringify(seen));
      assert.match(seen.value.message, MESSAGES.forbidden);
    } },
    { name: "makeKey()", action: "makeKey", check: (seen, all, session) => {
      refused(seen);
      assert.equal(session.keyFileAfterPage, null, "no key file: no key was made");
    } },
    { name: "storedKey()", action: "storedKey", check: refused },
  ];
}

// Every run as a suite of browser_test.mjs. `suite(title, calls, options)` is its runner;
// `policies` the engine's: each that lets the page through gets a run.
export function librarySuites({ engine, title, suite, policies, policyUnavailable }) {
  const options = { page: LIBRARY_PAGE };
  suite(`the library from a page of another origin in ${title}`,
        (control, unused) => localCalls(unused), options);
  suite(`the library from a public site's page in ${title}, no policy`,
        (control, unused) => publicCalls(engine, false, unused), { ...options, publicPage: true });
  for (const policy of policies.filter((p) => p.lets)) {
    suite(`the library from a public site's page in ${title}, policy ${policy.name}`,
          (control, unused) => publicCalls(engine, true, unused),
          { ...options, publicPage: true, policy, skip: policyUnavailable ?? false });
  }
  suite(`the library from a page whose origin is not on the service's list in ${title}`,
        forbiddenCalls, { ...options, serviceEnv: { QUORVAN_ALLOWED_ORIGINS: LISTED_ORIGIN } });
}
