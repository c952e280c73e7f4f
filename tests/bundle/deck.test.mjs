// The virtual deck in headless Chromium, with the real velloran-sim behind it: a toggle key is
// configured in its own settings page, pressed, follows an unplugged device, and keeps its settings
// across a page reload and a restart of the deck.
//
// Environment (set by tests/bundle/CMakeLists.txt): VELLORAN_DECK, VELLORAN_PLUGIN and
// VELLORAN_SOURCE_DIR. With VELLORAN_SCREENSHOTS=DIR it also saves the pictures of the README there.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import http from "node:http";
import { mkdtempSync, readFileSync, rmSync, accessSync, constants } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const WAIT = 10000;
const source = process.env.VELLORAN_SOURCE_DIR;
const speakers = "output/BuiltInSpeakerDevice";
const headphones = "output/00-1B-66-A1-22-F3:output";

function findOnPath(names) {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of names) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  throw new Error("no " + names.join(" or ") + " on PATH (Debian's chromium package)");
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

async function until(condition, what) {
  const end = Date.now() + WAIT;
  while (!condition()) {
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Starts the deck and resolves once it has printed its address and started the plugin.
async function startDeck(state) {
  const deck = spawn(process.env.VELLORAN_DECK, [
    "--plugin", process.env.VELLORAN_PLUGIN,
    "--bundle", path.join(source, "com.halvane.velloran.sdPlugin"),
    "--web", path.join(source, "demo/web"),
    "--devices", path.join(source, "demo/devices.json"),
    "--state", state,
    "--port", "0",
  ], { stdio: ["ignore", "pipe", "inherit"] });
  deck.output = "";
  deck.stdout.on("data", (chunk) => {
    deck.output += chunk;
    process.stdout.write(chunk);
  });
  await until(() => /process (\d+)\)/.test(deck.output) || deck.exitCode !== null, "the deck to start");
  assert.equal(deck.exitCode, null, "the deck ended at start");
  deck.url = deck.output.match(/http:\/\/127\.0\.0\.1:\d+\//)[0];
  deck.pluginPid = Number(deck.output.match(/process (\d+)\)/)[1]);
  return deck;
}

async function stopDeck(deck) {
  deck.kill("SIGTERM");
  await until(() => deck.exitCode !== null, "the deck to end");
  await until(() => !alive(deck.pluginPid), "the plugin to end with the deck");
}

async function openDeck(browser, url) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(url);
  await page.locator("#plugin", { hasText: "plugin connected" }).waitFor({ timeout: WAIT });
  return page;
}

// The status of a GET for `resource`, sent as written (no "." or ".." folding on the way).
function get(url, resource, headers = {}) {
  return new Promise((resolve, reject) => {
    // A new connection each time: the deck closes every connection after its answer.
    const request = http.get(new URL(url), { path: resource, headers, agent: false });
    request.on("response", (response) => {
      response.resume();
      resolve(response.statusCode);
    });
    request.on("upgrade", (response, socket) => {
      socket.destroy();
      resolve(response.statusCode);
    });
    request.on("error", reject);
  });
}

function upgrade(url, origin) {
  return get(url, "/deck", {
    Connection: "Upgrade",
    Upgrade: "websocket",
    "Sec-WebSocket-Version": "13",
    "Sec-WebSocket-Key": randomBytes(16).toString("base64"),
    Origin: origin,
  });
}

const keyState = (page, state) => page.locator(`.key[data-state="${state}"]`).waitFor({ timeout: WAIT });
const inspector = (page) => page.frameLocator('iframe[name="inspector"]');

test("a toggle key on the virtual deck", async (t) => {
  const state = mkdtempSync(path.join(tmpdir(), "velloran-deck-"));
  const browser = await chromium.launch({ executablePath: findOnPath(["chromium", "chromium-browser"]) });
  let deck = await startDeck(state);
  t.after(async () => {
    await browser.close();
    if (deck.exitCode === null) deck.kill("SIGKILL");
    rmSync(state, { recursive: true, force: true });
  });
  let page = await openDeck(browser, deck.url);

  await t.test("serves only its own files, and its socket only to its own pages", async () => {
    assert.equal(await get(deck.url, "/plugin/manifest.json"), 200);
    assert.equal(await get(deck.url, "/plugin/../demo/devices.json"), 404);
    assert.equal(await get(deck.url, "/plugin/%2e%2e/manifest.json"), 404);
    assert.equal(await upgrade(deck.url, deck.url.slice(0, -1)), 101);
    assert.equal(await upgrade(deck.url, "http://example.invalid"), 403);
  });

  await t.test("configured in its settings page", async () => {
    await page.click("#addToggle");
    await page.locator(".key.selected").waitFor({ timeout: WAIT });
    const pi = inspector(page);
    await pi.locator("#inspector").waitFor({ timeout: WAIT });
    await pi.locator("#direction").selectOption("output");
    // The lists come from the plugin's answer to "getDeviceList".
    await pi.locator(`#primary option[value="${speakers}"]`).waitFor({ state: "attached", timeout: WAIT });
    await pi.locator("#primary").selectOption(speakers);
    await pi.locator("#secondary").selectOption(headphones);
    await pi.locator("#matchStrategy").selectOption("Fuzzy");
    await pi.locator("#matchHelp", { hasText: "same interface" }).waitFor({ timeout: WAIT });

    // Stored as the plugin reads it, and answered with the state: the speakers are the default.
    await keyState(page, 0);
    const saved = JSON.parse(readFileSync(path.join(state, "keys.json"), "utf8")).keys[0].settings;
    assert.deepEqual(Object.keys(saved).sort(), ["direction", "matchStrategy", "primary", "role", "secondary"]);
    assert.equal(saved.direction, "output");
    assert.equal(saved.matchStrategy, "Fuzzy");
    assert.deepEqual(saved.primary, {
      id: speakers, interfaceName: "Halvane Labs/Speakers", endpointName: "Internal Speakers",
      displayName: "Internal Speakers", direction: "output", state: "connected",
    });
    assert.equal(saved.secondary.id, headphones);
    assert.equal(saved.secondary.displayName, "Nordlys Headphones");
  });

  await t.test("pressed, it switches the simulated default and its state", async () => {
    await page.click(".key");
    await keyState(page, 1);
    await page.locator("#defaultOutput", { hasText: "Nordlys Headphones" }).waitFor({ timeout: WAIT });
    await page.click(".key");
    await keyState(page, 0);
    await page.locator("#defaultOutput", { hasText: "Built-in Speakers" }).waitFor({ timeout: WAIT });
    if (process.env.VELLORAN_SCREENSHOTS) {
      const dir = process.env.VELLORAN_SCREENSHOTS;
      await page.locator(".key:not(.alerting)").waitFor({ timeout: WAIT });
      await page.screenshot({ path: path.join(dir, "virtual-deck.png") });
      await page.locator("#inspectorFrame").screenshot({ path: path.join(dir, "settings-page.png") });
    }
  });

  await t.test("with its primary device unplugged, a press gives the alert", async () => {
    await page.locator('tr[data-number="41"] input.present').uncheck();
    // The system moves the default to the headphones: the key's secondary device.
    await keyState(page, 1);
    await page.click(".key");
    await page.waitForFunction(() => Number(document.querySelector(".key").dataset.alerts) > 0, null, { timeout: WAIT });
    assert.equal(await page.locator(".key").getAttribute("data-state"), "1");
  });

  await t.test("after a reload the settings page shows the saved devices", async () => {
    await page.reload();
    await page.locator(".key.selected").waitFor({ timeout: WAIT });
    const pi = inspector(page);
    await pi.locator(`#secondary option[value="${headphones}"]`).waitFor({ state: "attached", timeout: WAIT });
    assert.equal(await pi.locator("#direction").inputValue(), "output");
    assert.equal(await pi.locator("#primary").inputValue(), speakers);
    assert.equal(await pi.locator("#secondary").inputValue(), headphones);
    assert.equal(await pi.locator("#matchStrategy").inputValue(), "Fuzzy");
    // The unplugged primary stays chosen, marked as not connected.
    assert.match(await pi.locator("#primary option:checked").textContent(), /Internal Speakers \(not connected\)/);
  });

  await t.test("the deck stops the plugin when it ends, and keeps the key for the next start", async () => {
    await page.close();
    await stopDeck(deck);
    deck = await startDeck(state);
    page = await openDeck(browser, deck.url);
    // A fresh simulated service: the speakers are back and the default again.
    await keyState(page, 0);
    await page.click(".key .gear");
    const pi = inspector(page);
    await pi.locator(`#secondary option[value="${headphones}"]`).waitFor({ state: "attached", timeout: WAIT });
    assert.equal(await pi.locator("#secondary").inputValue(), headphones);
    await stopDeck(deck);
  });
});
