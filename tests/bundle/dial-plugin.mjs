#!/usr/bin/env node
// A stand-in plugin with a dial action: tells the host's log every event it hears about a dial, as
// JSON ("dial-plugin: {...}"), and draws a level on the dial's strip: turning changes it by the
// ticks, a push sets it to 0, a touch shows the alert.
import { connectToHost } from "./plugin-socket.mjs";

const levels = new Map(); // context -> level

function draw(send, context) {
  const level = levels.get(context);
  // The value as an object, the indicator as a plain number: the host takes both forms.
  send({ event: "setFeedback", context, payload: { value: { value: level + " %" }, indicator: level } });
}

connectToHost({
  onMessage(message, send) {
    const { event, context, payload } = message;
    if (!payload || payload.controller !== "Encoder") return;
    send({ event: "logMessage", payload: { message: "dial-plugin: " + JSON.stringify(message) } });
    if (event === "willAppear") {
      levels.set(context, 50);
      send({ event: "setFeedbackLayout", context, payload: { layout: "$B1" } });
      send({ event: "setFeedback", context, payload: { title: "Level" } });
      send({ event: "setTriggerDescription", context, payload: { rotate: "Level", push: "To zero", touch: "Alert" } });
      draw(send, context);
    } else if (event === "dialRotate") {
      levels.set(context, Math.min(100, Math.max(0, levels.get(context) + payload.ticks)));
      draw(send, context);
    } else if (event === "dialUp") {
      levels.set(context, 0);
      draw(send, context);
    } else if (event === "touchTap") {
      send({ event: "showAlert", context });
    }
  },
});
