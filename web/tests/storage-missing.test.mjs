// A storage disk gone under the running service: the pages say so, the photos, trash and
// favorites pages as every other, for the administrator and for a member, in both languages,
// and never that there is nothing. Real kova-service, real Chromium.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, renameSync } from "node:fs";
import { join } from "node:path";
import { Service, launchBrowser, newPage, preferLanguages, signIn, text, until } from "./support.mjs";

const PASSWORD = "Alder-2048!";
const MEMBER = { username: "nora", password: "Nora-pass-1" };
const MISSING = { zh: "存储磁盘不在", en: "The storage disk is missing" };
const NO_PHONE = { zh: "还没有手机备份照片", en: "No phone has backed up photos yet" };

let service, browser, token, root;

describe("a missing storage disk is told on every page", () => {
  before(async () => {
    service = await new Service().start({ defaultAdminPassword: PASSWORD });
    token = await service.login("admin", PASSWORD);
    const created = await service.call("POST", "/api/users", { ...MEMBER, group: "kova_users" }, token);
    assert.equal(created.status, 200, JSON.stringify(created.json));
    root = (await service.call("GET", "/api/settings", undefined, token)).json.storage.root;
    browser = await launchBrowser(service);
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
  });

  it("shows the storage alert on the photos page, not that no phone backed up", async () => {
    const pages = [];
    for (const [who, password] of [["admin", PASSWORD], [MEMBER.username, MEMBER.password]]) {
      for (const language of ["zh", "en"]) {
        const page = await newPage(browser);
        if (language === "en") await preferLanguages(page, "en-GB,en");
        await signIn(page, service, who, password);
        pages.push({ who, language, page });
      }
    }
    // With the disk there and no phone yet, the page says so.
    for (const { who, language, page } of pages) {
      await page.goto(service.base + "/web/photos/");
      await page.waitForSelector(".empty");
      assert.match(await text(page, "main"), new RegExp(NO_PHONE[language]), `${who} ${language}`);
    }

    // The disk unmounted: an empty folder where the root was.
    renameSync(root, root + "-away");
    mkdirSync(root);
    await until(async () => (await service.call("GET", "/api/files/list?path=/public", undefined, token)).json?.error
                             === "storage_missing", "storage missing");
    for (const { who, language, page } of pages) {
      await page.goto(service.base + "/web/photos/");
      await page.waitForSelector(".error[role=alert]");
      const shown = await text(page, "main");
      assert.match(shown, new RegExp(MISSING[language]), `${who} ${language}: ${shown}`);
      assert.doesNotMatch(shown, new RegExp(NO_PHONE[language]), `${who} ${language}`);
    }
    for (const { page } of pages) await page.close();
  });

  // Their lists live in the data folder and would come without fail: the alert comes anyway.
  it("shows the storage alert on the trash, favorites and dashboard pages too", async () => {
    for (const [who, password] of [["admin", PASSWORD], [MEMBER.username, MEMBER.password]]) {
      const page = await newPage(browser);
      await preferLanguages(page, "en-GB,en");
      await signIn(page, service, who, password);
      for (const address of ["/web/trash/", "/web/favorites/", "/web/dashboard/"]) {
        await page.goto(service.base + address);
        await page.waitForSelector("#storage-missing");
        assert.match(await text(page, "#storage-missing"), new RegExp(MISSING.en), `${who} ${address}`);
        // No usage of a disk that is not there ("0 B of -1 B used"), nor of the one beneath it.
        assert.doesNotMatch(await text(page, "main"), / used \(/, `${who} ${address}`);
      }
      await page.close();
    }
  });
});
