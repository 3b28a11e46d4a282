// The trash: restore or delete for good, one by one or everything.
import { useState, useEffect } from "preact/hooks";
import { html, ErrorBox, Notice, Dialog, asker, bytes, when } from "../components/ui.js";
import { api } from "../api.js";
import { t } from "../i18n/index.js";
import { Name } from "../components/names.js";
import { StorageAlert } from "../components/storage-alert.js";

// A file replaced by an upload comes back only once the new one has left its place.
const somethingInTheWay = (reply) => (reply?.failed || []).some((f) => f.error === "target_exists");

export default function Trash() {
  const [items, setItems] = useState(null);
  const [error, setError] = useState(null);
  const [notice, setNotice] = useState("");
  const [ask, setAsk] = useState(null);
  const [inTheWay, setInTheWay] = useState(false);
  const dialog = asker(setAsk);
  const load = () => api("/api/trash").then((d) => setItems(d.items || []), setError);
  useEffect(() => { load(); }, []);
  const run = async (kind, ids) => {
    setError(null);
    setNotice("");
    setInTheWay(false);
    try {
      const reply = await api("/api/trash/" + kind, { body: { ids }, partial: true });
      setInTheWay(somethingInTheWay(reply));
      if (reply.failed && reply.failed.length) setError({ code: reply.error || "partly_failed" });
      else setNotice(kind === "restore" ? t("trash.restored") : t("trash.purged"));
    } catch (e) { setInTheWay(somethingInTheWay(e.data)); setError(e); }
    load();
  };
  const empty = async () => {
    if (await dialog({ title: t("trash.empty"), text: t("trash.emptyAsk"), confirm: t("trash.empty") }))
      run("purge", items.map((i) => i.id));
  };
  return html`<h1>${t("nav.trash")}</h1><${StorageAlert} />
    <div class="toolbar"><button type="button" id="empty-trash" disabled=${!items || !items.length} onClick=${empty}>${t("trash.empty")}</button></div>
    <${ErrorBox} error=${error} /><${Notice} text=${notice} />
    ${inTheWay ? html`<p class="hint" id="restore-why">${t("trash.inTheWay")}</p>` : null}
    ${items && !items.length ? html`<p class="empty">${t("trash.none")}</p>` : null}
    ${items && items.length ? html`<table id="trash"><thead><tr><th>${t("files.name")}</th><th class="wide">${t("trash.from")}</th>
      <th>${t("files.size")}</th><th class="wide">${t("trash.deletedAt")}</th><th></th></tr></thead>
      <tbody>${items.map((i) => html`<tr data-id=${i.id} data-name=${i.name}>
        <td class="name">${i.isDir ? "📁 " : ""}<${Name} text=${i.name} /></td><td class="wide"><${Name} text=${i.path} /></td><td>${i.isDir ? "" : bytes(i.size)}</td>
        <td class="wide">${when(i.deletedAt)}</td>
        <td><button type="button" class="restore" onClick=${() => run("restore", [i.id])}>${t("trash.restore")}</button>
            <button type="button" class="purge" onClick=${() => run("purge", [i.id])}>${t("trash.purge")}</button></td></tr>`)}</tbody>
    </table>` : null}
    <${Dialog} ask=${ask} />`;
}
