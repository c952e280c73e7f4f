// The virtual deck in headless Chromium, with the real velloran-sim behind it: a toggle key is
// configured in its own settings page, selected without being pressed, pressed, follows an
// unplugged device, and keeps its settings across a page reload and a restart of the deck, which
// the page follows by itself; mute and cycle keys answer a press. Then the Stream Deck + with a
// stand-in dial plugin (what the deck sends for a dial, and how it draws the strip), the log panel
// with a stand-in plugin, and the deck on a real sound server when the suite has one.
//
// Environment (set by tests/bundle/CMakeLists.txt): VELLORAN_DECK, VELLORAN_PLUGIN,
// VELLORAN_SYSTEM_PLUGIN and VELLORAN_SOURCE_DIR; VELLORAN_PULSEAUDIO_SERVER from scripts/test.
// With VELLORAN_SCREENSHOTS=DIR it also saves the pictures of the README there.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import http from "node:http";
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { launchChromium } from "./browser.mjs";

const WAIT = 10000;
const source = process.env.VELLORAN_SOURCE_DIR;
const speakers = "output/BuiltInSpeakerDevice";
const headphones = "output/00-1B-66-A1-22-F3:output";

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
async function startDeck(state, {
  plugin = process.env.VELLORAN_PLUGIN, sim = true, port = 0, env = {},
  bundle = path.join(source, "com.halvane.velloran.sdPlugin"),
} = {}) {
  const args = [
    "--plugin", plugin,
    "--bundle", bundle,
    "--web", path.join(source, "demo/web"),
    "--state", state,
    "--port", String(port),
  ];
  if (sim) args.push("--devices", path.join(source, "demo/devices.json"));
  const deck = spawn(process.env.VELLORAN_DECK, args, {
    stdio: ["ignore", "pipe", "inherit"],
    env: { ...process.env, ...env },
  });
  deck.output = "";
  deck.stdout.on("data", (chunk) => {
    deck.output += chunk;
    process.stdout.write(chunk);
  });
  await until(() => /process (\d+)\)/.test(deck.output) || deck.exitCode !== null, "the deck to start");
  assert.equal(deck.exitCode, null, "the deck ended at start");
  deck.url = deck.output.match(/http:\/\/127\.0\.0\.1:\d+\//)[0];
  deck.port = Number(new URL(deck.url).port);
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
const press = (page) => page.click(".key .press");
const settle = () => new Promise((resolve) => setTimeout(resolve, 500));
// The test on the sound server runs on its own (it holds the server), the others without it.
const onSoundServer = process.env.VELLORAN_DECK_SYSTEM === "1";

test("a toggle key on the virtual deck", { skip: onSoundServer }, async (t) => {
  const state = mkdtempSync(path.join(tmpdir(), "velloran-deck-"));
  const browser = await launchChromium();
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
    assert.equal(await get(deck.url, "/", { Host: "rebound.example:" + deck.port }), 403);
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

  await t.test("a click selects the key and opens its settings without pressing it", async () => {
    await page.click("#addSet");
    await page.locator(".key.selected >> nth=0").waitFor({ timeout: WAIT });
    await page.click('.key[data-action="com.halvane.velloran.toggle"]');
    await page.locator('.key.selected[data-action="com.halvane.velloran.toggle"]').waitFor({ timeout: WAIT });
    await inspector(page).locator(`#secondary option[value="${headphones}"]`).waitFor({ state: "attached", timeout: WAIT });
    await settle();
    assert.equal(await page.locator('.key[data-action="com.halvane.velloran.toggle"]').getAttribute("data-state"), "0");
    assert.equal(await page.locator("#defaultOutput").textContent(), "Built-in Speakers");
  });

  await t.test("pressed, it switches the simulated default and its state", async () => {
    await page.click('.key[data-action="com.halvane.velloran.set"]');
    await page.click("#remove");
    await page.locator(".key").nth(1).waitFor({ state: "detached", timeout: WAIT });
    await press(page);
    await keyState(page, 1);
    await page.locator("#defaultOutput", { hasText: "Nordlys Headphones" }).waitFor({ timeout: WAIT });
    // Space on the selected key presses it too.
    await page.click(".key");
    await page.keyboard.press("Space");
    await keyState(page, 0);
    await page.locator("#defaultOutput", { hasText: "Built-in Speakers" }).waitFor({ timeout: WAIT });
    // The default changed from elsewhere: the key follows.
    await page.locator('tr[data-number="42"] input.default-output').check();
    await keyState(page, 1);
    await page.locator('tr[data-number="41"] input.default-output').check();
    await keyState(page, 0);
    if (process.env.VELLORAN_SCREENSHOTS) {
      await page.locator(".key:not(.alerting)").waitFor({ timeout: WAIT });
      await page.locator("#inspectorFrame").screenshot({ path: path.join(process.env.VELLORAN_SCREENSHOTS, "settings-page.png") });
    }
  });

  await t.test("with its primary device unplugged, a press gives the alert", async () => {
    await page.locator('tr[data-number="41"] input.present').uncheck();
    // The system moves the default to the headphones: the key's secondary device.
    await keyState(page, 1);
    await page.locator("#defaultOutput", { hasText: "Nordlys Headphones" }).waitFor({ timeout: WAIT });
    await press(page);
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

  await t.test("while the deck is down the page says so; it reconnects when the deck is back", async () => {
    await stopDeck(deck);
    await page.locator("#connection", { hasText: "not running" }).waitFor({ timeout: WAIT });
    assert.equal(await page.locator("#controls").evaluate((controls) => controls.disabled), true);
    assert.equal(await page.locator("#addSet").isDisabled(), true);
    // The same port, as scripts/demo starts it. The key and its settings are kept.
    deck = await startDeck(state, { port: deck.port });
    await page.locator("#plugin", { hasText: "plugin connected" }).waitFor({ timeout: WAIT });
    assert.equal(await page.locator("#connection").textContent(), "connected to the deck");
    assert.equal(await page.locator("#addSet").isEnabled(), true);
    // A fresh simulated service: the speakers are back and the default again.
    await keyState(page, 0);
    const pi = inspector(page);
    await pi.locator(`#secondary option[value="${headphones}"]`).waitFor({ state: "attached", timeout: WAIT });
    assert.equal(await pi.locator("#secondary").inputValue(), headphones);
  });

  await t.test("adds mute and cycle keys, which answer a press", async () => {
    const key = (action) => page.locator(`.key[data-action="com.halvane.velloran.${action}"]`);
    const muted = () => JSON.parse(readFileSync(path.join(state, "machine.json"), "utf8"))
      .devices.find((d) => d.number === 41).output.mute;
    // A new mute key mutes the default output, the speakers.
    await page.click("#addMute");
    await key("mute").waitFor({ timeout: WAIT });
    await key("mute").locator(".press").click();
    await page.locator('.key[data-action="com.halvane.velloran.mute"][data-state="1"]').waitFor({ timeout: WAIT });
    await until(() => Boolean(muted()), "the speakers muted");
    await page.click("#remove");
    await key("mute").waitFor({ state: "detached", timeout: WAIT });

    // A cycle key with the headphones in its list makes them the default.
    await page.click("#addCycle");
    await key("cycle").waitFor({ timeout: WAIT });
    const pi = inspector(page);
    await pi.locator(`#addDevice option[value="${headphones}"]`).waitFor({ state: "attached", timeout: WAIT });
    await pi.locator("#addDevice").selectOption(headphones);
    await pi.locator("#deviceList li").waitFor({ timeout: WAIT });
    await key("cycle").locator(".press").click();
    await page.locator("#defaultOutput", { hasText: "Nordlys Headphones" }).waitFor({ timeout: WAIT });
    await page.locator('.key[data-action="com.halvane.velloran.cycle"][data-state="0"]').waitFor({ timeout: WAIT });
    await page.click("#remove");
    await key("cycle").waitFor({ state: "detached", timeout: WAIT });
  });

  await t.test("a full deck takes no more keys", async () => {
    for (let count = 1; count < 15; ++count) {
      await page.click("#addSet");
      await page.locator(".key").nth(count).waitFor({ timeout: WAIT });
    }
    await page.locator("#addSet:disabled").waitFor({ timeout: WAIT });
    assert.equal(await page.locator("#addToggle").isDisabled(), true);
    await page.click("#remove");
    await page.locator("#addSet:enabled").waitFor({ timeout: WAIT });
    await stopDeck(deck);
  });
});

// The plugin's bundle with one more action, for dials only, which the stand-in dial plugin serves.
function bundleWithDialAction(dir) {
  const bundle = path.join(dir, "com.halvane.velloran.sdPlugin");
  cpSync(path.join(source, "com.halvane.velloran.sdPlugin"), bundle, { recursive: true });
  const manifest = JSON.parse(readFileSync(path.join(bundle, "manifest.json"), "utf8"));
  manifest.Actions.push({
    UUID: "com.halvane.velloran.level", Name: "Level", Icon: "images/actions/set", Controllers: ["Encoder"],
    Encoder: { layout: "$A1", TriggerDescription: { Rotate: "from the manifest" } },
    States: [{ Image: "images/keys/set-on" }],
  });
  writeFileSync(path.join(bundle, "manifest.json"), JSON.stringify(manifest));
  return bundle;
}

// What the stand-in dial plugin heard, in order: the host's messages it logged.
function heard(deck, event) {
  return [...deck.output.matchAll(/\[plugin\] dial-plugin: (.*)/g)]
    .map((match) => JSON.parse(match[1]))
    .filter((message) => !event || message.event === event);
}

async function heardCount(deck, event, count) {
  await until(() => heard(deck, event).length >= count, count + " " + event);
  return heard(deck, event);
}

test("a Stream Deck + with dials, under a stand-in dial plugin", { skip: onSoundServer }, async (t) => {
  const state = mkdtempSync(path.join(tmpdir(), "velloran-deck-dials-"));
  const browser = await launchChromium();
  let deck = await startDeck(state, {
    plugin: path.join(source, "tests/bundle/dial-plugin.mjs"), bundle: bundleWithDialAction(state),
  });
  t.after(async () => {
    await browser.close();
    if (deck.exitCode === null) deck.kill("SIGKILL");
    rmSync(state, { recursive: true, force: true });
  });
  const page = await openDeck(browser, deck.url);
  const dial = page.locator('.dial[data-action="com.halvane.velloran.level"]');
  const knob = dial.locator(".knob");
  const segment = page.locator('.segment[data-action="com.halvane.velloran.level"]');
  const item = (key) => segment.locator(`.item[data-key="${key}"]`);
  const value = (text) => item("value").filter({ hasText: new RegExp("^" + text + "$") }).waitFor({ timeout: WAIT });
  const coordinates = { column: 0, row: 0 };

  await t.test("the deck is fifteen keys, or eight keys and four dials", async () => {
    assert.equal(await page.locator("#grid .slot").count(), 15);
    assert.equal(await page.locator("#encoders").isHidden(), true);
    await page.locator("#deckModel").selectOption("plus");
    await page.locator("#encoders").waitFor({ timeout: WAIT });
    assert.equal(await page.locator("#grid .slot").count(), 8);
    assert.equal(await page.locator("#strip .segment").count(), 4);
    assert.equal(await page.locator("#dials .dial").count(), 4);
    assert.equal(JSON.parse(readFileSync(path.join(state, "keys.json"), "utf8")).deck, "plus");
    // Only an action whose manifest lets it on a dial has a dial button; keys have theirs.
    const dialButtons = await page.locator("#dialButtons button").evaluateAll((buttons) => buttons.map((b) => b.id));
    assert.ok(dialButtons.includes("addDialLevel"), dialButtons);
    for (const keyOnly of ["addDialSet", "addDialToggle", "addDialMute"]) assert.ok(!dialButtons.includes(keyOnly), keyOnly);
    assert.equal(await page.locator("#addLevel").count(), 0);
    await page.locator("#addSet").waitFor({ timeout: WAIT });
  });

  await t.test("a dial appears as an Encoder, and its strip shows the plugin's feedback", async () => {
    await page.click("#addDialLevel");
    await dial.waitFor({ timeout: WAIT });
    const [appeared] = await heardCount(deck, "willAppear", 1);
    assert.equal(appeared.action, "com.halvane.velloran.level");
    assert.equal(appeared.payload.controller, "Encoder");
    assert.deepEqual(appeared.payload.coordinates, coordinates);
    assert.deepEqual(appeared.payload.settings, {});
    // setFeedbackLayout chose $B1 over the manifest's $A1: its items, in its places.
    await value("50 %");
    assert.deepEqual(await segment.locator(".item").evaluateAll((items) => items.map((i) => i.dataset.key)),
      ["title", "icon", "value", "indicator"]);
    assert.equal(await item("title").textContent(), "Level");
    assert.equal(await item("indicator").getAttribute("data-value"), "50");
    const place = await item("indicator").evaluate((bar) => [bar.style.left, bar.style.top, bar.style.width, bar.style.height]);
    assert.deepEqual(place, ["76px", "74px", "108px", "20px"]);
    // The plugin's trigger description over the manifest's.
    assert.equal(await dial.locator(".hints").textContent(), "Turn: Level · Push: To zero · Touch: Alert");
  });

  await t.test("the mouse wheel and the arrow keys turn it, a tick a notch", async () => {
    await knob.hover();
    for (let notch = 0; notch < 3; ++notch) await page.mouse.wheel(0, -100);
    await value("53 %");
    assert.equal(await item("indicator").getAttribute("data-value"), "53");
    await page.mouse.wheel(0, 100);
    await value("52 %");
    let turns = heard(deck, "dialRotate");
    assert.equal(turns.reduce((sum, turn) => sum + turn.payload.ticks, 0), 2);
    for (const turn of turns) {
      assert.deepEqual(Object.keys(turn.payload).sort(), ["controller", "coordinates", "pressed", "settings", "ticks"]);
      assert.equal(turn.payload.pressed, false);
      assert.equal(Number.isInteger(turn.payload.ticks) && turn.payload.ticks !== 0, true);
      assert.deepEqual(turn.payload.coordinates, coordinates);
    }
    // The wheel selected the dial: its settings page is open.
    await page.locator(".dial.selected .knob").waitFor({ timeout: WAIT });
    await page.locator('iframe[name="inspector"]').waitFor({ timeout: WAIT });
    await knob.focus();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowLeft");
    await value("49 %");
    await page.keyboard.press("ArrowUp");
    await value("50 %");
    turns = heard(deck, "dialRotate");
    assert.equal(turns.reduce((sum, turn) => sum + turn.payload.ticks, 0), 0);
  });

  await t.test("a click pushes it; turned while held down, it is pressed", async () => {
    await knob.click();
    await value("0 %");
    assert.deepEqual(heard(deck).slice(-2).map((m) => m.event), ["dialDown", "dialUp"]);
    const [down] = heard(deck, "dialDown");
    assert.deepEqual(down.payload, { controller: "Encoder", coordinates, settings: {} });
    const before = heard(deck, "dialRotate").length;
    await knob.hover();
    await page.mouse.down();
    await page.mouse.wheel(0, -100);
    const turns = await heardCount(deck, "dialRotate", before + 1);
    assert.equal(turns.at(-1).payload.pressed, true);
    await page.mouse.up();
    await heardCount(deck, "dialUp", 2);
  });

  await t.test("a touch on its part of the strip is a touchTap, a long one a hold", async () => {
    // The strip is drawn at 0.8 of the host's 200 × 100: (80, 40) on the page is (100, 50).
    await segment.click({ position: { x: 80, y: 40 } });
    const [tap] = await heardCount(deck, "touchTap", 1);
    assert.deepEqual(tap.payload, { controller: "Encoder", coordinates, settings: {}, tapPos: [100, 50], hold: false });
    await page.waitForFunction(() => Number(document.querySelector(".segment.flashable").dataset.alerts) === 1, null,
      { timeout: WAIT });
    await segment.hover({ position: { x: 4, y: 4 } });
    await page.mouse.down();
    await new Promise((resolve) => setTimeout(resolve, 600));
    await page.mouse.up();
    const taps = await heardCount(deck, "touchTap", 2);
    assert.deepEqual([taps[1].payload.tapPos, taps[1].payload.hold], [[5, 5], true]);
  });

  await t.test("what no host sends does not reach the plugin", async () => {
    const context = await dial.getAttribute("data-context");
    const before = heard(deck).length;
    // A second page of the deck: it holds the dial down and goes away, which lets the dial go.
    await page.evaluate(async (dialContext) => {
      const socket = new WebSocket("ws://" + location.host + "/deck");
      await new Promise((resolve) => (socket.onopen = resolve));
      const send = (message) => socket.send(JSON.stringify(message));
      send({ type: "addKey", action: "com.halvane.velloran.set", controller: "Encoder" });
      for (const ticks of [0, 1000, 1.5, "2"]) send({ type: "dialRotate", context: dialContext, ticks });
      send({ type: "dialUp", context: dialContext });
      send({ type: "touchTap", context: dialContext, tapPos: [5000, -3] });
      send({ type: "dialDown", context: dialContext });
      send({ type: "dialDown", context: dialContext });
      send({ type: "dialRotate", context: dialContext, ticks: -1 });
      await new Promise((resolve) => setTimeout(resolve, 200));
      socket.close();
    }, context);
    await until(() => heard(deck).length >= before + 4, "the second page's dial events");
    await settle();
    const events = heard(deck).slice(before);
    assert.deepEqual(events.map((m) => m.event), ["touchTap", "dialDown", "dialRotate", "dialUp"]);
    assert.deepEqual(events[0].payload.tapPos, [199, 0]);
    assert.deepEqual([events[2].payload.ticks, events[2].payload.pressed], [-1, true]);
    assert.match(deck.output, /the manifest does not let com\.halvane\.velloran\.set on a dial/);
    assert.equal(await page.locator(".dial:not(.empty)").count(), 1);
  });

  await t.test("its settings page opens as a key's does", async () => {
    await dial.locator(".plate").click();
    await page.locator("#inspectorTitle", { hasText: "Level" }).waitFor({ timeout: WAIT });
    await page.locator('iframe[name="inspector"]').waitFor({ timeout: WAIT });
    assert.equal(await page.locator("#remove").textContent(), "Remove dial");
  });

  await t.test("back to fifteen keys the dial goes, and comes back with the Stream Deck +", async () => {
    await page.click("#addSet");
    await page.locator(".key").waitFor({ timeout: WAIT });
    await page.locator("#deckModel").selectOption("standard");
    const [gone] = await heardCount(deck, "willDisappear", 1);
    assert.equal(gone.payload.controller, "Encoder");
    await page.locator("#encoders").waitFor({ state: "hidden", timeout: WAIT });
    assert.equal(await page.locator(".key").count(), 0);
    const kept = JSON.parse(readFileSync(path.join(state, "keys.json"), "utf8"));
    assert.deepEqual(kept.keys.map((k) => [k.deck, k.controller]), [["plus", "Encoder"], ["plus", "Keypad"]]);
    await page.locator("#deckModel").selectOption("plus");
    await heardCount(deck, "willAppear", 2);
    await dial.waitFor({ timeout: WAIT });
    await page.locator(".key").waitFor({ timeout: WAIT });
    await stopDeck(deck);
  });
});

test("a volume dial on a Stream Deck +", { skip: onSoundServer }, async (t) => {
  const state = mkdtempSync(path.join(tmpdir(), "velloran-deck-volume-"));
  const browser = await launchChromium();
  const deck = await startDeck(state);
  t.after(async () => {
    await browser.close();
    if (deck.exitCode === null) deck.kill("SIGKILL");
    rmSync(state, { recursive: true, force: true });
  });
  const page = await openDeck(browser, deck.url);
  const dial = page.locator('.dial[data-action="com.halvane.velloran.volume"]');
  const knob = dial.locator(".knob");
  const segment = page.locator('.segment[data-action="com.halvane.velloran.volume"]');
  const strip = (text) => segment.locator('.item[data-key="value"]', { hasText: new RegExp("^" + text + "$") })
    .waitFor({ timeout: WAIT });
  // The speakers as the simulated service has them now.
  const speakers = () => JSON.parse(readFileSync(path.join(state, "machine.json"), "utf8"))
    .devices.find((d) => d.number === 41).output;
  const percent = () => Math.round(speakers().volume * 100);

  await t.test("put on a dial, it shows the default output's volume", async () => {
    await page.locator("#deckModel").selectOption("plus");
    await page.click("#addDialVolume");
    await dial.waitFor({ timeout: WAIT });
    await strip("50 %");
    assert.equal(await segment.locator('.item[data-key="indicator"]').getAttribute("data-value"), "50");
    assert.equal(await page.locator('tr[data-number="41"] .level-output').textContent(), "50 %");
  });

  await t.test("the wheel and the arrow keys turn the device's volume", async () => {
    await knob.hover();
    for (let notch = 0; notch < 3; ++notch) await page.mouse.wheel(0, -100);
    await strip("56 %");
    await until(() => percent() === 56, "the speakers at 56 %");
    await page.locator('tr[data-number="41"] .level-output', { hasText: "56 %" }).waitFor({ timeout: WAIT });
    await knob.focus();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await strip("52 %");
    await until(() => percent() === 52, "the speakers at 52 %");
    assert.equal(await segment.locator('.item[data-key="indicator"]').getAttribute("data-value"), "52");
  });

  await t.test("a push mutes and a touch unmutes", async () => {
    await knob.click();
    await strip("Muted");
    await until(() => speakers().mute === true, "the speakers muted");
    assert.equal(await page.locator('tr[data-number="41"] input.mute-output').isChecked(), true);
    await segment.click();
    await strip("52 %");
    await until(() => speakers().mute === false, "the speakers unmuted");
  });

  await t.test("a change made elsewhere reaches the strip", async () => {
    await page.locator('tr[data-number="41"] input.volume-output').fill("30");
    await strip("30 %");
    assert.equal(percent(), 30);
    await page.locator('tr[data-number="41"] input.mute-output').check();
    await strip("Muted");
    await page.locator('tr[data-number="41"] input.mute-output').uncheck();
    await strip("30 %");
    // Another default: the dial follows it to the headphones.
    await page.locator('tr[data-number="42"] input.default-output').check();
    await strip("35 %");
    await page.locator('tr[data-number="41"] input.default-output').check();
    await strip("30 %");
  });

  await t.test("its settings page opens as a key's, with a dial's step", async () => {
    await dial.locator(".plate").click();
    const step = inspector(page).locator("#step");
    await step.waitFor({ timeout: WAIT });
    assert.equal(await step.getAttribute("placeholder"), "2");
    await step.fill("5");
    await step.press("Tab");
    const stored = () => JSON.parse(readFileSync(path.join(state, "keys.json"), "utf8")).keys[0].settings;
    await until(() => stored().step === 5, "the step stored");
    await knob.hover();
    await page.mouse.wheel(0, -100);
    await strip("35 %");
    await until(() => percent() === 35, "the speakers at 35 %");
  });

  await t.test("beside keys and a cycle dial", async () => {
    await page.click("#addMute");
    await page.click("#addVolume");
    await page.click("#addDialCycle");
    await page.locator('.dial[data-action="com.halvane.velloran.cycle"]').waitFor({ timeout: WAIT });
    await page.locator(".key").nth(1).waitFor({ timeout: WAIT });
    if (process.env.VELLORAN_SCREENSHOTS) {
      await page.locator('.dial[data-action="com.halvane.velloran.cycle"] .plate').click();
      await inspector(page).locator("#deviceList").waitFor({ state: "attached", timeout: WAIT });
      await page.mouse.move(0, 0);
      await page.evaluate(() => window.scrollTo(0, 0));
      await settle();
      await page.screenshot({ path: path.join(process.env.VELLORAN_SCREENSHOTS, "virtual-deck.png"), fullPage: true });
    }
    await stopDeck(deck);
  });
});

test("the log panel shows the plugin's log messages and its standard error", { skip: onSoundServer }, async (t) => {
  const state = mkdtempSync(path.join(tmpdir(), "velloran-deck-log-"));
  const browser = await launchChromium();
  const deck = await startDeck(state, { plugin: path.join(source, "tests/bundle/log-plugin.mjs") });
  t.after(async () => {
    await browser.close();
    if (deck.exitCode === null) deck.kill("SIGKILL");
    rmSync(state, { recursive: true, force: true });
  });
  const page = await openDeck(browser, deck.url);
  // Shown as text: the markup in the message stays markup.
  await page.locator("#log li.plugin", { hasText: "log-plugin: <b>registered</b>" }).waitFor({ timeout: WAIT });
  await page.locator("#log li.stderr", { hasText: "log-plugin: a line on standard error" }).waitFor({ timeout: WAIT });
  assert.equal(await page.locator("#log b").count(), 0);
  await stopDeck(deck);
});

const noServer = !process.env.VELLORAN_PULSEAUDIO_SERVER && "no private sound server";
test("on the system's sound server", { skip: !onSoundServer || noServer }, async (t) => {
  const state = mkdtempSync(path.join(tmpdir(), "velloran-deck-system-"));
  const browser = await launchChromium();
  const server = { PULSE_SERVER: process.env.VELLORAN_PULSEAUDIO_SERVER };
  const output1 = "output/velloran_output_1";
  const output2 = "output/velloran_output_2";
  const pactl = (...args) =>
    new Promise((resolve, reject) => {
      const child = spawn("pactl", args, { env: { ...process.env, ...server } });
      let out = "";
      child.stdout.on("data", (chunk) => (out += chunk));
      child.on("error", reject);
      child.on("exit", (code) => (code === 0 ? resolve(out.trim()) : reject(new Error("pactl " + args.join(" ")))));
    });
  await pactl("set-default-sink", "velloran_output_1");
  const deck = await startDeck(state, { plugin: process.env.VELLORAN_SYSTEM_PLUGIN, sim: false, env: server });
  t.after(async () => {
    await browser.close();
    if (deck.exitCode === null) deck.kill("SIGKILL");
    rmSync(state, { recursive: true, force: true });
  });
  const page = await openDeck(browser, deck.url);

  // The devices as the plugin lists them, and the server's defaults.
  await page.locator("#soundServer").waitFor({ timeout: WAIT });
  assert.equal(await page.locator("#simulation").isHidden(), true);
  await page.locator(`#systemDevices tr[data-id="${output2}"]`).waitFor({ timeout: WAIT });
  await page.locator("#systemOutput", { hasText: "Velloran Output 1" }).waitFor({ timeout: WAIT });
  await page.locator('#systemDevices tr[data-id="input/velloran_input_1"]').waitFor({ timeout: WAIT });

  // Choosing the key's device and looking at it never switches the server's default...
  await page.click("#addSet");
  const pi = inspector(page);
  await pi.locator("#direction").selectOption("output");
  await pi.locator(`#primary option[value="${output2}"]`).waitFor({ state: "attached", timeout: WAIT });
  await pi.locator("#primary").selectOption(output2);
  await keyState(page, 1);
  await page.click(".key");
  await settle();
  assert.equal(await pactl("get-default-sink"), "velloran_output_1");
  // ...a press does, and the page shows it.
  await press(page);
  await keyState(page, 0);
  await page.locator("#systemOutput", { hasText: "Velloran Output 2" }).waitFor({ timeout: WAIT });
  assert.equal(await pactl("get-default-sink"), "velloran_output_2");
  await pactl("set-default-sink", "velloran_output_1");
  await page.locator("#systemOutput", { hasText: "Velloran Output 1" }).waitFor({ timeout: WAIT });
  await keyState(page, 1);
  await stopDeck(deck);
});
