// Search by name over everything the user may reach. Files open in the viewer of this page.
import { useState } from "preact/hooks";
import { html, ErrorBox, bytes } from "../components/ui.js";
import { api } from "../api.js";
import { t } from "../i18n/index.js";
import { folderLink, parentOf } from "../components/files-common.js";
import { Viewer } from "../components/viewer.js";
import { Name } from "../components/names.js";

// What the answer says was left out, as the notices to show ({ id: text key }).
function gapsOf(d) {
  if (d.complete !== false) return {};
  const gaps = {};
  if (d.moreMatch) gaps.more = "search.more";
  if (d.indexing) gaps.indexing = "search.indexing";
  if (d.lagging) gaps.lagging = "search.lagging";
  if (d.capped || !Object.keys(gaps).length) gaps.incomplete = "search.incomplete";
  return gaps;
}

export default function Search() {
  const initial = new URLSearchParams(location.search).get("q") || "";
  const [items, setItems] = useState(null);
  const [gaps, setGaps] = useState({});
  const [error, setError] = useState(null);
  const [viewing, setViewing] = useState(-1);
  const find = (q) => {
    history.replaceState(null, "", "?q=" + encodeURIComponent(q));
    setError(null);
    setViewing(-1);
    api("/api/files/search", { query: { q } }).then((d) => { setItems(d.items || []); setGaps(gapsOf(d)); }, setError);
  };
  if (initial && items === null && !error) find(initial);
  const files = (items || []).filter((i) => !i.isDir);
  // The address's query only starts the box: results landing later never put it back over
  // what was typed meanwhile.
  return html`<h1>${t("nav.search")}</h1>
    <form role="search" class="toolbar" onSubmit=${(e) => { e.preventDefault(); find(e.target.q.value); }}>
      <label>${t("search.label")}<input type="search" name="q" defaultValue=${initial} required /></label>
      <button type="submit" class="primary">${t("search.go")}</button>
    </form>
    <${ErrorBox} error=${error} />
    ${items ? Object.keys(gaps).map((id) => html`<p class="notice" role="status" id=${id}>${t(gaps[id])}</p>`) : null}
    ${items && !items.length ? html`<p class="empty" id="no-results">${t("search.none")}</p>` : null}
    <ul class="plain" id="results">${(items || []).map((i) => html`<li data-path=${i.path}>
      ${i.isDir ? html`<a href=${folderLink(i.path)}>📁 <${Name} text=${i.name} /></a>`
                : html`<button type="button" class="link open" onClick=${() => setViewing(files.indexOf(i))}><${Name} text=${i.name} /></button>`}
      <span class="detail"> <a href=${folderLink(parentOf(i.path))}><${Name} text=${parentOf(i.path)} /></a> ${i.isDir ? "" : bytes(i.size)}</span></li>`)}</ul>
    ${viewing >= 0 ? html`<${Viewer} items=${files} index=${viewing} onClose=${() => setViewing(-1)}
        onMove=${(d) => setViewing((v) => Math.max(0, Math.min(files.length - 1, v + d)))} />` : null}`;
}
