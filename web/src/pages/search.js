// Search by name over everything the user may reach.
import { useState } from "preact/hooks";
import { html, ErrorBox, bytes } from "../components/ui.js";
import { api, rawUrl } from "../api.js";
import { t } from "../i18n/index.js";
import { folderLink, parentOf } from "../components/files-common.js";

export default function Search() {
  const initial = new URLSearchParams(location.search).get("q") || "";
  const [items, setItems] = useState(null);
  const [error, setError] = useState(null);
  const find = (q) => {
    history.replaceState(null, "", "?q=" + encodeURIComponent(q));
    setError(null);
    api("/api/files/search", { query: { q } }).then((d) => setItems(d.items || []), setError);
  };
  if (initial && items === null && !error) find(initial);
  return html`<h1>${t("nav.search")}</h1>
    <form role="search" class="toolbar" onSubmit=${(e) => { e.preventDefault(); find(e.target.q.value); }}>
      <label>${t("search.label")}<input type="search" name="q" value=${initial} required /></label>
      <button type="submit" class="primary">${t("search.go")}</button>
    </form>
    <${ErrorBox} error=${error} />
    ${items && !items.length ? html`<p class="empty" id="no-results">${t("search.none")}</p>` : null}
    <ul class="plain" id="results">${(items || []).map((i) => html`<li data-path=${i.path}>
      ${i.isDir ? html`<a href=${folderLink(i.path)}>📁 ${i.name}</a>` : html`<a href=${rawUrl(i.path)} target="_blank" rel="noopener">${i.name}</a>`}
      <span class="detail"> <a href=${folderLink(parentOf(i.path))}>${parentOf(i.path)}</a> ${i.isDir ? "" : bytes(i.size)}</span></li>`)}</ul>`;
}
