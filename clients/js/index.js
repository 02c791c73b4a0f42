// The certificate service on this PC, as a page (or a Node.js script) calls it: whether it runs,
// a new key, the stored key, and every way a call can fail told apart. No dependencies: fetch(),
// AbortController and, where the browser has them, navigator.permissions.
//
// Every request is a simple one (GET, no header of its own, no credentials), so that the browser
// sends it without a pre-flight, which the service does not answer.

const DEFAULT_BASE = "http://127.0.0.1:9999";
const DEFAULT_TIMEOUT_MS = 3000;
// Firefox leaves a call waiting while its prompt is open, and gives up after five minutes.
const DEFAULT_PROMPT_TIMEOUT_MS = 300000;

// The names the browsers give the permission to reach this device: Chromium and Firefox ESR
// know the first; earlier Chromium releases the second.
const PERMISSION_NAMES = ["loopback-network", "local-network-access"];
const PERMISSION_STATES = ["granted", "prompt", "denied"];

const INSTALLED = "INSTALLED";
const NO_KEY = "NOFOUND";
const FORBIDDEN = "FORBIDDEN";
// The key file holds this byte, then the key.
const KEY_FILE_MARKER = "\u0001";
// Date and time (14 digits), a 7-digit draw, then "C".
const KEY_FORM = /^[0-9]{21}C$/;

const MESSAGES = {
  ready: () => "The certificate service is running.",
  "not-running": () =>
    "The certificate service does not answer: it is not installed, or not running.",
  blocked: () => "The browser does not let this site reach this device, so the certificate " +
      "service cannot be reached: allow it in the site's settings.",
  unknown: () => "The certificate service could not be reached: it is not installed or not " +
      "running, or the browser did not let this site reach this device (see the site's settings).",
  forbidden: () => "The certificate service does not serve this site: the administrator of this " +
      "PC has not listed it among the sites that may use it.",
  timeout: (ms) => `The certificate service did not answer within ${ms / 1000} seconds.`,
};

/** A call to the service that did not give what was asked; `code` says why. */
export class QuorvanCertError extends Error {
  constructor(code, message, { httpStatus = null, permission = null, cause } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = "QuorvanCertError";
    this.code = code;
    this.httpStatus = httpStatus;
    this.permission = permission;
  }
}

/** The certificate service at `base`. */
export class QuorvanCert {
  // Whether the browser has let a call of this object through: from then on it does not ask.
  #answered = false;

  constructor({ base = DEFAULT_BASE, timeoutMs = DEFAULT_TIMEOUT_MS,
                promptTimeoutMs = DEFAULT_PROMPT_TIMEOUT_MS } = {}) {
    this.base = checkedBase(base);
    this.timeoutMs = checkedTimeout("timeoutMs", timeoutMs);
    this.promptTimeoutMs = checkedTimeout("promptTimeoutMs", promptTimeoutMs);
  }

  /**
   * What the browser will do with a call to this device, without making one: "granted",
   * "prompt" (it will ask the user, or in Firefox ESR: may ask), "denied", or null where the
   * browser has no such permission.
   */
  async permission() {
    return readPermission();
  }

  /**
   * { state, permission, message }: "ready", "not-running", "blocked", "forbidden" or "unknown".
   * Rejects with a QuorvanCertError "timeout" or "bad-answer" only.
   */
  async status() {
    let answer;
    try {
      answer = await this.#call("INSTALL");
    } catch (error) {
      if (error instanceof QuorvanCertError && UNREACHABLE_CODES.has(error.code)) {
        return { state: error.code, permission: error.permission, message: error.message };
      }
      throw error;
    }
    if (answer.status === 200 && answer.body === INSTALLED) {
      return { state: "ready", permission: await readPermission(), message: MESSAGES.ready() };
    }
    if (isRefusal(answer)) {
      return { state: "forbidden", permission: await readPermission(),
               message: MESSAGES.forbidden() };
    }
    throw this.#badAnswer(answer);
  }

  /** Makes a new key, which the service stores before it answers: the key (22 characters). */
  async makeKey() {
    const answer = await this.#call("SETCERTKEY");
    if (answer.status === 200 && KEY_FORM.test(answer.body)) return answer.body;
    throw this.#failure(answer);
  }

  /** The stored key, without the byte before it; null when there is none. */
  async storedKey() {
    const answer = await this.#call("GETCERTKEY");
    if (answer.status === 200) {
      if (answer.body === NO_KEY) return null;
      // A key file edited by hand comes back as it is: only a leading marker is dropped.
      return answer.body.startsWith(KEY_FILE_MARKER) ? answer.body.slice(1) : answer.body;
    }
    throw this.#failure(answer);
  }

  // The service's answer to `command` as { status, body }; a QuorvanCertError when there is none.
  async #call(command) {
    // While the browser may be showing its prompt, the call waits for the user. Firefox ESR reads
    // "prompt" whatever the user decided, so only until the first answer.
    const mayAsk = !this.#answered && !pageIsOnThisDevice(this.base) &&
        await readPermission() === "prompt";
    const bound = mayAsk ? this.promptTimeoutMs : this.timeoutMs;
    const controller = new AbortController();
    let timedOut = false;
    const timer = setTimeout(() => { timedOut = true; controller.abort(); }, bound);
    try {
      let response;
      try {
        response = await fetch(`${this.base}/${command}`,
                               { method: "GET", cache: "no-store", signal: controller.signal });
      } catch (error) {
        if (timedOut) throw timeout(bound, error);
        throw await unreachable(this.base, error);
      }
      this.#answered = true;
      try {
        return { status: response.status, body: await response.text() };
      } catch (error) {
        if (timedOut) throw timeout(bound, error);
        throw new QuorvanCertError("bad-answer",
            `The answer of ${this.base} broke off: ${error.message}`,
            { httpStatus: response.status, cause: error });
      }
    } finally {
      clearTimeout(timer);
    }
  }

  // A 500 carries the service's reason (the key was not stored, or cannot be read); a 403 is the
  // service's refusal of this site.
  #failure(answer) {
    if (answer.status === 500 && answer.body !== "") {
      return new QuorvanCertError("failed", answer.body, { httpStatus: 500 });
    }
    if (isRefusal(answer)) {
      return new QuorvanCertError("forbidden", MESSAGES.forbidden(), { httpStatus: 403 });
    }
    return this.#badAnswer(answer);
  }

  #badAnswer(answer) {
    return new QuorvanCertError("bad-answer",
        `Something else than the certificate service answers at ${this.base}: status ${
          answer.status}, ${describeBody(answer.body)}.`, { httpStatus: answer.status });
  }
}

// The codes of a call that got no answer, which status() reports as its state.
const UNREACHABLE_CODES = new Set(["not-running", "blocked", "unknown"]);

// The service's answer when this site is not on the administrator's list.
function isRefusal(answer) {
  return answer.status === 403 && answer.body === FORBIDDEN;
}

function checkedBase(base) {
  let url;
  try {
    url = new URL(base);
  } catch {
    throw new TypeError(`base: ${JSON.stringify(base)} is no URL`);
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") {
    throw new TypeError(`base: ${JSON.stringify(base)} is no http or https URL`);
  }
  if (url.search || url.hash || url.username || url.password) {
    throw new TypeError(
        `base: ${JSON.stringify(base)} has more than a scheme, host, port and path`);
  }
  return url.href.replace(/\/+$/, "");
}

function checkedTimeout(name, value) {
  if (typeof value !== "number" || !Number.isFinite(value) || value <= 0) {
    throw new RangeError(`${name}: ${String(value)} is no positive number of milliseconds`);
  }
  return value;
}

// "granted", "prompt", "denied", or null where the browser knows neither name (or is no browser).
async function readPermission() {
  const permissions = globalThis.navigator?.permissions;
  if (typeof permissions?.query !== "function") return null;
  for (const name of PERMISSION_NAMES) {
    try {
      const { state } = await permissions.query({ name });
      return PERMISSION_STATES.includes(state) ? state : null;
    } catch {
      // Not this browser's name for it.
    }
  }
  return null;
}

// A page served from this PC is never asked: from there a refused call means nothing answers.
function pageIsOnThisDevice(base) {
  const host = globalThis.location?.hostname;
  if (typeof host !== "string" || host === "") return false;
  return ["localhost", "127.0.0.1", "[::1]", new URL(base).hostname].includes(host);
}

// fetch() rejected before any answer: the browser refused the call, or nothing answers. Only the
// permission, read after the failure, tells the two apart.
async function unreachable(base, error) {
  const permission = await readPermission();
  let code;
  if (pageIsOnThisDevice(base) || permission === "granted" || permission === null) {
    code = "not-running";
  } else if (permission === "denied") {
    code = "blocked";
  } else {
    code = "unknown";  // "prompt" after the call: Firefox ESR reads so whatever happened
  }
  return new QuorvanCertError(code, MESSAGES[code](), { permission, cause: error });
}

function timeout(ms, error) {
  return new QuorvanCertError("timeout", MESSAGES.timeout(ms), { cause: error });
}

function describeBody(body) {
  if (body === "") return "no body";
  const shown = body.length > 60 ? `${body.slice(0, 60)}...` : body;
  return `body ${JSON.stringify(shown)}`;
}
