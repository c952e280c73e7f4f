// The virtual deck's page: shows the keys and dials the deck keeps, presses the keys, turns, pushes
// and touches the dials, draws each dial's part of the touch strip from what the plugin sent, shows
// the selected key's or dial's settings page (connected as the host connects it) and drives the
// simulated audio service.
"use strict";

(function () {
  const deck = {
    socket: null,
    hello: null,
    keys: new Map(), // context -> key
    actions: new Map(), // action UUID -> {name, states, inspector}
    selected: "",
    devices: null,
    turns: new Map(), // context -> ticks not yet sent
    turnTimer: 0,
    wheelRest: 0,
    holdingSlider: false,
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

  // The alert and the check mark that showAlert and showOk flash on a key or a dial's strip.
  function flashes() {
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
    return [alert, ok];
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
    element.className = "key flashable";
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
    element.append(face, title, press, ...flashes());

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

  const isDial = (key) => key.controller === "Encoder";

  // The keys of the deck, in their places.
  function renderGrid() {
    const grid = $("grid");
    const columns = deck.hello ? deck.hello.columns : 5;
    const rows = deck.hello ? deck.hello.rows : 3;
    grid.style.gridTemplateColumns = "repeat(" + columns + ", var(--column))";
    const existing = new Map();
    const slots = [];
    for (const element of grid.querySelectorAll(".key")) existing.set(element.dataset.context, element);
    for (const element of grid.querySelectorAll(".slot")) slots.push(element);
    const keys = [...deck.keys.values()].filter((k) => !isDial(k));
    const wanted = [];
    for (let row = 0; row < rows; ++row) {
      for (let column = 0; column < columns; ++column) {
        const key = keys.find((k) => k.column === column && k.row === row);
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
    keepInPlace(grid, wanted);
    renderDials();
    const selected = deck.keys.get(deck.selected);
    $("remove").disabled = !selected;
    $("remove").textContent = selected && isDial(selected) ? "Remove dial" : "Remove key";
    const dials = deck.hello ? deck.hello.dials : 0;
    const keysFull = keys.length >= columns * rows;
    const dialsFull = deck.keys.size - keys.length >= dials;
    for (const button of $("keyButtons").querySelectorAll("button")) {
      button.disabled = keysFull;
      button.title = keysFull ? "The deck is full: remove a key first" : "";
    }
    for (const button of $("dialButtons").querySelectorAll("button")) {
      button.disabled = dialsFull;
      button.title = dialsFull ? "Every dial is taken: remove one first" : "";
    }
  }

  // Puts `wanted` into `parent` unless it is there already, so an element keeps the focus (and a
  // press held on it) when nothing moved.
  function keepInPlace(parent, wanted) {
    const same = parent.children.length === wanted.length && wanted.every((element, i) => parent.children[i] === element);
    if (same) return;
    const focused = document.activeElement;
    parent.replaceChildren(...wanted);
    if (focused && focused !== document.body && parent.contains(focused)) focused.focus({ preventScroll: true });
  }

  // One "Add ..." button for each action the manifest lets on a key, and on a Stream Deck + for
  // each it lets on a dial: "addSet", "addDialVolume".
  function renderButtons() {
    const name = (action) => action.uuid.slice(action.uuid.lastIndexOf(".") + 1);
    const capital = (text) => text.charAt(0).toUpperCase() + text.slice(1);
    const make = (action, controller) => {
      const button = document.createElement("button");
      button.type = "button";
      const dial = controller === "Encoder";
      button.id = (dial ? "addDial" : "add") + capital(name(action));
      button.textContent = "Add " + name(action) + (dial ? " dial" : " key");
      button.addEventListener("click", () => send({ type: "addKey", action: action.uuid, controller }));
      return button;
    };
    const actions = [...deck.actions.values()];
    $("keyButtons").replaceChildren(...actions.filter((a) => a.controllers.includes("Keypad")).map((a) => make(a, "Keypad")));
    const dials = deck.hello && deck.hello.dials > 0;
    $("dialButtons").replaceChildren(
      ...(dials ? actions.filter((a) => a.controllers.includes("Encoder")).map((a) => make(a, "Encoder")) : []));
    $("dialButtons").hidden = !dials;
    $("dialHint").hidden = !dials;
    $("encoders").hidden = !dials;
    $("deckPanel").classList.toggle("plus", Boolean(dials));
    const chooser = $("deckModel");
    chooser.replaceChildren(...deck.hello.decks.map((d) => new Option(d.name, d.id)));
    chooser.value = deck.hello.deck;
  }

  // --- dials ------------------------------------------------------------------------------------

  // The host's own layouts of a dial's part of the strip (200 × 100): where each item goes.
  const TITLE = { key: "title", type: "text", rect: [16, 10, 136, 24], font: { size: 16, weight: 600 }, alignment: "left" };
  const ICON = { key: "icon", type: "pixmap", rect: [16, 40, 48, 48] };
  const VALUE = { key: "value", type: "text", rect: [76, 40, 108, 32], font: { size: 24, weight: 600 }, alignment: "right" };
  const LAYOUTS = {
    $X1: [TITLE, { key: "icon", type: "pixmap", rect: [76, 40, 48, 48] }],
    $A0: [{ key: "full-canvas", type: "pixmap", rect: [0, 0, 200, 100] }, TITLE, { key: "canvas", type: "pixmap", rect: [16, 34, 136, 54] }],
    $A1: [TITLE, ICON, VALUE],
    $B1: [TITLE, ICON, VALUE, { key: "indicator", type: "bar", rect: [76, 74, 108, 20], value: 0, subtype: 4 }],
    $B2: [TITLE, ICON, VALUE, { key: "indicator", type: "gbar", rect: [76, 74, 108, 20], value: 0, subtype: 4, bar_h: 12 }],
    $C1: [
      TITLE,
      { key: "icon1", type: "pixmap", rect: [16, 40, 24, 24] },
      { key: "icon2", type: "pixmap", rect: [16, 70, 24, 24] },
      { key: "indicator1", type: "bar", rect: [48, 46, 136, 12], value: 0, subtype: 4 },
      { key: "indicator2", type: "bar", rect: [48, 76, 136, 12], value: 0, subtype: 4 },
    ],
  };
  const layoutFiles = new Map(); // path in the plugin's folder -> its items, once read

  function layoutItems(key, action) {
    const id = key.layout || (action ? action.encoder.layout : "") || "$X1";
    if (LAYOUTS[id]) return LAYOUTS[id];
    // A layout file of the plugin's own.
    if (!layoutFiles.has(id)) {
      layoutFiles.set(id, []);
      fetch("/plugin/" + id)
        .then((response) => (response.ok ? response.json() : null))
        .then((layout) => {
          layoutFiles.set(id, layout && Array.isArray(layout.items) ? layout.items : []);
          renderDials();
        })
        .catch(() => {});
    }
    return layoutFiles.get(id);
  }

  // An image the plugin or its manifest names: a data URL, or a file of the plugin's folder (a
  // manifest path without extension means its PNGs).
  function imageSource(image) {
    if (typeof image !== "string" || image === "") return "";
    if (image.startsWith("data:image/")) return image;
    if (image.includes(":") || image.startsWith("/")) return "";
    return "/plugin/" + image + (/\.(png|svg|jpe?g|gif)$/i.test(image) ? "" : "@2x.png");
  }

  // Draws the dial's part of the strip: each item of its layout where the layout puts it, with
  // what the plugin sent for it over the layout's own values.
  function drawStrip(canvas, key) {
    const action = deck.actions.get(key.action);
    const parts = [];
    for (const item of layoutItems(key, action)) {
      if (!item || typeof item.key !== "string" || !Array.isArray(item.rect)) continue;
      const sent = key.feedback && typeof key.feedback[item.key] === "object" ? key.feedback[item.key] : {};
      const props = { ...item, ...sent };
      if (props.enabled === false) continue;
      const part = document.createElement("div");
      part.className = "item item-" + item.type;
      part.dataset.key = item.key;
      const [x, y, width, height] = item.rect.map(Number);
      Object.assign(part.style, { left: x + "px", top: y + "px", width: width + "px", height: height + "px" });
      if (typeof props.opacity === "number") part.style.opacity = String(props.opacity);
      if (typeof props.background === "string") part.style.background = props.background;
      if (item.type === "text") {
        let text = props.value;
        if (item.key === "title" && (text === undefined || text === null)) text = key.title || (action ? action.name : "");
        part.textContent = text === undefined || text === null ? "" : String(text);
        const font = typeof props.font === "object" && props.font ? props.font : {};
        part.style.fontSize = (Number(font.size) || 16) + "px";
        part.style.lineHeight = height + "px";
        part.style.fontWeight = String(Number(font.weight) || 400);
        part.style.textAlign = ["left", "center", "right"].includes(props.alignment) ? props.alignment : "center";
        if (typeof props.color === "string") part.style.color = props.color;
      } else if (item.type === "bar" || item.type === "gbar") {
        const range = typeof props.range === "object" && props.range ? props.range : {};
        const min = Number.isFinite(Number(range.min)) ? Number(range.min) : 0;
        const max = Number.isFinite(Number(range.max)) && Number(range.max) > min ? Number(range.max) : min + 100;
        const value = Math.min(max, Math.max(min, Number(props.value) || 0));
        part.dataset.value = String(value);
        const fill = document.createElement("span");
        fill.className = "fill";
        fill.style.width = ((value - min) / (max - min)) * 100 + "%";
        if (typeof props.bar_fill_c === "string") fill.style.background = props.bar_fill_c;
        if (typeof props.bar_bg_c === "string") part.style.background = props.bar_bg_c;
        part.append(fill);
      } else if (item.type === "pixmap") {
        let source = props.value;
        if ((source === undefined || source === "") && item.key.startsWith("icon"))
          source = key.image || (action ? action.encoder.icon || action.icon : "");
        const image = document.createElement("img");
        image.alt = "";
        const src = imageSource(source);
        if (src) image.src = src;
        part.append(image);
      }
      parts.push(part);
    }
    canvas.replaceChildren(...parts);
  }

  // What the dial's gestures do: the plugin's setTriggerDescription, else the manifest's. Gestures
  // that do the same are named together: "Turn: Volume · Push, touch: Mute".
  function hintsOf(key) {
    const action = deck.actions.get(key.action);
    const manifest = action ? action.encoder.triggers : {};
    const sent = key.triggers || {};
    const sentAny = Object.keys(sent).length > 0;
    const pick = (own, fromManifest) => (sentAny ? sent[own] : manifest[fromManifest]);
    const gestures = new Map(); // what it does -> the gestures that do it
    for (const [gesture, own, fromManifest] of [
      ["turn", "rotate", "Rotate"], ["push", "push", "Push"], ["touch", "touch", "Touch"], ["long touch", "longTouch", "LongTouch"],
    ]) {
      const text = pick(own, fromManifest);
      if (typeof text !== "string" || text === "") continue;
      gestures.set(text, [...(gestures.get(text) || []), gesture]);
    }
    return [...gestures]
      .map(([text, names]) => { const list = names.join(", "); return list.charAt(0).toUpperCase() + list.slice(1) + ": " + text; })
      .join(" · ");
  }

  function segmentElement(key) {
    const segment = document.createElement("div");
    segment.className = "segment flashable";
    segment.dataset.context = key.context;
    segment.dataset.alerts = "0";
    segment.dataset.oks = "0";
    segment.title = "Touch the strip (hold for a long touch)";
    const canvas = document.createElement("div");
    canvas.className = "canvas";
    segment.append(canvas, ...flashes());
    // A touch where the pointer went down, in the strip's own pixels; held half a second, a long one.
    let touched = null;
    segment.addEventListener("pointerdown", (event) => {
      if (event.button !== 0) return;
      const box = segment.getBoundingClientRect();
      const x = Math.floor(((event.clientX - box.left) / box.width) * 200);
      const y = Math.floor(((event.clientY - box.top) / box.height) * 100);
      touched = { at: Date.now(), tapPos: [Math.min(199, Math.max(0, x)), Math.min(99, Math.max(0, y))] };
      segment.setPointerCapture(event.pointerId);
    });
    segment.addEventListener("pointerup", () => {
      if (!touched) return;
      send({ type: "touchTap", context: key.context, tapPos: touched.tapPos, hold: Date.now() - touched.at >= 500 });
      touched = null;
    });
    segment.addEventListener("pointercancel", () => (touched = null));
    return segment;
  }

  function dialElement(key) {
    const unit = document.createElement("div");
    unit.className = "dial";
    unit.dataset.context = key.context;
    unit.dataset.angle = "0";
    const knob = document.createElement("button");
    knob.type = "button";
    knob.className = "knob";
    knob.title = "Push the dial; turn it with the wheel or the arrow keys";
    knob.setAttribute("aria-label", "Push the dial");
    knob.append(document.createElement("span"));
    const plate = document.createElement("div");
    plate.className = "plate";
    plate.tabIndex = 0;
    plate.setAttribute("role", "button");
    plate.title = "Select the dial";
    const name = document.createElement("span");
    name.className = "name";
    const hints = document.createElement("span");
    hints.className = "hints";
    plate.append(name, hints);
    unit.append(knob, plate);

    const context = key.context;
    const down = () => {
      if (unit.classList.contains("pressed")) return;
      unit.classList.add("pressed");
      send({ type: "dialDown", context });
    };
    const up = () => {
      if (!unit.classList.contains("pressed")) return;
      unit.classList.remove("pressed");
      send({ type: "dialUp", context });
    };
    knob.addEventListener("pointerdown", (event) => {
      if (event.button !== 0) return;
      knob.setPointerCapture(event.pointerId);
      down();
    });
    knob.addEventListener("pointerup", up);
    knob.addEventListener("pointercancel", up);
    knob.addEventListener("lostpointercapture", up);
    knob.addEventListener("blur", up);
    knob.addEventListener("keydown", (event) => {
      if (!isPressKey(event)) return;
      event.preventDefault();
      if (!event.repeat) down();
    });
    knob.addEventListener("keyup", (event) => {
      if (!isPressKey(event)) return;
      event.preventDefault();
      up();
    });
    plate.addEventListener("click", () => select(context));
    plate.addEventListener("keydown", (event) => {
      if (!isPressKey(event)) return;
      event.preventDefault();
      select(context);
    });
    // Turning: the wheel over the dial, or the arrow keys on it. It selects the dial it turns.
    unit.addEventListener("wheel", (event) => {
      const ticks = wheelTicks(event);
      event.preventDefault();
      if (ticks === 0) return;
      if (deck.selected !== context) select(context);
      turn(unit, ticks);
    }, { passive: false });
    unit.addEventListener("keydown", (event) => {
      const ticks = { ArrowUp: 1, ArrowRight: 1, ArrowDown: -1, ArrowLeft: -1 }[event.key];
      if (!ticks) return;
      event.preventDefault();
      if (deck.selected !== context) select(context);
      turn(unit, ticks);
    });
    return unit;
  }

  // A mouse's notch is one tick, however many pixels the browser makes of it; a touchpad's small
  // steps add up, a tick for every 100 pixels.
  function wheelTicks(event) {
    if (event.deltaY === 0) return 0;
    if (event.deltaMode !== WheelEvent.DOM_DELTA_PIXEL || Math.abs(event.deltaY) >= 40) {
      deck.wheelRest = 0;
      return event.deltaY < 0 ? 1 : -1;
    }
    deck.wheelRest -= event.deltaY;
    const ticks = Math.trunc(deck.wheelRest / 100);
    deck.wheelRest -= ticks * 100;
    return ticks;
  }

  // Ticks that come within a moment go out together, as a quick turn of a real dial does: one
  // dialRotate with their sum. Up and right are clockwise, positive ticks.
  function turn(unit, ticks) {
    const context = unit.dataset.context;
    const angle = Number(unit.dataset.angle) + ticks * 15;
    unit.dataset.angle = String(angle);
    unit.querySelector(".knob span").style.transform = "rotate(" + angle + "deg)";
    deck.turns.set(context, (deck.turns.get(context) || 0) + ticks);
    if (deck.turnTimer) return;
    deck.turnTimer = setTimeout(() => {
      deck.turnTimer = 0;
      for (const [dial, pending] of deck.turns) if (pending !== 0) send({ type: "dialRotate", context: dial, ticks: pending });
      deck.turns.clear();
    }, 40);
  }

  // The touch strip, a part for each dial, and the dials below it.
  function renderDials() {
    const count = deck.hello ? deck.hello.dials : 0;
    const strip = $("strip");
    const row = $("dials");
    const segments = new Map();
    const units = new Map();
    // Empty places are known by their column, dials by their context: nothing is replaced that
    // stays, so a dial held down or a touch on the strip goes on through a new picture.
    const id = (element) => element.dataset.context || "column " + element.dataset.column;
    for (const element of strip.querySelectorAll(".segment")) segments.set(id(element), element);
    for (const element of row.querySelectorAll(".dial")) units.set(id(element), element);
    const dials = [...deck.keys.values()].filter(isDial);
    const wantedSegments = [];
    const wantedUnits = [];
    for (let column = 0; column < count; ++column) {
      const key = dials.find((k) => k.column === column);
      if (!key) {
        let emptySegment = segments.get("column " + column);
        if (!emptySegment) {
          emptySegment = document.createElement("div");
          emptySegment.className = "segment empty";
          emptySegment.dataset.column = String(column);
        }
        let emptyDial = units.get("column " + column);
        if (!emptyDial) {
          emptyDial = document.createElement("div");
          emptyDial.className = "dial empty";
          emptyDial.dataset.column = String(column);
          emptyDial.innerHTML = '<span class="knob"></span><span class="plate"><span class="name">no dial action</span></span>';
        }
        wantedSegments.push(emptySegment);
        wantedUnits.push(emptyDial);
        continue;
      }
      const segment = segments.get(key.context) || segmentElement(key);
      const unit = units.get(key.context) || dialElement(key);
      drawStrip(segment.querySelector(".canvas"), key);
      const action = deck.actions.get(key.action);
      unit.dataset.action = key.action;
      segment.dataset.action = key.action;
      unit.querySelector(".name").textContent = action ? action.name : key.action;
      unit.querySelector(".hints").textContent = hintsOf(key);
      const selected = key.context === deck.selected;
      unit.classList.toggle("selected", selected);
      segment.classList.toggle("selected", selected);
      wantedSegments.push(segment);
      wantedUnits.push(unit);
    }
    keepInPlace(strip, wantedSegments);
    keepInPlace(row, wantedUnits);
  }

  function flash(context, kind) {
    const element = document.querySelector('.flashable[data-context="' + context + '"]');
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
      empty.textContent = "Select a key or dial to see its settings.";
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
        payload: { settings: key.settings, coordinates: { column: key.column, row: key.row }, controller: key.controller },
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

  // A direction's mute and volume, changed from elsewhere: the box mutes, the slider sets the volume.
  function levelCell(device, direction) {
    const cell = document.createElement("td");
    cell.className = "level";
    const muted = device.mute ? device.mute[direction] : undefined;
    const volume = device.volume ? device.volume[direction] : undefined;
    if (typeof muted === "boolean") {
      const label = document.createElement("label");
      label.className = "mute";
      label.title = "Muted";
      const box = document.createElement("input");
      box.type = "checkbox";
      box.className = "mute-" + direction;
      box.checked = muted;
      box.disabled = !device.present;
      box.addEventListener("change", () => send({ type: "setMute", number: device.number, direction, muted: box.checked }));
      label.append(box, document.createTextNode("muted"));
      cell.append(label);
    }
    if (typeof volume === "number") {
      const percent = Math.round(volume * 100);
      const slider = document.createElement("input");
      slider.type = "range";
      slider.min = "0";
      slider.max = "100";
      slider.value = String(percent);
      slider.className = "volume-" + direction;
      slider.title = "Volume";
      slider.disabled = !device.present;
      const text = document.createElement("span");
      text.className = "percent level-" + direction;
      text.textContent = percent + " %";
      // While the slider is held, the table is not drawn again under it.
      slider.addEventListener("pointerdown", () => (deck.holdingSlider = true));
      slider.addEventListener("input", () => (text.textContent = slider.value + " %"));
      slider.addEventListener("change", () => {
        deck.holdingSlider = false;
        send({ type: "setVolume", number: device.number, direction, volume: Number(slider.value) / 100 });
        renderDevices();
      });
      cell.append(slider, text);
    }
    return cell;
  }

  function renderDevices() {
    if (deck.holdingSlider) return;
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
    // The control that has the focus gets it back in the new table.
    const focused = body.contains(document.activeElement) ? document.activeElement : null;
    const refocus = focused && focused.className && focused.closest("tr")
      ? 'tr[data-number="' + focused.closest("tr").dataset.number + '"] .' + focused.className.split(" ")[0]
      : "";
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
        row.append(cell, device[direction] ? levelCell(device, direction) : document.createElement("td"));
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
    const again = refocus ? body.querySelector(refocus) : null;
    if (again) again.focus({ preventScroll: true });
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
        renderButtons();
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

  $("deckModel").addEventListener("change", (event) => send({ type: "chooseDeck", deck: event.target.value }));
  $("remove").addEventListener("click", () => {
    if (deck.selected) send({ type: "removeKey", context: deck.selected });
  });
  $("restart").addEventListener("click", () => send({ type: "restartPlugin" }));
  // A slider let go outside itself still ends the hold.
  document.addEventListener("pointerup", () => {
    if (!deck.holdingSlider) return;
    // After the slider's own change, which comes once the pointer is up.
    setTimeout(() => {
      if (!deck.holdingSlider) return;
      deck.holdingSlider = false;
      renderDevices();
    });
  });
  $("language").value = deck.language;
  $("language").addEventListener("change", (event) => {
    deck.language = event.target.value;
    localStorage.setItem("velloran-deck-language", deck.language);
    loadInspector();
  });

  setOnline(false, "connecting to the deck…");
  connect();
})();
