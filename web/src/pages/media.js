// The media wall (films, series in episode order, videos), playback, and transcode jobs.
import { useState, useEffect, useRef } from "preact/hooks";
import { html, ErrorBox, Notice } from "../components/ui.js";
import { api, thumbPath } from "../api.js";
import { t } from "../i18n/index.js";
import { attachStream, playAddress } from "../components/viewer.js";
import { AuthImg } from "../components/auth-image.js";
import { Name, visibleName } from "../components/names.js";

function Player({ path, onClose }) {
  const video = useRef(null);
  const [info, setInfo] = useState(null);
  const [quality, setQuality] = useState("auto");
  const [error, setError] = useState(null);
  useEffect(() => {
    let detach = () => {};
    setError(null);
    playAddress(path, quality).then(({ url, info }) => { setInfo(info); detach = attachStream(video.current, url); }, setError);
    return () => detach();
  }, [path, quality]);
  // Qualities that finish transcoding while the player is open join its buttons.
  useEffect(() => {
    const timer = setInterval(() => api("/api/media/play", { query: { path, quality: "original" } })
      .then((fresh) => setInfo((old) => (old ? { ...old, qualities: fresh.qualities || [] } : old)), () => {}), 5000);
    return () => clearInterval(timer);
  }, [path]);
  const hls = info && /\.m3u8/.test(info.url || "");
  return html`<section class="card" id="player" aria-label=${t("media.player")}>
    <div class="toolbar"><strong><${Name} text=${path.split("/").pop()} /></strong>
      <span class="detail" id="play-mode">${info ? (hls ? "HLS " + info.quality : t("media.direct")) : ""}</span>
      ${["auto", "original", ...(info?.qualities || [])].map((q) => html`<button type="button" class="quality" data-quality=${q}
          aria-pressed=${quality === q} onClick=${() => setQuality(q)}>${q === "auto" ? t("media.auto") : q === "original" ? t("media.original") : q}</button>`)}
      <button type="button" onClick=${onClose}>${t("close")}</button></div>
    <video ref=${video} controls autoplay muted playsinline class="media-view"></video>
    <${ErrorBox} error=${error} />
  </section>`;
}

function Tile({ item, title, onPlay, onTranscode }) {
  return html`<li data-path=${item.path}>
    <button type="button" class="tile play" onClick=${() => onPlay(item.path)} aria-label=${t("media.play") + " " + visibleName(title)}>
      <${AuthImg} src=${thumbPath(item.coverPath || item.path, 320)} alt="" />
      <span class="name"><${Name} text=${title} /></span></button>
    <button type="button" class="transcode" onClick=${() => onTranscode(item.path)}>${t("media.transcode")}</button>
  </li>`;
}

function Jobs({ jobs, onAction }) {
  if (!jobs.length) return html`<p class="empty">${t("media.noJobs")}</p>`;
  return html`<table id="jobs"><thead><tr><th>${t("files.name")}</th><th>${t("media.quality")}</th><th>${t("svc.state")}</th><th>${t("media.progress")}</th><th></th></tr></thead>
    <tbody>${jobs.map((j) => html`<tr data-id=${j.id} data-status=${j.status} data-path=${j.path} data-quality=${j.quality}>
      <td><${Name} text=${(j.path || "").split("/").pop()} /></td><td>${j.quality}</td><td class="status">${t("job." + j.status)}</td>
      <td><progress max="1" value=${j.progress || 0} aria-label=${t("media.progress")}></progress> ${Math.round((j.progress || 0) * 100)}%</td>
      <td>${["queued", "running"].includes(j.status) ? html`<button type="button" class="pause" onClick=${() => onAction(j.id, "pause")}>${t("svc.pause")}</button>` : null}
          ${["paused", "failed"].includes(j.status) ? html`<button type="button" class="resume" onClick=${() => onAction(j.id, "resume")}>${t("svc.resume")}</button>` : null}
          ${["queued", "running", "paused"].includes(j.status) ? html`<button type="button" class="cancel" onClick=${() => onAction(j.id, "cancel")}>${t("cancel")}</button>` : null}</td>
    </tr>`)}</tbody></table>`;
}

export default function Media() {
  const [wall, setWall] = useState(null);
  const [jobs, setJobs] = useState([]);
  const [error, setError] = useState(null);
  const [notice, setNotice] = useState("");
  const [playing, setPlaying] = useState("");
  const [quality, setQuality] = useState("720p");
  const loadJobs = () => api("/api/media/jobs").then((d) => setJobs(d.items || []), () => {});
  useEffect(() => {
    api("/api/media/wall").then(setWall, setError);
    loadJobs();
    const timer = setInterval(loadJobs, 2000);
    return () => clearInterval(timer);
  }, []);
  const act = async (work, message) => {
    setError(null);
    setNotice("");
    try { await work(); setNotice(message); } catch (e) { setError(e); }
    loadJobs();
  };
  const transcode = (path) => act(() => api("/api/media/transcode", { body: { path, quality } }), t("media.queued"));
  const jobAction = (id, action) => act(() => api("/api/media/jobs/" + encodeURIComponent(id), { body: { action } }), t("admin.done"));
  const tiles = (list, titleOf) => html`<ul class="wall">${list.map((item) => html`<${Tile} item=${item} title=${titleOf(item)} onPlay=${setPlaying} onTranscode=${transcode} />`)}</ul>`;
  return html`<h1>${t("nav.media")}</h1>
    <${ErrorBox} error=${error} /><${Notice} text=${notice} />
    ${playing ? html`<${Player} path=${playing} onClose=${() => setPlaying("")} />` : null}
    <div class="toolbar"><label>${t("media.quality")}<select id="quality" value=${quality} onChange=${(e) => setQuality(e.target.value)}>
      ${["480p", "720p", "1080p", "4k"].map((q) => html`<option>${q}</option>`)}</select></label></div>
    ${wall === null && !error ? html`<p aria-busy="true">${t("loading")}</p>` : null}
    ${wall ? html`
      ${wall.movies?.length ? html`<h2>${t("media.movies")}</h2>${tiles(wall.movies, (m) => m.title || m.name)}` : null}
      ${(wall.series || []).map((s) => html`<section class="series"><h2><${Name} text=${s.title} /></h2>${tiles(s.episodes || [], (e) => e.name)}</section>`)}
      ${wall.videos?.length ? html`<h2>${t("media.videos")}</h2>${tiles(wall.videos, (v) => v.title || v.name)}` : null}
      ${!wall.movies?.length && !wall.series?.length && !wall.videos?.length ? html`<p class="empty">${t("media.empty")}</p>` : null}` : null}
    <section class="card" id="transcode-jobs"><h2>${t("media.jobs")}</h2><${Jobs} jobs=${jobs} onAction=${jobAction} /></section>`;
}
