#!/usr/bin/env node
// A stand-in plugin for the deck's log panel: registers like a plugin, sends one logMessage, writes
// one line to standard error, and stays connected until the deck closes the connection.
import { randomBytes } from "node:crypto";
import net from "node:net";

const args = process.argv.slice(2);
const arg = (name) => args[args.indexOf(name) + 1];

// One masked text frame, as a client sends it.
function frame(text) {
  const payload = Buffer.from(text);
  const mask = randomBytes(4);
  const length = payload.length;
  const head = length < 126 ? Buffer.from([0x81, 0x80 | length]) : Buffer.from([0x81, 0x80 | 126, length >> 8, length & 0xff]);
  const body = Buffer.alloc(length);
  for (let i = 0; i < length; ++i) body[i] = payload[i] ^ mask[i % 4];
  return Buffer.concat([head, mask, body]);
}

const socket = net.connect(Number(arg("-port")), "127.0.0.1", () => {
  socket.write(
    "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + arg("-port") + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
      "Sec-WebSocket-Key: " + randomBytes(16).toString("base64") + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
});
let open = false;
socket.on("data", (chunk) => {
  if (open || !chunk.toString("latin1").startsWith("HTTP/1.1 101")) return;
  open = true;
  socket.write(frame(JSON.stringify({ event: arg("-registerEvent"), uuid: arg("-pluginUUID") })));
  socket.write(frame(JSON.stringify({ event: "logMessage", payload: { message: "log-plugin: <b>registered</b>" } })));
  process.stderr.write("log-plugin: a line on standard error\n");
});
socket.on("close", () => process.exit(0));
socket.on("error", () => process.exit(1));
process.on("SIGTERM", () => process.exit(0));
