// Debian's Chromium for the browser tests, found on PATH (users' browsers may live elsewhere).
import { accessSync, constants } from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";

function findOnPath(names) {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of names) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  throw new Error("no " + names.join(" or ") + " on PATH (Debian's chromium package)");
}

// Headless Chromium; Playwright adds the flags a closed network and a root user need.
export function launchChromium() {
  return chromium.launch({ executablePath: findOnPath(["chromium", "chromium-browser"]) });
}
