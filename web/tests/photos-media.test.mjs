// Photos (timeline paging and change feed, capture time, an album conflict, people) and video
// (the wall, playback, a transcode job with pause, resume and cancel) in the browser.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { answerDialog, startSignedIn, shoot, text, waitText, until } from "./support.mjs";

const PASSWORD = "Cedar-4096!";
const PHOTOS = 300;
let service, browser, page, token, work;

const get = async (path) => (await service.call("GET", path, undefined, token)).json;

describe("photos and video in the browser", () => {
  before(async () => {
    work = mkdtempSync(join(tmpdir(), "kova-web-media-"));
    ({ service, token, browser, page } = await startSignedIn(PASSWORD));
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
    rmSync(work, { recursive: true, force: true });
  });

  it("pages through a device's timeline with a bounded DOM and follows the change feed", async () => {
    const jpeg = join(work, "p.jpg");
    execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=1", "-frames:v", "1", jpeg]);
    const bytes = readFileSync(jpeg);
    for (let i = 0; i < PHOTOS; i++) await service.put(`/backup/admin/phone/IMG_${String(i).padStart(4, "0")}.jpg`, bytes, token);
    await until(async () => (await get("/api/photos/files?device=phone&offset=0&limit=1")).total === PHOTOS, "timeline indexed");

    await page.goto(service.base + "/web/photos/?device=phone");
    await waitText(page, "#photo-count", String(PHOTOS));
    await page.waitForSelector("#timeline .ph[data-index='0'] img");
    const shown = await page.$$eval("#timeline .ph", (n) => n.length);
    assert.ok(shown < PHOTOS, `only the rows in view are in the page (${shown})`);
    await shoot(page, "photos");
    await page.$eval("#timeline", (el) => { el.scrollTop = el.scrollHeight; });
    await page.waitForSelector(`#timeline .ph[data-index='${PHOTOS - 1}'] img`);
    assert.ok((await page.$$eval("#timeline .ph", (n) => n.length)) < PHOTOS);

    await service.put("/backup/admin/phone/IMG_NEW.jpg", bytes, token);
    await waitText(page, "#photo-count", String(PHOTOS + 1), 30000);
  });

  it("fills the screen after a mouse-wheel scroll through the timeline", async () => {
    await page.$eval("#timeline", (el) => { el.scrollTop = 0; });
    await page.waitForFunction(() => document.querySelector("#timeline .ph[data-index='0'] img")?.naturalWidth > 0);
    const box = await (await page.$("#timeline")).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    for (let i = 0; i < 30; i++) await page.mouse.wheel({ deltaY: 120 });
    // Every tile on screen, once the wheel stops, shows its thumbnail.
    await page.waitForFunction(() => {
      const view = document.getElementById("timeline").getBoundingClientRect();
      const shown = [...document.querySelectorAll("#timeline .ph")].filter((t) => {
        const r = t.getBoundingClientRect();
        return r.bottom > view.top && r.top < view.bottom;
      });
      return shown.length > 0 && shown.every((t) => t.querySelector("img")?.complete && t.querySelector("img").naturalWidth > 0);
    }, { polling: 100, timeout: 20000 });
    assert.ok(await page.$eval("#timeline", (el) => el.scrollTop > 0), "the wheel scrolled");
    assert.deepEqual(page.pageErrors, []);
  });

  it("edits a capture time and answers an album's revision conflict in words", async () => {
    await page.$eval("#timeline", (el) => { el.scrollTop = 0; });
    await page.waitForSelector("#timeline .ph[data-index='0'] img");
    await page.click("#timeline .ph[data-index='0']");
    await page.waitForSelector("#capture-form");
    const path = await page.$eval("#timeline .ph[data-index='0']", (el) => el.dataset.path);
    // The viewer opens the photo and walks on to the next one.
    await page.click("#open-photo");
    await page.waitForFunction(() => document.querySelector(".image-view")?.naturalWidth > 0);
    const second = await page.$eval("#timeline .ph[data-index='1']", (el) => el.dataset.path);
    await page.keyboard.press("ArrowRight");
    await waitText(page, "#viewer-name", second.split("/").pop());
    await page.keyboard.press("Escape");
    await page.$eval("#capture-form input[name=taken]", (el) => { el.value = "2019-05-04T10:30"; });
    await page.click("#capture-form button[type=submit]");
    await waitText(page, "main > .notice", "拍摄时间已保存");
    const backup = (await get("/api/photos/backup-index?device=phone")).items;
    const taken = backup.find((i) => i.path === path).takenMs;
    assert.equal(new Date(taken).getFullYear(), 2019);

    await page.click("#new-collection");
    await answerDialog(page, "Trip");
    await page.waitForSelector("#collections li[data-rev='1']");
    const album = (await get("/api/photos/collections")).items[0];
    assert.deepEqual(album.paths, [path]);
    // Someone else renames it meanwhile; this page still holds revision 1.
    const other = await service.call("POST", "/api/photos/collections", { id: album.id, name: "Summer", rev: 1, paths: [] }, token);
    assert.equal(other.status, 200);
    await page.click("#collections li button.rename");
    await answerDialog(page, "Holiday");
    await waitText(page, "#collections .error", "这个影集刚被别处修改过");
    assert.match(await text(page, "#collections .error .detail"), /rev_conflict/);
    await waitText(page, "#collections .cname", "Summer");
    await page.click("#collections li button.rename");
    await answerDialog(page, "Holiday");
    await waitText(page, "#collections .cname", "Holiday");
    assert.equal((await get("/api/photos/collections")).items[0].name, "Holiday");
    await shoot(page, "photos-album");
  });

  it("says in words what the recognition is doing, and renames a person where there is one", async () => {
    // The line follows the recognition as it moves on (preparing models, then missing ones).
    let status;
    await until(async () => {
      status = await get("/api/photos?device=phone");
      const line = await text(page, "#photo-status");
      return status.indexStatus === "need_models" ? /models/.test(line) : line.length > 0;
    }, "recognition state in words");
    if (!(status.people || []).length) return;   // recognition without models finds nobody
    const person = status.people[0];
    await page.click(`#people li[data-id="${person.id}"] button.rename-person`);
    await answerDialog(page, "Grandma");
    await until(async () => (await get("/api/photos?device=phone")).people.some((p) => p.name === "Grandma"), "person renamed");
  });

  it("plays a film from the wall and runs a transcode job with pause, resume and cancel", async () => {
    const film = join(work, "film.mp4");
    // Taller than 480 lines, so its 480p job really transcodes instead of being skipped as compatible.
    execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=10", "-t", "120",
                            "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", film]);
    const clip = join(work, "clip.webm");
    execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-t", "2", "-c:v", "libvpx", clip]);
    await service.put("/media/Films/Long Film.mp4", readFileSync(film), token);
    await service.put("/media/Films/Clip.webm", readFileSync(clip), token);
    const media = (await get("/api/services")).items.find((s) => s.id === "media");
    if (!media.running) await service.call("POST", "/api/services", { id: "media", action: "start" }, token);

    await page.goto(service.base + "/web/media/");
    await page.waitForSelector('.wall li[data-path="/media/Films/Clip.webm"]');
    await shoot(page, "media");
    await page.click('.wall li[data-path="/media/Films/Clip.webm"] button.play');
    await page.waitForFunction(() => { const v = document.querySelector("#player video"); return v && v.readyState >= 2 && v.videoWidth === 320; }, { timeout: 30000 });

    await page.select("#quality", "480p");
    await page.click('.wall li[data-path="/media/Films/Long Film.mp4"] button.transcode');
    // The library's automatic 720p jobs may run beside it: this is the 480p job of the film.
    const row = '#jobs tr[data-path="/media/Films/Long Film.mp4"][data-quality="480p"]';
    await page.waitForSelector(row, { timeout: 30000 });
    const id = await page.$eval(row, (el) => el.dataset.id);
    const job = async () => (await get("/api/media/jobs")).items.find((j) => j.id === id);
    await page.waitForSelector(`#jobs tr[data-id="${id}"] button.pause`);
    await page.click(`#jobs tr[data-id="${id}"] button.pause`);
    await until(async () => (await job()).status === "paused", "job paused");
    await page.waitForSelector(`#jobs tr[data-id="${id}"] button.resume`);
    await page.click(`#jobs tr[data-id="${id}"] button.resume`);
    await until(async () => ["queued", "running", "ready"].includes((await job()).status), "job resumed");
    if ((await job()).status !== "ready") {
      await page.waitForSelector(`#jobs tr[data-id="${id}"] button.cancel`);
      await page.click(`#jobs tr[data-id="${id}"] button.cancel`);
      await until(async () => ["cancelled", "ready"].includes((await job())?.status ?? "cancelled"), "job cancelled");
    }
    // A short clip transcoded to the end plays over HLS (hls.js where the browser has no HLS).
    await page.click('.wall li[data-path="/media/Films/Clip.webm"] button.transcode');
    await until(async () => (await get("/api/media/jobs")).items.some((j) => j.path === "/media/Films/Clip.webm" && j.status === "ready"),
                "clip transcoded", 600);
    await page.goto(service.base + "/web/media/");
    await page.waitForSelector('.wall li[data-path="/media/Films/Clip.webm"]');
    await page.click('.wall li[data-path="/media/Films/Clip.webm"] button.play');
    await page.waitForSelector('#player button.quality[data-quality="480p"]', { timeout: 60000 }).catch(async (e) => {
      throw new Error(e.message + " " + (await page.$eval("#player", (p) => p.innerHTML)) + JSON.stringify((await get("/api/media/play?path=/media/Films/Clip.webm")).qualities)
                      + JSON.stringify((await get("/api/media/jobs")).items.map((j) => [j.path, j.quality, j.status])));
    });
    await page.click('#player button.quality[data-quality="480p"]');
    await waitText(page, "#play-mode", "HLS 480p");
    await page.waitForFunction(() => { const v = document.querySelector("#player video"); return v && v.readyState >= 2 && v.videoHeight === 240; }, { timeout: 30000 });
    await shoot(page, "media-jobs");
    assert.deepEqual(page.policyViolations, [], "hls.js, its worker and media blobs run under the page's policy");
  });
});
