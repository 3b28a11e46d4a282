// Favorite files and folders: open them where they are (files in the viewer of this page), or
// take them off the list.
import { useState, useEffect } from "preact/hooks";
import { html, ErrorBox } from "../components/ui.js";
import { api } from "../api.js";
import { t } from "../i18n/index.js";
import { folderLink, parentOf, baseName } from "../components/files-common.js";
import { Viewer } from "../components/viewer.js";
import { Name } from "../components/names.js";
import { StorageAlert } from "../components/storage-alert.js";

export default function Favorites() {
  const [items, setItems] = useState(null);
  const [error, setError] = useState(null);
  const [viewing, setViewing] = useState(-1);
  const load = () => api("/api/favorites").then((d) => setItems(d.items || []), setError);
  useEffect(() => { load(); }, []);
  const remove = (path) => api("/api/favorites/remove", { body: { paths: [path] } }).then(load, setError);
  const files = (items || []).filter((i) => !i.isDir);
  return html`<h1>${t("nav.favorites")}</h1><${StorageAlert} /><${ErrorBox} error=${error} />
    ${items && !items.length ? html`<p class="empty">${t("fav.none")}</p>` : null}
    <ul class="plain" id="favorites">${(items || []).map((i) => html`<li data-path=${i.path}>
      ${i.isDir ? html`<a href=${folderLink(i.path)}>📁 <${Name} text=${i.name || baseName(i.path)} /></a>`
                : html`<button type="button" class="link open" onClick=${() => setViewing(files.indexOf(i))}><${Name} text=${i.name || baseName(i.path)} /></button>`}
      <span class="detail"> <a href=${folderLink(i.isDir ? i.path : parentOf(i.path))}><${Name} text=${i.path} /></a></span>
      <button type="button" class="remove" onClick=${() => remove(i.path)}>${t("fav.remove")}</button></li>`)}</ul>
    ${viewing >= 0 ? html`<${Viewer} items=${files} index=${viewing} onClose=${() => setViewing(-1)}
        onMove=${(d) => setViewing((v) => Math.max(0, Math.min(files.length - 1, v + d)))} />` : null}`;
}
