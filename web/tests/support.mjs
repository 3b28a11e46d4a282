// The real kova-service with TLS on over a private data directory and system drive, the real
// Debian Chromium driven by puppeteer-core, and a small HTTPS client, both trusting the service's
// own authority.
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync, rmSync } from "node:fs";
import { createServer, connect } from "node:net";
import { request } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import puppeteer, { Page } from "puppeteer-core";

export const servicePath = process.env.KOVA_SERVICE || join(import.meta.dirname, "../../build/bin/kova-service");
export const webRoot = process.env.KOVA_WEB_ROOT || join(import.meta.dirname, "../../build/web-root");
export const shotDir = process.env.KOVA_SCREENSHOTS || join(import.meta.dirname, "../../build/web-screenshots");

// Other suites on this machine add and remove network links (veth pairs for their namespaces);
// Chromium then aborts a load under way with net::ERR_NETWORK_CHANGED, as it would for a person,
// who loads the page again. A navigation so aborted is made again, twice at most.
const firstGoto = Page.prototype.goto;
Page.prototype.goto = async function (url, options) {
  for (let attempt = 1; ; ++attempt) {
    try {
      return await firstGoto.call(this, url, options);
    } catch (error) {
      if (attempt >= 3 || !String(error?.message).includes("net::ERR_NETWORK_CHANGED")) throw error;
    }
  }
};

export const browserPath = process.env.KOVA_CHROMIUM || "/usr/bin/chromium";
export const ADMIN = { username: "admin", password: "maple735" };

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const START_WAIT_MS = 120000;

// A TCP port nobody holds now, outside the range the kernel takes the local ports of outgoing
// connections from: a port found there could be anybody's connection's before the service binds
// it. Suites start at random places; one process never gets the same port twice in a row.
const LOWEST_PORT = 10000;
const ephemeral = (() => {
  try {
    const [low, high] = readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/).map(Number);
    if (low > 0 && high >= low && high <= 65535) return { low, high };
  } catch { /* not Linux: the kernel's default */ }
  return { low: 32768, high: 60999 };
})();
const below = Math.max(0, ephemeral.low - LOWEST_PORT);
const candidates = below + (65535 - ephemeral.high);
let nextCandidate = Math.floor(Math.random() * candidates);

// Nobody holds the port on the address; a machine without IPv6 holds nothing there.
const heldOn = (port, host) => new Promise((resolve) => {
  const server = createServer();
  server.once("error", (e) => resolve(e.code === "EADDRINUSE" || e.code === "EACCES"));
  server.listen({ port, host, exclusive: true, ipv6Only: host === "::" }, () => server.close(() => resolve(false)));
});

export async function freePort() {
  for (let tried = 0; tried < candidates; tried++) {
    const index = nextCandidate++ % candidates;
    const port = index < below ? LOWEST_PORT + index : ephemeral.high + 1 + (index - below);
    if (!(await heldOn(port, "0.0.0.0")) && !(await heldOn(port, "::"))) return port;
  }
  throw new Error("no free port outside the ephemeral range");
}

export class Service {
  // env: variables for the service's process beside the test's own (the test hooks, say).
  constructor(env = {}) {
    this.env = env;
    this.dir = mkdtempSync(join(tmpdir(), "kova-web-"));
    this.data = join(this.dir, "data");
    this.drive = join(this.dir, "drive");
    this.output = "";
  }

  // A free port can be taken by another test between finding it and binding it: start again on
  // new ports then.
  async start(extra = {}) {
    for (let attempt = 1; ; attempt++) {
      try {
        return await this.startOnce(extra);
      } catch (error) {
        if (attempt >= 3 || !/already in use/.test(String(error.message))) throw error;
        this.output = "";
      }
    }
  }

  async startOnce(extra) {
    mkdirSync(this.data, { recursive: true });
    mkdirSync(this.drive, { recursive: true });
    this.port = await freePort();
    const config = {
      httpPort: this.port, httpLanPort: 0, webdav: { port: await freePort() }, tls: { enabled: true },
      // A manual update check goes to a closed loopback port, never outside.
      updates: { manifestUrl: "https://127.0.0.1:9/manifest.json" },
      ...extra,
    };
    writeFileSync(join(this.data, "lumo.json"), JSON.stringify(config, null, 2));
    this.process = spawn(servicePath, ["--console", "--data-root", this.data, "--web-root", webRoot],
                         { env: { ...process.env, ...this.env, KOVA_SYSTEM_DRIVE: this.drive }, stdio: ["ignore", "pipe", "pipe"] });
    this.process.stdout.on("data", (d) => { this.output += d; });
    this.process.stderr.on("data", (d) => { this.output += d; });
    // The box's own authority, which signs every certificate it serves (a new one may follow the
    // first moments later): the client and the browser trust it, as a household does.
    // A loaded machine makes the first start slow (keys, accounts): wait generously, and end a
    // service that never answered, so that nothing keeps running after the suite.
    const caPath = join(this.data, "certs", "ca.crt");
    let answered = false;
    for (const started = Date.now(); !answered && Date.now() - started < START_WAIT_MS; await sleep(100)) {
      if (this.process.exitCode !== null) throw new Error("kova-service ended: " + this.output);
      if (!existsSync(caPath) || !existsSync(join(this.data, "certs", "server.crt"))) continue;
      this.ca = readFileSync(caPath);
      this.caPath = caPath;
      try { answered = (await this.call("GET", "/api/health")).status === 200; } catch { /* not listening yet */ }
    }
    if (!answered) {
      await this.halt();
      throw new Error("kova-service did not answer within " + START_WAIT_MS / 1000 + " s: " + this.output);
    }
    this.base = "https://127.0.0.1:" + this.port;
    return this;
  }

  // One HTTPS request; body: object (JSON), Buffer, or nothing. Answers { status, json, body }.
  call(method, path, body, token) {
    return new Promise((resolve, reject) => {
      const headers = {};
      let payload = null;
      if (token) headers.Authorization = "Bearer " + token;
      if (Buffer.isBuffer(body)) { payload = body; headers["Content-Type"] = "application/octet-stream"; }
      else if (body !== undefined) { payload = Buffer.from(JSON.stringify(body)); headers["Content-Type"] = "application/json"; }
      if (payload) headers["Content-Length"] = payload.length;
      const req = request({ host: "127.0.0.1", port: this.port, path, method, headers, ca: this.ca,
                            checkServerIdentity: () => undefined }, (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => {
          const text = Buffer.concat(chunks);
          let json = null;
          try { json = JSON.parse(text.toString("utf8")); } catch { /* not JSON */ }
          resolve({ status: res.statusCode, json, body: text, headers: res.headers });
        });
      });
      req.on("error", reject);
      if (payload) req.write(payload);
      req.end();
    });
  }

  async login(username = ADMIN.username, password = ADMIN.password) {
    const reply = await this.call("POST", "/api/auth/login", { username, password });
    if (!reply.json?.token) throw new Error("login failed: " + JSON.stringify(reply.json));
    return reply.json.token;
  }

  async put(path, bytes, token) {
    const reply = await this.call("POST", "/api/files/upload?path=" + encodeURIComponent(path), Buffer.from(bytes), token);
    if (reply.status !== 200) throw new Error("upload failed: " + JSON.stringify(reply.json));
  }

  // The JSON form of the upload, which also tells the name index at once.
  async putJson(path, bytes, token) {
    const reply = await this.call("POST", "/api/files/upload", { path, contentBase64: Buffer.from(bytes).toString("base64") }, token);
    if (reply.status !== 200) throw new Error("upload failed: " + JSON.stringify(reply.json));
  }

  // Ends the process and keeps the data directory, so that its stored files can be changed
  // before the next start.
  async halt() {
    if (this.process && this.process.exitCode === null) {
      this.process.kill("SIGTERM");
      for (let i = 0; i < 100 && this.process.exitCode === null; i++) await sleep(100);
      if (this.process.exitCode === null) this.process.kill("SIGKILL");
    }
  }

  async stop() {
    await this.halt();
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// Adds a record to a stored list of a halted service (users.json, shares.json), as an earlier
// version of the system could have left it.
export function appendStored(service, file, record) {
  const path = join(service.data, file);
  const list = existsSync(path) ? JSON.parse(readFileSync(path, "utf8")) : [];
  writeFileSync(path, JSON.stringify([...list, record]));
}

// A share record as shares.json holds it, on a folder made under the default storage root.
export function shareRecord(service, name, folder) {
  const path = join(service.drive, "kova_storage", folder);
  mkdirSync(path, { recursive: true });
  return { name, path, protocols: "webdav", allowGuest: false, acl: [{ principal: "kova_administrators", type: "group", access: "rw" }] };
}

// The browser prefers Chinese, as the household's browsers whose pages the suites read do;
// preferLanguages changes one page's preference.
export async function launchBrowser(service, extra = {}) {
  const browser = await puppeteer.launch({
    executablePath: browserPath,
    headless: true,
    timeout: 120000, // a loaded machine starts Chromium slowly
    env: { ...process.env, HOME: homeTrusting(service) },
    args: ["--no-sandbox", "--disable-gpu", "--autoplay-policy=no-user-gesture-required", "--accept-lang=zh-CN,zh",
           ...(extra.args || [])],
  });
  return browser;
}

// A home folder whose NSS database, the one Chromium reads on Linux, trusts the box's authority:
// imported once with certutil, as the README tells a household.
export function homeTrusting(service) {
  const home = mkdtempSync(join(service.dir, "browser-home-"));
  const db = join(home, ".pki", "nssdb");
  mkdirSync(db, { recursive: true });
  execFileSync("certutil", ["-d", "sql:" + db, "-N", "--empty-password"]);
  execFileSync("certutil", ["-d", "sql:" + db, "-A", "-t", "C,,", "-n", "KOVA", "-i", service.caPath]);
  return home;
}

// The languages the page's browser lists (navigator.languages), e.g. "en-GB,en", as a browser
// set up so would.
export async function preferLanguages(page, languages) {
  const session = await page.createCDPSession();
  await session.send("Emulation.setUserAgentOverride", { userAgent: await page.browser().userAgent(), acceptLanguage: languages });
  return session;
}

// A fresh page that fails the test on any dialog the page did not ask for (a script executed
// from a file name would show one).
export async function newPage(browser, width = 1280) {
  const page = await browser.newPage();
  // Generous bounds: the suites must hold on a machine busy with other work.
  page.setDefaultTimeout(60000);
  page.setDefaultNavigationTimeout(90000);
  await page.setViewport({ width, height: width < 600 ? 760 : 900 });
  page.dialogs = [];
  page.on("dialog", (d) => { page.dialogs.push(d.message()); d.dismiss(); });
  page.pageErrors = [];
  page.on("pageerror", (e) => page.pageErrors.push(String(e)));
  // What the pages' own Content-Security-Policy refused (an inline style, a worker, a blob).
  page.policyViolations = [];
  page.on("console", (m) => { if (/Content Security Policy/i.test(m.text())) page.policyViolations.push(m.text()); });
  return page;
}

export async function signIn(page, service, username = ADMIN.username, password = ADMIN.password) {
  await page.goto(service.base + "/web/login/");
  await page.waitForSelector("#login input[name=username]");
  await page.type("#login input[name=username]", username);
  await page.type("#login input[name=password]", password);
  await Promise.all([page.waitForNavigation(), page.click("#login button[type=submit]")]);
}

// Screenshots at phone and desktop width into the build folder.
export async function shoot(page, name) {
  mkdirSync(shotDir, { recursive: true });
  const viewport = page.viewport();
  for (const width of [360, 1280]) {
    await page.setViewport({ width, height: width < 600 ? 760 : 900 });
    await sleep(100);
    await page.screenshot({ path: join(shotDir, `${name}-${width}.png`) });
  }
  await page.setViewport(viewport);
}

export const text = (page, selector) => page.$eval(selector, (el) => el.textContent);
export async function waitText(page, selector, expected, timeout = 60000) {
  await page.waitForFunction((s, e) => { const el = document.querySelector(s); return el && el.textContent.includes(e); },
                             { timeout }, selector, expected);
}

// A TCP relay in front of the service whose connections the test can cut, as a dropped
// network would.
export async function cuttableRelay(service) {
  const sockets = new Set();
  const server = createServer((client) => {
    const upstream = connect(service.port, "127.0.0.1");
    for (const [a, b] of [[client, upstream], [upstream, client]]) {
      sockets.add(a);
      a.on("error", () => b.destroy());
      a.on("close", () => { sockets.delete(a); b.destroy(); });
      a.pipe(b);
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    base: "https://127.0.0.1:" + server.address().port,
    cut: () => { for (const s of sockets) s.destroy(); },
    close: () => new Promise((r) => { for (const s of sockets) s.destroy(); server.close(r); }),
  };
}

// Polls `check` every 100 ms until it holds; fails naming `what` after `tries` polls.
export async function until(check, what, tries = 300) {
  for (let i = 0; i < tries; i++) {
    if (await check()) return;
    await sleep(100);
  }
  throw new Error("never happened: " + what);
}

// A service whose administrator's first password is `password`, and a browser page signed in as them.
export async function startSignedIn(password) {
  const service = await new Service().start({ defaultAdminPassword: password });
  const token = await service.login("admin", password);
  const browser = await launchBrowser(service);
  const page = await newPage(browser);
  await signIn(page, service, "admin", password);
  return { service, token, browser, page };
}

// Answers the front end's own dialog: types `value` into its field when given, then confirms.
export async function answerDialog(page, value) {
  await page.waitForSelector(".dialog");
  if (value !== undefined) {
    await page.$eval(".dialog input[name=value]", (el) => { el.value = ""; });
    await page.type(".dialog input[name=value]", value);
  }
  await page.click(".dialog button[type=submit]");
}
