// Inline preview: images with next/previous, text, audio and video (direct, or HLS through
// hls.js where the browser has no HLS of its own).
import { useState, useEffect, useRef } from "preact/hooks";
import { html, ErrorBox, useModal, when } from "./ui.js";
import { api, rawUrl, rawPath, authFetch, downloadFile, session } from "../api.js";
import { t } from "../i18n/index.js";
import { kindOf, baseName } from "./files-common.js";
import { AuthImg } from "./auth-image.js";
import { visibleName } from "./names.js";

const TEXT_LIMIT = 256 * 1024;

function TextView({ path }) {
  const [text, setText] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    authFetch(rawPath(path), { headers: { Range: "bytes=0-" + (TEXT_LIMIT - 1) } })
      .then((r) => (r.ok ? r.text() : Promise.reject({ code: "http_" + r.status })))
      .then(setText, setError);
  }, [path]);
  if (error) return html`<${ErrorBox} error=${error} />`;
  return html`<pre class="text-view">${text ?? t("loading")}</pre>`;
}

export function attachStream(video, url) {
  if (!url.includes(".m3u8") || video.canPlayType("application/vnd.apple.mpegurl")) {
    video.src = url;
    return () => {};
  }
  let hls = null;
  import("hls.js").then(({ default: Hls }) => {
    if (!Hls.isSupported()) { video.src = url; return; }
    hls = new Hls();
    hls.loadSource(url);
    hls.attachMedia(video);
  });
  return () => hls && hls.destroy();
}

// Asks the server how to play a file: the file itself, or an HLS job's playlist.
export async function playAddress(path, quality) {
  const info = await api("/api/media/play", { query: { path, quality } });
  const url = info.url || "";
  if (!url) return { url: rawUrl(path), info };
  return { url: url + (url.includes("?") ? "&" : "?") + "access_token=" + encodeURIComponent(session.token()), info };
}

function VideoView({ path }) {
  const video = useRef(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    let detach = () => {};
    playAddress(path).then(({ url }) => { detach = attachStream(video.current, url); },
                           () => { detach = attachStream(video.current, rawUrl(path)); });
    return () => detach();
  }, [path]);
  return html`<video ref=${video} controls autoplay playsinline class="media-view" onError=${() => setError({ code: "media_unplayable" })}></video>
    <${ErrorBox} error=${error} />`;
}

export function Viewer({ items, index, onClose, onMove }) {
  const item = items[index];
  const box = useRef(null);
  const escape = useRef(onClose);
  escape.current = onClose;
  useModal(box, true, escape, () => box.current?.querySelector("#viewer-close"));
  useEffect(() => {
    const keys = (e) => {
      if (e.key === "ArrowRight") onMove(1);
      else if (e.key === "ArrowLeft") onMove(-1);
    };
    window.addEventListener("keydown", keys);
    return () => window.removeEventListener("keydown", keys);
  }, [onClose, onMove]);
  if (!item || !session.token()) return null;
  const kind = kindOf(item.path);
  let body;
  if (kind === "image") body = html`<${AuthImg} class="image-view" src=${rawPath(item.path)} remember=${false} alt=${visibleName(baseName(item.path))} />`;
  else if (kind === "text") body = html`<${TextView} path=${item.path} />`;
  else if (kind === "audio") body = html`<audio controls autoplay src=${rawUrl(item.path)} class="media-view"></audio>`;
  else if (kind === "video") body = html`<${VideoView} path=${item.path} />`;
  else body = html`<p><button type="button" id="viewer-download" onClick=${() => downloadFile(item.path).catch(() => {})}>${t("files.download")}</button></p>`;
  const date = when(item.taken || item.mtime);
  return html`<div class="overlay viewer" role="dialog" aria-modal="true" aria-label=${visibleName(baseName(item.path))} ref=${box} tabindex="-1">
    <header><h2 id="viewer-name"><bdi dir="auto">${visibleName(baseName(item.path))}</bdi></h2>
      ${date ? html`<span class="date" id="viewer-date">${date}</span>` : null}
      <button type="button" onClick=${() => onMove(-1)} disabled=${index === 0} aria-label=${t("viewer.prev")}>‹</button>
      <span>${index + 1} / ${items.length}</span>
      <button type="button" onClick=${() => onMove(1)} disabled=${index >= items.length - 1} aria-label=${t("viewer.next")}>›</button>
      <button type="button" id="viewer-close" onClick=${onClose} aria-label=${t("close")}>✕</button>
    </header>
    <div class="viewer-body" data-kind=${kind}>${body}</div>
  </div>`;
}
