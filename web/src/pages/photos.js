// Photos of one backed-up device: the timeline (newest first, paged, virtualized, following the
// change feed), a viewer with capture-time edit, collections, people and scenes.
import { useState, useEffect, useRef, useCallback } from "preact/hooks";
import { html, ErrorBox, Notice, Dialog, asker, when } from "../components/ui.js";
import { api, session, thumbPath, keptImage } from "../api.js";
import { t, lang, serverText, errorCode } from "../i18n/index.js";
import { Viewer } from "../components/viewer.js";
import { AuthImg } from "../components/auth-image.js";
import { Name, visibleName, typedName } from "../components/names.js";

const PAGE = 120;
const TILE = 118;      // px per tile row, gap included
const FEED_MS = 10000;
// The edge the server makes ahead of time for backed-up photos: asking for that one lets a
// thumbnail made while nobody looked answer at once.
const THUMB_EDGE = 320;
const STATUS_MS = 5000;
// While the timeline moves faster than FAST_PX_PER_MS, tiles flying past ask for no thumbnail;
// once it slows down or has been still for CALM_MS, the tiles in view ask, the last ones first.
// A tile that leaves cancels what it asked.
const FAST_PX_PER_MS = 1;
const CALM_MS = 100;

// "1 item", never "1 items".
const count = (n) => (n === 1 ? t("photos.countOne") : t("photos.count", { n }));

// Missing models are the administrator's to mend: only they get the details and where the files
// go; a family member is told plainly that the models are missing, not that sorting is off.
function statusSentence(status) {
  if (!status) return "";
  if (status.indexStatus === "need_models")
    return session.isAdmin() ? t("photos.needModels", { message: serverText(status.message) }) : t("photos.needModelsMember");
  return (t("photos.status." + status.indexStatus) !== "photos.status." + status.indexStatus ? t("photos.status." + status.indexStatus) + " · " : "")
    + serverText(status.message);
}

// "May 2024" / "2024年5月" for a capture time.
export function monthOf(value) {
  const date = new Date(value);
  if (isNaN(date)) return "";
  return date.toLocaleDateString(lang() === "en" ? "en-GB" : "zh-CN", { year: "numeric", month: "long" });
}

// A window over the timeline: only the rows in view (and a few around them) are in the DOM.
function Timeline({ device, onOpen, selected, onSelect }) {
  const [total, setTotal] = useState(null);
  const [pages, setPages] = useState({});
  const [error, setError] = useState(null);
  const [scroll, setScroll] = useState({ top: 0, height: 800, width: 1000 });
  const version = useRef(0);
  const box = useRef(null);
  const loading = useRef(new Set());
  const [fast, setFast] = useState(false);
  const motion = useRef({ top: 0, at: 0, calm: 0 });
  const onScroll = (e) => {
    const el = e.target;
    const now = performance.now();
    const m = motion.current;
    // A move after a still moment (a jump of the scrollbar, a wheel's first step) loads at once.
    const speed = now - m.at > CALM_MS ? 0 : Math.abs(el.scrollTop - m.top) / Math.max(1, now - m.at);
    m.top = el.scrollTop;
    m.at = now;
    clearTimeout(m.calm);
    if (speed > FAST_PX_PER_MS) {
      setFast(true);
      m.calm = setTimeout(() => setFast(false), CALM_MS);
    } else setFast(false);
    setScroll({ top: el.scrollTop, height: el.clientHeight, width: el.clientWidth });
  };
  useEffect(() => () => clearTimeout(motion.current.calm), []);

  // Pages loaded before the last change: shown until they are loaded again. An answer asked
  // before a change (or for another device) is dropped.
  const stale = useRef(new Set());
  const generation = useRef(0);
  const loadPage = useCallback((index, reset) => {
    if (loading.current.has(index) && !reset) return;
    loading.current.add(index);
    const asked = generation.current;
    // A later page is asked at the version the pages before it showed: one asked after the list
    // moved answers reset instead of items from another order, and every page is asked again.
    const query = { device, offset: index * PAGE, limit: PAGE };
    if (index > 0 && version.current) query.version = version.current;
    api("/api/photos/files", { query }).then((d) => {
      if (asked !== generation.current) return;
      loading.current.delete(index);
      if (d.reset) {
        generation.current++;
        loading.current.clear();
        version.current = d.version;
        setTotal(d.total);
        setPages((p) => { stale.current = new Set(Object.keys(p).map(Number)); return { ...p }; });
        return;
      }
      stale.current.delete(index);
      version.current = d.version;
      setTotal(d.total);
      setPages((p) => ({ ...(reset ? {} : p), [index]: d.items || [] }));
    }, (e) => { if (asked === generation.current) { loading.current.delete(index); setError(e); } });
  }, [device]);

  useEffect(() => { generation.current++; loading.current.clear(); setPages({}); setTotal(null); loadPage(0, true); }, [device]);
  // The change feed: anything new since our version reloads the pages in view as they render;
  // what is on screen stays there meanwhile instead of turning back into empty tiles.
  useEffect(() => {
    const timer = setInterval(() => {
      api("/api/photos/files", { query: { device, version: version.current, delta: 1 } }).then((d) => {
        if (d.unchanged || d.version === version.current) return;
        generation.current++;
        loading.current.clear();
        setPages((p) => { stale.current = new Set(Object.keys(p).map(Number)); return { ...p }; });
      }, () => {});
    }, FEED_MS);
    return () => clearInterval(timer);
  }, [device]);
  useEffect(() => {
    const measure = () => box.current && setScroll({ top: box.current.scrollTop, height: box.current.clientHeight, width: box.current.clientWidth });
    measure();
    window.addEventListener("resize", measure);
    return () => window.removeEventListener("resize", measure);
  }, [total]);

  // The box keeps its size from the first paint on, so nothing below it moves while it fills.
  // The month in view heads the box and stays at its top while it scrolls.
  // It lies over the box rather than in it, so the rows keep the places the window reckons with.
  const frame = (inner, month = "") => html`<p class="detail" id="photo-count">${total ? count(total) : "\u00a0"}</p>
    <div class="timeline-wrap">${month ? html`<p id="timeline-month">${month}</p>` : null}
    <div class="timeline" id="timeline" ref=${box} tabindex="0" aria-label=${t("photos.timeline")}
         onScroll=${onScroll}>${inner}</div></div>`;
  if (error) return frame(html`<${ErrorBox} error=${error} />`);
  if (total === null) return frame(html`<p aria-busy="true">${t("loading")}</p>`);
  if (!total) return frame(html`<p class="empty">${t("photos.none")}</p>`);
  const columns = Math.max(1, Math.floor(scroll.width / TILE));
  const rows = Math.ceil(total / columns);
  const firstRow = Math.max(0, Math.floor(scroll.top / TILE) - 2);
  const lastRow = Math.min(rows, Math.ceil((scroll.top + scroll.height) / TILE) + 2);
  // The rows kept around the screen show thumbnails already at hand but ask for none: the
  // screen's own come first.
  const onScreen = (row) => row * TILE < scroll.top + scroll.height && (row + 1) * TILE > scroll.top;
  const tiles = [];
  const itemAt = (i) => pages[Math.floor(i / PAGE)]?.[i % PAGE];
  // The month of the first photo in view heads the timeline; each month's first photo carries it too.
  const topItem = itemAt(Math.min(total - 1, Math.floor(scroll.top / TILE) * columns));
  for (let i = firstRow * columns; i < Math.min(total, lastRow * columns); i++) {
    const page = Math.floor(i / PAGE);
    const item = pages[page]?.[i % PAGE];
    const before = i > 0 ? itemAt(i - 1) : null;
    const month = item && (i === 0 || (before && monthOf(before.mtime) !== monthOf(item.mtime))) ? monthOf(item.mtime) : "";
    if (!pages[page] || stale.current.has(page)) loadPage(page);
    const row = Math.floor(i / columns);
    const col = i % columns;
    const style = `top:${row * TILE}px;left:${col * TILE}px`;
    tiles.push(item
      ? html`<button key=${i} type="button" class=${"ph" + (selected === item.path ? " selected" : "")} style=${style} data-index=${i} data-path=${item.path}
          onClick=${() => onSelect(item, pages)} onDblClick=${() => onOpen(item, pages)} aria-label=${visibleName(item.name) + " " + when(item.mtime)}>
          ${(fast || !onScreen(row)) && !keptImage(thumbPath(item.path, THUMB_EDGE)) ? null
            : html`<${AuthImg} src=${thumbPath(item.path, THUMB_EDGE)} alt="" width="110" height="110" />`}</button>`
      : html`<span key=${i} class="ph placeholder" style=${style}></span>`);
    // The month sits over its first photo; the photo's own label already names its date.
    if (month) tiles.push(html`<span key=${"m" + i} class="month-label" aria-hidden="true" style=${`top:${row * TILE + 4}px;left:${col * TILE + 4}px`}>${month}</span>`);
  }
  return frame(html`<div class="timeline-space" style=${`height:${rows * TILE}px`}>${tiles}</div>`, topItem ? monthOf(topItem.mtime) : "");
}

function Collections({ selected }) {
  const [items, setItems] = useState(null);
  const [error, setError] = useState(null);
  const [notice, setNotice] = useState("");
  const [ask, setAsk] = useState(null);
  const dialog = asker(setAsk);
  const load = () => api("/api/photos/collections").then((d) => setItems(d.items || []), setError);
  useEffect(() => { load(); }, []);
  // One change with the revision we saw; a conflict is told in words and the newest state loaded.
  const change = async (body, message) => {
    setError(null);
    setNotice("");
    try {
      await api("/api/photos/collections", { body });
      setNotice(message);
    } catch (e) { setError(e); }
    load();
  };
  const create = async () => {
    const name = await dialog({ title: t("photos.newCollection"), value: "" });
    if (name) change({ id: "c" + Date.now().toString(36), name, rev: 0, paths: selected ? [selected.path] : [] }, t("photos.collectionCreated"));
  };
  const rename = async (c) => {
    const name = typedName(await dialog({ title: t("files.rename"), value: visibleName(c.name) }), c.name);
    if (name && name !== c.name) change({ id: c.id, name, rev: c.rev, paths: c.paths }, t("files.renamed"));
  };
  return html`<section class="card" id="collections"><h2>${t("photos.collections")}</h2>
    <${ErrorBox} error=${error} /><${Notice} text=${notice} />
    <button type="button" id="new-collection" onClick=${create}>${t("photos.newCollection")}</button>
    <ul class="plain">${(items || []).map((c) => html`<li data-id=${c.id} data-rev=${c.rev}>
      <strong class="cname"><${Name} text=${c.name} /></strong> <span class="detail">${count((c.paths || []).length)}</span>
      <button type="button" class="rename" onClick=${() => rename(c)}>${t("files.rename")}</button>
      <button type="button" class="add" disabled=${!selected || (c.paths || []).includes(selected.path)}
        onClick=${() => change({ id: c.id, name: c.name, rev: c.rev, paths: [...c.paths, selected.path] }, t("photos.added"))}>${t("photos.addSelected")}</button>
      <button type="button" class="remove" disabled=${!selected || !(c.paths || []).includes(selected.path)}
        onClick=${() => change({ id: c.id, name: c.name, rev: c.rev, paths: c.paths.filter((p) => p !== selected.path) }, t("photos.removed"))}>${t("photos.removeSelected")}</button>
      <button type="button" class="delete" onClick=${() => change({ id: c.id, rev: c.rev, delete: true }, t("admin.done"))}>${t("files.delete")}</button>
    </li>`)}</ul>
    <${Dialog} ask=${ask} />
  </section>`;
}

function Groups({ status, device, kind, onRename }) {
  const [open, setOpen] = useState(null);
  const [items, setItems] = useState([]);
  const list = kind === "person" ? status.people || [] : status.scenes || [];
  const show = (g) => { setOpen(g.id); api("/api/photos/items", { query: { kind, id: g.id, device, limit: 200 } }).then((d) => setItems(d.items || []), () => setItems([])); };
  return html`<section class="card" id=${kind === "person" ? "people" : "scenes"}><h2>${kind === "person" ? t("photos.people") : t("photos.scenes")}</h2>
    ${!list.length ? html`<p class="empty">${t("photos.noGroups")}</p>` : null}
    <ul class="groups">${list.map((g) => html`<li data-id=${g.id}>
      <button type="button" class="tile" onClick=${() => show(g)}>
        <${AuthImg} src=${kind === "person" ? "/api/photos/avatar?" + new URLSearchParams({ id: g.id, device, rev: g.coverRev ?? "" }) : thumbPath(g.coverPath, 160)} alt="" width="80" height="80" />
        <span class="name"><${Name} text=${serverText(g.name)} /></span><span class="detail">${g.count}</span></button>
      ${kind === "person" ? html`<button type="button" class="rename-person" onClick=${() => onRename(g)}>${t("files.rename")}</button>` : null}
    </li>`)}</ul>
    ${open ? html`<div class="photos">${items.map((i) => html`<${AuthImg} src=${thumbPath(i.path, THUMB_EDGE)} alt=${i.name || ""} />`)}</div>` : null}
  </section>`;
}

export default function Photos() {
  const [devices, setDevices] = useState(null);
  const [device, setDevice] = useState(new URLSearchParams(location.search).get("device") || "");
  const [status, setStatus] = useState(null);
  const [error, setError] = useState(null);
  const [notice, setNotice] = useState("");
  const [selected, setSelected] = useState(null);
  const [viewing, setViewing] = useState(-1);
  const [loaded, setLoaded] = useState([]);
  // The viewer walks the photos loaded so far, in timeline order.
  const remember = (pages) => setLoaded(Object.keys(pages).map(Number).sort((a, b) => a - b).flatMap((k) => pages[k]));
  const view = (item, pages) => {
    const list = Object.keys(pages).map(Number).sort((a, b) => a - b).flatMap((k) => pages[k]);
    setLoaded(list);
    setViewing(Math.max(0, list.findIndex((i) => i.path === item.path)));
  };
  const [ask, setAsk] = useState(null);
  const dialog = asker(setAsk);

  // No backup folder yet means no phone has backed up; a storage disk that is missing is said
  // as every page says it, never as an empty list. The server names the member's own backup
  // folder ("J.R." backs up into "/backup/J.R"): the page never works it out from his name.
  const [devicesError, setDevicesError] = useState(null);
  useEffect(() => {
    api("/api/auth/me").then((who) => api("/api/files/list", { query: { path: who.backupPath } })).then((d) => {
      const names = (d.items || []).filter((i) => i.isDir).map((i) => i.name);
      setDevices(names);
      if (!device && names.length) setDevice(names[0]);
    }, (e) => {
      if (errorCode(e) === "storage_missing") setDevicesError(e);
      setDevices([]);
    });
  }, []);
  const loadStatus = () => device && api("/api/photos", { query: { device } }).then(setStatus, setError);
  // Recognition moves on by itself (models prepared, a pass running): its line follows it.
  useEffect(() => {
    loadStatus();
    const timer = setInterval(() => { if (!document.hidden) loadStatus(); }, STATUS_MS);
    return () => clearInterval(timer);
  }, [device]);

  const renamePerson = async (person) => {
    const name = typedName(await dialog({ title: t("photos.renamePerson"), value: visibleName(person.name) }), person.name);
    if (!name) return;
    setError(null);
    try {
      await api("/api/photos/person", { body: { id: person.id, name, device } });
      setNotice(t("files.renamed"));
    } catch (e) { setError(e); }
    loadStatus();
  };
  const editTime = async (event) => {
    event.preventDefault();
    const value = event.target.taken.value;
    setError(null);
    try {
      await api("/api/photos/capture", { body: { path: selected.path, taken: new Date(value).getTime() } });
      setNotice(t("photos.timeSaved"));
    } catch (e) { setError(e); }
  };
  // The field only starts at the photo's time: the status poll renders the page again, and must
  // never put it back over a time being typed. Another photo starts it afresh.
  const localValue = (iso) => { const d = new Date(iso); return isNaN(d) ? "" : new Date(d - d.getTimezoneOffset() * 60000).toISOString().slice(0, 16); };

  return html`<h1>${t("nav.photos")}</h1>
    <div class="toolbar">
      <label>${t("photos.device")}<select id="device" value=${device} onChange=${(e) => { setDevice(e.target.value); setSelected(null); }}>
        ${(devices || []).map((d) => html`<option value=${d}>${visibleName(d)}</option>`)}</select></label>
      <p class="detail" id="photo-status" role="status">${statusSentence(status)}</p>
    </div>
    <${ErrorBox} error=${devicesError} /><${ErrorBox} error=${error} /><${Notice} text=${notice} />
    ${devices && !devices.length && !devicesError ? html`<p class="empty">${t("photos.noDevices")}</p>` : null}
    ${!device && devices === null ? html`<p class="detail">\u00a0</p><div class="timeline"></div>` : null}
    ${device ? html`<${Timeline} device=${device} selected=${selected?.path}
        onSelect=${(item, pages) => { setSelected(item); remember(pages); }} onOpen=${view} />` : null}
    ${selected ? html`<section class="card" id="photo-detail"><h2><${Name} text=${selected.name} /></h2>
      <button type="button" id="open-photo" onClick=${() => setViewing(Math.max(0, loaded.findIndex((i) => i.path === selected.path)))}>${t("photos.open")}</button>
      <form class="toolbar" id="capture-form" onSubmit=${editTime}>
        <label>${t("photos.taken")}<input type="datetime-local" name="taken" key=${selected.path} defaultValue=${localValue(selected.mtime)} required /></label>
        <button type="submit">${t("save")}</button>
      </form></section>` : null}
    ${device ? html`<${Collections} selected=${selected} />` : null}
    ${status ? html`<${Groups} status=${status} device=${device} kind="person" onRename=${renamePerson} />
      <${Groups} status=${status} device=${device} kind="scene" />` : null}
    ${viewing >= 0 && loaded.length ? html`<${Viewer} items=${loaded} index=${viewing} onClose=${() => setViewing(-1)}
        onMove=${(d) => setViewing((i) => Math.max(0, Math.min(loaded.length - 1, i + d)))} />` : null}
    <${Dialog} ask=${ask} />`;
}
