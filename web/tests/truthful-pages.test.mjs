// What the pages say has to be true and lose nothing: an upload onto a name already there asks
// first and keeps the old file restorable, states say only what is known, names hide none of
// their characters, and long names stay inside the screen. Real kova-service, real Chromium.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash, randomUUID } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Service, appendStored, shareRecord, launchBrowser, newPage, signIn, shoot, shotDir, text, waitText, until, answerDialog, preferLanguages } from "./support.mjs";

const PASSWORD = "Rowan-1234!";
// A user stored before invisible characters were refused: it still loads, and shows marked.
const HIDDEN_USER = "ad\u200Bmin";
const HIDDEN_SHARE = "pho\u2060tos";
// Characters that draw nothing or act instead of showing, each hidden in a file name: the pages
// mark every one the service refuses in names.
const HIDDEN_IN_FILES = [0x00A0, 0x00AD, 0x034F, 0x115F, 0x180B, 0x180E, 0x200B, 0x200D, 0x202E, 0x2060,
                         0x2066, 0x2800, 0x3000, 0x3164, 0xE000, 0xFE0F, 0xFEFF, 0xFFA0, 0xE0001, 0xE0100];
const markOf = (code) => "⟨U+" + code.toString(16).toUpperCase().padStart(4, "0") + "⟩";
const LONG_NAME = "x".repeat(212) + ".txt";

let service, browser, token, work;

const storedUser = (username, password, group) => {
  const salt = randomUUID();
  return { username, salt, passwordHash: createHash("sha256").update(salt + password).digest("hex"), group, quotaBytes: -1, enabled: true };
};

const get = async (path, as = token) => (await service.call("GET", path, undefined, as)).json;
const listed = async (folder) => (await get("/api/files/list?path=" + encodeURIComponent(folder))).items.map((i) => i.name).sort();
const readBack = async (path) => (await service.call("GET", "/api/files/raw?path=" + encodeURIComponent(path), undefined, token)).body.toString();

// Chooses real files from disk in the page's upload control.
async function chooseFiles(page, names) {
  const paths = names.map(([name, content]) => {
    const dir = mkdtempSync(join(work, "pick-"));
    writeFileSync(join(dir, name), content);
    return join(dir, name);
  });
  const input = await page.$("#upload-input");
  await input.uploadFile(...paths);
}

// How far the page reaches past the screen, and where the cells' right edges end.
const widths = (page, cells) => page.evaluate((selector) => ({
  page: document.documentElement.scrollWidth,
  screen: document.documentElement.clientWidth,
  rightmost: Math.max(0, ...[...document.querySelectorAll(selector)].map((c) => c.getBoundingClientRect().right)),
}), cells);

describe("the pages say what is true and lose nothing", () => {
  before(async () => {
    work = mkdtempSync(join(tmpdir(), "kova-web-truth-"));
    // Automatic update checks off, and a manual one goes to a closed loopback port.
    const config = { defaultAdminPassword: PASSWORD, updates: { enabled: false, manifestUrl: "https://127.0.0.1:9/manifest.json" } };
    service = await new Service().start(config);
    await service.halt();
    appendStored(service, "users.json", storedUser(HIDDEN_USER, "Hidden-pass-1", "kova_users"));
    appendStored(service, "shares.json", shareRecord(service, HIDDEN_SHARE, "photo-share"));
    await service.start(config);
    token = await service.login("admin", PASSWORD);
    browser = await launchBrowser(service);
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
    rmSync(work, { recursive: true, force: true });
  });

  it("asks before an upload replaces a file: replace keeps the old one in the trash, keep both and skip keep it in place", async () => {
    await service.put("/home/report.txt", "old report", token);
    await service.put("/home/notes.txt", "old notes", token);
    await service.put("/home/plan.txt", "old plan", token);
    const page = await newPage(browser);
    await signIn(page, service, "admin", PASSWORD);
    await page.goto(service.base + "/web/files/?path=/home");
    await page.waitForSelector('#items [data-name="report.txt"]');

    // Replace: the present file goes into the trash first, whence it comes back.
    await chooseFiles(page, [["report.txt", "new report"]]);
    await page.waitForSelector("#clash-dialog");
    assert.match(await text(page, "#clash-dialog"), /report\.txt/);
    await shoot(page, "upload-clash");
    await page.click("#clash-replace");
    await until(async () => (await readBack("/home/report.txt")) === "new report", "the new report uploaded");
    const binned = (await get("/api/trash")).items.filter((i) => i.name === "report.txt");
    assert.equal(binned.length, 1, "the replaced file is in the trash");
    await waitText(page, '#uploads [data-name="report.txt"] .state', "回收站");

    // Keep both: the new file under a free name, the old one untouched; skip: nothing changes.
    await chooseFiles(page, [["notes.txt", "new notes"], ["plan.txt", "new plan"], ["fresh.txt", "fresh"]]);
    await page.waitForSelector("#clash-dialog #clash-all");
    assert.match(await text(page, "#clash-dialog"), /notes \(2\)\.txt/);
    await page.click("#clash-keep");
    await page.waitForFunction(() => document.querySelector("#clash-dialog .clash-name")?.textContent === "plan.txt");
    assert.equal(await page.$("#clash-dialog #clash-all"), null, "no other clash is left to answer for");
    await page.click("#clash-skip");
    await page.waitForSelector("#clash-dialog", { hidden: true });
    await until(async () => (await listed("/home")).includes("fresh.txt") && (await listed("/home")).includes("notes (2).txt"), "uploads done");
    assert.equal(await readBack("/home/notes.txt"), "old notes");
    assert.equal(await readBack("/home/notes (2).txt"), "new notes");
    assert.equal(await readBack("/home/plan.txt"), "old plan");
    assert.deepEqual((await listed("/home")).filter((n) => n.startsWith("plan")), ["plan.txt"]);

    // A folder of the name is never replaced: the file can only go beside it.
    assert.equal((await service.call("POST", "/api/files/mkdir", { path: "/home/archive" }, token)).status, 200);
    await chooseFiles(page, [["archive", "a file"]]);
    await page.waitForSelector("#clash-dialog #clash-keep");
    assert.equal(await page.$("#clash-dialog #clash-replace"), null, "no replace for a folder");
    await page.click("#clash-keep");
    await until(async () => (await listed("/home")).includes("archive (2)"), "the file beside the folder");
    assert.equal(await readBack("/home/archive (2)"), "a file");

    // The replaced report comes back from the trash once the new one has left its place, as the
    // dialog says, and the trash page says so when it has not.
    await page.goto(service.base + "/web/trash/");
    // The trash list arrives after the page; wait for the row before pressing its button.
    const restoreButton = `#trash [data-id="${binned[0].id}"] button.restore`;
    await page.waitForSelector(restoreButton);
    await page.click(restoreButton);
    await waitText(page, "#restore-why", "请先把那个改名或移走");
    assert.match(await text(page, ".error"), /target_exists/);
    assert.equal(await readBack("/home/report.txt"), "new report");
    assert.equal((await service.call("POST", "/api/files/delete", { path: "/home/report.txt" }, token)).status, 200);
    const restored = await service.call("POST", "/api/trash/restore", { ids: [binned[0].id] }, token);
    assert.equal(restored.status, 200, JSON.stringify(restored.json));
    assert.equal(await readBack("/home/report.txt"), "old report");
    assert.deepEqual(page.pageErrors, []);
    await page.close();
  });

  it("uploads a file whose name ends in a blank beside the one without it, and acts on it by its own name", async () => {
    await service.put("/home/keep.txt", "kept", token);
    const page = await newPage(browser);
    await signIn(page, service, "admin", PASSWORD);
    await page.goto(service.base + "/web/files/?path=/home");
    await page.waitForSelector('#items [data-name="keep.txt"]');
    const trashedBefore = (await get("/api/trash")).items.length;
    await chooseFiles(page, [["keep.txt ", "arriving"]]);
    await page.waitForSelector('#items [data-name="keep.txt "]');
    assert.equal(await page.$("#clash-dialog"), null, "another name: nothing to ask");
    assert.equal(await readBack("/home/keep.txt"), "kept");
    assert.equal(await readBack("/home/keep.txt "), "arriving");
    assert.equal((await get("/api/trash")).items.length, trashedBefore, "nothing was replaced");

    // The pages rename it and delete it by its name.
    await page.click('#items [data-name="keep.txt "] input[type=checkbox]');
    await page.click("#rename");
    await answerDialog(page, "tail.txt ");
    await page.waitForSelector('#items [data-name="tail.txt "]');
    assert.equal(await readBack("/home/tail.txt "), "arriving");
    await page.click('#items [data-name="tail.txt "] input[type=checkbox]');
    await page.click("#delete");
    await answerDialog(page);
    await page.waitForFunction(() => !document.querySelector('#items [data-name="tail.txt "]'));
    assert.deepEqual((await listed("/home")).filter((n) => n.startsWith("keep") || n.startsWith("tail")), ["keep.txt"]);
    assert.equal(await readBack("/home/keep.txt"), "kept");
    assert.deepEqual(page.pageErrors, []);
    await page.close();
  });

  it("uploads a file whose name holds a backslash as that name, beside the folder it seems to name", async () => {
    assert.equal((await service.call("POST", "/api/files/mkdir", { path: "/home/a" }, token)).status, 200);
    await service.put("/home/a/b.txt", "in the folder", token);
    const page = await newPage(browser);
    await signIn(page, service, "admin", PASSWORD);
    await page.goto(service.base + "/web/files/?path=/home");
    await page.waitForSelector('#items [data-name="a"]');
    const trashedBefore = (await get("/api/trash")).items.length;
    await chooseFiles(page, [["a\\b.txt", "a backslash"], ["trail\\", "a backslash at the end"]]);
    await page.waitForFunction(() => ["a\\b.txt", "trail\\"].every((n) => [...document.querySelectorAll("#items [data-name]")]
      .some((row) => row.dataset.name === n)));
    assert.equal(await page.$("#clash-dialog"), null, "other names: nothing to ask");
    assert.equal(await readBack("/home/a\\b.txt"), "a backslash");
    assert.equal(await readBack("/home/trail\\"), "a backslash at the end");
    assert.equal(await readBack("/home/a/b.txt"), "in the folder");
    assert.deepEqual(await listed("/home/a"), ["b.txt"]);
    assert.equal((await get("/api/trash")).items.length, trashedBefore, "nothing was replaced");
    assert.deepEqual(page.pageErrors, []);
    await page.close();
  });

  it("replaces a file only with a whole new one: a cancelled replacement leaves the old one where it was", async () => {
    await service.put("/home/r.bin", "old r bytes", token);
    const page = await newPage(browser);
    await signIn(page, service, "admin", PASSWORD);
    await page.goto(service.base + "/web/files/?path=/home");
    await page.waitForSelector('#items [data-name="r.bin"]');
    const big = join(mkdtempSync(join(work, "big-")), "r.bin");
    writeFileSync(big, "");
    truncateSync(big, 200 * 1024 * 1024);
    await (await page.$("#upload-input")).uploadFile(big);
    await page.waitForSelector("#clash-dialog #clash-replace");
    await page.click("#clash-replace");
    await page.waitForFunction(() => document.querySelector('#uploads li[data-name="r.bin"] progress')?.value > 0);
    await page.click('#uploads li[data-name="r.bin"] button.cancel');
    await page.waitForSelector('#uploads li[data-name="r.bin"][data-state="cancelled"]');

    // On the server: the old file in its place, nothing of it in the trash, no part of the new one.
    assert.equal(await readBack("/home/r.bin"), "old r bytes");
    assert.deepEqual((await get("/api/trash")).items.filter((i) => i.name === "r.bin"), []);
    await until(async () => (await listed("/home")).every((n) => !n.startsWith(".")), "no partial file left");
    // On the page: the list shows what the server holds.
    await waitText(page, '#items [data-name="r.bin"]', "11 B");
    assert.deepEqual(page.pageErrors, []);
    await page.close();
  });

  it("says the disk is full when an upload finds no room, in either language", async () => {
    const root = (await get("/api/settings")).storage.root;
    const small = join(root, "homes", "admin", "small");
    mkdirSync(small, { recursive: true });
    execFileSync("mount", ["-t", "tmpfs", "-o", "size=1m", "tmpfs", small]);
    try {
      for (const [language, said] of [["zh", /磁盘已满/], ["en", /the disk is full/]]) {
        const page = await newPage(browser);
        if (language === "en") await preferLanguages(page, "en-GB,en");
        await signIn(page, service, "admin", PASSWORD);
        await page.goto(service.base + "/web/files/?path=/home/small");
        await page.waitForSelector("#upload-input");
        const big = join(mkdtempSync(join(work, "full-")), "big.bin");
        writeFileSync(big, Buffer.alloc(3 * 1024 * 1024, 7));
        await (await page.$("#upload-input")).uploadFile(big);
        await page.waitForSelector('#uploads li[data-name="big.bin"][data-state="error"]');
        const shown = await text(page, '#uploads li[data-name="big.bin"] .state');
        assert.match(shown, said, `${language}: ${shown}`);
        assert.deepEqual(await listed("/home/small"), [], "nothing of it is listed");
        await page.close();
      }
    } finally {
      execFileSync("umount", [small]);
    }
  });

  it("says an update state only as far as it is known", async () => {
    const page = await newPage(browser);
    await signIn(page, service, "admin", PASSWORD);
    await page.goto(service.base + "/web/admin/");
    await page.waitForSelector("#update-state");
    // Checks off and none made: nothing is known yet.
    const before = await text(page, "#update-state");
    assert.doesNotMatch(before, /已是最新|Up to date/);
    assert.match(before, /尚未检查/);
    assert.match(before, /自动检查已关闭/);

    await page.click("#update-check");
    await until(async () => !!(await get("/api/update")).error, "the update check failed");
    await page.reload();
    await waitText(page, "#update-state", "未知");
    const failed = await text(page, "#update-state");
    assert.doesNotMatch(failed, /已是最新|Up to date/);
    assert.match(failed, /无法获取|could not be fetched/);
    await page.$eval("#update", (card) => card.scrollIntoView());
    mkdirSync(shotDir, { recursive: true });
    await page.screenshot({ path: join(shotDir, "update-unknown-1280.png") });
    await page.close();
  });

  it("tells a family member that photo sorting lacks its models, not that it is off", async () => {
    await service.call("POST", "/api/users", { username: "mia", password: "Mia-pass-1", group: "kova_family" }, token);
    const mia = await service.login("mia", "Mia-pass-1");
    const jpeg = join(work, "m.jpg");
    execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=1", "-frames:v", "1", jpeg]);
    await service.put("/backup/mia/phone/IMG_1.jpg", readFileSync(jpeg), mia);
    await until(async () => (await get("/api/photos?device=phone", mia)).indexStatus === "need_models", "recognition lacks its models", 600);

    const context = await browser.createBrowserContext();
    const member = await context.newPage();
    await signIn(member, service, "mia", "Mia-pass-1");
    await member.goto(service.base + "/web/photos/?device=phone");
    await waitText(member, "#photo-status", "模型");
    const line = await text(member, "#photo-status");
    assert.doesNotMatch(line, /开启/, "the service runs: turning it on is not what is missing");
    assert.doesNotMatch(line, /scripts\/run\.sh|local\/data\/models/);
    await context.close();
  });

  it("says on the users page what each group reaches, and asks before a move takes a folder away", async () => {
    await service.call("POST", "/api/users", { username: "kid", password: "Kid-pass-1", group: "kova_users" }, token);
    const page = await newPage(browser);
    await page.setExtraHTTPHeaders({ "Accept-Language": "en" });
    await signIn(page, service, "admin", PASSWORD);
    await page.evaluate(() => localStorage.setItem("kova.language", "en"));
    await page.goto(service.base + "/web/users/");
    await page.waitForSelector('#users tr[data-name="kid"] .reach');
    assert.match(await text(page, '#users tr[data-name="kid"] .reach'), /own folder in homes/);
    assert.match(await text(page, '#users tr[data-name="admin"] .reach'), /not other people's/);
    const groups = await text(page, "#groups");
    assert.doesNotMatch(groups, /Family members|Ordinary users|every share/);
    assert.match(await text(page, '#groups li[data-id="kova_family"]'), /no folder in homes/);
    // The form says what the chosen group reaches as it changes.
    await page.select("#new-user select[name=group]", "kova_family");
    await waitText(page, "#new-user-reach", "no folder in homes");

    // Moving kid into family is asked first; a no leaves kid where kid was.
    await page.select('#users tr[data-name="kid"] select.group', "kova_family");
    await page.waitForSelector(".dialog");
    const asked = await text(page, ".dialog");
    assert.match(asked, /no folder in homes/);
    assert.match(asked, /own folder in homes/);
    await shoot(page, "users-move");
    await page.click(".dialog button[type=button]");
    await page.waitForSelector(".dialog", { hidden: true });
    const kid = async () => (await get("/api/users")).items.find((u) => u.username === "kid");
    assert.equal((await kid()).group, "kova_users");
    assert.equal(await page.$eval('#users tr[data-name="kid"] select.group', (s) => s.value), "kova_users");
    await page.select('#users tr[data-name="kid"] select.group', "kova_family");
    await answerDialog(page);
    await until(async () => (await kid()).group === "kova_family", "kid moved");
    await page.close();
  });

  it("marks invisible characters in file, user, share and player names", async () => {
    await service.putJson("/home/pass\u200Bwords.txt", "a", token);
    await service.putJson("/home/passwords.txt", "b", token);
    for (const code of HIDDEN_IN_FILES)
      await service.putJson("/home/note" + String.fromCodePoint(code) + "s.txt", "c", token);
    const clip = join(work, "clip.webm");
    execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=5", "-t", "1", "-c:v", "libvpx", clip]);
    await service.put("/media/Films/mov\u202Eie.webm", readFileSync(clip), token);
    const page = await newPage(browser);
    await signIn(page, service, "admin", PASSWORD);
    const shown = (selector) => page.$$eval(selector, (list) => list.map((el) => el.textContent));

    await page.goto(service.base + "/web/files/?path=/home");
    await page.waitForSelector('#items [data-name="passwords.txt"]');
    const files = await shown("#items .name");
    assert.ok(files.includes("pass⟨U+200B⟩words.txt"), JSON.stringify(files));
    assert.ok(files.includes("passwords.txt"));
    for (const code of HIDDEN_IN_FILES)
      assert.ok(files.includes("note" + markOf(code) + "s.txt"), markOf(code) + " in " + JSON.stringify(files));

    await page.goto(service.base + "/web/users/");
    await page.waitForSelector("#users tbody tr");
    const users = await shown("#users tbody td:first-child");
    assert.ok(users.includes("ad⟨U+200B⟩min"), JSON.stringify(users));

    await page.goto(service.base + "/web/shares/");
    await page.waitForSelector("#shares li strong");
    assert.ok((await shown("#shares li strong")).includes("pho⟨U+2060⟩tos"));
    // A refusal quoting the name marks it as well.
    await page.$eval("#new-share input[name=shareName]", (field, name) => { field.value = name; }, HIDDEN_SHARE);
    await page.type("#new-share input[name=storagePath]", "photo-share");
    await page.click("#new-share button[type=submit]");
    await page.waitForSelector("#shares .error");
    assert.match(await text(page, "#shares .error"), /pho⟨U\+2060⟩tos/);

    const media = (await get("/api/services")).items.find((s) => s.id === "media");
    if (!media.running) await service.call("POST", "/api/services", { id: "media", action: "start" }, token);
    await page.goto(service.base + "/web/media/");
    const tile = '.wall li[data-path="/media/Films/mov\u202Eie.webm"] button.play';
    await until(async () => { await page.reload(); return !!(await page.waitForSelector(tile, { timeout: 3000 }).catch(() => null)); },
                "the clip on the wall", 100);
    await page.click(tile);
    await page.waitForSelector("#player strong");
    assert.equal(await text(page, "#player strong"), "mov⟨U+202E⟩ie.webm");
    assert.ok(!(await page.$eval("main", (m) => m.textContent)).match(/[\u200B\u202E\u2060]/), "no invisible character acts on screen");
    await page.close();
  });

  it("keeps a long name without spaces inside the screen in the file list and the search", async () => {
    await service.putJson("/home/" + LONG_NAME, "long", token);
    await service.putJson("/home/short.txt", "short", token);
    await until(async () => (await get("/api/files/search?q=xxxxxxxx")).items.length > 0, "the long name indexed");
    const page = await newPage(browser);
    await signIn(page, service, "admin", PASSWORD);
    for (const width of [1280, 360]) {
      await page.setViewport({ width, height: width < 600 ? 760 : 900 });
      await page.goto(service.base + "/web/files/?path=/home");
      await page.waitForSelector(`#items [data-name="${LONG_NAME}"]`);
      const list = await widths(page, "#items td");
      assert.ok(list.page <= list.screen, `files at ${width}: page ${list.page} px on a ${list.screen} px screen`);
      assert.ok(list.rightmost <= list.screen, `files at ${width}: cells end at ${list.rightmost} px`);
      // The whole name is there to read.
      assert.equal(await text(page, `#items [data-name="${LONG_NAME}"] .name`), LONG_NAME);

      await page.goto(service.base + "/web/search/?q=xxxxxxxx");
      await page.waitForSelector("#results li");
      const found = await widths(page, "#results li");
      assert.ok(found.page <= found.screen, `search at ${width}: page ${found.page} px on a ${found.screen} px screen`);
      assert.equal(await text(page, "#results .open"), LONG_NAME);
    }
    await shoot(page, "long-name-search");
    await page.goto(service.base + "/web/files/?path=/home");
    await page.waitForSelector(`#items [data-name="${LONG_NAME}"]`);
    await shoot(page, "long-name-files");
    await page.close();
  });
});
