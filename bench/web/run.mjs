// Front-end benchmarks, reported, not asserted:
//  - Lighthouse (performance, accessibility, best practices) of the sign-in, files and photos
//    pages, desktop and mobile;
//  - gzip bytes of the JavaScript a page loads before it first paints;
//  - a device with 20,000 photos: time from navigation to the first screen of the timeline,
//    and the number of DOM nodes while scrolling through all of it.
// Usage: bench/web/run.sh [--short] [--photos N] [--no-lighthouse]
//   (--short: 200 photos, Lighthouse on the sign-in page on the desktop only)
import { mkdirSync, writeFileSync, readFileSync, utimesSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { gzipSync } from "node:zlib";
import { join } from "node:path";
import puppeteer from "puppeteer-core";
import lighthouse from "lighthouse";
import desktopConfig from "lighthouse/core/config/desktop-config.js";
import { Service, webRoot, browserPath, freePort, sleep } from "../../web/tests/support.mjs";

const args = process.argv.slice(2);
const short = args.includes("--short");
const photoCount = Number(args[args.indexOf("--photos") + 1]) || (short ? 200 : 20000);
const PASSWORD = "Bench-pass-1";

const service = await new Service().start({ defaultAdminPassword: PASSWORD });
const token = await service.login("admin", PASSWORD);
const results = {};
let browser;
try {
  // Photos written straight into the storage, then one indexing pass.
  const root = (await service.call("GET", "/api/settings", undefined, token)).json.storage.root;
  const folder = join(root, "backup", "admin", "phone");
  mkdirSync(folder, { recursive: true });
  const sample = join(service.dir, "sample.jpg");
  execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=96x72:rate=1", "-frames:v", "1", sample]);
  const bytes = readFileSync(sample);
  const start = Date.now() / 1000;
  for (let i = 0; i < photoCount; i++) {
    const file = join(folder, `IMG_${String(i).padStart(6, "0")}.jpg`);
    writeFileSync(file, bytes);
    utimesSync(file, start - i * 60, start - i * 60);
  }
  await service.call("POST", "/api/photos/reindex", {}, token);
  const indexStart = Date.now();
  let total = 0;
  while (Date.now() - indexStart < 600000) {
    total = (await service.call("GET", "/api/photos/files?device=phone&offset=0&limit=1", undefined, token)).json.total;
    if (total >= photoCount) break;
    await sleep(500);
  }
  results.photosIndexed = total;
  results.indexSeconds = (Date.now() - indexStart) / 1000;

  const port = await freePort();
  browser = await puppeteer.launch({ executablePath: browserPath, headless: true,
    args: ["--no-sandbox", "--ignore-certificate-errors-spki-list=" + service.spkiHash, "--remote-debugging-port=" + port] });
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  await page.goto(service.base + "/web/login/");
  await page.evaluate((t) => {
    localStorage.setItem("kova.token", t);
    localStorage.setItem("kova.user", JSON.stringify({ username: "admin", group: "kova_administrators" }));
  }, token);

  // Script bytes before the first paint: every script the page fetched by the time it painted.
  results.scriptGzipBytes = {};
  for (const name of ["login", "files", "photos"]) {
    const p = await browser.newPage();
    const scripts = [];
    p.on("response", (r) => { if (r.request().resourceType() === "script") scripts.push(new URL(r.url()).pathname); });
    await p.goto(service.base + `/web/${name}/` + (name === "photos" ? "?device=phone" : ""), { waitUntil: "networkidle0" });
    let sum = 0;
    for (const path of new Set(scripts)) sum += gzipSync(readFileSync(join(webRoot, path))).length;
    results.scriptGzipBytes[name] = sum;
    await p.close();
  }

  // The timeline's first screen and its DOM while scrolling.
  const timeline = await browser.newPage();
  await timeline.setViewport({ width: 1280, height: 900 });
  await timeline.goto(service.base + "/web/photos/?device=phone", { waitUntil: "domcontentloaded" });
  results.timelineFirstScreenMs = await timeline.waitForFunction(() => {
    const tiles = document.querySelectorAll("#timeline .ph[data-path]");
    return tiles.length >= 20 ? performance.now() : 0;
  }, { polling: "raf", timeout: 30000 }).then((h) => h.jsonValue());
  results.timelineThumbnailsMs = await timeline.waitForFunction(() => {
    const images = [...document.querySelectorAll("#timeline .ph img")].slice(0, 20);
    return images.length >= 20 && images.every((i) => i.complete && i.naturalWidth > 0) ? performance.now() : 0;
  }, { polling: 50, timeout: 60000 }).then((h) => h.jsonValue());
  const nodes = [];
  for (let step = 0; step <= 40; step++) {
    await timeline.$eval("#timeline", (el, s) => { el.scrollTop = (el.scrollHeight - el.clientHeight) * s / 40; }, step);
    await sleep(150);
    nodes.push(await timeline.evaluate(() => document.getElementsByTagName("*").length));
  }
  results.timelineDomNodes = { min: Math.min(...nodes), max: Math.max(...nodes) };
  results.timelineLastTileShown = await timeline.waitForSelector(`#timeline .ph[data-index='${photoCount - 1}'][data-path]`, { timeout: 10000 })
    .then(() => true, () => false);
  await timeline.close();

  if (!args.includes("--no-lighthouse")) {
    results.lighthouse = {};
    for (const name of short ? ["login"] : ["login", "files", "photos"]) {
      for (const form of short ? ["desktop"] : ["desktop", "mobile"]) {
        const url = service.base + `/web/${name}/` + (name === "photos" ? "?device=phone" : "");
        const flags = { port, output: "json", logLevel: "error", disableStorageReset: true,
                        onlyCategories: ["performance", "accessibility", "best-practices"] };
        const run = await lighthouse(url, flags, form === "desktop" ? desktopConfig : undefined);
        const c = run.lhr.categories;
        results.lighthouse[`${name}-${form}`] = {
          performance: Math.round(c.performance.score * 100),
          accessibility: Math.round(c.accessibility.score * 100),
          bestPractices: Math.round(c["best-practices"].score * 100),
          metrics: Object.fromEntries(["first-contentful-paint", "largest-contentful-paint", "total-blocking-time", "cumulative-layout-shift", "speed-index"]
            .map((id) => [id, run.lhr.audits[id].displayValue])),
          failed: Object.values(run.lhr.audits).filter((a) => a.score !== null && a.score < 0.9 && a.scoreDisplayMode === "binary").map((a) => a.id),
        };
      }
    }
  }
} finally {
  await browser?.close();
  await service.stop();
}
console.log(JSON.stringify(results, null, 2));
