// The plugin's end of the host's WebSocket for the stand-in plugins of the deck's tests: connects to
// the port of the launch arguments, registers, and hands over the host's messages as JSON. Only
// what a stand-in needs: text frames, unfragmented.
import { randomBytes } from "node:crypto";
import net from "node:net";

const args = process.argv.slice(2);
export const arg = (name) => args[args.indexOf(name) + 1];

// One masked text frame, as a client sends it.
function frame(text) {
  const payload = Buffer.from(text);
  const mask = randomBytes(4);
  const length = payload.length;
  let head;
  if (length < 126) {
    head = Buffer.from([0x81, 0x80 | length]);
  } else if (length < 65536) {
    head = Buffer.from([0x81, 0x80 | 126, length >> 8, length & 0xff]);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x81;
    head[1] = 0x80 | 127;
    head.writeBigUInt64BE(BigInt(length), 2);
  }
  const body = Buffer.alloc(length);
  for (let i = 0; i < length; ++i) body[i] = payload[i] ^ mask[i % 4];
  return Buffer.concat([head, mask, body]);
}

// Calls `onOpen(send)` once registered and `onMessage(message, send)` for each message of the host;
// the process ends when the host closes the connection.
export function connectToHost({ onOpen = () => {}, onMessage = () => {} }) {
  const port = arg("-port");
  const socket = net.connect(Number(port), "127.0.0.1", () => {
    socket.write(
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
        "Sec-WebSocket-Key: " + randomBytes(16).toString("base64") + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
  });
  const send = (message) => socket.write(frame(JSON.stringify(message)));
  let open = false;
  let pending = Buffer.alloc(0);
  socket.on("data", (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    if (!open) {
      const end = pending.indexOf("\r\n\r\n");
      if (end < 0) return;
      if (!pending.toString("latin1", 0, 12).startsWith("HTTP/1.1 101")) process.exit(1);
      pending = pending.subarray(end + 4);
      open = true;
      send({ event: arg("-registerEvent"), uuid: arg("-pluginUUID") });
      onOpen(send);
    }
    // The host's frames are not masked.
    for (;;) {
      if (pending.length < 2) return;
      let length = pending[1] & 0x7f;
      let start = 2;
      if (length === 126) {
        if (pending.length < 4) return;
        length = pending.readUInt16BE(2);
        start = 4;
      } else if (length === 127) {
        if (pending.length < 10) return;
        length = Number(pending.readBigUInt64BE(2));
        start = 10;
      }
      if (pending.length < start + length) return;
      const opcode = pending[0] & 0x0f;
      const body = pending.subarray(start, start + length);
      pending = pending.subarray(start + length);
      if (opcode === 0x8) process.exit(0);
      if (opcode === 0x1) onMessage(JSON.parse(body.toString("utf8")), send);
    }
  });
  socket.on("close", () => process.exit(0));
  socket.on("error", () => process.exit(1));
  process.on("SIGTERM", () => process.exit(0));
}
