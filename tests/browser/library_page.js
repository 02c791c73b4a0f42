// The library's page of the browser test. Like page.js it makes the calls its origin gives
// (page_common.js does the rest), but through the page authors' library (served as
// /quorvancert.js), not fetch(). An entry names the library call ("permission", "status",
// "makeKey", "storedKey") and, where it is not the default, the service's base.
import { QuorvanCert, QuorvanCertError } from "./quorvancert.js";

// What the call resolved to, or what it rejected with.
async function call(action, base) {
  const service = new QuorvanCert(base ? { base } : {});
  try {
    return { value: await service[action]() };
  } catch (error) {
    const seen = { name: error.name, message: error.message,
                   isQuorvanCertError: error instanceof QuorvanCertError };
    if (seen.isQuorvanCertError) {
      Object.assign(seen, { code: error.code, httpStatus: error.httpStatus,
                            permission: error.permission });
    }
    return { error: seen };
  }
}

runCalls({
  make: (c) => call(c.action, c.base),
  request: (entry) => `${entry.action}()${entry.base ? ` at ${entry.base}` : ""}`,
  // Control characters made visible, so that a byte 0x01 shows as \u0001.
  seenText: (seen) => JSON.stringify(seen, null, 1),
});
