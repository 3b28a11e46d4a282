// Network shares and who may use them (administrators).
import { useState } from "preact/hooks";
import { html, Dialog, asker } from "../components/ui.js";
import { api } from "../api.js";
import { t } from "../i18n/index.js";
import { useLoad, Card } from "../components/section.js";
import { Name, visibleName } from "../components/names.js";

function AclEditor({ share, onSave }) {
  const [rows, setRows] = useState(share.acl || []);
  const change = (i, key, value) => setRows(rows.map((r, j) => (i === j ? { ...r, [key]: value } : r)));
  return html`<div class="acl">
    <table><thead><tr><th>${t("shares.principal")}</th><th>${t("shares.type")}</th><th>${t("shares.access")}</th><th></th></tr></thead>
    <tbody>${rows.map((r, i) => html`<tr>
      <td><input value=${r.principal} aria-label=${t("shares.principal")} onInput=${(e) => change(i, "principal", e.target.value)} /></td>
      <td><select value=${r.type} aria-label=${t("shares.type")} onChange=${(e) => change(i, "type", e.target.value)}>
        <option value="user">${t("shares.user")}</option><option value="group">${t("shares.group")}</option></select></td>
      <td><select value=${r.access} aria-label=${t("shares.access")} onChange=${(e) => change(i, "access", e.target.value)}>
        ${["ro", "rw", "deny"].map((a) => html`<option value=${a}>${t("shares.access." + a)}</option>`)}</select></td>
      <td><button type="button" onClick=${() => setRows(rows.filter((_, j) => j !== i))}>${t("files.delete")}</button></td></tr>`)}</tbody></table>
    <button type="button" class="add-entry" onClick=${() => setRows([...rows, { principal: "", type: "user", access: "ro" }])}>${t("shares.addEntry")}</button>
    <button type="button" class="primary save-acl" onClick=${() => onSave(rows.filter((r) => r.principal.trim()))}>${t("save")}</button>
  </div>`;
}

export default function Shares() {
  const s = useLoad(() => api("/api/shares"));
  const [editing, setEditing] = useState("");
  const [ask, setAsk] = useState(null);
  const dialog = asker(setAsk);
  const create = (event) => {
    event.preventDefault();
    const f = event.target;
    const body = { name: f.shareName.value.trim(), storagePath: f.storagePath.value.trim(), protocols: f.protocols.value, allowGuest: f.guest.checked };
    s.act(() => api("/api/shares", { body }).then(() => f.reset()), t("shares.created"));
  };
  const remove = async (name) => {
    if (await dialog({ title: t("files.delete"), text: t("shares.deleteAsk", { name: visibleName(name) }), confirm: t("files.delete") }))
      s.act(() => api("/api/shares", { method: "DELETE", body: { name } }), t("admin.done"));
  };
  return html`<h1>${t("nav.shares")}</h1>
    <${Card} id="shares" title=${t("nav.shares")} state=${s}>
      <ul class="plain">${(s.data?.items || []).map((sh) => html`<li data-name=${sh.name}>
        <strong><${Name} text=${sh.name} /></strong> <span class="detail">${sh.protocols} · <${Name} text=${sh.path} /> · <${Name} text=${sh.permissionSummary} />${sh.allowGuest ? " · " + t("shares.guest") : ""}</span>
        <button type="button" class="edit" aria-expanded=${editing === sh.name} onClick=${() => setEditing(editing === sh.name ? "" : sh.name)}>${t("shares.access")}</button>
        ${sh.builtin ? null : html`<button type="button" class="delete" onClick=${() => remove(sh.name)}>${t("files.delete")}</button>`}
        ${editing === sh.name ? html`<${AclEditor} share=${sh} onSave=${(acl) => s.act(() => api("/api/shares", { method: "PATCH", body: { name: sh.name, acl } }), t("admin.done"))} />` : null}
      </li>`)}</ul>
      <form class="toolbar" id="new-share" onSubmit=${create}>
        <label>${t("files.name")}<input name="shareName" required /></label>
        <label>${t("shares.folder")}<input name="storagePath" required placeholder="public/photos" /></label>
        <label>${t("shares.protocols")}<select name="protocols"><option value="smb,webdav">SMB + WebDAV</option><option value="webdav">WebDAV</option></select></label>
        <label class="check"><input type="checkbox" name="guest" /> ${t("shares.guest")}</label>
        <button type="submit" class="primary">${t("shares.create")}</button>
      </form>
    <//>
    <${Dialog} ask=${ask} />`;
}
