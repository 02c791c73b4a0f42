/**
 * What the browser will do with a call to this device: let it through ("granted"), ask the user
 * ("prompt"; Firefox ESR answers so in every case, so there it means "may ask"), or refuse it
 * ("denied").
 */
export type LocalNetworkPermission = "granted" | "prompt" | "denied";

/**
 * - "ready": the service answers.
 * - "not-running": nothing answers, and the browser let the call through (or has no such
 *   permission, so it stops nothing): the service is not installed or not running.
 * - "blocked": the browser refused the call: this site may not reach this device.
 * - "forbidden": the service refused this site: it is not on the administrator's list.
 * - "unknown": nothing answered, and the browser does not tell whether it refused the call
 *   (Firefox ESR): either of "not-running" and "blocked".
 */
export type ServiceState = "ready" | "not-running" | "blocked" | "forbidden" | "unknown";

export interface ServiceStatus {
  state: ServiceState;
  /** The permission as read after the call; null where the browser has no such permission. */
  permission: LocalNetworkPermission | null;
  /** A sentence a page can show the user. */
  message: string;
}

/**
 * Why a call failed: the service cannot be reached ("not-running", "blocked", "unknown", as the
 * states of the same names), it refused this site ("forbidden"), it could not do what was asked
 * ("failed": the message is its reason), it did not answer in time ("timeout"), or what answered
 * is not the service ("bad-answer").
 */
export type QuorvanCertErrorCode =
  | "not-running"
  | "blocked"
  | "unknown"
  | "forbidden"
  | "failed"
  | "timeout"
  | "bad-answer";

export interface QuorvanCertErrorOptions {
  httpStatus?: number | null;
  permission?: LocalNetworkPermission | null;
  cause?: unknown;
}

export class QuorvanCertError extends Error {
  constructor(code: QuorvanCertErrorCode, message: string, options?: QuorvanCertErrorOptions);
  readonly name: "QuorvanCertError";
  readonly code: QuorvanCertErrorCode;
  /** The answer's status where there was one (403, 500, or what answered instead), else null. */
  readonly httpStatus: number | null;
  /** For "not-running", "blocked" and "unknown": the permission read after the call. */
  readonly permission: LocalNetworkPermission | null;
}

export interface QuorvanCertOptions {
  /** Where the service answers; "http://127.0.0.1:9999" unless given. */
  base?: string;
  /** How long a call waits for the whole answer; 3000 unless given. */
  timeoutMs?: number;
  /**
   * How long a call waits instead when the permission reads "prompt" before it and the service
   * has not answered this object yet, since the browser may be asking the user meanwhile;
   * 300000 (five minutes) unless given.
   */
  promptTimeoutMs?: number;
}

export class QuorvanCert {
  /** @throws TypeError for a base that is no http or https URL; RangeError for a bad timeout. */
  constructor(options?: QuorvanCertOptions);
  /** The base, without a trailing slash. */
  readonly base: string;
  readonly timeoutMs: number;
  readonly promptTimeoutMs: number;

  /** The permission to reach this device, without calling the service; never rejects. */
  permission(): Promise<LocalNetworkPermission | null>;

  /**
   * Whether the service answers, and if not, why.
   * Rejects with a QuorvanCertError "timeout" or "bad-answer" only.
   */
  status(): Promise<ServiceStatus>;

  /**
   * Has the service make and store a new key: the key, 22 characters.
   * Rejects with a QuorvanCertError; "failed" means the key was not stored.
   */
  makeKey(): Promise<string>;

  /**
   * The stored key as the key file holds it, less the byte 0x01 before it; null when there is
   * no key file. Rejects with a QuorvanCertError.
   */
  storedKey(): Promise<string | null>;
}
