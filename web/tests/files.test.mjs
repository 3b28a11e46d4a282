// Sign-in, session and password, and every file workflow, in real Chromium against the real
// kova-service with TLS on. One service and one browser for the whole file.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, truncateSync, rmSync, statSync, readdirSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Service, answerDialog, cuttableRelay, launchBrowser, newPage, signIn, shoot, text, waitText, sleep, until, ADMIN } from "./support.mjs";

const NEW_PASSWORD = "Birch-2048!";
const ODD_NAME = `"q'uote" <img src=x onerror=alert(1)> <script>alert(2)<script> שלום 😀.txt`;
const MiB = 1024 * 1024;

let service, browser, work, token;

// Drops real files from disk onto the page's drop zone, as a drag from the desktop would.
async function dropFiles(page, paths) {
  await page.evaluate(() => {
    const input = document.createElement("input");
    input.type = "file";
    input.multiple = true;
    input.id = "test-drag-source";
    input.hidden = true;
    document.body.append(input);
  });
  const input = await page.$("#test-drag-source");
  await input.uploadFile(...paths);
  await page.evaluate(() => {
    const source = document.getElementById("test-drag-source");
    const transfer = new DataTransfer();
    for (const file of source.files) transfer.items.add(file);
    source.remove();
    const zone = document.getElementById("drop");
    zone.dispatchEvent(new DragEvent("dragover", { dataTransfer: transfer, bubbles: true, cancelable: true }));
    zone.dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
  });
}

const names = (page) => page.$$eval("#items [data-name]", (rows) => rows.map((r) => r.dataset.name));
const openFolder = (page, path) => page.goto(service.base + "/web/files/?path=" + encodeURIComponent(path));
async function select(page, name) {
  await page.click(`#items [data-name="${name}"] input[type=checkbox]`);
}

describe("files in the browser", () => {
  before(async () => {
    work = mkdtempSync(join(tmpdir(), "kova-web-files-"));
    service = await new Service().start();
    browser = await launchBrowser(service);
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
    rmSync(work, { recursive: true, force: true });
  });

  it("sends a visitor without a session to the sign-in page, refuses a wrong password with a sentence", async () => {
    const page = await newPage(browser);
    await page.goto(service.base + "/web/files/");
    await page.waitForSelector("#login");
    assert.equal(new URL(page.url()).pathname, "/web/login/");
    await page.type("#login input[name=username]", "admin");
    await page.type("#login input[name=password]", "wrong");
    await page.click("#login button[type=submit]");
    await waitText(page, "#error", "用户名或密码不正确");
    assert.match(await text(page, "#error"), /invalid_credentials/);
    await shoot(page, "login-error");
    await page.close();
  });

  it("makes an administrator with the first password choose a new one before anything else", async () => {
    const page = await newPage(browser);
    await signIn(page, service, ADMIN.username, ADMIN.password);
    await page.waitForSelector("#password-form");
    assert.equal(await page.$("#server-name"), null, "the dashboard waits for the new password");
    await shoot(page, "forced-password");
    await page.type("#password-form input[name=current]", ADMIN.password);
    await page.type("#password-form input[name=password]", NEW_PASSWORD);
    await page.type("#password-form input[name=repeat]", NEW_PASSWORD);
    await page.click("#password-form button[type=submit]");
    await page.waitForSelector("#server-name");
    assert.equal((await service.call("POST", "/api/auth/login", ADMIN)).status, 401);
    token = await service.login("admin", NEW_PASSWORD);
    await page.close();
  });

  it("keeps the session in a new tab and after a reload; an ended session returns to sign-in with a sentence", async () => {
    const page = await newPage(browser);
    await page.goto(service.base + "/web/dashboard/");
    await page.waitForSelector("#services tr[data-id=api]");
    const tab = await newPage(browser);
    await tab.goto(service.base + "/web/files/");
    await tab.waitForSelector("#drop");
    await tab.reload();
    // The folder is read after the frame shows: a read refused by the ended session would leave
    // the page before the person acts.
    await tab.waitForSelector("#drop :is(#items, .empty)");
    // The session ends behind the page's back, then the person acts.
    const pageToken = await tab.evaluate(() => localStorage.getItem("kova.token"));
    await service.call("POST", "/api/auth/logout", {}, pageToken);
    await tab.click("#mkdir");
    // The refusal sends the tab to the sign-in page: wait for that page, not in the middle of leaving.
    await Promise.all([tab.waitForNavigation(), answerDialog(tab, "never")]);
    await tab.waitForSelector("#reason");
    assert.equal(await text(tab, "#reason"), "登录已过期，请重新登录。");
    assert.equal(new URL(tab.url()).searchParams.get("next"), "/web/files/");
    await shoot(tab, "login-expired");
    await tab.close();
    await page.close();
  });

  it("uploads three dropped files, one of 200 MiB, with a progress bar each; a cancel and a dropped connection leave no file", async () => {
    const small = join(work, "notes.txt");
    const image = join(work, "photo.jpg");
    const big = join(work, "big.bin");
    writeFileSync(small, "hello from the browser\n");
    execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=1", "-frames:v", "1", image]);
    writeFileSync(big, "");
    truncateSync(big, 200 * MiB);

    const page = await newPage(browser);
    await signIn(page, service, "admin", NEW_PASSWORD);
    await openFolder(page, "/home");
    await page.waitForSelector("#drop");
    // Partial progress on the big file is recorded as it happens.
    await page.evaluate(() => {
      window.progressSeen = [];
      setInterval(() => {
        const bar = document.querySelector('#uploads li[data-name="big.bin"] progress');
        if (bar && bar.value > 0 && bar.value < bar.max) window.progressSeen.push(bar.value);
      }, 20);
    });
    await dropFiles(page, [small, image, big]);
    await page.waitForFunction(() => document.querySelectorAll('#uploads li[data-state="done"]').length === 3, { timeout: 120000 });
    assert.ok((await page.evaluate(() => window.progressSeen.length)) > 0, "a partial progress value was shown");
    await page.waitForFunction(() => document.querySelectorAll("#items [data-name]").length === 3);
    assert.deepEqual((await names(page)).sort(), ["big.bin", "notes.txt", "photo.jpg"]);
    const listed = (await service.call("GET", "/api/files/list?path=/home", undefined, token)).json.items;
    assert.equal(listed.find((i) => i.name === "big.bin").size, 200 * MiB);
    await shoot(page, "files-uploaded");

    // Cancel while it runs.
    const input = await page.$("#upload-input");
    const second = join(work, "second.bin");
    writeFileSync(second, "");
    truncateSync(second, 200 * MiB);
    await input.uploadFile(second);
    await page.waitForFunction(() => document.querySelector('#uploads li[data-name="second.bin"] progress')?.value > 0);
    await page.click('#uploads li[data-name="second.bin"] button.cancel');
    await page.waitForSelector('#uploads li[data-name="second.bin"][data-state="cancelled"]');

    // The connection drops in the middle of an upload.
    const relay = await cuttableRelay(service);
    const cutPage = await newPage(browser);
    await signIn(cutPage, { base: relay.base }, "admin", NEW_PASSWORD);
    await cutPage.goto(relay.base + "/web/files/?path=/home");
    await cutPage.waitForSelector("#upload-input");
    const third = join(work, "third.bin");
    writeFileSync(third, "");
    truncateSync(third, 200 * MiB);
    await (await cutPage.$("#upload-input")).uploadFile(third);
    await cutPage.waitForFunction(() => document.querySelector('#uploads li[data-name="third.bin"] progress')?.value > 0);
    relay.close();   // also refuses the browser's retry on a new connection
    await cutPage.waitForSelector('#uploads li[data-name="third.bin"][data-state="error"]', { timeout: 60000 });
    assert.match(await text(cutPage, '#uploads li[data-name="third.bin"] .state'), /无法连接到服务器/);
    await shoot(cutPage, "upload-dropped");
    await cutPage.close();
    await relay.close();
    for (let i = 0; i < 50; i++) {
      const items = (await service.call("GET", "/api/files/list?path=/home", undefined, token)).json.items.map((x) => x.name);
      if (!items.includes("second.bin") && !items.includes("third.bin")) break;
      await sleep(100);
    }
    const after = (await service.call("GET", "/api/files/list?path=/home", undefined, token)).json.items.map((x) => x.name);
    assert.ok(!after.includes("second.bin") && !after.includes("third.bin"), "no partial file stays: " + after);
    await page.close();
  });

  it("hands a large download to the browser as its own download, with no session in any address, and no folder", async () => {
    const page = await newPage(browser);
    const asked = [];
    page.on("request", (r) => asked.push(r.url()));
    const downloads = mkdtempSync(join(work, "downloads-"));
    const cdp = await page.createCDPSession();
    const events = [];
    cdp.on("Browser.downloadWillBegin", (e) => events.push({ kind: "begin", url: e.url, name: e.suggestedFilename }));
    cdp.on("Browser.downloadProgress", (e) => events.push({ kind: e.state, received: e.receivedBytes, total: e.totalBytes }));
    await cdp.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: downloads, eventsEnabled: true });
    await openFolder(page, "/home");
    await page.waitForSelector('#items [data-name="big.bin"]');
    await select(page, "big.bin");
    await page.click("#download");
    await until(() => events.some((e) => e.kind === "completed" || e.kind === "canceled"), "the download ended", 1200);
    // The browser's own download from its first byte: its size known, its progress its own.
    const begun = events.findIndex((e) => e.kind === "begin");
    assert.ok(begun >= 0, "the browser's own download began: " + JSON.stringify(events));
    assert.equal(events[begun].name, "big.bin");
    assert.ok(events[begun].url.startsWith(service.base + "/api/files/link/"), "fetched by the browser itself: " + events[begun].url);
    assert.ok(events.findIndex((e) => e.kind === "inProgress" && e.total === 200 * MiB) > begun, JSON.stringify(events));
    assert.equal(events.at(-1).kind, "completed");
    assert.equal(statSync(join(downloads, "big.bin")).size, 200 * MiB);
    const session = await page.evaluate(() => localStorage.getItem("kova.token"));
    assert.ok(session);
    assert.deepEqual([...asked, events[begun].url].filter((u) => u.includes(session)), [], "the session token is in no address");
    assert.deepEqual(page.pageErrors, []);

    // A folder has no bytes to save: download is not offered, and the page says why.
    assert.equal((await service.call("POST", "/api/files/mkdir", { path: "/public/Album" }, token)).status, 200);
    await service.put("/public/loose.txt", "loose", token);
    await openFolder(page, "/public");
    await page.waitForSelector('#items [data-name="Album"]');
    await select(page, "loose.txt");
    assert.equal(await page.$eval("#download", (b) => b.disabled), false);
    assert.equal(await page.$("#download-why"), null);
    await select(page, "Album");
    await waitText(page, "#download-why", "文件夹不能整个下载");
    assert.equal(await page.$eval("#download", (b) => b.disabled), true);
    assert.equal(await page.$eval("#download", (b) => b.getAttribute("aria-describedby")), "download-why");
    await page.close();
  });

  it("saves every one of many chosen files, each the browser's own download", async () => {
    const chosen = Array.from({ length: 14 }, (_, i) => `many-${String(i).padStart(2, "0")}.txt`);
    for (const name of chosen) await service.put("/public/many/" + name, "file " + name, token);
    const page = await newPage(browser);
    const downloads = mkdtempSync(join(work, "downloads-many-"));
    const cdp = await page.createCDPSession();
    await cdp.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: downloads, eventsEnabled: true });
    await openFolder(page, "/public/many");
    await page.waitForSelector(`#items [data-name="${chosen.at(-1)}"]`);
    for (const name of chosen) await select(page, name);
    await page.click("#download");
    const saved = () => readdirSync(downloads).filter((n) => !n.endsWith(".crdownload")).sort();
    await until(() => saved().length === chosen.length, "all 14 saved", 600).catch(() => {});
    assert.deepEqual(saved(), chosen);
    for (const name of chosen) assert.equal(readFileSync(join(downloads, name), "utf8"), "file " + name);
    assert.deepEqual(page.pageErrors, []);
    await page.close();
  });

  it("saves each download under the name it is stored by", async () => {
    const page = await newPage(browser);
    const downloads = mkdtempSync(join(work, "names-"));
    const cdp = await page.createCDPSession();
    const ended = [];
    cdp.on("Browser.downloadProgress", (e) => { if (e.state !== "inProgress") ended.push(e.state); });
    await cdp.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: downloads, eventsEnabled: true });
    // [stored name, the name Chromium saves]: Chromium itself turns '"' and control characters
    // into '_' on every system; everything else comes out as stored.
    const cases = [["per%41cent.txt", "per%41cent.txt"], ["café 家 😀.txt", "café 家 😀.txt"], ["semi;x=1,y.txt", "semi;x=1,y.txt"],
                   ['q"uote.txt', "q_uote.txt"], ["line\nbreak.txt", "line_break.txt"]];
    // A control character is never a new name: that one comes from an old disk, made there directly.
    const root = (await service.call("GET", "/api/settings", undefined, token)).json.storage.root;
    for (const [name] of cases) {
      if (/[\x00-\x1f]/.test(name)) writeFileSync(join(root, "homes", "admin", "names", name), "bytes of " + name);
      else await service.put("/home/names/" + name, "bytes of " + name, token);
    }
    assert.equal((await service.call("POST", "/api/files/upload", { path: "/home/names/new\nline.txt", contentBase64: "eA==" }, token)).json.error,
                 "unsafe_path");
    await openFolder(page, "/home/names");
    await page.waitForSelector("#items [data-name]");
    const tick = (name) => page.evaluate((n) => [...document.querySelectorAll("#items [data-name]")]
      .find((row) => row.dataset.name === n).querySelector("input[type=checkbox]").click(), name);
    for (const [name, saved] of cases) {
      await tick(name);
      const before = ended.length;
      await page.click("#download");
      await until(() => ended.length > before, "the download of " + JSON.stringify(name) + " ended", 600);
      assert.equal(ended.at(-1), "completed");
      assert.equal(readFileSync(join(downloads, saved), "utf8"), "bytes of " + name, JSON.stringify(readdirSync(downloads)));
      await tick(name);
    }
    assert.deepEqual(page.pageErrors, []);
    await page.close();
  });

  it("makes a folder, renames, moves, deletes to the trash and restores from it", async () => {
    const page = await newPage(browser);
    await openFolder(page, "/home");
    await page.waitForSelector('#items [data-name="notes.txt"]');
    await page.click("#mkdir");
    await answerDialog(page, "Archive");
    await page.waitForSelector('#items [data-name="Archive"]');
    // A folder already there is not made again, and the page says so.
    await page.click("#mkdir");
    await answerDialog(page, "Archive");
    await waitText(page, ".error", "目标位置已经有同名的文件或文件夹");
    assert.equal(await page.$eval("body", (b) => b.textContent.includes("文件夹已创建")), false);

    await select(page, "notes.txt");
    await page.click("#rename");
    await answerDialog(page, "renamed.txt");
    await page.waitForSelector('#items [data-name="renamed.txt"]');

    await select(page, "renamed.txt");
    await page.click("#move");
    await (await page.waitForSelector('#folder-dialog button[data-path="/home/Archive"]')).click();
    await waitText(page, "#picker-path", "/home/Archive");
    await page.click("#picker-choose");
    await page.waitForFunction(() => !document.querySelector('#items [data-name="renamed.txt"]'));
    assert.equal((await service.call("GET", "/api/files/raw?path=" + encodeURIComponent("/home/Archive/renamed.txt"), undefined, token)).body.toString(),
                 "hello from the browser\n");

    await page.click('#items [data-name="Archive"] button.open');
    await page.waitForSelector('#items [data-name="renamed.txt"]');
    assert.deepEqual(await page.$$eval("#crumbs a", (a) => a.map((x) => x.textContent)), ["我的文件", "Archive"]);
    await select(page, "renamed.txt");
    await page.click("#delete");
    await answerDialog(page);
    await page.waitForSelector(".empty");

    await page.goto(service.base + "/web/trash/");
    await page.waitForSelector('#trash [data-name="renamed.txt"]');
    await shoot(page, "trash");
    await page.click('#trash [data-name="renamed.txt"] button.restore');
    await page.waitForSelector(".notice");
    assert.equal((await service.call("GET", "/api/files/list?path=/home/Archive", undefined, token)).json.items[0].name, "renamed.txt");

    // Emptying the trash purges everything in it, after a question.
    await service.putJson("/home/scrap.txt", "scrap", token);
    await service.call("POST", "/api/files/delete", { path: "/home/scrap.txt" }, token);
    await page.reload();
    await page.waitForSelector('#trash [data-name="scrap.txt"]');
    await page.click("#empty-trash");
    await page.click(".dialog button[type=submit]");
    await page.waitForSelector(".empty");
    assert.deepEqual((await service.call("GET", "/api/trash", undefined, token)).json.items, []);
    await page.close();
  });

  it("previews an image with next and previous, a text and a video", async () => {
    const video = join(work, "clip.webm");
    execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-t", "2",
                            "-c:v", "libvpx", "-b:v", "200k", video]);
    const second = join(work, "second.jpg");
    execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=1", "-frames:v", "1", second]);
    const { readFileSync } = await import("node:fs");
    await service.put("/home/pics/a.jpg", readFileSync(join(work, "photo.jpg")), token);
    await service.put("/home/pics/b.jpg", readFileSync(second), token);
    await service.put("/home/pics/c.webm", readFileSync(video), token);
    await service.put("/home/pics/d.txt", "plain <b>text</b>", token);

    const page = await newPage(browser);
    await openFolder(page, "/home/pics");
    await page.waitForSelector('#items [data-name="a.jpg"]');
    await page.click('#items [data-name="a.jpg"] button.open');
    await page.waitForFunction(() => document.querySelector(".image-view")?.naturalWidth === 320);
    await page.keyboard.press("ArrowRight");
    await waitText(page, "#viewer-name", "b.jpg");
    await page.waitForFunction(() => document.querySelector(".image-view")?.complete && document.querySelector(".image-view").naturalWidth === 320);
    await shoot(page, "viewer-image");
    await page.keyboard.press("ArrowRight");
    await waitText(page, "#viewer-name", "c.webm");
    await page.waitForFunction(() => { const v = document.querySelector("video"); return v && v.readyState >= 2 && v.videoWidth === 320; }, { timeout: 20000 });
    await page.keyboard.press("ArrowRight");
    await waitText(page, "#viewer-name", "d.txt");
    await waitText(page, ".text-view", "plain <b>text</b>");
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.querySelector(".viewer"));

    // Grid view shows thumbnails.
    await page.click("#view");
    await page.waitForFunction(() => { const img = document.querySelector('#items [data-name="a.jpg"] img'); return img && img.complete && img.naturalWidth > 0; });
    await shoot(page, "files-grid");
    await page.click("#view");
    await page.close();
  });

  it("finds by name, keeps favorites, and shows odd names only as text", async () => {
    // Streamed uploads reach the name index only with its periodic pass; the JSON form tells it at once.
    await service.putJson("/home/" + ODD_NAME, "odd", token);
    const page = await newPage(browser);
    await openFolder(page, "/home");
    await page.waitForSelector(`#items [data-name="${ODD_NAME.replaceAll('"', '\\"')}"]`);
    const shown = await page.$$eval("#items .name", (n) => n.map((x) => x.textContent));
    assert.ok(shown.includes(ODD_NAME));
    assert.equal(await page.$("#items script"), null);
    // Its bytes come back through the raw address although the name holds spaces and quotes.
    await page.click(`#items [data-name="${ODD_NAME.replaceAll('"', '\\"')}"] button.open`);
    await waitText(page, ".text-view", "odd");
    assert.equal(await text(page, "#viewer-name"), ODD_NAME);
    await page.keyboard.press("Escape");
    await select(page, "big.bin");
    await page.click("#favorite");
    await page.waitForSelector(".notice");

    await page.goto(service.base + "/web/favorites/");
    await page.waitForSelector('#favorites [data-path="/home/big.bin"]');
    await page.click('#favorites [data-path="/home/big.bin"] button.remove');
    await page.waitForSelector("#favorites li", { hidden: true });

    for (let i = 0; i < 100; i++) {   // the name index catches up in the background
      const found = (await service.call("GET", "/api/files/search?q=uote", undefined, token)).json.items;
      if (found.length) break;
      await sleep(200);
    }
    await page.goto(service.base + "/web/search/?q=uote");
    await page.waitForSelector("#results li");
    assert.ok((await page.$$eval("#results .open", (a) => a.map((x) => x.textContent))).includes(ODD_NAME));
    await shoot(page, "search");
    assert.deepEqual(page.dialogs, [], "no script ran");
    assert.deepEqual(page.pageErrors, []);
    await page.close();
  });

  it("turns an API refusal into a sentence with its code", async () => {
    const page = await newPage(browser);
    await openFolder(page, "/home");
    await page.waitForSelector('#items [data-name="Archive"]');
    await select(page, "photo.jpg");
    await page.click("#rename");
    await answerDialog(page, "Archive");
    await page.waitForSelector(".error");
    assert.match(await text(page, ".error"), /目标位置已经有同名的文件或文件夹/);
    assert.match(await text(page, ".error .detail"), /target_exists/);
    await page.click("#lang");
    await waitText(page, "h1", "Files");
    await waitText(page, "#mkdir", "New folder");
    await shoot(page, "files-english");
    await page.click("#lang");
    await waitText(page, "h1", "文件");
    await page.close();
  });

  it("gives a non-administrator no administration page, and 403 behind it", async () => {
    const created = await service.call("POST", "/api/users", { username: "lina", password: "Lina-pass-1", group: "kova_users" }, token);
    assert.equal(created.status, 200, JSON.stringify(created.json));
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    await page.setViewport({ width: 360, height: 760 });
    await signIn(page, service, "lina", "Lina-pass-1");
    await page.waitForSelector("#server-name");
    const links = await page.$$eval("header nav a", (a) => a.map((x) => new URL(x.href).pathname));
    for (const admin of ["/web/users/", "/web/shares/", "/web/admin/"]) assert.ok(!links.includes(admin), admin);
    await page.goto(service.base + "/web/admin/");
    await page.waitForSelector("main .error");
    const lina = await service.login("lina", "Lina-pass-1");
    for (const [method, path, body] of [["PUT", "/api/settings", {}], ["POST", "/api/users", { username: "x", password: "y" }],
                                        ["POST", "/api/services", { id: "smb", action: "start" }], ["GET", "/api/windows-orphans"]])
      assert.equal((await service.call(method, path, body, lina)).status, 403, path);
    await shoot(page, "not-admin");
    await context.close();
  });

  it("works from the keyboard alone at phone width, without sideways scrolling", async () => {
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    await page.setViewport({ width: 360, height: 760 });
    await page.goto(service.base + "/web/login/");
    await page.waitForSelector("#login input[name=username]");
    await page.focus("#login input[name=username]");
    await page.keyboard.type("admin");
    await page.keyboard.press("Tab");
    await page.keyboard.type(NEW_PASSWORD);
    await Promise.all([page.waitForNavigation(), page.keyboard.press("Enter")]);
    await page.waitForSelector("#server-name");
    for (const address of ["/web/dashboard/", "/web/files/?path=/home", "/web/trash/", "/web/settings/", "/web/admin/", "/web/photos/", "/web/media/"]) {
      await page.goto(service.base + address);
      await page.waitForSelector("main h1");
      await sleep(300);
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= 360, `${address} is ${width} px wide`);
    }
    // Tab reaches the folder's button; Enter opens it.
    await page.goto(service.base + "/web/files/?path=/home");
    await page.waitForSelector('#items [data-name="Archive"] button.open');
    let reached = false;
    for (let i = 0; i < 60 && !reached; i++) {
      await page.keyboard.press("Tab");
      reached = await page.evaluate(() => document.activeElement?.closest("[data-name]")?.dataset.name === "Archive"
                                          && document.activeElement.classList.contains("open"));
    }
    assert.ok(reached, "the folder is reachable with Tab");
    await Promise.all([page.waitForNavigation(), page.keyboard.press("Enter")]);
    await page.waitForSelector('#items [data-name="renamed.txt"]');
    await context.close();
  });

  it("answers every page address with a page, not with JSON", async () => {
    for (const p of ["login", "dashboard", "files", "photos", "media", "trash", "favorites", "search", "settings", "users", "shares", "admin"]) {
      const reply = await service.call("GET", `/web/${p}/`);
      assert.equal(reply.status, 200, p);
      assert.match(reply.headers["content-type"], /text\/html/);
    }
  });
});
