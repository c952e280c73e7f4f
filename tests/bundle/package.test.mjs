// The package that scripts/package made, and the kinds of bundle it can assemble: what each host reads
// from the manifests names a file that is there, the official validator passes on each kind, and a
// file that is no Mach-O (or PE) executable is refused as the macOS (or Windows) executable.
//
// Environment (set by tests/bundle/CMakeLists.txt): VELLORAN_SOURCE_DIR, VELLORAN_PACKAGE_DIR (the
// build folder the package was made in, by scripts/package --build).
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

// The executable each host runs: the Stream Deck app on a Mac takes CodePathMac, else CodePath, and on
// Windows CodePathWin, else CodePath, each where an OS entry of that platform lets it; OpenDeck on
// Linux merges the overlay over the manifest and takes CodePathLin of a linux OS entry.
function hostExecutables(bundle) {
  const manifest = readJson(path.join(bundle, "manifest.json"));
  const overlay = readJson(path.join(bundle, "manifest.linux.json"));
  const merged = mergePatch(manifest, overlay);
  assert.ok(merged.OS.some((os) => os.Platform === "linux"), "the overlay lists no linux platform");
  assert.ok(manifest.OS.every((os) => os.Platform === "mac" || os.Platform === "windows"));
  assert.equal(manifest.CodePathLin, undefined, "the Stream Deck app's schema rejects CodePathLin");
  const onWindows = manifest.OS.some((os) => os.Platform === "windows");
  if (onWindows) assert.equal(manifest.OS.find((os) => os.Platform === "windows").MinimumVersion, "10");
  const onMac = manifest.OS.some((os) => os.Platform === "mac");
  if (onMac) assert.equal(manifest.OS.find((os) => os.Platform === "mac").MinimumVersion, "10.15");
  return {
    streamDeck: onMac ? (manifest.CodePathMac ?? manifest.CodePath) : undefined,
    windows: onWindows ? (manifest.CodePathWin ?? manifest.CodePath) : undefined,
    openDeck: merged.CodePathLin,
  };
}

// A Windows executable for x86-64: "MZ", and the PE header it points to names the machine.
function isWindowsExecutable(file) {
  const bytes = readFileSync(file);
  if (bytes.toString("latin1", 0, 2) !== "MZ") return false;
  const pe = bytes.readUInt32LE(60);
  return bytes.readUInt32LE(pe) === 0x00004550 && bytes.readUInt16LE(pe + 4) === 0x8664;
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

test("the package made on Linux serves OpenDeck and Windows, and holds the whole bundle", () => {
  const bundle = path.join(release, name);
  validate(bundle);
  const executables = hostExecutables(bundle);
  assert.equal(executables.openDeck, "velloran-linux");
  assert.ok(existsSync(path.join(bundle, executables.openDeck)));
  assert.equal(executables.windows, "velloran.exe");
  assert.ok(isWindowsExecutable(path.join(bundle, "velloran.exe")), "velloran.exe is no x86-64 Windows executable");
  // No macOS executable: the Stream Deck app on a Mac is not offered the bundle, and the manifest
  // names no executable that is missing.
  assert.equal(executables.streamDeck, undefined);
  assert.equal(readJson(path.join(bundle, "manifest.json")).CodePathMac, undefined);
  assert.equal(readJson(path.join(bundle, "manifest.json")).CodePath, "velloran-linux");

  const entries = zipEntries(path.join(release, "com.halvane.velloran.streamDeckPlugin"));
  for (const file of ["manifest.json", "manifest.linux.json", "velloran-linux", "velloran.exe", "en.json", "de.json",
                      "pi/index.html"]) {
    assert.ok(entries.includes(name + "/" + file), "the package lacks " + file + ": " + entries.join(", "));
  }
});

test("with a macOS executable one bundle serves every host; without one or a Windows one, no entry for it", (t) => {
  const dir = mkdtempSync(path.join(tmpdir(), "velloran-package-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  // A stand-in universal binary: only its magic number is looked at.
  const mac = path.join(dir, "velloran-universal");
  writeFileSync(mac, Buffer.concat([Buffer.from([0xca, 0xfe, 0xba, 0xbe]), Buffer.alloc(60)]));
  const windows = path.join(release, "windows/bin/velloran-stripped.exe");

  for (const [kind, args, expected] of [
    ["all three", ["--mac-executable", mac, "--windows-executable", windows],
     { streamDeck: "velloran-macos", windows: "velloran.exe", openDeck: "velloran-linux" }],
    ["no Windows executable", ["--mac-executable", mac],
     { streamDeck: "velloran-macos", windows: undefined, openDeck: "velloran-linux" }],
    ["no macOS executable", ["--windows-executable", windows],
     { streamDeck: undefined, windows: "velloran.exe", openDeck: "velloran-linux" }],
  ]) {
    const out = path.join(dir, kind.replaceAll(" ", "-"));
    const { status, output } = run(path.join(source, "scripts/bundle"), [release, "--out", out, ...args]);
    assert.equal(status, 0, kind + ": " + output);
    const bundle = path.join(out, name);
    validate(bundle);
    assert.deepEqual(hostExecutables(bundle), expected, kind);
    assert.ok(existsSync(path.join(bundle, "velloran-linux")));
    assert.equal(existsSync(path.join(bundle, "velloran-macos")), expected.streamDeck !== undefined, kind);
    if (expected.streamDeck) assert.deepEqual(readFileSync(path.join(bundle, "velloran-macos")), readFileSync(mac));
    assert.equal(existsSync(path.join(bundle, "velloran.exe")), expected.windows !== undefined, kind);
    const manifest = readJson(path.join(bundle, "manifest.json"));
    assert.equal(manifest.CodePath, expected.streamDeck ?? "velloran-linux", kind);
    assert.equal(manifest.CodePathWin, expected.windows, kind);
  }
});

test("a file that is no macOS or no Windows executable is refused before anything is written", (t) => {
  const dir = mkdtempSync(path.join(tmpdir(), "velloran-package-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const elf = path.join(release, "bin/velloran");
  const windows = path.join(release, "windows/bin/velloran-stripped.exe");
  for (const [script, args, kind] of [
    ["scripts/bundle", [release, "--out", dir, "--mac-executable", elf], /macOS/],
    ["scripts/package", ["--mac-executable", elf], /macOS/],
    ["scripts/package", ["--mac-executable", path.join(dir, "missing")], /macOS/],
    ["scripts/bundle", [release, "--out", dir, "--mac-executable", windows], /macOS/],
    ["scripts/bundle", [release, "--out", dir, "--windows-executable", elf], /Windows/],
    ["scripts/bundle", [release, "--out", dir, "--windows-executable", path.join(dir, "missing")], /Windows/],
  ]) {
    const { status, output } = run(path.join(source, script), args);
    assert.notEqual(status, 0, script + " took " + args.at(-1));
    assert.match(output, kind);
  }
  assert.ok(!existsSync(path.join(dir, name)));
});
