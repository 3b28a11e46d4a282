// Favorite files and folders: open them where they are, or take them off the list.
import { useState, useEffect } from "preact/hooks";
import { html, ErrorBox } from "../components/ui.js";
import { api, rawUrl } from "../api.js";
import { t } from "../i18n/index.js";
import { folderLink, parentOf, baseName } from "../components/files-common.js";

export default function Favorites() {
  const [items, setItems] = useState(null);
  const [error, setError] = useState(null);
  const load = () => api("/api/favorites").then((d) => setItems(d.items || []), setError);
  useEffect(() => { load(); }, []);
  const remove = (path) => api("/api/favorites/remove", { body: { paths: [path] } }).then(load, setError);
  return html`<h1>${t("nav.favorites")}</h1><${ErrorBox} error=${error} />
    ${items && !items.length ? html`<p class="empty">${t("fav.none")}</p>` : null}
    <ul class="plain" id="favorites">${(items || []).map((i) => html`<li data-path=${i.path}>
      ${i.isDir ? html`<a href=${folderLink(i.path)}>📁 ${i.name || baseName(i.path)}</a>`
                : html`<a href=${rawUrl(i.path)} target="_blank" rel="noopener">${i.name || baseName(i.path)}</a>`}
      <span class="detail"> <a href=${folderLink(i.isDir ? i.path : parentOf(i.path))}>${i.path}</a></span>
      <button type="button" class="remove" onClick=${() => remove(i.path)}>${t("fav.remove")}</button></li>`)}</ul>`;
}
