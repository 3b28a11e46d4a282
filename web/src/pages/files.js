// The file browser: roots, breadcrumbs, list or grid, sorting, selection, uploads with progress,
// folder operations, previews and favorites.
import { useState, useEffect, useCallback, useRef } from "preact/hooks";
import { html, ErrorBox, Notice, Dialog, asker, bytes, when } from "../components/ui.js";
import { api, session, upload, downloadFile, thumbPath, queryItem } from "../api.js";
import { t, errorSentence } from "../i18n/index.js";
import { join, parentOf, baseName, folderLink, kindOf } from "../components/files-common.js";
import { Viewer } from "../components/viewer.js";
import { FolderDialog, folderAsker } from "../components/folder-picker.js";
import { AuthImg } from "../components/auth-image.js";
import { Name, visibleName, typedName } from "../components/names.js";
import { ClashDialog, planUploads } from "../components/upload-clash.js";

const roots = ["/home", "/public", "/media", "/backup"];
const VIEW_KEY = "kova.filesView";
const DOWNLOAD_GAP_MS = 1000;

function currentPath() {
  const path = queryItem("path") || "/home";
  return path.startsWith("/") ? path : "/" + path;
}

function Breadcrumbs({ path }) {
  const parts = path.split("/").filter(Boolean);
  return html`<nav class="crumbs" aria-label=${t("files.location")}><ol id="crumbs">
    ${parts.map((part, i) => {
      const target = "/" + parts.slice(0, i + 1).join("/");
      // The first step is a place, named as the place chooser names it.
      const label = i === 0 && roots.concat("/all").includes("/" + part) ? t("root." + part) : html`<${Name} text=${part} />`;
      return html`<li><a href=${folderLink(target)} aria-current=${i === parts.length - 1 ? "location" : undefined}>${label}</a></li>`;
    })}
  </ol></nav>`;
}

function Uploads({ queue, onCancel, onClear }) {
  if (!queue.length) return null;
  const settled = queue.filter((u) => u.state !== "sending").length;
  return html`<section class="uploads" aria-label=${t("files.uploads")}><ul id="uploads">
    ${queue.map((u) => html`<li data-name=${u.name} data-state=${u.state}>
      <span class="name"><${Name} text=${u.name} /></span>
      <progress max=${u.total || 1} value=${u.sent} aria-label=${visibleName(u.name)}></progress>
      <span class="pct">${u.total ? Math.floor((u.sent / u.total) * 100) : 0}%</span>
      <span class="state">${u.state === "error" ? u.message : t(u.replaced ? "upload.replaced" : "upload." + u.state)}</span>
      ${u.state === "sending" ? html`<button type="button" class="cancel" onClick=${() => onCancel(u)}>${t("cancel")}</button>` : null}
    </li>`)}
  </ul>
  ${settled ? html`<button type="button" class="clear" id="uploads-clear" onClick=${onClear}>${t("upload.clear")}</button>` : null}
  </section>`;
}

// Finished uploads leave the list a little after the last one of a batch ends; failed and
// cancelled ones stay until cleared, so their reason can be read.
const DONE_LINGER_MS = 4000;

const sorters = {
  name: (a, b) => a.name.localeCompare(b.name),
  size: (a, b) => a.size - b.size,
  mtime: (a, b) => String(a.mtime).localeCompare(String(b.mtime)),
};

export default function Files() {
  const path = currentPath();
  const admin = session.isAdmin();
  const [items, setItems] = useState(null);
  const [error, setError] = useState(null);
  const [notice, setNotice] = useState("");
  const [selected, setSelected] = useState(new Set());
  const [view, setView] = useState(localStorage.getItem(VIEW_KEY) || "list");
  const [sort, setSort] = useState({ key: "name", desc: false });
  const [queue, setQueue] = useState([]);
  const [ask, setAsk] = useState(null);
  const [preview, setPreview] = useState(-1);
  const [dragging, setDragging] = useState(false);
  const [pick, setPick] = useState(null);
  const chooseFolder = folderAsker(setPick);
  const uploads = useRef(new Map());
  const sending = queue.some((u) => u.state === "sending");
  const finished = queue.some((u) => u.state === "done");
  useEffect(() => {
    if (sending || !finished) return undefined;
    const timer = setTimeout(() => setQueue((q) => q.filter((u) => u.state !== "done")), DONE_LINGER_MS);
    return () => clearTimeout(timer);
  }, [sending, finished]);
  const dialog = asker(setAsk);
  const [clash, setClash] = useState(null);
  const askClash = asker(setClash);

  const load = useCallback(() => {
    return api("/api/files/list", { query: { path } }).then((d) => { setItems(d.items || []); setSelected(new Set()); }, setError);
  }, [path]);
  useEffect(() => { load(); }, [load]);

  const sorted = (items || []).slice().sort((a, b) =>
    (b.isDir - a.isDir) || (sort.desc ? -1 : 1) * sorters[sort.key](a, b));
  const files = sorted.filter((i) => !i.isDir).map((i) => ({ ...i, path: join(path, i.name) }));
  const chosen = [...selected];

  const act = async (work, message) => {
    setError(null);
    setNotice("");
    try {
      await work();
      if (message) setNotice(message);
    } catch (e) { setError(e); }
    await load();
  };

  // One upload under `name`. A replacement arrives under a hidden name of its own first: only
  // once it is whole does the present file go into the trash and the new one take its name, so a
  // cancel or a failure leaves the folder as it was. The list shows the folder afterwards.
  const sendOne = ({ file, name, replace }) => {
    const entry = { id: Math.random().toString(36).slice(2), name, sent: 0, total: file.size, state: "sending" };
    const change = (fields) => setQueue((q) => q.map((u) => (u.id === entry.id ? { ...u, ...fields } : u)));
    setQueue((q) => [...q, entry]);
    const target = join(path, name);
    const arriving = replace ? join(path, ".kova-replacing-" + entry.id) : target;
    const job = upload(arriving, file, (sent, total) => change({ sent, total }), replace ? target : null);
    uploads.current.set(entry.id, job);
    job.done.then(() => (replace ? swapIn(arriving, target) : null))
      .then(() => change({ state: "done", sent: file.size, replaced: replace }),
            (e) => change(e.code === "cancelled" ? { state: "cancelled" } : { state: "error", message: errorSentence(e) + " (" + e.code + ")" }))
      .finally(() => { uploads.current.delete(entry.id); load(); });
  };
  // The whole new file takes the name of the present one, which goes into the trash. When the
  // present one cannot go, the new one does instead, and the folder stays as it was.
  const swapIn = async (arriving, target) => {
    try {
      await api("/api/files/delete", { body: { path: target } });
    } catch (e) {
      if (e.code !== "not_found") {
        await api("/api/files/delete", { body: { path: arriving } }).catch(() => {});
        throw e;
      }
    }
    await api("/api/files/rename", { body: { from: arriving, to: target } });
  };
  // The folder as it is now decides which names clash, not the list on screen.
  const sendFiles = async (list) => {
    setError(null);
    let present;
    try { present = (await api("/api/files/list", { query: { path } })).items || []; } catch (e) { setError(e); return; }
    for (const one of await planUploads(list, present, askClash)) sendOne(one);
  };

  const toggle = (name) => setSelected((s) => { const n = new Set(s); n.has(name) ? n.delete(name) : n.add(name); return n; });
  const open = (item) => {
    if (item.isDir) location.assign(folderLink(join(path, item.name)));
    else setPreview(files.findIndex((f) => f.name === item.name));
  };

  const mkdir = async () => {
    const name = await dialog({ title: t("files.newFolder"), value: "" });
    if (name) act(() => api("/api/files/mkdir", { body: { path: join(path, name) } }), t("files.created"));
  };
  const rename = async () => {
    const name = typedName(await dialog({ title: t("files.rename"), value: visibleName(chosen[0]) }), chosen[0]);
    if (name && name !== chosen[0]) act(() => api("/api/files/rename", { body: { from: join(path, chosen[0]), to: join(path, name) } }), t("files.renamed"));
  };
  const transfer = async (copy) => {
    const target = await chooseFolder({
      title: copy ? t("files.copyTo") : t("files.moveTo"), confirm: copy ? t("files.copyHere") : t("files.moveHere"),
      start: path, top: "/", roots: rootChoices.map((r) => ({ path: r, label: t("root." + r.slice(1)) })),
      list: (folder) => api("/api/files/list", { query: { path: folder } })
        .then((d) => (d.items || []).filter((i) => i.isDir).map((i) => i.name).sort((a, b) => a.localeCompare(b))),
    });
    if (!target) return;
    act(async () => {
      for (const name of chosen)
        await api(copy ? "/api/files/copy" : "/api/files/rename", { body: { from: join(path, name), to: join(target, name) } });
    }, copy ? t("files.copied") : t("files.moved"));
  };
  const remove = async () => {
    if (!(await dialog({ title: t("files.delete"), text: t("files.deleteAsk", { n: chosen.length }), confirm: t("files.delete") }))) return;
    act(async () => { for (const name of chosen) await api("/api/files/delete", { body: { path: join(path, name) } }); }, t("files.deleted"));
  };
  const favorite = () => act(async () => { for (const name of chosen) await api("/api/favorites", { body: { path: join(path, name) } }); }, t("files.favorited"));
  // Chromium drops downloads started too close together (ten at most at once): one file at a
  // time, each link asked for just before its download, a moment apart.
  const download = async () => {
    setError(null);
    for (const [i, name] of chosen.entries()) {
      if (i > 0) await new Promise((done) => setTimeout(done, DOWNLOAD_GAP_MS));
      await downloadFile(join(path, name)).catch(setError);
    }
  };
  const setSortKey = (key) => setSort((s) => ({ key, desc: s.key === key ? !s.desc : false }));
  const sortMark = (key) => (sort.key === key ? (sort.desc ? " ↓" : " ↑") : "");
  const ariaSort = (key) => (sort.key === key ? (sort.desc ? "descending" : "ascending") : undefined);

  const drop = (event) => {
    event.preventDefault();
    setDragging(false);
    if (event.dataTransfer?.files?.length) sendFiles([...event.dataTransfer.files]);
  };

  const rootChoices = admin ? roots.concat("/all") : roots;
  const one = chosen.length === 1;
  const none = chosen.length === 0;
  // A folder has no bytes to save: its files are downloaded one by one.
  const folderChosen = chosen.some((name) => (items || []).some((i) => i.name === name && i.isDir));
  return html`<h1>${t("nav.files")}</h1>
    <div class="toolbar">
      <label>${t("files.root")}<select id="root" value=${"/" + (path.split("/")[1] || "")}
        onChange=${(e) => location.assign(folderLink(e.target.value))}>
        ${rootChoices.map((r) => html`<option value=${r}>${t("root." + r.slice(1))}</option>`)}
      </select></label>
      <${Breadcrumbs} path=${path} />
    </div>
    <div class="toolbar" role="toolbar" aria-label=${t("files.actions")}>
      <label class="button primary">${t("files.upload")}<input type="file" multiple id="upload-input" class="visually-hidden"
        onChange=${(e) => { sendFiles([...e.target.files]); e.target.value = ""; }} /></label>
      <button type="button" id="mkdir" onClick=${mkdir}>${t("files.newFolder")}</button>
      <button type="button" id="rename" disabled=${!one} onClick=${rename}>${t("files.rename")}</button>
      <button type="button" id="copy" disabled=${none} onClick=${() => transfer(true)}>${t("files.copy")}</button>
      <button type="button" id="move" disabled=${none} onClick=${() => transfer(false)}>${t("files.move")}</button>
      <button type="button" id="delete" disabled=${none} onClick=${remove}>${t("files.delete")}</button>
      <button type="button" id="download" disabled=${none || folderChosen} onClick=${download}
        aria-describedby=${folderChosen ? "download-why" : undefined}>${t("files.download")}</button>
      <button type="button" id="favorite" disabled=${none} onClick=${favorite}>${t("files.favorite")}</button>
      <button type="button" id="view" aria-pressed=${view === "grid"}
        onClick=${() => { const v = view === "grid" ? "list" : "grid"; localStorage.setItem(VIEW_KEY, v); setView(v); }}>
        ${view === "grid" ? t("files.listView") : t("files.gridView")}</button>
    </div>
    ${folderChosen ? html`<p class="hint" id="download-why">${t("files.folderNoDownload")}</p>` : null}
    <${ErrorBox} error=${error} /><${Notice} text=${notice} />
    <${Uploads} queue=${queue} onCancel=${(u) => uploads.current.get(u.id)?.cancel()}
      onClear=${() => setQueue((q) => q.filter((u) => u.state === "sending"))} />
    <section id="drop" class=${"drop" + (dragging ? " dragging" : "")} aria-label=${t("files.dropHint")}
      onDragOver=${(e) => { e.preventDefault(); setDragging(true); }} onDragLeave=${() => setDragging(false)} onDrop=${drop}>
      ${items === null && !error ? html`<p aria-busy="true">${t("loading")}</p>` : null}
      ${items && !items.length ? html`<p class="empty">${t("files.empty")}</p>` : null}
      ${items && items.length && view === "list" ? html`<table class="files" id="items">
        <thead><tr><th class="check"><span class="visually-hidden">${t("files.select")}</span></th>
          <th aria-sort=${ariaSort("name")}><button type="button" class="link" onClick=${() => setSortKey("name")}>${t("files.name")}${sortMark("name")}</button></th>
          <th aria-sort=${ariaSort("size")}><button type="button" class="link" onClick=${() => setSortKey("size")}>${t("files.size")}${sortMark("size")}</button></th>
          <th aria-sort=${ariaSort("mtime")} class="wide"><button type="button" class="link" onClick=${() => setSortKey("mtime")}>${t("files.mtime")}${sortMark("mtime")}</button></th></tr></thead>
        <tbody>${sorted.map((item) => html`<tr class=${item.isDir ? "folder" : "file"} data-name=${item.name}>
          <td class="check"><input type="checkbox" checked=${selected.has(item.name)} onChange=${() => toggle(item.name)} aria-label=${t("files.selectOne", { name: visibleName(item.name) })} /></td>
          <td><button type="button" class="link open" onClick=${() => open(item)}>${item.isDir ? "📁 " : ""}<span class="name"><${Name} text=${item.name} /></span></button></td>
          <td>${item.isDir ? "" : bytes(item.size)}</td><td class="wide">${when(item.mtime)}</td></tr>`)}</tbody>
      </table>` : null}
      ${items && items.length && view === "grid" ? html`<ul class="grid" id="items">${sorted.map((item) => html`<li class=${item.isDir ? "folder" : "file"} data-name=${item.name}>
          <input type="checkbox" checked=${selected.has(item.name)} onChange=${() => toggle(item.name)} aria-label=${t("files.selectOne", { name: visibleName(item.name) })} />
          <button type="button" class="tile open" onClick=${() => open(item)}>
            ${!item.isDir && ["image", "video"].includes(kindOf(item.name))
              ? html`<${AuthImg} src=${thumbPath(join(path, item.name), 256)} alt="" width="128" height="128" />`
              : html`<span class="icon" aria-hidden="true">${item.isDir ? "📁" : "📄"}</span>`}
            <span class="name"><${Name} text=${item.name} /></span></button></li>`)}</ul>` : null}
      <p class="hint">${t("files.dropHint")}</p>
    </section>
    ${path !== "/" + (path.split("/")[1] || "") ? html`<p><a href=${folderLink(parentOf(path))} class="parent">${t("files.up")}</a></p>` : null}
    <${Dialog} ask=${ask} /><${FolderDialog} pick=${pick} /><${ClashDialog} ask=${clash} />
    ${preview >= 0 ? html`<${Viewer} items=${files} index=${preview} onClose=${() => setPreview(-1)}
        onMove=${(d) => setPreview((i) => Math.max(0, Math.min(files.length - 1, i + d)))} />` : null}`;
}
