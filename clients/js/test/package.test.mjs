// The npm package as `npm pack` makes it: only the package's files, the repository's version, no
// runtime dependency, and a tarball that a project installs and imports by its name (through
// "exports", with the declarations beside it). Needs npm (QUORVAN_NPM, else the one on the PATH)
// and tar; no network.
//
//   node --test clients/js/test/package.test.mjs

import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { describe, it, before, after } from "node:test";

const PACKAGE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const REPOSITORY_VERSION = fs.readFileSync(path.join(PACKAGE_DIR, "../../VERSION"), "utf8").trim();
const manifest = JSON.parse(fs.readFileSync(path.join(PACKAGE_DIR, "package.json"), "utf8"));
// npm must not look for a newer npm of itself, nor write into the repository.
const NPM_ENV = { ...process.env, npm_config_update_notifier: "false", npm_config_fund: "false",
                  npm_config_audit: "false" };

function run(program, args, options) {
  const result = spawnSync(program, args, { encoding: "utf8", timeout: 120_000, ...options });
  if (result.error) throw new Error(`${program} ${args.join(" ")}: ${result.error.message}`);
  assert.equal(result.status, 0,
               `${program} ${args.join(" ")} failed (${result.status ?? result.signal}):\n${
                 result.stderr}${result.stdout}`);
  return result.stdout;
}

const NPM = process.env.QUORVAN_NPM || "npm";
const npmPack = (...args) => JSON.parse(run(NPM, ["pack", "--json", "--ignore-scripts", ...args],
                                            { cwd: PACKAGE_DIR, env: NPM_ENV }))[0];

describe("the npm package", () => {
  let dir;
  before(() => { dir = fs.mkdtempSync(path.join(os.tmpdir(), "quorvan-js-package-")); });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  it("has the repository's version and no runtime dependency", () => {
    assert.equal(manifest.version, REPOSITORY_VERSION);
    for (const field of ["dependencies", "peerDependencies", "optionalDependencies",
                         "bundleDependencies", "scripts"]) {
      assert.equal(manifest[field], undefined, `no ${field}`);
    }
    assert.equal(manifest.type, "module");
  });

  it("npm pack --dry-run lists only the package's files", () => {
    const packed = npmPack("--dry-run");
    assert.equal(packed.version, REPOSITORY_VERSION);
    assert.deepEqual(packed.files.map((f) => f.path).sort(),
                     ["README.md", "index.d.ts", "index.js", "package.json"]);
    assert.equal(fs.readdirSync(PACKAGE_DIR).filter((f) => f.endsWith(".tgz")).length, 0,
                 "a dry run leaves no tarball");
  });

  it("npm pack makes a tarball that a project imports by the package's name", () => {
    const packed = npmPack("--pack-destination", dir);
    const tarball = path.join(dir, packed.filename);
    assert.equal(packed.filename, `${manifest.name}-${REPOSITORY_VERSION}.tgz`);
    // Installed as npm installs it: the tarball's "package/" folder under node_modules.
    const project = path.join(dir, "project");
    const installed = path.join(project, "node_modules", manifest.name);
    fs.mkdirSync(installed, { recursive: true });
    run("tar", ["-xzf", tarball, "-C", installed, "--strip-components=1"]);
    assert.deepEqual(fs.readdirSync(installed).sort(),
                     ["README.md", "index.d.ts", "index.js", "package.json"]);
    fs.writeFileSync(path.join(project, "package.json"), JSON.stringify({ type: "module" }));
    fs.writeFileSync(path.join(project, "check.mjs"), [
      `import * as library from ${JSON.stringify(manifest.name)};`,
      `import { createRequire } from "node:module";`,
      `const resolved = createRequire(import.meta.url).resolve(${
        JSON.stringify(`${manifest.name}/package.json`)});`,
      "const service = new library.QuorvanCert();",
      "const error = new library.QuorvanCertError(\"failed\", \"reason\");",
      "console.log(JSON.stringify({ exports: Object.keys(library).sort(), base: service.base,",
      "  error: [error instanceof Error, error.code, error.message], resolved }));",
    ].join("\n"));
    const seen = JSON.parse(run(process.execPath, ["check.mjs"], { cwd: project }));
    assert.deepEqual(seen, {
      exports: ["QuorvanCert", "QuorvanCertError"], base: "http://127.0.0.1:9999",
      error: [true, "failed", "reason"], resolved: path.join(installed, "package.json") });
    // The declarations that "exports" names for TypeScript are in the tarball.
    assert.equal(manifest.exports["."].types, "./index.d.ts");
    assert.equal(manifest.types, "./index.d.ts");
    assert.ok(fs.statSync(path.join(installed, "index.d.ts")).size > 0);
  });
});
