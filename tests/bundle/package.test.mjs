// The package that scripts/package made, and the kinds of bundle it can assemble: what each host reads
// from the manifests names a file that is there, the official validator passes on each kind, and a
// file that is no Mach-O executable is refused as the macOS executable.
//
// Environment (set by tests/bundle/CMakeLists.txt): VELLORAN_SOURCE_DIR, VELLORAN_PACKAGE_DIR (the
// package's build folder, build/release).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

const source = process.env.VELLORAN_SOURCE_DIR;
const release = process.env.VELLORAN_PACKAGE_DIR;
const name = "com.halvane.velloran.sdPlugin";
const streamdeck = path.join(source, "tests/bundle/node_modules/.bin/streamdeck");

function run(command, args) {
  const result = spawnSync(command, args, { cwd: source, encoding: "utf8" });
  return { status: result.status, output: result.stdout + result.stderr };
}

function validate(bundle) {
  const { status, output } = run(streamdeck, ["validate", "--no-update-check", bundle]);
  assert.equal(status, 0, "the validator refused " + bundle + ":\n" + output);
}

const readJson = (file) => JSON.parse(readFileSync(file, "utf8"));

// An RFC 7396 merge patch, as OpenDeck applies the overlay: objects merge, anything else is replaced.
function mergePatch(target, patch) {
  if (patch === null || typeof patch !== "object" || Array.isArray(patch)) return patch;
  const result = target !== null && typeof target === "object" && !Array.isArray(target) ? { ...target } : {};
  for (const [key, value] of Object.entries(patch)) {
    if (value === null) delete result[key];
    else result[key] = mergePatch(result[key], value);
  }
  return result;
}

// The executable each host runs: the Stream Deck app on a Mac takes CodePathMac, else CodePath;
// OpenDeck on Linux merges the overlay over the manifest and takes CodePathLin of a linux OS entry.
function hostExecutables(bundle) {
  const manifest = readJson(path.join(bundle, "manifest.json"));
  const overlay = readJson(path.join(bundle, "manifest.linux.json"));
  const merged = mergePatch(manifest, overlay);
  assert.ok(merged.OS.some((os) => os.Platform === "linux"), "the overlay lists no linux platform");
  assert.ok(manifest.OS.every((os) => os.Platform === "mac" || os.Platform === "windows"));
  assert.equal(manifest.CodePathLin, undefined, "the Stream Deck app's schema rejects CodePathLin");
  return { streamDeck: manifest.CodePathMac ?? manifest.CodePath, openDeck: merged.CodePathLin };
}

// The names of a zip file's entries, from its central directory.
function zipEntries(file) {
  const zip = readFileSync(file);
  const end = zip.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  assert.ok(end >= 0, file + " is no zip file");
  const count = zip.readUInt16LE(end + 10);
  let at = zip.readUInt32LE(end + 16);
  const names = [];
  for (let i = 0; i < count; i++) {
    assert.equal(zip.readUInt32LE(at), 0x02014b50);
    const nameLength = zip.readUInt16LE(at + 28);
    const extraLength = zip.readUInt16LE(at + 30);
    const commentLength = zip.readUInt16LE(at + 32);
    names.push(zip.toString("utf8", at + 46, at + 46 + nameLength));
    at += 46 + nameLength + extraLength + commentLength;
  }
  return names;
}

test("the package made on Linux serves OpenDeck, and holds the whole bundle", () => {
  const bundle = path.join(release, name);
  validate(bundle);
  const executables = hostExecutables(bundle);
  assert.equal(executables.openDeck, "velloran-linux");
  assert.ok(existsSync(path.join(bundle, executables.openDeck)));
  // No macOS executable: the manifest names none that is missing.
  assert.equal(executables.streamDeck, "velloran-linux");
  assert.equal(readJson(path.join(bundle, "manifest.json")).CodePathMac, undefined);

  const entries = zipEntries(path.join(release, "com.halvane.velloran.streamDeckPlugin"));
  for (const file of ["manifest.json", "manifest.linux.json", "velloran-linux", "en.json", "de.json", "pi/index.html"]) {
    assert.ok(entries.includes(name + "/" + file), "the package lacks " + file + ": " + entries.join(", "));
  }
});

test("with a macOS executable one bundle serves both hosts", (t) => {
  const dir = mkdtempSync(path.join(tmpdir(), "velloran-package-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  // A stand-in universal binary: only its magic number is looked at.
  const mac = path.join(dir, "velloran-universal");
  writeFileSync(mac, Buffer.concat([Buffer.from([0xca, 0xfe, 0xba, 0xbe]), Buffer.alloc(60)]));

  const { status, output } = run(path.join(source, "scripts/bundle"), [release, "--out", dir, "--mac-executable", mac]);
  assert.equal(status, 0, output);
  const bundle = path.join(dir, name);
  validate(bundle);
  const executables = hostExecutables(bundle);
  assert.deepEqual(executables, { streamDeck: "velloran-macos", openDeck: "velloran-linux" });
  assert.deepEqual(readFileSync(path.join(bundle, "velloran-macos")), readFileSync(mac));
  assert.ok(existsSync(path.join(bundle, "velloran-linux")));
  assert.equal(readJson(path.join(bundle, "manifest.json")).CodePath, "velloran-macos");
});

test("a file that is no macOS executable is refused before anything is written", (t) => {
  const dir = mkdtempSync(path.join(tmpdir(), "velloran-package-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const elf = path.join(release, "bin/velloran");
  for (const [script, args] of [
    ["scripts/bundle", [release, "--out", dir, "--mac-executable", elf]],
    ["scripts/package", ["--mac-executable", elf]],
    ["scripts/package", ["--mac-executable", path.join(dir, "missing")]],
  ]) {
    const { status, output } = run(path.join(source, script), args);
    assert.notEqual(status, 0, script + " took " + args.at(-1));
    assert.match(output, /macOS/);
  }
  assert.ok(!existsSync(path.join(dir, name)));
});
