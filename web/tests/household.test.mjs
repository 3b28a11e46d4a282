// A household's use of the front end: adding users one after another, actions that fail, the
// small forms (folders, shares, groups, passwords), a phone, a family member's photos, the
// keyboard, and English throughout.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createServer } from "node:net";
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startSignedIn, newPage, signIn, text, waitText, until, answerDialog, freePort, sleep, preferLanguages, shoot } from "./support.mjs";

const PASSWORD = "Rowan-5150!";
let service, browser, page, token, work;

const get = async (path) => (await service.call("GET", path, undefined, token)).json;
const CJK = /[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\uff00-\uffef]/;

async function fill(p, selector, value) {
  await p.$eval(selector, (el) => { el.value = ""; });
  await p.type(selector, value);
}

// A page of a browser that lists `languages`, signed in as the administrator.
async function pageIn(languages, width = 1280) {
  const p = await newPage(browser, width);
  await preferLanguages(p, languages);
  await p.goto(service.base + "/web/login/");
  await p.evaluate((t) => {
    localStorage.setItem("kova.token", t);
    localStorage.setItem("kova.user", JSON.stringify({ username: "admin", group: "kova_administrators" }));
  }, token);
  return p;
}

// Tab presses keep focus inside `selector`.
async function tabsStayIn(p, selector, presses = 8) {
  for (let i = 0; i < presses; i++) {
    const back = i % 3 === 2;
    if (back) await p.keyboard.down("Shift");
    await p.keyboard.press("Tab");
    if (back) await p.keyboard.up("Shift");
    const inside = await p.evaluate((s) => !!document.activeElement?.closest(s), selector);
    if (!inside) return false;
  }
  return true;
}

// Whether focus goes inside `selector` within a few seconds.
async function takesFocus(p, selector) {
  return p.waitForFunction((s) => !!document.activeElement?.closest(s), { timeout: 5000 }, selector)
    .then(() => true, () => false);
}

describe("a household in the browser", () => {
  before(async () => {
    work = mkdtempSync(join(tmpdir(), "kova-web-household-"));
    ({ service, token, browser, page } = await startSignedIn(PASSWORD));
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
    rmSync(work, { recursive: true, force: true });
  });

  it("adds two users in a row without making the second an administrator", async () => {
    await page.goto(service.base + "/web/users/");
    await page.waitForSelector("#new-user input[name=username]");
    assert.equal(await page.$eval("#new-user select[name=group]", (s) => s.value), "kova_users");
    // The groups by the names the household knows; what is sent stays the API's id.
    const offered = await page.$$eval("#new-user select[name=group] option", (o) => o.map((x) => [x.value, x.textContent]).sort());
    assert.deepEqual(offered, [["kova_administrators", "administrators"], ["kova_family", "family"], ["kova_guests", "guests"], ["kova_users", "users"]]);
    assert.deepEqual(await page.$$eval("#groups li strong", (s) => s.map((x) => x.textContent).sort()), ["administrators", "family", "guests", "users"]);
    for (const name of ["leo", "nana"]) {
      await page.type("#new-user input[name=username]", name);
      await page.type("#new-user input[name=password]", name + "-Pass-1");
      await page.click("#new-user button[type=submit]");
      await page.waitForSelector(`#users tr[data-name="${name}"]`);
      // The form is empty again, its group back at the ordinary users'.
      await page.waitForFunction(() => document.querySelector("#new-user input[name=username]").value === "");
      assert.equal(await page.$eval("#new-user input[name=password]", (i) => i.value), "");
      assert.equal(await page.$eval("#new-user select[name=group]", (s) => s.value), "kova_users");
    }
    const users = (await get("/api/users")).items;
    assert.equal(users.find((u) => u.username === "leo").group, "kova_users");
    assert.equal(users.find((u) => u.username === "nana").group, "kova_users");
    const row = '#users tr[data-name="leo"] select.group';
    assert.equal(await page.$eval(row, (s) => s.selectedOptions[0].textContent), "users");
    await page.select(row, "kova_family");
    await answerDialog(page);   // a move says first what leo will reach
    await until(async () => (await get("/api/users")).items.find((u) => u.username === "leo").group === "kova_family", "leo in the family");
    await page.waitForFunction((s) => document.querySelector(s)?.selectedOptions[0].textContent === "family", {}, row);
    await page.select(row, "kova_users");
    await answerDialog(page);
    await until(async () => (await get("/api/users")).items.find((u) => u.username === "leo").group === "kova_users", "leo back in users");
  });

  it("hides the password typed into the set-password dialog", async () => {
    await page.click('#users tr[data-name="leo"] button.password');
    await page.waitForSelector(".dialog input[name=value]");
    assert.equal(await page.$eval(".dialog input[name=value]", (i) => i.type), "password");
    await answerDialog(page, "Leo-Second-2");
    await until(async () => (await service.call("POST", "/api/auth/login", { username: "leo", password: "Leo-Second-2" })).status === 200,
                "leo's new password works");
  });

  it("says a group name is taken before sending it, and makes a free one", async () => {
    await page.goto(service.base + "/web/users/");
    await page.waitForSelector("#new-group input[name=id]");
    await page.type("#new-group input[name=id]", "family");
    await waitText(page, "#group-id-hint", "family");
    assert.match(await text(page, "#group-id-hint"), /已经存在/);
    assert.doesNotMatch(await text(page, "#group-id-hint"), /kova_/);
    assert.equal(await page.$eval("#new-group button[type=submit]", (b) => b.disabled), true);
    await fill(page, "#new-group input[name=id]", "cousins");
    await waitText(page, "#group-id-hint", "cousins");
    await page.click("#new-group button[type=submit]");
    await page.waitForSelector('#groups li[data-id="kova_cousins"]');
    assert.equal(await page.$("#groups .error"), null);
  });

  it("reports a custom site that cannot listen as a failure, with the reason", async () => {
    const port = await freePort();
    const holder = createServer();
    await new Promise((r) => holder.listen(port, "0.0.0.0", r));
    try {
      await service.call("POST", "/api/shares/browse", { path: "www/busy" }, token);
      const root = (await get("/api/settings")).storage.root;
      const messages = [];
      page.on("console", (m) => { if (m.type() === "error") messages.push(m.text()); });
      await page.goto(service.base + "/web/admin/");
      await page.waitForSelector("#sites input[name=siteId]");
      await page.type("#sites input[name=siteId]", "busy-site");
      await fill(page, "#sites input[name=port]", String(port));
      await page.type("#sites input[name=root]", root + "/www/busy");
      await page.click("#sites button[type=submit]");
      await page.waitForSelector("#sites .error");
      assert.match(await text(page, "#sites .error"), /无法监听.*地址已被占用/);
      assert.equal(await page.$("#sites .notice"), null, "no success notice beside the failure");
      // The admin page is clean in the console: the site ID's pattern is a valid expression.
      assert.deepEqual(messages.filter((m) => /pattern|regular expression/i.test(m)), []);
    } finally {
      holder.close();
    }
  });

  it("says what a refused site's code means, in either language", async () => {
    const root = (await get("/api/settings")).storage.root;
    await service.call("POST", "/api/shares/browse", { path: "www/own" }, token);
    const english = await pageIn("en-US,en");
    // [port, folder, the sentence in Chinese, in English]: the service's own HTTPS port is taken
    // by the service, not by a site; the storage place itself is no site's folder.
    const cases = [
      [service.port, root + "/www/own", /NAS 自身/, /the NAS itself/],
      [await freePort(), root, /不能是存储位置本身/, /not the storage place itself/],
    ];
    for (const [port, folder, chinese, inEnglish] of cases) {
      for (const [p, sentence] of [[page, chinese], [english, inEnglish]]) {
        await p.bringToFront();
        await p.goto(service.base + "/web/admin/");
        await p.waitForSelector("#sites input[name=siteId]");
        await p.type("#sites input[name=siteId]", "refused");
        await fill(p, "#sites input[name=port]", String(port));
        await p.type("#sites input[name=root]", folder);
        await p.click("#sites button[type=submit]");
        await p.waitForSelector("#sites .error");
        const said = await text(p, "#sites .error");
        assert.match(said, sentence, `${port} ${folder}: ${said}`);
      }
    }
    assert.ok(!(await get("/api/http-sites")).items.some((s) => s.id === "refused"));
    await english.close();
    await page.bringToFront();
  });

  it("opens in the browser's language until the person picks one, and keeps the pick", async () => {
    // [the languages the browser lists, what earlier pages left stored, the language shown]
    const cases = [
      ["en-US,en", null, "en"], ["zh-CN,zh", null, "zh"], ["zh-TW", null, "zh"], ["fr-FR,zh-CN,en", null, "zh"],
      ["en-GB,zh-CN", null, "en"], ["de-DE", null, "en"],
      // Earlier pages stored "zh" on every visit: only an "en" there was somebody's pick.
      ["en-US,en", "zh", "en"], ["zh-CN,zh", "en", "en"],
    ];
    for (const [languages, stored, shown] of cases) {
      const context = await browser.createBrowserContext();
      const visitor = await context.newPage();
      await preferLanguages(visitor, languages);
      await visitor.goto(service.base + "/web/login/");
      if (stored) {
        await visitor.evaluate((v) => localStorage.setItem("kova.lang", v), stored);
        await visitor.reload();
      }
      await visitor.waitForSelector("#login h1");
      const seen = await visitor.evaluate(() => ({ lang: document.documentElement.lang, title: document.querySelector("#login h1").textContent }));
      assert.equal(seen.lang, shown === "en" ? "en" : "zh-CN", `${languages} ${stored}`);
      assert.equal(CJK.test(seen.title), shown === "zh", `${languages} ${stored}: ${seen.title}`);
      await context.close();
    }
    // A pick outlasts reloads and signing in, whatever the browser lists.
    const context = await browser.createBrowserContext();
    const visitor = await context.newPage();
    await preferLanguages(visitor, "en-US,en");
    await visitor.goto(service.base + "/web/login/");
    await waitText(visitor, "#lang", "中文");
    await visitor.click("#lang");
    await waitText(visitor, "#lang", "English");
    await signIn(visitor, service, "admin", PASSWORD);
    await visitor.waitForSelector("#services");
    assert.equal(await visitor.evaluate(() => document.documentElement.lang), "zh-CN");
    assert.ok(CJK.test(await text(visitor, "main h1 + .card h2")));
    await visitor.click("#lang");
    await waitText(visitor, "#lang", "中文");
    await visitor.reload();
    await waitText(visitor, "#lang", "中文");
    assert.equal(await visitor.evaluate(() => document.documentElement.lang), "en");
    await context.close();
  });

  it("copies and moves through a folder picker, across places", async () => {
    await service.putJson("/home/letter.txt", "dear", token);
    await service.call("POST", "/api/files/mkdir", { path: "/home/Target" }, token);
    await page.goto(service.base + "/web/files/?path=/home");
    await page.waitForSelector('#items [data-name="letter.txt"] input');
    await page.click('#items [data-name="letter.txt"] input');
    await page.click("#copy");
    await page.waitForSelector("#folder-dialog");
    assert.ok(await takesFocus(page, "#folder-dialog"), "the picker takes focus");
    await (await page.waitForSelector('#folder-dialog button[data-path="/home/Target"]')).click();
    await waitText(page, "#picker-path", "/home/Target");
    await page.click("#picker-choose");
    await waitText(page, "main > .notice", "已复制");
    assert.equal((await service.call("GET", "/api/files/raw?path=/home/Target/letter.txt", undefined, token)).body.toString(), "dear");

    // The notice shows before the list is read again, and that reading clears the selection:
    // choose only once it has landed, or the choice is undone under the click.
    await page.waitForFunction(() => document.querySelector('#items [data-name="letter.txt"] input')?.checked === false);
    await page.click('#items [data-name="letter.txt"] input');
    await page.click("#move");
    await page.waitForSelector("#picker-root");
    await page.select("#picker-root", "/public");
    await waitText(page, "#picker-path", "/public");
    await page.click("#picker-choose");
    await page.waitForFunction(() => !document.querySelector('#items [data-name="letter.txt"]'));
    assert.equal((await service.call("GET", "/api/files/raw?path=/public/letter.txt", undefined, token)).body.toString(), "dear");
  });

  it("lets a finished upload leave the list", async () => {
    const file = join(work, "small.txt");
    writeFileSync(file, "small\n");
    await page.goto(service.base + "/web/files/?path=/home");
    await page.waitForSelector("#upload-input");
    await (await page.$("#upload-input")).uploadFile(file);
    await page.waitForSelector('#uploads li[data-name="small.txt"][data-state="done"]');
    await page.waitForSelector("#uploads", { hidden: true, timeout: 15000 });
  });

  it("offers existing folders, users and groups on the shares page, and tells a refusal in words", async () => {
    await service.call("POST", "/api/shares/browse", { path: "pictures" }, token);
    await page.goto(service.base + "/web/shares/");
    await page.waitForSelector("#new-share input[name=storagePath]");
    assert.equal(await page.$eval("#new-share input[name=storagePath]", (i) => i.placeholder), "");
    // A folder that is not there: the server's sentence, and no "code" made of it.
    await page.type("#new-share input[name=shareName]", "nowhere");
    await page.type("#new-share input[name=storagePath]", "public/photos");
    await page.click("#new-share button[type=submit]");
    await page.waitForSelector("#shares .error");
    assert.match(await text(page, "#shares .error"), /文件夹不存在/);
    assert.equal(await page.$("#shares .error .detail"), null);

    await fill(page, "#new-share input[name=shareName]", "pictures");
    await page.click("#share-browse");
    await (await page.waitForSelector('#folder-dialog button[data-path="/pictures"]')).click();
    await waitText(page, "#picker-path", "/pictures");
    await page.click("#picker-choose");
    assert.equal(await page.$eval("#new-share input[name=storagePath]", (i) => i.value), "/pictures");
    await page.click("#new-share button[type=submit]");
    await page.waitForSelector('#shares li[data-name="pictures"]');

    await page.click('#shares li[data-name="pictures"] button.edit');
    await page.click('#shares li[data-name="pictures"] .add-entry');
    const select = '#shares li[data-name="pictures"] .acl tbody tr:last-child select.principal';
    await page.waitForSelector(select + ' option[value="user:nana"]');
    const offered = await page.$$eval(select + " option", (o) => o.map((x) => x.value).filter(Boolean));
    for (const value of ["user:admin", "user:leo", "user:nana", "group:kova_family", "group:kova_cousins"]) assert.ok(offered.includes(value), value);
    assert.equal(await page.$('#shares li[data-name="pictures"] .acl input'), null, "no free text for a principal");
    await page.select(select, "group:kova_family");
    await page.select('#shares li[data-name="pictures"] .acl tbody tr:last-child select.access', "rw");
    await page.click('#shares li[data-name="pictures"] .save-acl');
    await until(async () => (await get("/api/shares")).items.find((s) => s.name === "pictures")?.acl
      .some((e) => e.principal === "kova_family" && e.type === "group" && e.access === "rw"), "acl saved");
  });

  it("fits a phone: a menu for the navigation, tables that reflow, buttons that keep their words", async () => {
    // A failed update check puts its longest sentence into the update card.
    await service.call("POST", "/api/update/check", {}, token);
    await until(async () => !!(await get("/api/update")).error, "the update check failed");
    const addresses = ["/web/users/", "/web/admin/", "/web/shares/", "/web/dashboard/", "/web/settings/", "/web/files/?path=/home",
                       "/web/photos/", "/web/media/", "/web/trash/", "/web/favorites/", "/web/search/?q=letter"];
    const english = await pageIn("en-US,en", 360);
    const phone = await newPage(browser, 360);
    for (const [p, address] of [...addresses.map((a) => [english, a]), ...addresses.map((a) => [phone, a])]) {
      await p.bringToFront();
      await p.goto(service.base + address);
      await p.waitForSelector("main h1");
      await p.waitForFunction(() => !document.querySelector("main [aria-busy=true]"));
      await sleep(200);
      const width = await p.evaluate(() => document.documentElement.scrollWidth);
      const where = `${address} (${await p.evaluate(() => document.documentElement.lang)})`;
      assert.ok(width <= 360, `${where} is ${width} px wide`);
      const overflowing = await p.$$eval("main table", (tables) => tables.filter((t) => t.scrollWidth > t.parentElement.clientWidth + 1).length);
      assert.equal(overflowing, 0, where + " has a table wider than its card");
      // Nor does anything run past its card or the screen: a card scrolling sideways hides what it cuts.
      const wide = await p.$$eval("main .card", (cards) => cards.filter((c) => c.scrollWidth > c.clientWidth + 1)
        .map((c) => `${c.id || c.className} ${c.scrollWidth} px in ${c.clientWidth}`));
      assert.deepEqual(wide, [], where);
      const past = await p.$$eval("main *", (all) => all.filter((e) => {
        for (let a = e; a; a = a.parentElement) if (getComputedStyle(a).clip !== "auto") return false; // read by screen readers only
        const r = e.getBoundingClientRect();
        return r.width > 1 && r.right > 360.5;
      })
        .map((e) => `${e.tagName.toLowerCase()}${e.id ? "#" + e.id : ""} ${Math.round(e.getBoundingClientRect().right)}`));
      assert.deepEqual(past, [], where);
      if (address === "/web/admin/") await shoot(p, p === english ? "admin-english" : "admin-chinese");
      // A button wrapped letter by letter is far taller than one line.
      const tall = await p.$$eval("main button", (list) => list.filter((b) => b.offsetParent && b.getBoundingClientRect().height > 64)
        .map((b) => b.textContent.trim()));
      assert.deepEqual(tall, [], where);
    }
    await english.close();
    await phone.bringToFront();
    assert.equal(await phone.$eval("#main-nav", (n) => getComputedStyle(n).display), "none");
    await phone.click("#menu");
    assert.equal(await phone.$eval("#menu", (b) => b.getAttribute("aria-expanded")), "true");
    const links = await phone.$$eval("#main-nav a", (a) => a.map((x) => { const r = x.getBoundingClientRect(); return { left: r.left, right: r.right, h: r.height }; }));
    assert.equal(links.length, 11);
    for (const l of links) assert.ok(l.left >= 0 && l.right <= 360 && l.h > 0, JSON.stringify(l));
    await Promise.all([phone.waitForNavigation(), phone.click('#main-nav a[href="/web/files/"]')]);
    await phone.waitForSelector("#upload-input");
    await phone.close();
    await page.bringToFront();
  });

  it("keeps the keyboard in dialogs and the viewer, shows the upload control's focus, and Escape always closes", async () => {
    await service.putJson("/home/read-me.txt", "read me", token);
    await page.goto(service.base + "/web/files/?path=/home");
    await page.waitForSelector('#items [data-name="read-me.txt"]');
    // Tab reaches the upload control, and its focus shows.
    await page.focus("#root");
    let outline = "none";
    for (let i = 0; i < 20 && outline === "none"; i++) {
      await page.keyboard.press("Tab");
      outline = await page.evaluate(() => (document.activeElement.id === "upload-input"
        ? getComputedStyle(document.activeElement.closest("label")).outlineStyle : "none"));
    }
    assert.notEqual(outline, "none", "the upload control shows its focus");

    await page.click("#mkdir");
    await page.waitForSelector(".dialog");
    // The dialog shows first; it takes focus in its effect, a frame later.
    assert.ok(await takesFocus(page, ".dialog"), "the dialog takes focus");
    assert.ok(await tabsStayIn(page, ".dialog"), "Tab stays in the dialog");
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press("Escape");
    await page.waitForSelector(".dialog", { hidden: true });
    // The dialog leaves the page first; focus goes back in the effect's clean-up, a frame later.
    await page.waitForFunction(() => document.activeElement?.id === "mkdir", { timeout: 5000 }).catch(() => {});
    assert.equal(await page.evaluate(() => document.activeElement.id), "mkdir", "focus returns to the button");

    await page.click('#items [data-name="read-me.txt"] button.open');
    await waitText(page, ".text-view", "read me");
    assert.ok(await takesFocus(page, ".viewer"), "the viewer takes focus");
    assert.ok(await tabsStayIn(page, ".viewer"), "Tab stays in the viewer");
    assert.match(await text(page, "#viewer-date"), /20\d\d/);
    await page.keyboard.press("Escape");
    await page.waitForSelector(".viewer", { hidden: true });
  });

  it("shows a family member a plain sentence about photo sorting, month headers and a date in the viewer", async () => {
    await service.call("POST", "/api/users", { username: "mia", password: "Mia-pass-1", group: "kova_family" }, token);
    const mia = await service.login("mia", "Mia-pass-1");
    const jpeg = join(work, "m.jpg");
    execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=1", "-frames:v", "1", jpeg]);
    const bytes = readFileSync(jpeg);
    const taken = { "IMG_A.jpg": Date.UTC(2024, 4, 20, 12), "IMG_B.jpg": Date.UTC(2024, 4, 3, 12), "IMG_C.jpg": Date.UTC(2024, 2, 9, 12) };
    for (const [name, when] of Object.entries(taken)) {
      await service.put("/backup/mia/phone/" + name, bytes, mia);
      await until(async () => (await service.call("POST", "/api/photos/capture", { path: "/backup/mia/phone/" + name, taken: when }, mia)).status === 200,
                  "capture time of " + name);
    }
    const status = async () => (await service.call("GET", "/api/photos?device=phone", undefined, mia)).json;
    await until(async () => (await status()).indexStatus === "need_models", "recognition lacks its models", 600);

    const context = await browser.createBrowserContext();
    const member = await context.newPage();
    await member.setViewport({ width: 1280, height: 900 });
    await signIn(member, service, "mia", "Mia-pass-1");
    await member.goto(service.base + "/web/photos/?device=phone");
    await waitText(member, "#photo-status", "管理员");
    const line = await text(member, "#photo-status");
    assert.doesNotMatch(line, /scripts\/run\.sh|local\/data\/models|download_failed|onnx/i);

    await member.waitForSelector("#timeline .ph[data-index='2'] img");
    await waitText(member, "#timeline-month", "2024年5月");
    assert.deepEqual(await member.$$eval("#timeline .month-label", (l) => l.map((x) => x.textContent)), ["2024年5月", "2024年3月"]);
    await member.click("#timeline .ph[data-index='2']");
    await member.click("#open-photo");
    await member.waitForSelector("#viewer-date");
    assert.match(await text(member, "#viewer-date"), /2024/);
    await context.close();
  });

  it("shows members whose names are not their folders' names the pictures their phones backed up", async () => {
    const jpeg = join(work, "jr.jpg");
    execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=1", "-frames:v", "1", jpeg]);
    const bytes = readFileSync(jpeg);
    for (const [username, folder] of [["J.R.", "/backup/J.R"], ["q*r", "/backup/q_r"]]) {
      const password = "Pass-" + folder.slice(-3) + "-9";
      const made = await service.call("POST", "/api/users", { username, password, group: "kova_family" }, token);
      assert.equal(made.status, 200, JSON.stringify(made.json));
      const own = await service.login(username, password);
      // The server names the member's backup folder by its one rule.
      assert.equal((await service.call("GET", "/api/auth/me", undefined, own)).json.backupPath, folder);
      await service.put(folder + "/phone/IMG_1.jpg", bytes, own);
      await until(async () => (await service.call("GET", "/api/photos/files?device=phone&offset=0&limit=1", undefined, own)).json?.total === 1,
                  "the timeline of " + username);

      const context = await browser.createBrowserContext();
      const member = await context.newPage();
      await member.setViewport({ width: 1280, height: 900 });
      await signIn(member, service, username, password);
      await member.goto(service.base + "/web/photos/");
      await member.waitForSelector("#timeline .ph[data-index='0'] img");
      assert.deepEqual(await member.$$eval("#device option", (o) => o.map((x) => x.value)), ["phone"]);
      await context.close();
    }
  });

  it("shows no Chinese in English for anything the front end knows, and no English in Chinese", async () => {
    // Chinese first: the server's English service texts and codes, and the first breadcrumb.
    await page.goto(service.base + "/web/dashboard/");
    await page.waitForSelector("#services tr[data-id=api]");
    const services = await text(page, "#services");
    assert.doesNotMatch(services, /HTTPS ready|listening/);
    await page.goto(service.base + "/web/admin/");
    await page.waitForSelector("#update-check");
    await page.click("#update-check");
    await until(async () => !!(await get("/api/update")).error, "the update check failed");
    await page.reload();
    await waitText(page, "#update-state", "·");
    assert.doesNotMatch(await text(page, "#update-state"), /manifest_fetch_failed/);
    await page.goto(service.base + "/web/files/?path=/home");
    await page.waitForSelector("#crumbs a");
    assert.equal(await text(page, "#crumbs a"), "我的文件");

    const english = await newPage(browser);
    await english.goto(service.base + "/web/login/");
    await english.evaluate((t, u) => {
      localStorage.setItem("kova.token", t);
      localStorage.setItem("kova.user", JSON.stringify({ username: u, group: "kova_administrators" }));
      localStorage.setItem("kova.lang", "en");
    }, token, "admin");
    // Text the page shows, and the labels a screen reader reads; the switch to the other
    // language names that language in its own script.
    const chinese = () => english.evaluate((pattern) => {
      const re = new RegExp(pattern);
      const found = [];
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode())
        if (re.test(n.nodeValue) && !n.parentElement.closest("[lang^=zh]")) found.push(n.nodeValue.trim());
      for (const el of document.body.querySelectorAll("[aria-label], [placeholder], [title], option[label], optgroup[label]"))
        for (const a of ["aria-label", "placeholder", "title", "label"])
          if (re.test(el.getAttribute(a) || "") && !el.closest("[lang^=zh]")) found.push(a + ": " + el.getAttribute(a));
      return found;
    }, CJK.source);
    const pages = [
      ["/web/dashboard/", "#services tr[data-id=photos]"], ["/web/files/?path=/home", "#items"], ["/web/trash/", "main h1"],
      ["/web/favorites/", "main h1"], ["/web/search/?q=letter", "main h1"], ["/web/settings/", "#settings-form"],
      ["/web/users/", '#users tr[data-name="nana"]'], ["/web/shares/", '#shares li[data-name="pictures"]'],
      ["/web/admin/", "#services tr[data-id=sync]"], ["/web/photos/", "main h1"], ["/web/media/", "main h1"],
    ];
    for (const [address, ready] of pages) {
      await english.goto(service.base + address);
      await english.waitForSelector(ready);
      await english.waitForFunction(() => !document.querySelector("[aria-busy=true]"));
      await sleep(300);
      assert.deepEqual(await chinese(), [], address);
    }
    // The server's own refusals and messages, in English.
    await english.goto(service.base + "/web/admin/");
    await waitText(english, "#update-state", "·");
    assert.match(await text(english, "#update-state"), /could not be fetched/);
    await english.goto(service.base + "/web/shares/");
    await english.waitForSelector("#new-share input[name=shareName]");
    await english.type("#new-share input[name=shareName]", "gone");
    await english.type("#new-share input[name=storagePath]", "no/such/folder");
    await english.click("#new-share button[type=submit]");
    await english.waitForSelector("#shares .error");
    assert.match(await text(english, "#shares .error"), /That folder does not exist/);
    await english.click('#shares li[data-name="homes"] button.edit');
    // The list shows its entries at once and the people to choose from after their own fetch.
    await english.waitForSelector('#shares li[data-name="homes"] .acl select.principal option[value="user:nana"]');
    assert.deepEqual(await chinese(), [], "shares with an error and an open access list");
    await english.goto(service.base + "/web/users/");
    await english.waitForSelector('#users tr[data-name="admin"] button.delete');
    await english.click('#users tr[data-name="admin"] button.delete');
    await english.click(".dialog button[type=submit]");
    await english.waitForSelector("#users .error");
    assert.match(await text(english, "#users .error"), /cannot delete/);
    assert.deepEqual(await chinese(), [], "users with a refusal");
    // A member SMB cannot serve ("J.R.", named above) is told why once, never "SMB … SMB cannot serve".
    const noSmb = await english.$eval('#users tr[data-name="J.R."] .no-smb', (el) => el.textContent);
    assert.match(noSmb, /^SMB does not serve this account: /);
    assert.doesNotMatch(noSmb, /SMB cannot serve/);
    // A name past the bound is refused in English too.
    await english.type("#new-user input[name=username]", "a-name-far-too-long-for-it");
    await english.type("#new-user input[name=password]", "Long-pass-1");
    await english.click("#new-user button[type=submit]");
    await waitText(english, "#users .error", "at most 20 characters");
    assert.deepEqual(await chinese(), [], "users with a name too long");
    assert.deepEqual(english.pageErrors, []);
    await english.close();
  });
});
