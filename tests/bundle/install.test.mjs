// scripts/install with HOME in a temporary folder: where each host's copy goes, that a new copy
// replaces the old one only once complete, and --uninstall.
//
// Environment (set by tests/bundle/CMakeLists.txt): VELLORAN_SOURCE_DIR, VELLORAN_PACKAGE_DIR (the
// build folder the package was made in, by scripts/package --build).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import {
  chmodSync, cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, statSync, writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

const source = process.env.VELLORAN_SOURCE_DIR;
const packaged = path.join(process.env.VELLORAN_PACKAGE_DIR, "com.halvane.velloran.sdPlugin");
const name = "com.halvane.velloran.sdPlugin";

// A temporary HOME and a copy of the packaged bundle whose executables have lost their execute bit,
// as they come out of the package file.
function setUp(t) {
  const dir = mkdtempSync(path.join(tmpdir(), "velloran-install-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const home = path.join(dir, "home");
  mkdirSync(home);
  const bundle = path.join(dir, name);
  cpSync(packaged, bundle, { recursive: true });
  chmodSync(path.join(bundle, "velloran-linux"), 0o644);
  return { dir, home, bundle };
}

function install(home, args, extraPath) {
  const env = { ...process.env, HOME: home };
  delete env.XDG_CONFIG_HOME;
  delete env.XDG_DATA_HOME;
  if (extraPath) env.PATH = extraPath + path.delimiter + env.PATH;
  const result = spawnSync(path.join(source, "scripts/install"), args, { cwd: source, env, encoding: "utf8" });
  return { status: result.status, output: result.stdout + result.stderr };
}

const openDeckPlugins = (home) => path.join(home, ".config/opendeck/plugins");
const isExecutable = (file) => (statSync(file).mode & 0o111) === 0o111;

test("OpenDeck: installs an executable copy, says where its log is, and uninstalls", (t) => {
  const { home, bundle } = setUp(t);
  const result = install(home, ["--host", "opendeck", "--bundle", bundle]);
  assert.equal(result.status, 0, result.output);
  const installed = path.join(openDeckPlugins(home), name);
  assert.ok(isExecutable(path.join(installed, "velloran-linux")));
  assert.ok(existsSync(path.join(installed, "manifest.linux.json")));
  assert.ok(result.output.includes(path.join(home, ".local/share/opendeck/logs/plugins", name + ".log")), result.output);
  // Nothing is left beside it, and only the plugin is in the plugins folder.
  assert.deepEqual(readdirSync(path.join(home, ".config/opendeck")), ["plugins"]);
  assert.deepEqual(readdirSync(openDeckPlugins(home)), [name]);

  for (let round = 0; round < 2; round++) {
    const removed = install(home, ["--host", "opendeck", "--uninstall"]);
    assert.equal(removed.status, 0, removed.output);
    assert.ok(!existsSync(installed));
  }
  assert.deepEqual(readdirSync(path.join(home, ".config/opendeck")), ["plugins"]);
});

test("OpenDeck as a Flatpak: installs into the Flatpak's config folder", (t) => {
  const { home, bundle } = setUp(t);
  const flatpak = path.join(home, ".var/app/org.example.OpenDeck/config/opendeck");
  mkdirSync(flatpak, { recursive: true });
  const result = install(home, ["--bundle", bundle]);
  assert.equal(result.status, 0, result.output);
  assert.ok(isExecutable(path.join(flatpak, "plugins", name, "velloran-linux")));
  assert.ok(!existsSync(path.join(home, ".config/opendeck")), "installed for a native OpenDeck that is not there");
  assert.ok(result.output.includes(path.join(home, ".var/app/org.example.OpenDeck/data/opendeck/logs/plugins")));

  assert.equal(install(home, ["--uninstall"]).status, 0);
  assert.ok(!existsSync(path.join(flatpak, "plugins", name)));
});

test("a new copy replaces the old one; a failed copy leaves the old one in place", (t) => {
  const { dir, home, bundle } = setUp(t);
  assert.equal(install(home, ["--bundle", bundle]).status, 0);
  const installed = path.join(openDeckPlugins(home), name);
  writeFileSync(path.join(installed, "old-marker"), "");

  // A cp that copies and then fails, as on a full disk.
  const shims = path.join(dir, "shims");
  mkdirSync(shims);
  writeFileSync(path.join(shims, "cp"), "#!/bin/sh\n/bin/cp \"$@\"\nexit 1\n", { mode: 0o755 });
  const failed = install(home, ["--bundle", bundle], shims);
  assert.notEqual(failed.status, 0, failed.output);
  assert.match(failed.output, /unchanged/);
  assert.ok(existsSync(path.join(installed, "old-marker")), "the old copy was touched");
  assert.ok(isExecutable(path.join(installed, "velloran-linux")));
  assert.deepEqual(readdirSync(path.join(home, ".config/opendeck")), ["plugins"]);

  // An mv that fails to put the new copy in place, once the old one is moved aside: it comes back.
  const mvShims = path.join(dir, "mv-shims");
  mkdirSync(mvShims);
  writeFileSync(path.join(mvShims, "mv"),
    "#!/bin/sh\ncase \"$1\" in */.velloran-install.*/" + name + ") exit 1 ;; esac\nexec /bin/mv \"$@\"\n",
    { mode: 0o755 });
  const notMoved = install(home, ["--bundle", bundle], mvShims);
  assert.notEqual(notMoved.status, 0, notMoved.output);
  assert.ok(existsSync(path.join(installed, "old-marker")), "the old copy did not come back");
  assert.deepEqual(readdirSync(path.join(home, ".config/opendeck")), ["plugins"]);

  const replaced = install(home, ["--bundle", bundle]);
  assert.equal(replaced.status, 0, replaced.output);
  assert.ok(!existsSync(path.join(installed, "old-marker")), "the old copy is still there");
  assert.ok(isExecutable(path.join(installed, "velloran-linux")));
  assert.deepEqual(readdirSync(path.join(home, ".config/opendeck")), ["plugins"]);
});

test("the Stream Deck app: refuses a bundle without a macOS executable, installs one with it", (t) => {
  const { home, bundle } = setUp(t);
  const plugins = path.join(home, "Library/Application Support/com.elgato.StreamDeck/Plugins");
  const refused = install(home, ["--host", "stream-deck", "--bundle", bundle]);
  assert.notEqual(refused.status, 0);
  assert.match(refused.output, /--mac-executable/);
  assert.ok(!existsSync(path.join(plugins, name)));

  writeFileSync(path.join(bundle, "velloran-macos"), Buffer.from([0xca, 0xfe, 0xba, 0xbe]), { mode: 0o644 });
  const result = install(home, ["--host", "stream-deck", "--bundle", bundle]);
  assert.equal(result.status, 0, result.output);
  assert.ok(isExecutable(path.join(plugins, name, "velloran-macos")));
  assert.match(result.output, /reopen the Stream Deck app/);
  assert.equal(install(home, ["--host", "stream-deck", "--uninstall"]).status, 0);
  assert.ok(!existsSync(path.join(plugins, name)));
});

// Git Bash on Windows, played by a uname that answers as it does there and a tasklist that lists the
// processes; APPDATA is where the Stream Deck app keeps its plugins.
test("the Stream Deck app on Windows: installs into APPDATA with velloran.exe, refuses a bundle without it", (t) => {
  const { dir, home, bundle } = setUp(t);
  const bin = path.join(dir, "bin");
  mkdirSync(bin);
  writeFileSync(path.join(bin, "uname"), "#!/bin/sh\necho MINGW64_NT-10.0-19045\n", { mode: 0o755 });
  const appdata = path.join(dir, "AppData/Roaming");
  const plugins = path.join(appdata, "Elgato/StreamDeck/Plugins");
  const onWindows = (args) => {
    process.env.APPDATA = appdata;
    try {
      return install(home, args, bin);
    } finally {
      delete process.env.APPDATA;
    }
  };

  // tasklist as Windows prints it, with or without the Stream Deck app among the processes.
  const tasklist = (running) => writeFileSync(path.join(bin, "tasklist"),
    "#!/bin/sh\nprintf 'Image Name                     PID Session Name        Session#    Mem Usage\\r\\n'\n" +
    "printf 'explorer.exe                  4242 Console                    1     91,512 K\\r\\n'\n" +
    (running ? "printf 'StreamDeck.exe                5150 Console                    1    203,004 K\\r\\n'\n" : ""),
    { mode: 0o755 });

  tasklist(false);
  chmodSync(path.join(bundle, "velloran.exe"), 0o644);
  const result = onWindows(["--bundle", bundle]);
  assert.equal(result.status, 0, result.output);
  assert.ok(isExecutable(path.join(plugins, name, "velloran.exe")));
  assert.match(result.output, /%APPDATA%\\Elgato\\StreamDeck\\logs/);
  assert.match(result.output.trim().split("\n").at(-1), /start the Stream Deck app/);
  assert.deepEqual(readdirSync(plugins), [name]);

  // While the app runs velloran.exe from the installed folder, nothing is touched.
  tasklist(true);
  writeFileSync(path.join(plugins, name, "old-marker"), "");
  for (const args of [["--bundle", bundle], ["--uninstall"]]) {
    const refused = onWindows(args);
    assert.notEqual(refused.status, 0, refused.output);
    assert.match(refused.output, /Quit the Stream Deck app first/);
    assert.ok(existsSync(path.join(plugins, name, "old-marker")), args.join(" ") + " touched the installed copy");
    assert.deepEqual(readdirSync(plugins), [name]);
  }

  tasklist(false);
  const removed = onWindows(["--uninstall"]);
  assert.equal(removed.status, 0, removed.output);
  assert.match(removed.output, /Start the Stream Deck app/);
  assert.ok(!existsSync(path.join(plugins, name)));

  rmSync(path.join(bundle, "velloran.exe"));
  const refused = onWindows(["--bundle", bundle]);
  assert.notEqual(refused.status, 0);
  assert.match(refused.output, /velloran\.exe/);
  assert.ok(!existsSync(path.join(plugins, name)));
});

test("what is no bundle, or no host, is refused", (t) => {
  const { dir, home } = setUp(t);
  for (const args of [["--bundle", dir], ["--host", "windows"], ["--bogus"]]) {
    const result = install(home, args);
    assert.notEqual(result.status, 0, args.join(" ") + ":\n" + result.output);
  }
  assert.ok(!existsSync(path.join(home, ".config/opendeck/plugins", name)));
});
