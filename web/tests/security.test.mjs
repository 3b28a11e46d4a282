// What a household member could turn against whoever is signed in: an uploaded SVG holding a
// script, the session token put where a person can copy it, and names that disguise themselves
// with bidirectional overrides. The answers' headers are read with a plain HTTPS/HTTP client,
// the pages in real Chromium.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { request } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Service, appendStored, shareRecord, launchBrowser, newPage, signIn, sleep, until, answerDialog, shoot } from "./support.mjs";

const STORED_POLICY = "sandbox; default-src 'none'; img-src 'self' data:; media-src 'self'; style-src 'unsafe-inline'";
// Run as a page of the service's origin, this would take the session.
const HOSTILE_SVG = `<svg xmlns="http://www.w3.org/2000/svg" width="120" height="80">
<rect width="120" height="80" fill="#c33"/>
<script>localStorage.setItem("kova.stolen", localStorage.getItem("kova.token") || "none"); alert("svg script ran")</script>
</svg>`;
const RLO_FILE = "invoice\u202Efdp.exe";
const RLO_SHARE = "mov\u202Eies";
const RLO_FOLDER = "dir\u202Etxt.exe";
const RLO_DEVICE = "ph\u202Egpj.one";
const BIDI_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/;

// Bidirectional controls that act on screen: in text, in form fields and in the options of a menu.
const actingControls = (page) => page.evaluate((pattern) => {
  const re = new RegExp(pattern);
  const found = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) if (re.test(n.nodeValue)) found.push(n.nodeValue);
  for (const field of document.querySelectorAll("input, textarea")) if (re.test(field.value)) found.push("value: " + field.value);
  return found;
}, BIDI_CONTROLS.source);
const PASSWORD = "Rowan-1234!";

let service, browser, token, work;

// One GET over HTTPS with the given headers; answers { status, headers }.
function get(port, path, headers) {
  return new Promise((resolve, reject) => {
    const req = request({ host: "127.0.0.1", port, path, headers, ca: service.ca, checkServerIdentity: () => undefined }, (res) => {
      res.resume();
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers }));
    });
    req.on("error", reject);
    req.end();
  });
}
const davGet = (port, path) => get(port, path, { Authorization: "Basic " + Buffer.from("admin:" + PASSWORD).toString("base64") });

// Every page the browser opens from now on, and every dialog any of them shows.
function watchTabs(browserInstance) {
  const seen = { urls: [], dialogs: [] };
  browserInstance.on("targetcreated", async (target) => {
    seen.urls.push(target.url());
    const page = await target.page().catch(() => null);
    page?.on("dialog", (d) => { seen.dialogs.push(d.message()); d.dismiss(); });
  });
  return seen;
}

const stolen = (page) => page.evaluate(() => localStorage.getItem("kova.stolen"));

describe("stored files and names cannot turn against the signed-in user", () => {
  before(async () => {
    work = mkdtempSync(join(tmpdir(), "kova-web-security-"));
    // A share stored before names with invisible characters were refused: it keeps loading.
    service = await new Service().start({ defaultAdminPassword: PASSWORD });
    await service.halt();
    appendStored(service, "shares.json", shareRecord(service, RLO_SHARE, "movies"));
    await service.start({ defaultAdminPassword: PASSWORD });
    token = await service.login("admin", PASSWORD);
    browser = await launchBrowser(service);
    await service.putJson("/public/holiday.svg", HOSTILE_SVG, token);
    await service.put("/public/page.html", "<script>alert('html')</script>", token);
    const jpeg = join(work, "p.jpg");
    execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=1", "-frames:v", "1", jpeg]);
    await service.put("/public/p.jpg", readFileSync(jpeg), token);
    await service.put("/home/notes.txt", "notes for the family", token);
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
    rmSync(work, { recursive: true, force: true });
  });

  it("tells a throttled sign-in when to try again", async () => {
    for (let i = 0; i < 10; i++) await service.call("POST", "/api/auth/login", { username: "ghost", password: "wrong-" + i });
    const refused = await service.call("POST", "/api/auth/login", { username: "ghost", password: "wrong" });
    assert.equal(refused.status, 429);
    const seconds = Number(refused.headers["retry-after"]);
    assert.ok(seconds > 0);
    const page = await newPage(browser);
    await page.goto(service.base + "/web/login/");
    await page.waitForSelector("#login input[name=username]");
    await page.type("#login input[name=username]", "ghost");
    await page.type("#login input[name=password]", "wrong");
    await page.click("#login button[type=submit]");
    await page.waitForSelector("#error .error");
    assert.match(await page.$eval("#error .error", (el) => el.textContent), /请在 \d+ 秒后再试/);
    await page.close();
  });

  it("sandboxes every answer that carries a file's bytes, and never shows script types inline", async () => {
    const cases = [
      { path: "/api/files/raw?path=/public/holiday.svg", attachment: true },
      { path: "/api/files/raw?path=/public/page.html", attachment: false },
      { path: "/api/files/raw?path=/public/p.jpg", attachment: false },
      { path: "/api/files/raw?path=/public/p.jpg&download=1", attachment: true },
      { path: "/api/files/thumb?path=/public/p.jpg&max=64", attachment: false },
      { path: "/api/files/download?path=/public/holiday.svg" },
    ];
    for (const c of cases) {
      const reply = await service.call("GET", c.path, undefined, token);
      assert.equal(reply.status, 200, c.path);
      assert.equal(reply.headers["content-security-policy"], STORED_POLICY, c.path);
      assert.equal(reply.headers["x-content-type-options"], "nosniff", c.path);
      if (c.attachment !== undefined)
        assert.equal(reply.headers["content-disposition"].split(";")[0], c.attachment ? "attachment" : "inline", c.path);
    }
    // A ranged read of a script type is no way around it.
    const ranged = await get(service.port, "/api/files/raw?path=/public/holiday.svg", { Authorization: "Bearer " + token, Range: "bytes=0-9" });
    assert.equal(ranged.status, 206);
    assert.match(ranged.headers["content-disposition"], /^attachment/);
    assert.equal(ranged.headers["content-security-policy"], STORED_POLICY);

    const davPort = JSON.parse(readFileSync(join(service.data, "lumo.json"), "utf8")).webdav.port;
    await until(async () => (await davGet(davPort, "/dav/public/holiday.svg").catch(() => ({}))).status === 200, "WebDAV answers");
    const dav = await davGet(davPort, "/dav/public/holiday.svg");
    assert.equal(dav.headers["content-security-policy"], STORED_POLICY);
    assert.equal(dav.headers["x-content-type-options"], "nosniff");
    assert.match(dav.headers["content-disposition"], /^attachment/);
  });

  it("gives the front end's own pages a policy of their own that custom sites cannot frame", async () => {
    const page = await service.call("GET", "/web/files/");
    const policy = page.headers["content-security-policy"] || "";
    assert.match(policy, /script-src 'self'(;|$)/);
    assert.match(policy, /frame-ancestors 'self'(;|$)/);
    assert.equal(page.headers["x-content-type-options"], "nosniff");
    assert.ok(page.headers["referrer-policy"], "a Referrer-Policy");
    const script = (await service.call("GET", "/web/files/")).body.toString().match(/src="([^"]+\.js)"/)[1];
    assert.equal((await service.call("GET", script)).headers["x-content-type-options"], "nosniff");

    // A page of another origin (a custom site is one: another port) framing the signed-in pages
    // gets nothing shown in the frame.
    const visitor = await newPage(browser);
    await signIn(visitor, service, "admin", PASSWORD);
    await visitor.goto("about:blank");
    await visitor.evaluate((src) => new Promise((resolve) => {
      const frame = document.createElement("iframe");
      frame.src = src;
      frame.onload = resolve;
      document.body.append(frame);
    }), service.base + "/web/admin/");
    const admin = visitor.frames().find((f) => f.url().startsWith(service.base + "/web/admin/"));
    const framed = admin && (await admin.$("#app").catch(() => null)) ? "shown" : "blocked";
    assert.equal(framed, "blocked");

    // Every page works under that policy: nothing refused, no script error.
    for (const name of ["dashboard", "files", "photos", "media", "trash", "favorites", "search", "settings", "users", "shares", "admin"]) {
      await visitor.goto(service.base + `/web/${name}/`, { waitUntil: "networkidle0" });
      await visitor.waitForSelector("main h1");
    }
    assert.deepEqual(visitor.policyViolations, []);
    assert.deepEqual(visitor.pageErrors, []);
    await visitor.close();
  });

  it("opens an SVG with a script from favorites and search without running it", async () => {
    assert.equal((await service.call("POST", "/api/favorites", { path: "/public/holiday.svg" }, token)).status, 200);
    const tabs = watchTabs(browser);
    const page = await newPage(browser);
    await signIn(page, service, "admin", PASSWORD);

    // Whatever opens the file, as a person would click it: the viewer here, or a new tab.
    const openFrom = async (list) => {
      const opener = `${list} [data-path="/public/holiday.svg"] :is(.open, a[target])`;
      await page.waitForSelector(opener);
      const tabsBefore = tabs.urls.length;
      await page.click(opener);
      await Promise.race([
        page.waitForFunction(() => document.querySelector(".image-view")?.naturalWidth === 120),
        until(() => tabs.urls.length > tabsBefore, "a new tab").then(() => sleep(1000)),
      ]);
      await page.keyboard.press("Escape");
      assert.equal(await stolen(page), null, "the SVG's script ran in the service's origin and read the session");
      assert.deepEqual(tabs.dialogs, []);
    };
    await page.goto(service.base + "/web/favorites/");
    await openFrom("#favorites");
    await until(async () => (await service.call("GET", "/api/files/search?q=holiday", undefined, token)).json.items.length > 0, "indexed");
    await page.goto(service.base + "/web/search/?q=holiday");
    await openFrom("#results");

    // The address the old links opened, typed into a tab: a download, never a page.
    const direct = await newPage(browser);
    await direct.goto(service.base + "/api/files/raw?path=/public/holiday.svg&access_token=" + token).catch(() => null);
    await sleep(500);
    await direct.close();

    assert.equal(await stolen(page), null, "the SVG's script never ran in the service's origin");
    assert.deepEqual(page.dialogs, []);
    assert.deepEqual(tabs.dialogs, []);
    assert.deepEqual(page.pageErrors, []);
    await page.close();
  });

  it("never puts the session token into an address a person can see, copy or bookmark", async () => {
    const tabs = watchTabs(browser);
    const page = await newPage(browser);
    await signIn(page, service, "admin", PASSWORD);
    const asked = [];
    page.on("request", (r) => asked.push({ url: r.url(), type: r.resourceType() }));
    const downloads = mkdtempSync(join(work, "downloads-"));
    const cdp = await page.createCDPSession();
    await cdp.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: downloads });

    await page.goto(service.base + "/web/files/?path=/public");
    await page.waitForSelector('#items [data-name="p.jpg"]');
    await page.click("#view"); // the grid shows thumbnails
    await page.waitForFunction(() => document.querySelector('#items [data-name="p.jpg"] img')?.naturalWidth > 0);
    await page.click('#items [data-name="p.jpg"] .open');
    await page.waitForFunction(() => document.querySelector(".image-view")?.naturalWidth === 160);
    await page.keyboard.press("Escape");
    await page.click("#view");
    await page.goto(service.base + "/web/files/?path=/home");
    await page.waitForSelector('#items [data-name="notes.txt"]');
    await page.click('#items [data-name="notes.txt"] input[type=checkbox]');
    await page.click("#download");
    await until(() => readdirSync(downloads).includes("notes.txt"), "the download");
    assert.equal(readFileSync(join(downloads, "notes.txt"), "utf8"), "notes for the family");
    await page.goto(service.base + "/web/favorites/");
    await page.waitForSelector("#favorites li");
    await page.goto(service.base + "/web/photos/");
    await page.goto(service.base + "/web/search/?q=notes");
    await sleep(300);

    const carrying = asked.filter((r) => r.url.includes("access_token") && r.type !== "media");
    assert.deepEqual(carrying, [], "only media elements may carry the token");
    assert.ok(!page.url().includes("access_token"));
    assert.ok(!tabs.urls.some((u) => u.includes("access_token")), "no tab opened with the token");
    assert.equal(await page.$$eval("[href*=access_token], img[src*=access_token]", (n) => n.length), 0);
    await page.close();
  });

  it("gives a download link for one file only, to the session that made it, for a short while", async () => {
    const session = await service.login("admin", PASSWORD);
    const link = async (path, as = session) => service.call("POST", "/api/files/download-link", { path }, as);
    const made = await link("/home/notes.txt");
    assert.equal(made.status, 200, JSON.stringify(made.json));
    assert.match(made.json.url, /^\/api\/files\/link\/[0-9a-f]{64}$/);
    assert.ok(!made.json.url.includes(session), "the session token is not in the address");

    // Fetched without any credential: always an attachment, under the stored files' policy.
    const fetched = await service.call("GET", made.json.url);
    assert.equal(fetched.status, 200);
    assert.equal(fetched.body.toString(), "notes for the family");
    assert.match(fetched.headers["content-disposition"], /^attachment; filename="notes\.txt"; filename\*=UTF-8''notes\.txt$/);
    assert.equal(fetched.headers["content-security-policy"], STORED_POLICY);
    const svg = await service.call("GET", (await link("/public/holiday.svg")).json.url);
    assert.match(svg.headers["content-disposition"], /^attachment/);

    const refusals = [
      ["a folder", await link("/home"), 400, "not_a_file"],
      ["a missing file", await link("/home/nothing.txt"), 404, "not_found"],
      ["no session", await link("/home/notes.txt", ""), 401, "unauthorized"],
      ["another id", await service.call("GET", made.json.url.slice(0, -1) + (made.json.url.endsWith("0") ? "1" : "0")), 404, "not_found"],
      ["no id", await service.call("GET", "/api/files/link/"), 404, "not_found"],
    ];
    for (const [what, reply, status, code] of refusals) {
      assert.equal(reply.status, status, what + ": " + JSON.stringify(reply.json));
      assert.equal(reply.json?.error, code, what);
    }

    // The link ends with its session.
    assert.equal((await service.call("POST", "/api/auth/logout", {}, session)).status, 200);
    assert.equal((await service.call("GET", made.json.url)).status, 404, "a link outlives no sign-out");

    // And with its time, whatever the session does.
    const brief = await new Service({ KOVA_DOWNLOAD_LINK_MS: "1000" }).start({ defaultAdminPassword: PASSWORD });
    try {
      const own = await brief.login("admin", PASSWORD);
      await brief.put("/home/a.txt", "a", own);
      const url = (await brief.call("POST", "/api/files/download-link", { path: "/home/a.txt" }, own)).json.url;
      await sleep(2500);
      assert.equal((await brief.call("GET", url)).status, 404, "an expired link");
    } finally {
      await brief.stop();
    }
  });

  it("shows names with a right-to-left override isolated and with the override made visible", async () => {
    await service.putJson("/home/" + RLO_FILE, "MZ", token);
    // A new share may not take such a name; the stored one is shown below.
    const share = await service.call("POST", "/api/shares", { name: "new" + RLO_SHARE, storagePath: "movies", protocols: "webdav" }, token);
    assert.equal(share.status, 400, JSON.stringify(share.json));
    const page = await newPage(browser);
    await signIn(page, service, "admin", PASSWORD);

    const shownAs = async (selector) => page.$eval(selector, (el) => {
      const isolated = el.closest("bdi") || el.querySelector("bdi");
      return { text: el.textContent, isolate: isolated ? getComputedStyle(isolated).unicodeBidi : "" };
    });
    await page.goto(service.base + "/web/files/?path=/home");
    const row = `#items [data-name="${RLO_FILE}"] .name`;
    await page.waitForSelector(row);
    const file = await shownAs(row);
    assert.equal(file.text, "invoice⟨U+202E⟩fdp.exe");
    assert.equal(file.isolate, "isolate");

    await until(async () => (await service.call("GET", "/api/files/search?q=invoice", undefined, token)).json.items.length > 0, "indexed");
    await page.goto(service.base + "/web/search/?q=invoice");
    await page.waitForSelector("#results .open");
    assert.equal((await shownAs("#results .open")).text, "invoice⟨U+202E⟩fdp.exe");

    await page.goto(service.base + "/web/shares/");
    const shareRow = `#shares li[data-name="${RLO_SHARE}"]`;
    await page.waitForSelector(shareRow);
    const name = await shownAs(shareRow + " strong");
    assert.equal(name.text, "mov⟨U+202E⟩ies");
    assert.equal(name.isolate, "isolate");
    // The row's own controls stay in their order: the override reaches no further than the name.
    const order = await page.$eval(shareRow, (li) => {
      const edit = li.querySelector("button.edit").getBoundingClientRect();
      const strong = li.querySelector("strong").getBoundingClientRect();
      return strong.left < edit.left;
    });
    assert.ok(order);
    assert.ok(!(await page.$eval("main", (m) => m.textContent)).includes("\u202E"));
    assert.deepEqual(page.dialogs, []);
    await page.close();
  });

  it("shows a folder, a device and a name being renamed with their overrides visible", async () => {
    for (const path of ["/home/" + RLO_FOLDER, "/backup/admin/" + RLO_DEVICE]) {
      const made = await service.call("POST", "/api/files/mkdir", { path }, token);
      assert.equal(made.status, 200, JSON.stringify(made.json));
    }
    await service.putJson("/home/" + RLO_FILE, "MZ", token);
    const page = await newPage(browser);
    await signIn(page, service, "admin", PASSWORD);
    await page.goto(service.base + "/web/files/?path=/home");
    const row = `#items [data-name="${RLO_FILE}"]`;
    await page.waitForSelector(row + " input");
    await page.click(row + " input");

    // The copy dialog's folders, and the path once one is opened.
    await page.click("#copy");
    const folder = await page.waitForSelector(`#folder-dialog button[data-path="/home/${RLO_FOLDER}"]`);
    assert.deepEqual(await folder.evaluate((b) => [b.textContent, getComputedStyle(b.querySelector("bdi")).unicodeBidi]),
                     ["📁 dir⟨U+202E⟩txt.exe", "isolate"]);
    assert.deepEqual(await actingControls(page), [], "the folder picker");
    await shoot(page, "folder-picker-override");
    await folder.click();
    await page.waitForFunction(() => document.getElementById("picker-path").textContent === "/home/dir⟨U+202E⟩txt.exe");
    assert.deepEqual(await actingControls(page), [], "the folder picker inside the folder");
    await page.keyboard.press("Escape");
    await page.waitForSelector("#folder-dialog", { hidden: true });

    // The rename box holds the name with the override shown; what is kept of it stays the override.
    await page.click("#rename");
    await page.waitForSelector(".dialog input[name=value]");
    assert.equal(await page.$eval(".dialog input[name=value]", (i) => i.value), "invoice⟨U+202E⟩fdp.exe");
    assert.deepEqual(await actingControls(page), [], "the rename box");
    await answerDialog(page, "invoice⟨U+202E⟩fdp-old.exe");
    await page.waitForSelector('#items [data-name="invoice\u202Efdp-old.exe"]');
    const names = (await service.call("GET", "/api/files/list?path=/home", undefined, token)).json.items.map((i) => i.name);
    assert.ok(names.includes("invoice\u202Efdp-old.exe"), JSON.stringify(names));

    // The photos page's list of devices.
    await page.goto(service.base + "/web/photos/?device=" + encodeURIComponent(RLO_DEVICE));
    await page.waitForSelector(`#device option[value="${RLO_DEVICE}"]`);
    assert.equal(await page.$eval(`#device option[value="${RLO_DEVICE}"]`, (o) => o.textContent), "ph⟨U+202E⟩gpj.one");
    assert.deepEqual(await actingControls(page), [], "the photos page");
    assert.deepEqual(page.dialogs, []);
    await page.close();
  });
});
