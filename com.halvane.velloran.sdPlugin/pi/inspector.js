// Velloran's settings page for one key. The host loads it and calls
// connectElgatoStreamDeckSocket(port, uuid, registerEvent, info, actionInfo); from then on the page
// speaks to the host over that socket: it asks the plugin for the device lists ("getDeviceList"
// through "sendToPlugin") and saves the key's settings with "setSettings", in the form the plugin
// reads (whole device objects).
"use strict";

(function () {
  const SET_ACTION = "com.halvane.velloran.set";
  const MUTE_ACTION = "com.halvane.velloran.mute";
  const CYCLE_ACTION = "com.halvane.velloran.cycle";
  const VOLUME_ACTION = "com.halvane.velloran.volume";
  // A volume key's step when it stores none: on a dial (the host's "Encoder") and on a key.
  const DEFAULT_STEP = { Encoder: 2, Keypad: 5 };
  const DIRECTIONS = ["output", "input"];
  const STATES = ["connected", "device_not_present", "device_disabled", "device_present_no_connection"];
  const LIST_MEMBER = { output: "outputDevices", input: "inputDevices" };

  const page = {
    socket: null,
    queued: [],
    uuid: "",
    action: "",
    controller: "Keypad",
    platform: "",
    strings: {},
    settings: null,
    // Device maps (ID to device object) from the plugin's last answer; null until it answers.
    lists: { output: null, input: null },
    // The devices chosen per direction while this page is open, so switching back restores them.
    chosen: { output: null, input: null },
  };

  function t(key) {
    const text = page.strings[key];
    return typeof text === "string" ? text : key;
  }

  function parseJson(value) {
    if (typeof value !== "string") return value || {};
    try {
      return JSON.parse(value);
    } catch (e) {
      return {};
    }
  }

  function isObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
  }

  // --- settings ---------------------------------------------------------------------------------

  function noDevice(direction) {
    return { id: "", interfaceName: "", endpointName: "", displayName: "", direction, state: "device_not_present" };
  }

  // A complete device object, as the plugin reads it: four strings, a direction and a state.
  function deviceRecord(value, direction) {
    if (typeof value === "string") return Object.assign(noDevice(direction), { id: value });
    if (!isObject(value)) return noDevice(direction);
    const text = (member) => (typeof value[member] === "string" ? value[member] : "");
    return {
      id: text("id"),
      interfaceName: text("interfaceName"),
      endpointName: text("endpointName"),
      displayName: text("displayName"),
      direction: DIRECTIONS.includes(value.direction) ? value.direction : direction,
      state: STATES.includes(value.state) ? value.state : "device_not_present",
    };
  }

  // The settings as the plugin understands them: without "direction" it reads nothing else, and a
  // new key is an output key that shows its device's name.
  function readSettings(raw) {
    const settings = {
      direction: "output",
      role: "default",
      primary: noDevice("output"),
      secondary: noDevice("output"),
      devices: [],
      matchStrategy: "ID",
      showDeviceName: true,
      step: null,
    };
    if (!isObject(raw) || !("direction" in raw)) return settings;
    settings.direction = raw.direction === "output" ? "output" : "input";
    settings.role = raw.role === "communication" ? "communication" : "default";
    settings.primary = deviceRecord(raw.primary, settings.direction);
    settings.secondary = deviceRecord(raw.secondary, settings.direction);
    settings.devices = Array.isArray(raw.devices) ? raw.devices.map((d) => deviceRecord(d, settings.direction)) : [];
    settings.matchStrategy = raw.matchStrategy === "Fuzzy" ? "Fuzzy" : "ID";
    settings.showDeviceName = raw.showDeviceName !== false;
    settings.step = typeof raw.step === "number" && Number.isFinite(raw.step) ? raw.step : null;
    return settings;
  }

  // "showDeviceName" is stored only when off, a cycle key's "devices" only when there are any and a
  // volume key's "step" only once one is chosen, as the plugin writes them.
  function writeSettings(settings) {
    const stored = {
      direction: settings.direction,
      role: settings.role,
      primary: deviceRecord(settings.primary, settings.direction),
      secondary: deviceRecord(settings.secondary, settings.direction),
      matchStrategy: settings.matchStrategy === "Fuzzy" ? "Fuzzy" : "ID",
    };
    if (settings.devices.length > 0) stored.devices = settings.devices.map((d) => deviceRecord(d, settings.direction));
    if (settings.showDeviceName === false) stored.showDeviceName = false;
    if (typeof settings.step === "number") stored.step = settings.step;
    return stored;
  }

  // --- host connection --------------------------------------------------------------------------

  // Messages wait in `queued` until the socket is open and the page has registered.
  function send(message) {
    if (!page.socket) return;
    if (page.socket.readyState === WebSocket.OPEN) page.socket.send(JSON.stringify(message));
    else if (page.socket.readyState === WebSocket.CONNECTING) page.queued.push(message);
  }

  function save() {
    send({ event: "setSettings", context: page.uuid, payload: writeSettings(page.settings) });
  }

  function requestDevices() {
    send({ event: "sendToPlugin", action: page.action, context: page.uuid, payload: { event: "getDeviceList" } });
  }

  function onMessage(event) {
    const message = parseJson(event.data);
    if (!isObject(message)) return;
    const payload = isObject(message.payload) ? message.payload : {};
    if (message.event === "didReceiveSettings" && isObject(payload.settings)) {
      page.settings = readSettings(payload.settings);
      page.chosen = { output: null, input: null };
      render();
    } else if (message.event === "sendToPropertyInspector" && payload.event === "getDeviceList") {
      for (const direction of DIRECTIONS) {
        const list = payload[LIST_MEMBER[direction]];
        page.lists[direction] = isObject(list) ? list : {};
      }
      render();
    }
  }

  // --- localization -----------------------------------------------------------------------------

  function loadStrings(language) {
    // The language names a file beside the manifest; only a plain language code may do that.
    const code = /^[A-Za-z]{2,3}([_-][A-Za-z0-9]{2,8})?$/.test(language) ? language : "en";
    document.documentElement.lang = code;
    const load = (name) =>
      new Promise((resolve) => {
        const request = new XMLHttpRequest();
        request.open("GET", "../" + name + ".json");
        request.onload = () => {
          const table = parseJson(request.responseText).Localization;
          resolve(request.status < 400 && isObject(table) ? table : null);
        };
        request.onerror = () => resolve(null);
        request.send();
      });
    return load(code)
      .then((table) => table || (code === "en" ? null : load("en")))
      .then((table) => {
        page.strings = table || {};
      });
  }

  function applyStrings() {
    for (const element of document.querySelectorAll("[data-text]")) element.textContent = t(element.dataset.text);
    document.title = t("pageTitle");
  }

  // --- rendering --------------------------------------------------------------------------------

  function byName(a, b) {
    return (a.displayName || a.id).localeCompare(b.displayName || b.id) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
  }

  function label(device, connected) {
    const name = device.displayName || device.id;
    return connected ? name : name + " (" + t("notConnected") + ")";
  }

  function listedDevices() {
    const direction = page.settings.direction;
    const list = page.lists[direction];
    const devices = list ? Object.keys(list).map((id) => deviceRecord(Object.assign({ id }, list[id]), direction)) : [];
    return devices.sort(byName);
  }

  // `none` names the empty choice: no device, the current default (a mute key), or the prompt to add one.
  function fillDevices(select, saved, none = "noDevice") {
    const list = page.lists[page.settings.direction];
    const devices = listedDevices();
    const options = [[t(none), ""]];
    // A saved device that the plugin does not list stays selectable, marked as not connected.
    if (saved.id && !devices.some((device) => device.id === saved.id)) {
      options.push([label(saved, list === null), saved.id]);
    }
    for (const device of devices) options.push([label(device, device.state === "connected"), device.id]);
    // Rebuilt only when something changed, so an open menu is not disturbed.
    const current = Array.from(select.options, (option) => [option.text, option.value]);
    if (JSON.stringify(current) !== JSON.stringify(options)) {
      select.replaceChildren(...options.map(([text, value]) => new Option(text, value)));
    }
    select.value = saved.id;
  }

  // One row per device of a cycle key's list: its menu, and buttons to move it up or down or remove it.
  function renderList() {
    const rows = document.getElementById("deviceList");
    const devices = page.settings.devices;
    while (rows.children.length > devices.length) rows.lastElementChild.remove();
    while (rows.children.length < devices.length) {
      const row = document.createElement("li");
      const select = document.createElement("select");
      select.className = "item-value entry";
      select.setAttribute("aria-label", t("device"));
      row.append(select);
      for (const [name, text] of [["up", "\u2191"], ["down", "\u2193"], ["remove", "\u2715"]]) {
        const button = document.createElement("button");
        button.type = "button";
        button.className = name;
        button.textContent = text;
        button.title = t("list" + name[0].toUpperCase() + name.slice(1));
        row.append(button);
      }
      rows.append(row);
    }
    devices.forEach((device, index) => {
      const row = rows.children[index];
      fillDevices(row.querySelector("select"), device);
      row.querySelector(".up").disabled = index === 0;
      row.querySelector(".down").disabled = index === devices.length - 1;
    });
    fillDevices(document.getElementById("addDevice"), noDevice(page.settings.direction), "addDevice");
  }

  function render() {
    if (!page.settings) return;
    const settings = page.settings;
    const isSet = page.action === SET_ACTION;
    const isMute = page.action === MUTE_ACTION;
    const isCycle = page.action === CYCLE_ACTION;
    const isVolume = page.action === VOLUME_ACTION;
    document.getElementById("direction").value = settings.direction;
    // Only Windows has a communication default. Elsewhere there is no role to choose, unless the key
    // was saved with that one: it shows what it has, and can be changed.
    const offerRoles = page.platform === "windows" || settings.role === "communication";
    document.getElementById("roleItem").hidden = !offerRoles;
    document.getElementById("roleCommunication").hidden = !offerRoles;
    document.getElementById("role").value = settings.role;
    document.getElementById("showDeviceName").checked = settings.showDeviceName;
    document.getElementById("matchStrategy").value = settings.matchStrategy;
    document.getElementById("matchHelp").textContent = t(settings.matchStrategy === "Fuzzy" ? "matchFuzzyHelp" : "matchIDHelp");
    // A volume key picks its device as a mute key does: the current default, or a chosen one.
    const followsDefault = isMute || isVolume;
    const single = isSet || followsDefault;
    document.getElementById("primaryLabel").textContent = t(single ? "device" : "primary");
    document.getElementById("primaryItem").hidden = isCycle;
    document.getElementById("secondaryItem").hidden = single || isCycle;
    document.getElementById("listItem").hidden = !isCycle;
    if (isCycle) renderList();
    else fillDevices(document.getElementById("primary"), settings.primary, followsDefault ? "currentDefault" : "noDevice");
    document.getElementById("stepItem").hidden = !isVolume;
    document.getElementById("stepHelpItem").hidden = !isVolume;
    if (isVolume) {
      const step = document.getElementById("step");
      step.placeholder = String(DEFAULT_STEP[page.controller] || DEFAULT_STEP.Keypad);
      // Not while the user types: the page would take the half-typed number from them.
      if (document.activeElement !== step) step.value = settings.step === null ? "" : String(settings.step);
    }
    if (!single && !isCycle) fillDevices(document.getElementById("secondary"), settings.secondary);
    const waiting = page.lists[settings.direction] === null;
    document.getElementById("status").textContent = waiting ? t("waiting") : "";
    document.getElementById("statusItem").hidden = !waiting;
    document.getElementById("inspector").hidden = false;
  }

  // The device object to store for the chosen ID: the plugin's record, or the saved one unchanged.
  function pick(id, saved) {
    const direction = page.settings.direction;
    if (!id) return noDevice(direction);
    const list = page.lists[direction];
    if (list && isObject(list[id])) return deviceRecord(Object.assign({ id }, list[id]), direction);
    return saved.id === id ? saved : noDevice(direction);
  }

  function bindControls() {
    const on = (id, handler) =>
      document.getElementById(id).addEventListener("change", (event) => {
        if (!page.settings) return;
        handler(event.target.type === "checkbox" ? event.target.checked : event.target.value);
        save();
        render();
      });
    on("direction", (value) => {
      const settings = page.settings;
      if (value === settings.direction || !DIRECTIONS.includes(value)) return;
      page.chosen[settings.direction] = { primary: settings.primary, secondary: settings.secondary, devices: settings.devices };
      const chosen = page.chosen[value];
      settings.direction = value;
      settings.primary = chosen ? chosen.primary : noDevice(value);
      settings.secondary = chosen ? chosen.secondary : noDevice(value);
      settings.devices = chosen ? chosen.devices : [];
    });
    on("role", (value) => {
      page.settings.role = value === "communication" ? "communication" : "default";
    });
    on("primary", (value) => {
      page.settings.primary = pick(value, page.settings.primary);
    });
    on("secondary", (value) => {
      page.settings.secondary = pick(value, page.settings.secondary);
    });
    on("matchStrategy", (value) => {
      page.settings.matchStrategy = value === "Fuzzy" ? "Fuzzy" : "ID";
    });
    on("showDeviceName", (checked) => {
      page.settings.showDeviceName = checked === true;
    });
    // Empty: the default step; a number as it is typed, which the plugin keeps within 100 either way.
    on("step", (value) => {
      const step = value === "" ? null : Number(value);
      page.settings.step = step === null || Number.isFinite(step) ? step : page.settings.step;
    });
    on("addDevice", (value) => {
      if (value) page.settings.devices = page.settings.devices.concat([pick(value, noDevice(page.settings.direction))]);
    });
    // The list's rows come and go, so their events are taken where they bubble to.
    const list = document.getElementById("deviceList");
    const rowOf = (element) => Array.prototype.indexOf.call(list.children, element.closest("li"));
    list.addEventListener("change", (event) => {
      const index = rowOf(event.target);
      if (!page.settings || index < 0) return;
      const devices = page.settings.devices.slice();
      if (event.target.value) devices[index] = pick(event.target.value, devices[index]);
      else devices.splice(index, 1);
      page.settings.devices = devices;
      save();
      render();
    });
    list.addEventListener("click", (event) => {
      const button = event.target.closest("button");
      const index = button ? rowOf(button) : -1;
      if (!page.settings || index < 0) return;
      const devices = page.settings.devices.slice();
      const other = button.classList.contains("up") ? index - 1 : button.classList.contains("down") ? index + 1 : -1;
      if (button.classList.contains("remove")) devices.splice(index, 1);
      else if (other >= 0 && other < devices.length) [devices[index], devices[other]] = [devices[other], devices[index]];
      else return;
      page.settings.devices = devices;
      save();
      render();
    });
    // Shown again: devices may have come or gone meanwhile.
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "visible") requestDevices();
    });
  }

  window.connectElgatoStreamDeckSocket = function (port, uuid, registerEvent, info, actionInfo) {
    const host = parseJson(info);
    const actionData = parseJson(actionInfo);
    page.uuid = uuid;
    page.platform = isObject(host.application) && typeof host.application.platform === "string" ? host.application.platform : "";
    page.action = typeof actionData.action === "string" ? actionData.action : "";
    const payload = isObject(actionData.payload) ? actionData.payload : {};
    page.controller = payload.controller === "Encoder" ? "Encoder" : "Keypad";
    page.settings = readSettings(payload.settings);

    const language = isObject(host.application) && typeof host.application.language === "string" ? host.application.language : "en";
    loadStrings(language).then(() => {
      applyStrings();
      render();
    });

    page.socket = new WebSocket("ws://127.0.0.1:" + Number(port));
    page.socket.onopen = () => {
      page.socket.send(JSON.stringify({ event: registerEvent, uuid }));
      for (const message of page.queued.splice(0)) send(message);
      requestDevices();
    };
    page.socket.onmessage = onMessage;
  };

  bindControls();
})();
