// Choosing a folder by walking the tree rather than typing its path: a modal that lists the
// folders of one place at a time and answers the chosen path.
import { useState, useEffect, useRef } from "preact/hooks";
import { html, ErrorBox, useModal } from "./ui.js";
import { t } from "../i18n/index.js";
import { Name } from "./names.js";

const parentPath = (path) => path.replace(/\/+$/, "").replace(/\/[^/]*$/, "") || "/";
const childPath = (path, name) => path.replace(/\/+$/, "") + "/" + name;

// `pick` is { title, start, top, roots?, list(path) -> Promise<[folder names]>, confirm, onDone(path|null) }:
// `top` is the highest folder one may go up to; `roots` ([{ path, label }]) offers other places.
export function FolderDialog({ pick }) {
  const box = useRef(null);
  // The path belongs to the pick it was walked in: a new pick starts at its own start in the
  // very render that shows it, so a choice made before an effect runs is never put back.
  const [walked, setWalked] = useState({ pick, path: pick ? pick.start : "/" });
  const path = walked.pick === pick ? walked.path : (pick ? pick.start : "/");
  const setPath = (next) => setWalked({ pick, path: next });
  // Likewise a listing shows only for the folder it was made of.
  const [listing, setListing] = useState(null);
  const shown = listing && listing.pick === pick && listing.path === path ? listing : null;
  const folders = shown ? shown.folders : null;
  const error = shown ? shown.error : null;
  const escape = useRef(null);
  escape.current = () => pick && pick.onDone(null);
  useModal(box, pick, escape, () => box.current?.querySelector(".picker-list button, #picker-choose"));
  useEffect(() => {
    if (!pick) return;
    let current = true;
    pick.list(path).then((names) => current && setListing({ pick, path, folders: names, error: null }),
                         (e) => current && setListing({ pick, path, folders: [], error: e }));
    return () => { current = false; };
  }, [pick, path]);
  if (!pick) return null;
  const top = pick.top ?? "/";
  const root = pick.roots?.find((r) => path === r.path || path.startsWith(r.path + "/"));
  return html`<div class="overlay">
    <div class="dialog" role="dialog" aria-modal="true" aria-labelledby="picker-title" ref=${box} tabindex="-1" id="folder-dialog">
      <h2 id="picker-title">${pick.title}</h2>
      ${pick.roots ? html`<label>${t("files.root")}<select id="picker-root" value=${root?.path || ""}
          onChange=${(e) => setPath(e.target.value)}>${pick.roots.map((r) => html`<option value=${r.path}>${r.label}</option>`)}</select></label>` : null}
      <p class="detail">${t("picker.current")}: <code id="picker-path"><${Name} text=${path} /></code></p>
      ${path !== top && (!root || path !== root.path)
        ? html`<button type="button" id="picker-up" onClick=${() => setPath(parentPath(path))}>${t("files.up")}</button>` : null}
      <${ErrorBox} error=${error} />
      ${folders === null ? html`<p aria-busy="true">${t("loading")}</p>`
        : !folders.length ? html`<p class="empty">${t("picker.none")}</p>`
        : html`<ul class="plain picker-list">${folders.map((name) => html`<li><button type="button" class="link" data-path=${childPath(path, name)}
            onClick=${() => setPath(childPath(path, name))}>📁 <${Name} text=${name} /></button></li>`)}</ul>`}
      <div class="buttons">
        <button type="button" class="primary" id="picker-choose" onClick=${() => pick.onDone(path)}>${pick.confirm}</button>
        <button type="button" onClick=${() => pick.onDone(null)}>${t("cancel")}</button>
      </div>
    </div>
  </div>`;
}

// Promise-style use, as `asker` does for the plain dialogs.
export function folderAsker(setPick) {
  return (options) => new Promise((resolve) => setPick({ ...options, onDone: (v) => { setPick(null); resolve(v); } }));
}
