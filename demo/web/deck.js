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

  // A press is its own act, as on a real deck: the key's ▶ button, or Space or Enter on the
  // selected key. A click only selects the key and opens its settings.
  function pressDown(element) {
    if (element.classList.contains("pressed")) return;
    element.classList.add("pressed");
    send({ type: "keyDown", context: element.dataset.context });
  }

  function pressUp(element) {
    if (!element.classList.contains("pressed")) return;
    element.classList.remove("pressed");
    send({ type: "keyUp", context: element.dataset.context });
  }

  const isPressKey = (event) => event.key === " " || event.key === "Enter";

  function keyElement(key) {
    const element = document.createElement("div");
    element.className = "key";
    element.tabIndex = 0;
    element.setAttribute("role", "button");
    element.dataset.context = key.context;
    element.dataset.alerts = "0";
    element.dataset.oks = "0";
    const face = document.createElement("img");
    face.className = "face";
    face.alt = "";
    const title = document.createElement("span");
    title.className = "title";
    const press = document.createElement("button");
    press.type = "button";
    press.className = "press";
    press.textContent = "▶";
    press.title = "Press the key";
    press.setAttribute("aria-label", "Press the key");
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
    element.append(face, title, press, alert, ok);

    press.addEventListener("pointerdown", (event) => {
      if (event.button !== 0) return;
      press.setPointerCapture(event.pointerId);
      pressDown(element);
    });
    press.addEventListener("pointerup", () => pressUp(element));
    press.addEventListener("pointercancel", () => pressUp(element));
    press.addEventListener("lostpointercapture", () => pressUp(element));
    press.addEventListener("click", (event) => event.stopPropagation());
    press.addEventListener("keydown", (event) => {
      if (!isPressKey(event)) return;
      event.preventDefault();
      event.stopPropagation();
      if (!event.repeat) pressDown(element);
    });
    press.addEventListener("keyup", (event) => {
      if (!isPressKey(event)) return;
      event.preventDefault();
      event.stopPropagation();
      pressUp(element);
    });
    press.addEventListener("blur", () => pressUp(element));

    element.addEventListener("click", () => select(key.context));
    element.addEventListener("keydown", (event) => {
      if (!isPressKey(event)) return;
      event.preventDefault();
      if (event.repeat) return;
      if (deck.selected !== key.context) select(key.context);
      else pressDown(element);
    });
    element.addEventListener("keyup", (event) => {
      if (!isPressKey(event)) return;
      event.preventDefault();
      pressUp(element);
    });
    element.addEventListener("blur", () => pressUp(element));
    return element;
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
    const slots = [];
    for (const element of grid.querySelectorAll(".key")) existing.set(element.dataset.context, element);
    for (const element of grid.querySelectorAll(".slot")) slots.push(element);
    const wanted = [];
    for (let row = 0; row < rows; ++row) {
      for (let column = 0; column < columns; ++column) {
        const key = [...deck.keys.values()].find((k) => k.column === column && k.row === row);
        if (!key) {
          let slot = slots.pop();
          if (!slot) {
            slot = document.createElement("div");
            slot.className = "slot";
          }
          wanted.push(slot);
          continue;
        }
        const element = existing.get(key.context) || keyElement(key);
        updateKey(element, key);
        wanted.push(element);
      }
    }
    // Keys stay in place when nothing moved, so a key keeps the focus (and a press held on it).
    const same = grid.children.length === wanted.length && wanted.every((element, i) => grid.children[i] === element);
    if (!same) {
      const focused = document.activeElement;
      grid.replaceChildren(...wanted);
      if (focused && focused !== document.body && grid.contains(focused)) focused.focus({ preventScroll: true });
    }
    $("remove").disabled = !deck.keys.has(deck.selected);
    const full = deck.keys.size >= columns * rows;
    for (const id of ["addSet", "addToggle", "addMute", "addCycle"]) {
      $(id).disabled = full;
      $(id).title = full ? "The deck is full: remove a key first" : "";
    }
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

  // The settings page is as tall as what it shows, as in the host: no empty box below it.
  function fitToContent(frame) {
    // The body, not the document, which is never shorter than the frame.
    const body = frame.contentDocument && frame.contentDocument.body;
    if (!body) return;
    const fit = () => { frame.style.height = Math.ceil(body.getBoundingClientRect().height) + "px"; };
    new ResizeObserver(fit).observe(body);
    fit();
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
      fitToContent(frame);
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

  function renderSystemDevices() {
    const { defaults, devices } = deck.devices;
    const nameOf = (id) => {
      const device = devices.find((d) => d.id === id);
      return device ? device.name || device.id : id && !id.endsWith("/") ? id : "none";
    };
    $("systemOutput").textContent = nameOf(defaults.output);
    $("systemInput").textContent = nameOf(defaults.input);
    const body = $("systemDevices");
    body.replaceChildren();
    for (const device of devices) {
      const row = document.createElement("tr");
      row.dataset.id = device.id;
      if (device.id === defaults[device.direction]) row.className = "default";
      const name = nameCell(device.name || device.id, device.id);
      const direction = document.createElement("td");
      direction.textContent = device.direction;
      const state = document.createElement("td");
      state.textContent = device.state;
      row.append(name, direction, state);
      body.append(row);
    }
  }

  // A device's name with its identifier below it, both as text.
  function nameCell(name, identifier) {
    const cell = document.createElement("td");
    cell.textContent = name;
    const detail = document.createElement("span");
    detail.className = "uid";
    detail.textContent = identifier;
    cell.append(detail);
    return cell;
  }

  function renderDevices() {
    const panel = $("simulation");
    const system = Boolean(deck.devices && deck.devices.system);
    $("soundServer").hidden = !system;
    panel.hidden = !deck.devices || system;
    if (system) renderSystemDevices();
    if (!deck.devices || system) return;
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
      const name = nameCell(device.name || device.uid, device.uid);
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

  function setOnline(online, text) {
    document.body.classList.toggle("offline", !online);
    $("controls").disabled = !online;
    $("restart").disabled = !online;
    $("connection").textContent = text;
  }

  function setPluginStatus(status) {
    $("plugin").textContent = status;
    $("restart").hidden = !/exited|ended/.test(status);
  }

  // --- deck connection --------------------------------------------------------------------------

  function onMessage(event) {
    let message;
    try {
      message = JSON.parse(event.data);
    } catch {
      return;
    }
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
        {
          // A deck that restarted has no selection: the page keeps its own.
          const previous = deck.selected;
          deck.selected = "";
          if (!message.selected && deck.keys.has(previous)) select(previous);
          else showSelected(message.selected);
        }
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

  // The page follows the deck across its restarts: while it is down the controls are disabled,
  // and the page tries again, a little less often each time, up to every two seconds.
  let retry = 250;

  function connect() {
    const socket = new WebSocket("ws://" + location.host + "/deck");
    deck.socket = socket;
    socket.onopen = () => {
      retry = 250;
      setOnline(true, "connected to the deck");
    };
    socket.onmessage = onMessage;
    socket.onclose = () => {
      if (deck.socket !== socket) return;
      deck.socket = null;
      setOnline(false, "the deck is not running: its controls are disabled until it is back");
      setPluginStatus("");
      setTimeout(connect, retry);
      retry = Math.min(retry * 2, 2000);
    };
  }

  $("addSet").addEventListener("click", () => send({ type: "addKey", action: "com.halvane.velloran.set" }));
  $("addToggle").addEventListener("click", () => send({ type: "addKey", action: "com.halvane.velloran.toggle" }));
  $("addMute").addEventListener("click", () => send({ type: "addKey", action: "com.halvane.velloran.mute" }));
  $("addCycle").addEventListener("click", () => send({ type: "addKey", action: "com.halvane.velloran.cycle" }));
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

  setOnline(false, "connecting to the deck…");
  connect();
})();
