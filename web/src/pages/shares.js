// Network shares and who may use them (administrators).
import { useState, useEffect } from "preact/hooks";
import { html, Dialog, asker } from "../components/ui.js";
import { FolderDialog, folderAsker } from "../components/folder-picker.js";
import { api } from "../api.js";
import { t, groupName } from "../i18n/index.js";
import { useLoad, Card } from "../components/section.js";
import { Name, visibleName } from "../components/names.js";

// Entries name users and groups that exist; one that no longer exists stays listed as it is,
// so saving keeps it unless it is deleted.
function AclEditor({ share, onSave }) {
  const [rows, setRows] = useState(share.acl || []);
  const [people, setPeople] = useState({ users: [], groups: [] });
  useEffect(() => {
    Promise.all([api("/api/users"), api("/api/groups")]).then(([u, g]) => setPeople({
      users: (u.items || []).map((x) => x.username), groups: (g.items || []).map((x) => x.id) }), () => {});
  }, []);
  const change = (i, fields) => setRows(rows.map((r, j) => (i === j ? { ...r, ...fields } : r)));
  const choices = (type) => {
    const names = type === "user" ? people.users : people.groups;
    const extra = rows.filter((r) => r.type === type && r.principal && !names.includes(r.principal)).map((r) => r.principal);
    return [...names, ...new Set(extra)];
  };
  const choose = (i, value) => {
    const [type, ...rest] = value.split(":");
    change(i, { type, principal: rest.join(":") });
  };
  return html`<div class="acl">
    <table class="reflow"><thead><tr><th>${t("shares.principal")}</th><th>${t("shares.access")}</th><th></th></tr></thead>
    <tbody>${rows.map((r, i) => html`<tr>
      <td data-label=${t("shares.principal")}><select class="principal" value=${r.principal ? r.type + ":" + r.principal : ""} aria-label=${t("shares.principal")}
          onChange=${(e) => choose(i, e.target.value)}>
        <option value="" disabled>${t("shares.choose")}</option>
        <optgroup label=${t("shares.users")}>${choices("user").map((n) => html`<option value=${"user:" + n}>${visibleName(n)}</option>`)}</optgroup>
        <optgroup label=${t("shares.groups")}>${choices("group").map((n) => html`<option value=${"group:" + n}>${visibleName(groupName(n))}</option>`)}</optgroup>
      </select></td>
      <td data-label=${t("shares.access")}><select class="access" value=${r.access} aria-label=${t("shares.access")} onChange=${(e) => change(i, { access: e.target.value })}>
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
  const [pick, setPick] = useState(null);
  const chooseFolder = folderAsker(setPick);
  const [folder, setFolder] = useState("");
  const browse = async () => {
    const chosen = await chooseFolder({
      title: t("shares.folder"), confirm: t("admin.pickThis"), start: folder.startsWith("/") ? folder : "/", top: "/",
      list: (path) => api("/api/shares/browse", { query: { path } })
        .then((d) => (d.items || []).filter((i) => i.isDir !== false).map((i) => i.name).sort((a, b) => a.localeCompare(b))),
    });
    if (chosen) setFolder(chosen);
  };
  const create = (event) => {
    event.preventDefault();
    const f = event.target;
    const body = { name: f.shareName.value.trim(), storagePath: f.storagePath.value.trim(), protocols: f.protocols.value, allowGuest: f.guest.checked };
    s.act(() => api("/api/shares", { body }).then(() => { f.reset(); setFolder(""); }), t("shares.created"));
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
        <label>${t("shares.folder")}<input name="storagePath" required value=${folder} onInput=${(e) => setFolder(e.target.value)} /></label>
        <button type="button" id="share-browse" onClick=${browse}>${t("admin.browse")}</button>
        <label>${t("shares.protocols")}<select name="protocols"><option value="smb,webdav">SMB + WebDAV</option><option value="webdav">WebDAV</option></select></label>
        <label class="check"><input type="checkbox" name="guest" /> ${t("shares.guest")}</label>
        <button type="submit" class="primary">${t("shares.create")}</button>
      </form>
    <//>
    <${Dialog} ask=${ask} /><${FolderDialog} pick=${pick} />`;
}
