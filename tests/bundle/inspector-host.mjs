// A stand-in Stream Deck host for the settings page: it serves the bundle's files over HTTP on
// 127.0.0.1 and the host's WebSocket on the same port, records what the page sends and sends it
// events. Only what the page uses: one text frame at a time, no fragments.
import { createHash } from "node:crypto";
import { readFile, realpath } from "node:fs/promises";
import http from "node:http";
import path from "node:path";

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".json": "application/json", ".png": "image/png" };

export async function startInspectorHost(root) {
  const base = await realpath(root);
  const host = { received: [], sockets: [], waiters: [] };

  const server = http.createServer(async (request, response) => {
    try {
      const file = await realpath(path.join(base, decodeURIComponent(new URL(request.url, "http://h").pathname)));
      if (!file.startsWith(base + path.sep)) throw new Error("outside");
      const body = await readFile(file);
      response.writeHead(200, { "Content-Type": TYPES[path.extname(file)] || "application/octet-stream" });
      response.end(body);
    } catch {
      response.writeHead(404);
      response.end();
    }
  });

  server.on("upgrade", (request, socket) => {
    const accept = createHash("sha1")
      .update(request.headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")
      .digest("base64");
    socket.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
      "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
    host.sockets.push(socket);
    let buffer = Buffer.alloc(0);
    socket.on("data", (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      for (;;) {
        if (buffer.length < 2) return;
        const opcode = buffer[0] & 0x0f;
        let length = buffer[1] & 0x7f;
        let at = 2;
        if (length === 126) { length = buffer.readUInt16BE(2); at = 4; }
        else if (length === 127) { length = Number(buffer.readBigUInt64BE(2)); at = 10; }
        if (buffer.length < at + 4 + length) return;
        const mask = buffer.subarray(at, at + 4);
        const data = Buffer.from(buffer.subarray(at + 4, at + 4 + length));
        for (let i = 0; i < data.length; i++) data[i] ^= mask[i % 4];
        buffer = buffer.subarray(at + 4 + length);
        if (opcode === 0x8) { socket.end(); return; }
        if (opcode === 0x1) {
          host.received.push(JSON.parse(data.toString("utf8")));
          for (const waiter of host.waiters.splice(0)) waiter();
        }
      }
    });
    socket.on("error", () => {});
  });

  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  host.port = server.address().port;
  host.url = "http://127.0.0.1:" + host.port + "/";

  // Sends one event to every connected page.
  host.send = (message) => {
    const data = Buffer.from(JSON.stringify(message), "utf8");
    const header = data.length < 126 ? Buffer.from([0x81, data.length])
      : Buffer.from([0x81, 126, data.length >> 8, data.length & 0xff]);
    for (const socket of host.sockets) socket.write(Buffer.concat([header, data]));
  };

  // The first message received (counting from the start) that `match` accepts.
  host.waitFor = async (match, what) => {
    const end = Date.now() + 10000;
    for (;;) {
      const found = host.received.find(match);
      if (found) return found;
      if (Date.now() > end) throw new Error("timed out waiting for " + what);
      await new Promise((resolve) => {
        host.waiters.push(resolve);
        setTimeout(resolve, 100);
      });
    }
  };

  host.close = () => {
    for (const socket of host.sockets) socket.destroy();
    return new Promise((resolve) => server.close(resolve));
  };
  return host;
}
