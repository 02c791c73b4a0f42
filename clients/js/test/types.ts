// What the declarations promise a page's script, checked by tsc --noEmit; never run. A line
// marked as an expected error is a use the declarations must refuse.
import { QuorvanCert, QuorvanCertError } from "quorvancert-client";
import type { LocalNetworkPermission, QuorvanCertErrorCode, ServiceState, ServiceStatus }
  from "quorvancert-client";

const service = new QuorvanCert({ base: "http://127.0.0.1:9999", timeoutMs: 3000 });
new QuorvanCert();
new QuorvanCert({ promptTimeoutMs: 60000 });
// @ts-expect-error: the base is a string
new QuorvanCert({ base: new URL("http://127.0.0.1:9999") });
// @ts-expect-error: no such option
new QuorvanCert({ timeout: 3000 });

const base: string = service.base;
const timeouts: number = service.timeoutMs + service.promptTimeoutMs;
// @ts-expect-error: the options it was made with stay as they are
service.base = "http://127.0.0.1:9998";

async function connect(): Promise<string> {
  const before: LocalNetworkPermission | null = await service.permission();
  const status: ServiceStatus = await service.status();
  const state: ServiceState = status.state;
  switch (state) {
    case "ready": case "not-running": case "blocked": case "forbidden": case "unknown": break;
    default: { const none: never = state; return none; }
  }
  // @ts-expect-error: no such state
  if (status.state === "installed") return "";
  // @ts-expect-error: may be null
  const permission: LocalNetworkPermission = status.permission;
  const key: string = await service.makeKey();
  const stored: string | null = await service.storedKey();
  // @ts-expect-error: null when there is no key
  const storedText: string = await service.storedKey();
  return `${before} ${status.message} ${permission} ${key} ${stored} ${storedText}`;
}

function explain(error: unknown): string {
  if (!(error instanceof QuorvanCertError)) return String(error);
  const code: QuorvanCertErrorCode = error.code;
  switch (code) {
    case "not-running": case "blocked": case "unknown": case "forbidden": case "failed":
    case "timeout": case "bad-answer": break;
    default: { const none: never = code; return none; }
  }
  const status: number | null = error.httpStatus;
  const permission: LocalNetworkPermission | null = error.permission;
  // @ts-expect-error: no such code
  if (error.code === "refused") return "";
  const asError: Error = error;
  return `${error.name} ${code} ${status} ${permission} ${asError.message}`;
}

new QuorvanCertError("failed", "Cannot write file", { httpStatus: 500 });
// @ts-expect-error: no such code
new QuorvanCertError("nope", "message");

export { base, timeouts, connect, explain };
