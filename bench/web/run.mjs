// Front-end benchmarks, reported, not asserted:
//  - Lighthouse (performance, accessibility, best practices) of the sign-in, files and photos
//    pages, desktop and mobile;
//  - gzip bytes of the JavaScript a page loads before it first paints;
//  - a device with 20,000 photos: time from navigation to the first screen of the timeline,
//    and the number of DOM nodes while scrolling through all of it;
//  - a timeline like it, never shown before, scrolled with the mouse wheel for a while, then let go: thumbnails asked,
//    cancelled and answered, and the time from the last wheel step until every tile on screen
//    shows its thumbnail (the aim: within 1 s); then jumps of the scrollbar, the same way.
// Usage: bench/web/run.sh [--short] [--photos N] [--photo-size WxH] [--wheel-seconds S] [--no-lighthouse]
//   (--short: 200 photos of 1024x768, 3 s of wheel, no Lighthouse)
import { mkdirSync, writeFileSync, readFileSync, utimesSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { gzipSync } from "node:zlib";
import { join } from "node:path";
import puppeteer from "puppeteer-core";
import { Service, webRoot, browserPath, freePort, homeTrusting, sleep } from "../../web/tests/support.mjs";

const args = process.argv.slice(2);
const short = args.includes("--short");
const option = (name, fallback) => (args.includes(name) ? args[args.indexOf(name) + 1] : fallback);
const photoCount = Number(option("--photos", short ? 200 : 20000));
const photoSize = option("--photo-size", short ? "1024x768" : "96x72");
const wheelSeconds = Number(option("--wheel-seconds", short ? 3 : 8));
const PASSWORD = "Bench-pass-1";

const service = await new Service().start({ defaultAdminPassword: PASSWORD });
const token = await service.login("admin", PASSWORD);
const results = {};
let browser;
try {
  // Photos written straight into the storage, then one indexing pass.
  const root = (await service.call("GET", "/api/settings", undefined, token)).json.storage.root;
  // "phone" for the first screen, the DOM and Lighthouse; "camera", the same photos as other
  // files, for the wheel and the scrollbar: none of its thumbnails is made before they scroll.
  const sample = join(service.dir, "sample.jpg");
  execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", `testsrc2=size=${photoSize}:rate=1`, "-frames:v", "1", sample]);
  const bytes = readFileSync(sample);
  const start = Date.now() / 1000;
  for (const device of ["phone", "camera"]) {
    const folder = join(root, "backup", "admin", device);
    mkdirSync(folder, { recursive: true });
    for (let i = 0; i < photoCount; i++) {
      const file = join(folder, `IMG_${String(i).padStart(6, "0")}.jpg`);
      writeFileSync(file, bytes);
      utimesSync(file, start - i * 60, start - i * 60);
    }
  }
  await service.call("POST", "/api/photos/reindex", {}, token);
  const indexStart = Date.now();
  let total = 0;
  while (Date.now() - indexStart < 600000) {
    const count = async (device) => (await service.call("GET", `/api/photos/files?device=${device}&offset=0&limit=1`, undefined, token)).json.total;
    total = await count("phone");
    if (total >= photoCount && (await count("camera")) >= photoCount) break;
    await sleep(500);
  }
  results.photosIndexed = total;
  results.indexSeconds = (Date.now() - indexStart) / 1000;

  const port = await freePort();
  browser = await puppeteer.launch({ executablePath: browserPath, headless: true, env: { ...process.env, HOME: homeTrusting(service) },
    args: ["--no-sandbox", "--remote-debugging-port=" + port] });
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

  // The wheel, then the scrollbar: time until every tile on screen shows its thumbnail.
  // Thumbnails come fresh: the service made none for this timeline yet below the first screen.
  // A context of its own: the browser's cache holds none of the thumbnails the pages above saw.
  const wheelContext = await browser.createBrowserContext();
  const wheel = await wheelContext.newPage();
  await wheel.setViewport({ width: 1280, height: 900 });
  const thumbs = { asked: 0, cancelled: 0, answered: 0 };
  const startedAt = new Map();
  let durations = [];
  wheel.on("request", (r) => { if (r.url().includes("/api/files/thumb")) { thumbs.asked++; startedAt.set(r, Date.now()); } });
  wheel.on("requestfailed", (r) => { if (r.url().includes("/api/files/thumb")) thumbs.cancelled++; });
  wheel.on("requestfinished", (r) => {
    if (!r.url().includes("/api/files/thumb")) return;
    thumbs.answered++;
    durations.push(Date.now() - startedAt.get(r));
    if (r.response()?.status() !== 200) thumbs.refused = (thumbs.refused || 0) + 1;
  });
  await wheel.goto(service.base + "/web/login/");
  await wheel.evaluate((t) => {
    localStorage.setItem("kova.token", t);
    localStorage.setItem("kova.user", JSON.stringify({ username: "admin", group: "kova_administrators" }));
  }, token);
  await wheel.goto(service.base + "/web/photos/?device=camera", { waitUntil: "domcontentloaded" });
  // Resolves, with the page's clock, once every tile on screen shows its thumbnail. Checked on
  // every image load and every change of the timeline, not by polling: a page that the browser
  // throttles still sees its events.
  const screenFull = () => wheel.evaluate((limit) => new Promise((resolve, reject) => {
    const box = document.getElementById("timeline");
    const waiting = () => {
      const view = box.getBoundingClientRect();
      const shown = [...box.querySelectorAll(".ph")].filter((t) => {
        const r = t.getBoundingClientRect();
        return r.bottom > view.top && r.top < view.bottom;
      });
      return shown.length ? shown.filter((t) => !(t.querySelector("img")?.complete && t.querySelector("img").naturalWidth > 0)) : null;
    };
    let observer = null;
    const done = () => { box.removeEventListener("load", check, true); box.removeEventListener("scroll", check); observer.disconnect(); };
    const check = () => {
      const left = waiting();
      if (left && !left.length) { done(); resolve(performance.now()); }
    };
    observer = new MutationObserver(check);
    observer.observe(box, { subtree: true, childList: true, attributes: true });
    box.addEventListener("load", check, true);
    box.addEventListener("scroll", check);
    setTimeout(() => {
      const left = waiting();
      done();
      reject(new Error(`screen not full after ${limit} ms: ${left ? left.length : "no"} tiles waiting `
                       + (left || []).slice(0, 3).map((t) => t.outerHTML).join(" ")));
    }, limit);
    check();
  }), 60000).catch((e) => { throw new Error(e.message + " " + JSON.stringify(thumbs)); });
  await wheel.waitForSelector("#timeline .ph[data-path]");
  await screenFull();
  const area = await (await wheel.$("#timeline")).boundingBox();
  const at = { x: area.x + area.width / 2, y: area.y + area.height / 2 };
  await wheel.mouse.move(at.x, at.y);
  // A wheel turns about 60 steps a second; each step goes without waiting for the page, as a
  // real wheel's would.
  const input = await wheel.createCDPSession();
  const wheelStart = Date.now();
  let steps = 0;
  while (Date.now() - wheelStart < wheelSeconds * 1000) {
    input.send("Input.dispatchMouseEvent", { type: "mouseWheel", ...at, deltaX: 0, deltaY: 60 }).catch(() => {});
    steps++;
    await sleep(16);
  }
  await input.send("Input.dispatchMouseEvent", { type: "mouseMoved", ...at });
  const letGo = await wheel.evaluate(() => performance.now());
  durations = [];
  const filled = await screenFull();
  const fillDurations = durations.sort((a, b) => a - b);
  results.timelineWheel = {
    seconds: wheelSeconds, steps, rowsPassed: Math.round((await wheel.$eval("#timeline", (el) => el.scrollTop)) / 118),
    thumbnailsAsked: thumbs.asked, thumbnailsCancelled: thumbs.cancelled, thumbnailsAnswered: thumbs.answered,
    screenFullAfterLastStepMs: Math.round(filled - letGo),
    // Thumbnails answered while the screen filled: how many, and how long each took from ask to answer.
    fillThumbnails: fillDurations.length,
    fillThumbnailMs: { median: fillDurations[fillDurations.length >> 1], max: fillDurations.at(-1) },
  };
  const jumps = [];
  for (const at of [0.9, 0.2, 0.65, 0.4, 0.05]) {
    const jumped = await wheel.$eval("#timeline", (el, f) => {
      el.scrollTop = (el.scrollHeight - el.clientHeight) * f;
      return performance.now();
    }, at);
    jumps.push(Math.round((await screenFull()) - jumped));
  }
  results.timelineScrollbarJumpsMs = jumps;
  await wheelContext.close();

  if (!args.includes("--no-lighthouse") && !short) {
    const { default: lighthouse } = await import("lighthouse");
    const { default: desktopConfig } = await import("lighthouse/core/config/desktop-config.js");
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
