// The search page in real Chromium against the real kova-service: when one of the user's places
// holds more entries than the name index keeps, the page says that some files were not searched,
// in both languages, and says nothing of the kind once every place is indexed whole. The index's
// cap is lowered for this service (KOVA_TEST_INDEX_SCOPE_CAP) instead of making 100,000 files.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { Service, launchBrowser, newPage, signIn, shoot, text, waitText, until } from "./support.mjs";

const PASSWORD = "Spruce-2048!";
const CAP = 20;

let service, browser, token, many;

describe("search over a place past the index's cap", () => {
  before(async () => {
    service = new Service({ KOVA_TEST_INDEX_SCOPE_CAP: String(CAP) });
    many = join(service.drive, "kova_storage", "homes", "admin", "many");
    mkdirSync(many, { recursive: true });
    for (let i = 0; i < CAP + 10; i++) writeFileSync(join(many, `zz-${String(i).padStart(2, "0")}.txt`), "z");
    await service.start({ defaultAdminPassword: PASSWORD });
    token = await service.login("admin", PASSWORD);
    browser = await launchBrowser(service);
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
  });

  it("says that some files were not searched, and stops saying so once the place fits", async () => {
    await until(async () => (await service.call("GET", "/api/files/search?q=zz", undefined, token)).json.capped === true,
                "the home indexed up to the cap");
    const page = await newPage(browser);
    await signIn(page, service, "admin", PASSWORD);
    await page.goto(service.base + "/web/search/?q=zz");
    await page.waitForSelector("#results li");
    await waitText(page, "#incomplete", "有些文件没有被搜索");
    await page.click("#lang");
    await waitText(page, "h1", "Search");
    await waitText(page, "#incomplete", "Some files were not searched");
    await shoot(page, "search-incomplete");

    // A name that is nowhere: the page still says the search did not cover everything.
    await page.goto(service.base + "/web/search/?q=no-such-name");
    await page.waitForSelector("#no-results");
    await waitText(page, "#incomplete", "Some files were not searched");

    // The place fits under the cap again: a change through the API has it walked again.
    rmSync(many, { recursive: true, force: true });
    await service.putJson("/home/fresh.txt", "fresh", token);
    await until(async () => (await service.call("GET", "/api/files/search?q=fresh", undefined, token)).json.complete === true,
                "the home indexed whole");
    await page.goto(service.base + "/web/search/?q=fresh");
    await page.waitForSelector('#results [data-path="/home/fresh.txt"]');
    assert.equal(await page.$("#incomplete"), null);
    assert.match(await text(page, "#results"), /fresh\.txt/);
    assert.deepEqual(page.pageErrors, []);
    assert.deepEqual(page.policyViolations, []);
    await page.close();
  });

  it("keeps a query typed while the results of the last one are on their way", async () => {
    const page = await newPage(browser);
    await signIn(page, service, "admin", PASSWORD);
    // The page's search is held until the person has typed a new query.
    const held = [];
    await page.setRequestInterception(true);
    page.on("request", (r) => (new URL(r.url()).pathname === "/api/files/search" ? held.push(r) : r.continue()));
    await page.goto(service.base + "/web/search/?q=fresh");
    await until(async () => held.length > 0, "the page's search asked");
    const box = "form[role=search] input[name=q]";
    await page.$eval(box, (el) => { el.value = ""; });
    await page.type(box, "typed meanwhile");
    await held[0].continue();
    await page.waitForSelector('#results [data-path="/home/fresh.txt"]');
    assert.equal(await page.$eval(box, (el) => el.value), "typed meanwhile");
    await page.close();
  });
});

describe("search with more matches than one answer holds", () => {
  let service, browser;
  before(async () => {
    service = new Service();
    const folder = join(service.drive, "kova_storage", "homes", "admin", "matches");
    mkdirSync(folder, { recursive: true });
    for (let i = 0; i < 250; i++) writeFileSync(join(folder, `match-${i}.txt`), "m");
    await service.start({ defaultAdminPassword: PASSWORD });
    browser = await launchBrowser(service);
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
  });

  it("says that more files match, in both languages", async () => {
    const token = await service.login("admin", PASSWORD);
    await until(async () => (await service.call("GET", "/api/files/search?q=match", undefined, token)).json.moreMatch === true,
                "the home indexed");
    const page = await newPage(browser);
    await signIn(page, service, "admin", PASSWORD);
    await page.goto(service.base + "/web/search/?q=match");
    await page.waitForSelector("#results li");
    await waitText(page, "#more", "匹配的文件比这里显示的更多");
    await page.click("#lang");
    await waitText(page, "h1", "Search");
    await waitText(page, "#more", "More files match than are shown here");
    assert.equal(await page.$("#indexing"), null);
    assert.equal(await page.$("#incomplete"), null);
    assert.deepEqual(page.pageErrors, []);
    await page.close();
  });
});
