// The settings page in headless Chromium under a stand-in host (inspector-host.mjs): what a new key
// starts with, the role per platform, the device-name setting, device lists it did not ask for,
// that its texts fit in both languages, a mute key's device, a cycle key's list and a volume key's
// device and step.
//
// Environment (set by tests/bundle/CMakeLists.txt): VELLORAN_SOURCE_DIR.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { launchChromium } from "./browser.mjs";
import { startInspectorHost } from "./inspector-host.mjs";

const WAIT = 10000;
const SET = "com.halvane.velloran.set";
const TOGGLE = "com.halvane.velloran.toggle";
const MUTE = "com.halvane.velloran.mute";
const CYCLE = "com.halvane.velloran.cycle";
const VOLUME = "com.halvane.velloran.volume";

function device(id, displayName, state = "connected") {
  const direction = id.startsWith("input/") ? "input" : "output";
  return { id, interfaceName: "Acme/" + id, endpointName: "", displayName, direction, state };
}

function lists(outputs, inputs = []) {
  const map = (devices) => Object.fromEntries(devices.map((d) => [d.id, d]));
  return { event: "getDeviceList", outputDevices: map(outputs), inputDevices: map(inputs) };
}

test("the settings page", async (t) => {
  const browser = await launchChromium();
  const host = await startInspectorHost(path.join(process.env.VELLORAN_SOURCE_DIR, "com.halvane.velloran.sdPlugin"));
  t.after(async () => {
    await browser.close();
    await host.close();
  });
  let pages = 0;
  const keyOf = new Map();  // page to the context of its key

  // Opens the page as the host does, for a key of `action` with `settings`, at the width of the
  // host's settings panel.
  async function open({ language = "en", platform = "mac", action = TOGGLE, settings = {}, controller = "Keypad" } = {}) {
    const context = "key-" + pages++;
    const page = await browser.newPage({ viewport: { width: 350, height: 400 } });
    await page.goto(host.url + "pi/index.html");
    const info = { application: { language, platform, version: "6.9" } };
    const actionInfo = { action, context, device: "DEVICE", payload: { settings, controller } };
    await page.evaluate(([port, uuid, i, a]) => connectElgatoStreamDeckSocket(port, uuid, "registerPropertyInspector", i, a),
      [host.port, context, JSON.stringify(info), JSON.stringify(actionInfo)]);
    await page.locator("#inspector").waitFor({ timeout: WAIT });
    await host.waitFor((m) => m.event === "sendToPlugin" && m.context === context, "the page's list request");
    keyOf.set(page, context);
    return page;
  }
  const answer = (page, payload) => host.send({ event: "sendToPropertyInspector", action: TOGGLE, context: keyOf.get(page), payload });
  const saved = (page, count) => host.received.filter((m) => m.event === "setSettings" && m.context === keyOf.get(page))[count - 1];
  const savedNumber = async (page, count) => {
    await host.waitFor(() => saved(page, count), "setSettings " + count + " of " + keyOf.get(page));
    return saved(page, count).payload;
  };

  await t.test("a new key is an output key that shows its device's name", async () => {
    const page = await open();
    assert.equal(await page.locator("#direction").inputValue(), "output");
    assert.equal(await page.locator("#showDeviceName").isChecked(), true);
    await page.close();
  });

  await t.test("the communication role is offered on Windows only, and kept where it was saved", async () => {
    for (const platform of ["mac", "linux", ""]) {
      const page = await open({ platform });
      assert.equal(await page.locator("#role").isHidden(), true, platform);
      await page.close();
    }
    const windows = await open({ platform: "windows" });
    assert.deepEqual(await windows.locator("#role option:not([hidden])").evaluateAll((o) => o.map((e) => e.value)),
      ["default", "communication"]);
    await windows.close();

    const kept = await open({ platform: "mac", settings: { direction: "output", role: "communication" } });
    assert.equal(await kept.locator("#role").inputValue(), "communication");
    await kept.locator("#role").selectOption("default");
    assert.equal((await savedNumber(kept, 1)).role, "default");
    await kept.close();
  });

  await t.test("the device name setting is stored only when it is off", async () => {
    const page = await open({ settings: { direction: "input" } });
    await page.locator("#showDeviceName").uncheck();
    assert.equal((await savedNumber(page, 1)).showDeviceName, false);
    await page.locator("#showDeviceName").check();
    const on = await savedNumber(page, 2);
    assert.equal("showDeviceName" in on, false);
    assert.equal(on.direction, "input");
    await page.close();
  });

  await t.test("takes the device lists the plugin sends unasked", async () => {
    const page = await open();
    const speakers = device("output/Speakers", "Speakers");
    answer(page, lists([speakers]));
    await page.locator('#primary option[value="output/Speakers"]').waitFor({ state: "attached", timeout: WAIT });
    await page.locator("#primary").selectOption("output/Speakers");
    await savedNumber(page, 1);
    // Unplugged, and a new device: the page follows without asking.
    answer(page, lists([device("output/Speakers", "Speakers", "device_present_no_connection"), device("output/Dock", "Dock")]));
    await page.locator('#primary option[value="output/Dock"]').waitFor({ state: "attached", timeout: WAIT });
    assert.equal(await page.locator("#primary option:checked").textContent(), "Speakers (not connected)");
    await page.close();
  });

  await t.test("its texts fit in English and German, with nothing empty below them", async () => {
    for (const [language, title, help] of [["en", "Velloran settings", /Pressed while it is gone/],
                                           ["de", "Velloran-Einstellungen", /Wird die Taste gedrückt/]])
    for (const action of [TOGGLE, CYCLE, VOLUME]) {
      const settings = action === CYCLE ? { direction: "output", devices: ["output/Speakers"] } : {};
      const page = await open({ language, platform: "windows", action, settings });
      await page.locator("#status:not(:empty)").waitFor({ timeout: WAIT });
      answer(page, lists([device("output/Speakers", "Speakers")]));
      await page.locator("#statusItem").waitFor({ state: "hidden", timeout: WAIT });
      assert.equal(await page.title(), title);
      assert.equal(await page.evaluate(() => document.documentElement.lang), language);
      assert.match(await page.locator("#matchHelp").textContent(), help);
      const cut = await page.locator(".item:not([hidden]) .item-label").evaluateAll((labels) =>
        labels.filter((label) => label.scrollWidth > label.clientWidth).map((label) => label.textContent));
      assert.deepEqual(cut, [], language + " " + action + ": labels cut");
      // Every row that shows holds a text or a control.
      const empty = await page.locator(".item:not([hidden])").evaluateAll((rows) =>
        rows.filter((row) => !row.textContent.trim() && !row.querySelector("select, input")).length);
      assert.equal(empty, 0, language + ": empty rows");
      await page.close();
    }
  });

  await t.test("a set key has one device", async () => {
    const page = await open({ action: SET });
    assert.equal(await page.locator("#secondaryItem").isHidden(), true);
    assert.equal(await page.locator("#primaryLabel").textContent(), "Device");
    await page.close();
  });

  await t.test("a mute key mutes the current default unless a device is chosen", async () => {
    const page = await open({ action: MUTE });
    answer(page, lists([device("output/Speakers", "Speakers")]));
    await page.locator('#primary option[value="output/Speakers"]').waitFor({ state: "attached", timeout: WAIT });
    assert.equal(await page.locator("#primary option:checked").textContent(), "Current default");
    assert.equal(await page.locator("#secondaryItem").isHidden(), true);
    await page.locator("#primary").selectOption("output/Speakers");
    assert.equal((await savedNumber(page, 1)).primary.id, "output/Speakers");
    await page.locator("#primary").selectOption("");
    const followsDefault = await savedNumber(page, 2);
    assert.equal(followsDefault.primary.id, "");
    assert.equal("devices" in followsDefault, false);
    await page.close();
  });

  await t.test("a cycle key's list is added to, reordered and shortened", async () => {
    const page = await open({ action: CYCLE, settings: { direction: "output", devices: ["output/Gone"] } });
    assert.equal(await page.locator("#primaryItem").isHidden(), true);
    const [a, b] = [device("output/A", "Speakers"), device("output/B", "Headphones")];
    answer(page, lists([a, b]));
    await page.locator('#addDevice option[value="output/B"]').waitFor({ state: "attached", timeout: WAIT });
    // A saved entry the plugin does not list stays, marked as not connected.
    assert.equal(await page.locator("#deviceList select").first().locator("option:checked").textContent(),
      "output/Gone (not connected)");
    const ids = async (count) => (await savedNumber(page, count)).devices.map((d) => d.id);
    await page.locator("#addDevice").selectOption("output/A");
    assert.deepEqual(await ids(1), ["output/Gone", "output/A"]);
    await page.locator("#addDevice").selectOption("output/B");
    assert.deepEqual(await ids(2), ["output/Gone", "output/A", "output/B"]);
    assert.equal(await page.locator("#addDevice").inputValue(), "");
    // Stored as whole device objects, as the plugin reads them.
    assert.deepEqual(saved(page, 2).payload.devices[2], b);
    await page.locator("#deviceList li").nth(2).locator(".up").click();
    assert.deepEqual(await ids(3), ["output/Gone", "output/B", "output/A"]);
    await page.locator("#deviceList li").nth(0).locator(".remove").click();
    assert.deepEqual(await ids(4), ["output/B", "output/A"]);
    await page.locator("#deviceList li").nth(0).locator("select").selectOption("output/A");
    assert.deepEqual(await ids(5), ["output/A", "output/A"]);
    assert.equal(await page.locator("#deviceList li").nth(0).locator(".up").isDisabled(), true);
    assert.equal(await page.locator("#deviceList li").nth(1).locator(".down").isDisabled(), true);
    // The other direction has its own list; back again, this one returns.
    await page.locator("#direction").selectOption("input");
    assert.equal("devices" in (await savedNumber(page, 6)), false);
    await page.locator("#direction").selectOption("output");
    assert.deepEqual(await ids(7), ["output/A", "output/A"]);
    await page.close();
  });

  await t.test("a volume key turns the current default unless a device is chosen, by the step it stores", async () => {
    const page = await open({ action: VOLUME });
    answer(page, lists([device("output/Speakers", "Speakers")]));
    await page.locator('#primary option[value="output/Speakers"]').waitFor({ state: "attached", timeout: WAIT });
    assert.equal(await page.locator("#primary option:checked").textContent(), "Current default");
    assert.equal(await page.locator("#secondaryItem").isHidden(), true);
    assert.equal(await page.locator("#stepItem").isVisible(), true);
    // No step stored: the key's own, 5 on a key.
    assert.equal(await page.locator("#step").inputValue(), "");
    assert.equal(await page.locator("#step").getAttribute("placeholder"), "5");
    await page.locator("#primary").selectOption("output/Speakers");
    const chosen = await savedNumber(page, 1);
    assert.equal(chosen.primary.id, "output/Speakers");
    assert.equal("step" in chosen, false);
    // Stored as a number, a negative one too; emptied, it is not stored.
    const step = page.locator("#step");
    for (const [typed, stored, count] of [["-3", -3, 2], ["2.5", 2.5, 3]]) {
      await step.fill(typed);
      await step.blur();
      assert.equal((await savedNumber(page, count)).step, stored, typed);
    }
    await step.fill("");
    await step.blur();
    assert.equal("step" in (await savedNumber(page, 4)), false);
    await page.close();

    // On a dial the default step is 2; a stored step shows as it is.
    const dial = await open({ action: VOLUME, controller: "Encoder", settings: { direction: "output", step: 7 } });
    assert.equal(await dial.locator("#step").getAttribute("placeholder"), "2");
    assert.equal(await dial.locator("#step").inputValue(), "7");
    // Another setting keeps the step.
    await dial.locator("#direction").selectOption("input");
    assert.equal((await savedNumber(dial, 1)).step, 7);
    await dial.close();
  });

  await t.test("other keys have no step and store none", async () => {
    for (const action of [SET, TOGGLE, MUTE, CYCLE]) {
      const page = await open({ action, controller: action === CYCLE ? "Encoder" : "Keypad" });
      assert.equal(await page.locator("#stepItem").isHidden(), true, action);
      await page.locator("#direction").selectOption("input");
      assert.equal("step" in (await savedNumber(page, 1)), false, action);
      await page.close();
    }
  });
});
