// The browser for the browser tests: VELLORAN_CHROMIUM when set; otherwise chromium on PATH (Debian's
// package), and on a Mac Google Chrome where its installer puts it (as on the hosted runners).
import { accessSync, constants } from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";

const macChrome = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";

function isExecutable(file) {
  try {
    accessSync(file, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

function findChromium() {
  const chosen = process.env.VELLORAN_CHROMIUM;
  if (chosen) {
    if (!isExecutable(chosen)) throw new Error("VELLORAN_CHROMIUM names " + chosen + ", which is no executable");
    return chosen;
  }
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir, name);
      if (isExecutable(candidate)) return candidate;
    }
  }
  if (process.platform === "darwin" && isExecutable(macChrome)) return macChrome;
  throw new Error("no chromium or chromium-browser on PATH" +
    (process.platform === "darwin" ? " and no " + macChrome : " (Debian's chromium package)") +
    "; VELLORAN_CHROMIUM names another browser");
}

// Headless Chromium; Playwright adds the flags a closed network and a root user need.
export function launchChromium() {
  return chromium.launch({ executablePath: findChromium() });
}
