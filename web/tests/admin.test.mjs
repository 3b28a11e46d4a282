// Each administration page changes one thing, and the API shows the change.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { startSignedIn, shoot, text, waitText, until, preferLanguages } from "./support.mjs";

const PASSWORD = "Cedar-4096!";
let service, browser, page, token;

const get = async (path) => (await service.call("GET", path, undefined, token)).json;
// The page's next read of `path` once an action before it was answered.
const reread = (path) => page.waitForResponse((r) => new URL(r.url()).pathname === path && r.request().method() === "GET",
                                              { timeout: 60000 });
async function fill(selector, value) {
  await page.$eval(selector, (el) => { el.value = ""; });
  await page.type(selector, value);
}

describe("administration in the browser", () => {
  before(async () => {
    ({ service, token, browser, page } = await startSignedIn(PASSWORD));
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
  });

  it("switches a service's autostart and stops and starts it", async () => {
    await page.goto(service.base + "/web/admin/");
    await page.waitForSelector("#services tr[data-id=webdav]");
    await shoot(page, "admin");
    // The page reads the services again once an action is answered: each step waits for that.
    const act = (selector) => Promise.all([reread("/api/services"), page.click(selector)]);
    const webdav = async () => (await get("/api/services")).items.find((s) => s.id === "webdav");
    await act("#services tr[data-id=smb] input.autostart");
    assert.equal((await get("/api/services")).items.find((s) => s.id === "smb").autostart, true);
    const row = "#services tr[data-id=webdav]";
    if (await page.$(row + " button.start")) await act(row + " button.start");
    await page.waitForSelector(row + " button.stop");
    assert.equal((await webdav()).running, true);
    await act(row + " button.stop");
    assert.equal((await webdav()).running, false);
    await page.waitForSelector(row + " button.start");
    assert.equal(await text(page, row + " .state"), "已停止");
  });

  it("approves a TV's pairing code and requests the desktop install of an update", async () => {
    const tv = (await service.call("POST", "/api/auth/tv-pair/start", { terminalName: "Living-Room" })).json;
    await page.type("#tv-pair input[name=code]", tv.code);
    await page.click("#tv-pair button[type=submit]");
    await page.waitForSelector("#terminals .notice");
    const status = (await service.call("GET", "/api/auth/tv-pair/status?code=" + tv.code)).json;
    assert.equal(status.status, "ready");
    await page.waitForSelector("#update-apply");
    await page.click("#update-apply");
    await until(async () => (await get("/api/update")).applyRequested === true, "apply requested");
    await waitText(page, "#apply-requested", "是");
  });

  it("moves the storage root after its confirmation step", async () => {
    const target = join(service.dir, "new-storage");
    mkdirSync(target);
    await service.putJson("/public/keep.txt", "kept", token);
    await page.goto(service.base + "/web/admin/");
    await page.waitForSelector("#root-input");
    await fill("#root-input", target);
    await page.click("#storage-root button[type=submit]");
    await page.waitForSelector(".dialog");
    await shoot(page, "storage-confirm");
    await page.click(".dialog button[type=submit]");
    await page.waitForSelector("#storage-root .notice", { timeout: 60000 });
    assert.match(await text(page, "#root-report"), /数据已复制到新位置/);
    await until(async () => (await get("/api/settings")).storage.root === target, "root moved");
    assert.equal((await service.call("GET", "/api/files/raw?path=/public/keep.txt", undefined, token)).body.toString(), "kept");
  });

  it("picks a host folder for the storage root and adds a custom site", async () => {
    await page.goto(service.base + "/web/admin/");
    await page.waitForSelector("#root-input");
    await page.click("#storage-root button[type=button]");
    await page.waitForSelector("#folder-picker li button");
    await shoot(page, "folder-picker");
    await page.click("#folder-picker li button");
    await page.waitForFunction(() => document.querySelector("#folder-picker code")?.textContent === "/");
    const chosen = await page.$eval("#folder-picker code", (c) => c.textContent);
    await page.click("#folder-picker button.primary");
    assert.equal(await page.$eval("#root-input", (i) => i.value), chosen);

    const root = (await get("/api/settings")).storage.root;
    await service.call("POST", "/api/shares/browse", { path: "www/blog" }, token);
    // The sites card loads on its own, apart from the storage card waited for above.
    await page.waitForSelector("#sites input[name=siteId]");
    await page.type("#sites input[name=siteId]", "blog");
    await page.type("#sites input[name=siteName]", "Blog");
    await page.$eval("#sites input[name=port]", (i) => { i.value = ""; });
    await page.type("#sites input[name=port]", String(await (await import("./support.mjs")).freePort()));
    await page.type("#sites input[name=root]", root + "/www/blog");
    await page.click("#sites button[type=submit]");
    await page.waitForSelector('#sites li[data-id="blog"]');
    assert.ok((await get("/api/http-sites")).items.some((site) => site.id === "blog"));
  });

  it("renames the server in the settings and warns that some keys restart the listener", async () => {
    await page.goto(service.base + "/web/settings/");
    await page.waitForSelector("#settings-form input[name=serverName]");
    assert.match(await text(page, "#settings-form .notice"), /重新启动/);
    await fill("#settings-form input[name=serverName]", "Loft-NAS");
    // The network part's warning is a notice too: wait for the answer of the save itself.
    await Promise.all([reread("/api/settings"), page.click("#settings-form button[type=submit]")]);
    await waitText(page, '#system p.notice[role="status"]', "设置已保存");
    assert.equal((await get("/api/settings")).serverName, "Loft-NAS");
    await shoot(page, "settings");
  });

  it("adds a user and a group, and disables the user", async () => {
    await page.goto(service.base + "/web/users/");
    await page.waitForSelector("#new-group input[name=id]");
    await page.type("#new-group input[name=id]", "cousins");
    await page.click("#new-group button[type=submit]");
    await until(async () => (await get("/api/groups")).items.some((g) => g.id === "kova_cousins"), "group made");
    await page.waitForSelector("#new-user input[name=username]");
    await page.type("#new-user input[name=username]", "omar");
    await page.type("#new-user input[name=password]", "Omar-pass-1");
    await page.click("#new-user button[type=submit]");
    await page.waitForSelector('#users tr[data-name="omar"]');
    assert.equal((await service.call("POST", "/api/auth/login", { username: "omar", password: "Omar-pass-1" })).status, 200);
    await page.click('#users tr[data-name="omar"] input.enabled');
    await until(async () => (await get("/api/users")).items.find((u) => u.username === "omar").enabled === false, "omar disabled");
    assert.equal((await service.call("POST", "/api/auth/login", { username: "omar", password: "Omar-pass-1" })).status, 401);
    await shoot(page, "users");
  });

  it("says when SMB does not serve a member the machine refused, and that quotas are not enforced", async () => {
    await page.goto(service.base + "/web/users/");
    await page.waitForSelector("#new-user input[name=username]");
    await page.type("#new-user input[name=username]", "a*b");
    await page.type("#new-user input[name=password]", "Star-pass-1");
    await page.click("#new-user button[type=submit]");
    await page.waitForSelector('#users tr[data-name="a*b"]');
    await waitText(page, "#users .notice", "SMB 不为此帐户提供服务");
    await waitText(page, '#users tr[data-name="a*b"] .no-smb', "SMB 不为此帐户提供服务");
    // Each language says it all in its own words, the machine's reason included.
    const latinSentence = /[A-Za-z]{3,} [A-Za-z]{3,}/;
    const cjk = /[\u3000-\u9fff\uff00-\uffef]/;
    assert.match(await text(page, '#users tr[data-name="a*b"] .no-smb'), /系统不接受这个用户名/);
    assert.doesNotMatch(await text(page, '#users tr[data-name="a*b"] .no-smb'), latinSentence);
    assert.doesNotMatch(await text(page, "#users .notice"), latinSentence);
    // A disabled member is not served either, and is told why.
    await waitText(page, '#users tr[data-name="omar"] .no-smb', "该帐户已停用");
    await waitText(page, "#quota-note", "不会强制执行");

    const english = await page.browser().newPage();
    await preferLanguages(english, "en-US,en");
    await english.goto(service.base + "/web/users/");
    await english.waitForSelector("#new-user input[name=username]");
    await english.type("#new-user input[name=username]", "c*d");
    await english.type("#new-user input[name=password]", "Star-pass-2");
    await english.click("#new-user button[type=submit]");
    await english.waitForSelector('#users tr[data-name="c*d"]');
    await waitText(english, "#users .notice", "SMB does not serve this account");
    await waitText(english, '#users tr[data-name="a*b"] .no-smb', "The system does not take this user name.");
    assert.doesNotMatch(await text(english, "#users .notice"), cjk);
    assert.doesNotMatch(await text(english, '#users tr[data-name="c*d"] .no-smb'), cjk);
    await english.close();
  });

  it("refuses a share name SMB would misread in the page's own language", async () => {
    await service.call("POST", "/api/shares/browse", { path: "family-photos" }, token);
    await page.goto(service.base + "/web/shares/");
    await page.waitForSelector("#new-share input[name=shareName]");
    await page.click("#lang");
    await waitText(page, "h1", "Shares");
    await page.type("#new-share input[name=shareName]", "pct%");
    await page.type("#new-share input[name=storagePath]", "family-photos");
    await page.click("#new-share button[type=submit]");
    await waitText(page, "#shares .error", "SMB cannot use that share name: pct% (Samba substitutes its '%')");
    await page.click("#lang");
    await waitText(page, "h1", "共享");
  });

  it("creates a share and gives a user read access to it", async () => {
    await service.call("POST", "/api/shares/browse", { path: "family-photos" }, token);
    await page.goto(service.base + "/web/shares/");
    await page.waitForSelector("#new-share input[name=shareName]");
    await page.type("#new-share input[name=shareName]", "family");
    await page.type("#new-share input[name=storagePath]", "family-photos");
    await page.click("#new-share button[type=submit]");
    await page.waitForSelector('#shares li[data-name="family"]');
    await page.click('#shares li[data-name="family"] button.edit');
    await page.click('#shares li[data-name="family"] .add-entry');
    const rows = await page.$$('#shares li[data-name="family"] .acl tbody tr');
    const last = rows[rows.length - 1];
    await page.waitForSelector('#shares li[data-name="family"] .acl select.principal option[value="user:omar"]');
    await (await last.$("select.principal")).select("user:omar");
    await page.click('#shares li[data-name="family"] .save-acl');
    await until(async () => (await get("/api/shares")).items.find((s) => s.name === "family")?.acl.some((e) => e.principal === "omar" && e.access === "ro"),
                "acl saved");
    await shoot(page, "shares");
  });
});
