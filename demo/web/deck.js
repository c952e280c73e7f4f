// The virtual deck's page: shows the keys the deck keeps, presses them, shows the selected key's
// settings page (connected as the host connects it) and drives the simulated audio service.
"use strict";

(function () {
  const deck = {
    socket: null,
    hello: null,
    keys: new Map(), // context -> key
    actions: new Map(), // action UUID -> {name, states, inspector}
    selected: "",
    devices: null,
    language: localStorage.getItem("velloran-deck-language") || "en",
  };

  const $ = (id) => document.getElementById(id);

  function send(message) {
    if (deck.socket && deck.socket.readyState === WebSocket.OPEN) deck.socket.send(JSON.stringify(message));
  }

  // --- keys -------------------------------------------------------------------------------------

  function faceOf(key) {
    if (key.image) return key.image;
    const action = deck.actions.get(key.action);
    const states = action ? action.states : [];
    const image = states[key.state] || states[0];
    return image ? "/plugin/" + image + "@2x.png" : "";
  }

  function keyElement(key) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "key";
    button.dataset.context = key.context;
    button.dataset.alerts = "0";
    button.dataset.oks = "0";
    const face = document.createElement("img");
    face.className = "face";
    face.alt = "";
    const title = document.createElement("span");
    title.className = "title";
    const gear = document.createElement("span");
    gear.className = "gear";
    gear.textContent = "⚙";
    gear.title = "Settings";
    const alert = document.createElement("span");
    alert.className = "flash alert";
    alert.innerHTML =
      '<svg viewBox="0 0 48 48" width="52" height="52"><path d="M24 5 L45 42 H3 Z" fill="#f5c400"/>' +
      '<rect x="22" y="17" width="4" height="14" fill="#111"/><rect x="22" y="34" width="4" height="4" fill="#111"/></svg>';
    const ok = document.createElement("span");
    ok.className = "flash ok";
    ok.innerHTML =
      '<svg viewBox="0 0 48 48" width="52" height="52"><circle cx="24" cy="24" r="20" fill="#2ecc71"/>' +
      '<path d="M14 25 L21 32 L35 17" fill="none" stroke="#fff" stroke-width="5" stroke-linecap="round" stroke-linejoin="round"/></svg>';
    button.append(face, title, gear, alert, ok);

    let pressed = false;
    button.addEventListener("pointerdown", (event) => {
      if (event.button !== 0) return;
      if (event.target === gear) return;
      pressed = true;
      send({ type: "keyDown", context: key.context });
    });
    const release = () => {
      if (!pressed) return;
      pressed = false;
      send({ type: "keyUp", context: key.context });
    };
    button.addEventListener("pointerup", release);
    button.addEventListener("pointerleave", release);
    button.addEventListener("click", () => select(key.context));
    return button;
  }

  function updateKey(element, key) {
    element.dataset.state = String(key.state);
    element.dataset.action = key.action;
    const action = deck.actions.get(key.action);
    element.title = action ? action.name : key.action;
    const face = element.querySelector("img.face");
    const source = faceOf(key);
    if (face.getAttribute("src") !== source) face.setAttribute("src", source);
    element.querySelector(".title").textContent = key.title || "";
    element.classList.toggle("selected", key.context === deck.selected);
  }

  function renderGrid() {
    const grid = $("grid");
    const columns = deck.hello ? deck.hello.columns : 5;
    const rows = deck.hello ? deck.hello.rows : 3;
    grid.style.gridTemplateColumns = "repeat(" + columns + ", var(--key))";
    const existing = new Map();
    for (const element of grid.querySelectorAll(".key")) existing.set(element.dataset.context, element);
    grid.replaceChildren();
    for (let row = 0; row < rows; ++row) {
      for (let column = 0; column < columns; ++column) {
        const key = [...deck.keys.values()].find((k) => k.column === column && k.row === row);
        if (!key) {
          const slot = document.createElement("div");
          slot.className = "slot";
          grid.append(slot);
          continue;
        }
        const element = existing.get(key.context) || keyElement(key);
        updateKey(element, key);
        grid.append(element);
      }
    }
    $("remove").disabled = !deck.keys.has(deck.selected);
  }

  function flash(context, kind) {
    const element = document.querySelector('.key[data-context="' + context + '"]');
    if (!element) return;
    const counter = kind === "alert" ? "alerts" : "oks";
    element.dataset[counter] = String(Number(element.dataset[counter]) + 1);
    const cls = kind === "alert" ? "alerting" : "oking";
    element.classList.remove(cls);
    void element.offsetWidth; // restart the flash when it comes twice
    element.classList.add(cls);
    clearTimeout(element["timer" + cls]);
    element["timer" + cls] = setTimeout(() => element.classList.remove(cls), 1500);
  }

  // --- settings page ----------------------------------------------------------------------------

  function select(context) {
    if (context === deck.selected) return;
    send({ type: "select", context });
    showSelected(context);
  }

  function showSelected(context) {
    deck.selected = deck.keys.has(context) ? context : "";
    renderGrid();
    loadInspector();
  }

  function loadInspector() {
    const holder = $("inspectorFrame");
    const key = deck.keys.get(deck.selected);
    holder.replaceChildren();
    if (!key) {
      $("inspectorTitle").textContent = "Settings";
      const empty = document.createElement("p");
      empty.className = "empty";
      empty.textContent = "Select a key to see its settings.";
      holder.append(empty);
      return;
    }
    const action = deck.actions.get(key.action);
    $("inspectorTitle").textContent = action ? action.name : key.action;
    if (!action || !action.inspector) return;
    const frame = document.createElement("iframe");
    frame.title = "Settings page";
    frame.name = "inspector";
    frame.addEventListener("load", () => {
      const connect = frame.contentWindow && frame.contentWindow.connectElgatoStreamDeckSocket;
      if (typeof connect !== "function") return;
      const info = JSON.parse(JSON.stringify(deck.hello.info));
      info.application.language = deck.language;
      const actionInfo = {
        action: key.action,
        context: key.context,
        device: deck.hello.device,
        payload: { settings: key.settings, coordinates: { column: key.column, row: key.row } },
      };
      connect.call(frame.contentWindow, deck.hello.port, key.context, "registerPropertyInspector",
        JSON.stringify(info), JSON.stringify(actionInfo));
    });
    frame.src = "/plugin/" + action.inspector;
    holder.append(frame);
  }

  // --- simulated audio --------------------------------------------------------------------------

  function renderDevices() {
    const panel = $("simulation");
    if (!deck.devices) {
      panel.hidden = true;
      return;
    }
    panel.hidden = false;
    const { defaults, devices } = deck.devices;
    const nameOf = (number) => {
      const device = devices.find((d) => d.number === number);
      return device ? device.name || device.uid : "none";
    };
    $("defaultOutput").textContent = nameOf(defaults.output);
    $("defaultInput").textContent = nameOf(defaults.input);
    const body = $("devices");
    body.replaceChildren();
    for (const device of devices) {
      const row = document.createElement("tr");
      row.dataset.number = String(device.number);
      row.className = device.present ? "" : "unplugged";
      const name = document.createElement("td");
      name.textContent = device.name || device.uid;
      const uid = document.createElement("span");
      uid.className = "uid";
      uid.textContent = device.uid;
      name.append(uid);
      row.append(name);
      for (const direction of ["output", "input"]) {
        const cell = document.createElement("td");
        if (device[direction]) {
          const radio = document.createElement("input");
          radio.type = "radio";
          radio.name = "default-" + direction;
          radio.className = "default-" + direction;
          radio.title = "Make this the default " + direction;
          radio.checked = defaults[direction] === device.number;
          radio.disabled = !device.present;
          radio.addEventListener("change", () => send({ type: "setDefault", direction, number: device.number }));
          cell.append(radio);
        }
        row.append(cell);
      }
      const plugged = document.createElement("td");
      const box = document.createElement("input");
      box.type = "checkbox";
      box.className = "present";
      box.checked = device.present;
      box.title = device.present ? "Unplug" : "Plug in";
      box.addEventListener("change", () => send({ type: "plug", number: device.number, present: box.checked }));
      plugged.append(box);
      row.append(plugged);
      body.append(row);
    }
  }

  // --- log --------------------------------------------------------------------------------------

  function addLog(line) {
    const list = $("log");
    const item = document.createElement("li");
    item.className = line.source.replace(/[^a-z]/g, "");
    const source = document.createElement("span");
    source.className = "source";
    source.textContent = line.source;
    item.append(source, document.createTextNode(line.text));
    const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
    list.append(item);
    while (list.children.length > 500) list.firstChild.remove();
    if (atEnd) list.scrollTop = list.scrollHeight;
  }

  function setPluginStatus(status) {
    $("plugin").textContent = status;
    $("restart").hidden = !/exited|ended/.test(status);
  }

  // --- deck connection --------------------------------------------------------------------------

  function onMessage(event) {
    const message = JSON.parse(event.data);
    switch (message.type) {
      case "hello":
        deck.hello = message;
        deck.actions = new Map(message.actions.map((a) => [a.uuid, a]));
        deck.keys = new Map(message.keys.map((k) => [k.context, k]));
        deck.devices = message.devices;
        $("log").replaceChildren();
        message.log.forEach(addLog);
        setPluginStatus(message.plugin);
        renderDevices();
        deck.selected = "";
        showSelected(message.selected);
        break;
      case "key":
        deck.keys.set(message.key.context, message.key);
        renderGrid();
        break;
      case "added":
        select(message.context);
        break;
      case "keyRemoved":
        deck.keys.delete(message.context);
        if (deck.selected === message.context) showSelected("");
        else renderGrid();
        break;
      case "selected":
        if (message.context !== deck.selected) showSelected(message.context);
        break;
      case "alert":
      case "ok":
        flash(message.context, message.type);
        break;
      case "devices":
        deck.devices = message.devices;
        renderDevices();
        break;
      case "log":
        addLog(message.line);
        break;
      case "plugin":
        setPluginStatus(message.status);
        break;
    }
  }

  function connect() {
    const socket = new WebSocket("ws://" + location.host + "/deck");
    deck.socket = socket;
    socket.onopen = () => ($("connection").textContent = "connected to the deck");
    socket.onmessage = onMessage;
    socket.onclose = () => {
      $("connection").textContent = "the deck has stopped; reload when it runs again";
      setPluginStatus("");
    };
  }

  $("addSet").addEventListener("click", () => send({ type: "addKey", action: "com.halvane.velloran.set" }));
  $("addToggle").addEventListener("click", () => send({ type: "addKey", action: "com.halvane.velloran.toggle" }));
  $("remove").addEventListener("click", () => {
    if (deck.selected) send({ type: "removeKey", context: deck.selected });
  });
  $("restart").addEventListener("click", () => send({ type: "restartPlugin" }));
  $("language").value = deck.language;
  $("language").addEventListener("change", (event) => {
    deck.language = event.target.value;
    localStorage.setItem("velloran-deck-language", deck.language);
    loadInspector();
  });

  connect();
})();
