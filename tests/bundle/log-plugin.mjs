#!/usr/bin/env node
// A stand-in plugin for the deck's log panel: registers like a plugin, sends one logMessage, writes
// one line to standard error, and stays connected until the deck closes the connection.
import { connectToHost } from "./plugin-socket.mjs";

connectToHost({
  onOpen(send) {
    send({ event: "logMessage", payload: { message: "log-plugin: <b>registered</b>" } });
    process.stderr.write("log-plugin: a line on standard error\n");
  },
});
