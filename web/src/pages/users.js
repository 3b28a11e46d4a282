// Users and groups (administrators).
import { useState } from "preact/hooks";
import { html, Dialog, asker, bytes } from "../components/ui.js";
import { api } from "../api.js";
import { t, groupDescription, groupName, serverText } from "../i18n/index.js";
import { useLoad, Card } from "../components/section.js";
import { Name, visibleName } from "../components/names.js";

const NEW_USER_GROUP = "kova_users";
// Why SMB does not serve a member, without the server's own "SMB cannot serve the account …:"
// in front: the page's sentence says that already.
const smbWhy = (warning) => serverText(String(warning).replace(/^SMB cannot serve the account .+?: /s, ""));
// The id the server gives a group typed as `name`: lower case, with the product prefix.
export const groupId = (name) => {
  const text = String(name).trim().toLowerCase();
  if (!text) return "";
  const bare = text.startsWith("lumo_") ? text.slice(5) : text;
  return bare.startsWith("kova_") ? bare : "kova_" + bare;
};

// What a group reaches over SMB and WebDAV, said wherever a group is chosen: a built-in group by
// its shares' access lists, any other by what the lists give it.
const groupReach = (id) => groupDescription({ id, description: "" }) || t("users.reachOther");

function Users({ groups }) {
  const s = useLoad(() => api("/api/users"));
  const [ask, setAsk] = useState(null);
  const dialog = asker(setAsk);
  const patch = (body) => s.act(async () => {
    const reply = await api("/api/users", { method: "PATCH", body });
    if (reply.warning) return reply;
  }, (reply) => (reply && reply.warning ? serverText(reply.warning) : t("admin.done")));
  // Each new user starts from an empty form in the ordinary users' group: a fresh form after
  // every success, so nothing (a group above all) carries over from the last one.
  const [formKey, setFormKey] = useState(0);
  const [newGroup, setNewGroup] = useState(NEW_USER_GROUP);
  const create = (event) => {
    event.preventDefault();
    const f = event.target;
    const body = { username: f.username.value.trim(), password: f.password.value, group: f.group.value };
    s.act(() => api("/api/users", { body }).then((reply) => { setFormKey((k) => k + 1); setNewGroup(NEW_USER_GROUP); return reply; }),
      (reply) => (reply && reply.warning ? t("users.createdNoSmb", { why: smbWhy(reply.warning) }) : t("users.created")));
  };
  const password = async (name) => {
    const value = await dialog({ title: t("users.setPassword", { name: visibleName(name) }), value: "", secret: true });
    if (value) patch({ username: name, password: value });
  };
  // A move can take a folder out of someone's reach: it is said before it happens.
  const move = async (user, select) => {
    const group = select.value;
    const name = visibleName(user.username);
    const sure = await dialog({ title: t("users.moveAsk", { name, group: groupName(group) }),
                                text: t("users.moveText", { to: groupReach(group), from: groupReach(user.group) }), confirm: t("users.move") });
    if (sure) patch({ username: user.username, group });
    else select.value = user.group;
  };
  const remove = async (name) => {
    if (await dialog({ title: t("users.delete"), text: t("users.deleteAsk", { name: visibleName(name) }), confirm: t("files.delete") }))
      s.act(() => api("/api/users", { method: "DELETE", body: { username: name } }), t("admin.done"));
  };
  return html`<${Card} id="users" title=${t("users.title")} state=${s}>
    <table class="reflow"><thead><tr><th>${t("login.username")}</th><th>${t("users.group")}</th><th>${t("users.enabled")}</th><th class="wide">${t("users.quota")}</th><th></th></tr></thead>
    <tbody>${(s.data?.items || []).map((u) => html`<tr data-name=${u.username}>
      <td data-label=${t("login.username")}><${Name} text=${u.username} /></td>
      <td data-label=${t("users.group")}><select class="group" value=${u.group} aria-label=${t("users.group")} onChange=${(e) => move(u, e.target)}>
        ${groups.map((g) => html`<option value=${g.id}>${groupName(g.id)}</option>`)}</select>
        <div class="detail reach">${groupReach(u.group)}</div>
        ${u.smbWarning ? html`<div class="error no-smb">${t("users.noSmb", { why: smbWhy(u.smbWarning) })}</div>` : null}</td>
      <td data-label=${t("users.enabled")}><input type="checkbox" class="enabled" checked=${u.enabled} aria-label=${t("users.enabled")} onChange=${(e) => patch({ username: u.username, enabled: e.target.checked })} /></td>
      <td class="wide" data-label=${t("users.quota")}>${u.quotaBytes < 0 ? t("users.unlimited") : bytes(u.quotaBytes)}</td>
      <td><button type="button" class="password" onClick=${() => password(u.username)}>${t("users.password")}</button>
          <button type="button" class="delete" onClick=${() => remove(u.username)}>${t("files.delete")}</button></td></tr>`)}</tbody></table>
    <p class="detail" id="quota-note">${t("users.quotaNotEnforced")}</p>
    <form class="toolbar" id="new-user" key=${formKey} onSubmit=${create}>
      <label>${t("login.username")}<input name="username" required autocomplete="off" /></label>
      <label>${t("login.password")}<input name="password" type="password" required autocomplete="new-password" /></label>
      <label>${t("users.group")}<select name="group" aria-describedby="new-user-reach" onChange=${(e) => setNewGroup(e.target.value)}>${groups.map((g) => html`<option value=${g.id} defaultSelected=${g.id === NEW_USER_GROUP}>${groupName(g.id)}</option>`)}</select></label>
      <button type="submit" class="primary">${t("users.create")}</button>
      <p class="detail reach" id="new-user-reach">${groupReach(newGroup)}</p>
    </form>
    <${Dialog} ask=${ask} />
  <//>`;
}

export default function UsersAndGroups() {
  const s = useLoad(() => api("/api/groups"));
  const [ask, setAsk] = useState(null);
  const dialog = asker(setAsk);
  const groups = s.data?.items || [];
  const [typedGroup, setTypedGroup] = useState("");
  const wanted = groupId(typedGroup);
  const taken = wanted && groups.some((g) => g.id === wanted);
  const create = (event) => {
    event.preventDefault();
    const f = event.target;
    if (taken) return;
    s.act(() => api("/api/groups", { body: { id: f.id.value.trim(), description: f.description.value } })
      .then(() => { f.reset(); setTypedGroup(""); }), t("users.groupCreated"));
  };
  const rename = async (id) => {
    const newId = await dialog({ title: t("files.rename"), value: groupName(id) });
    if (newId && groupId(newId) !== id) s.act(() => api("/api/groups", { method: "PATCH", body: { id, newId } }), t("admin.done"));
  };
  return html`<h1>${t("nav.users")}</h1>
    ${s.data ? html`<${Users} groups=${groups} />` : null}
    <${Card} id="groups" title=${t("users.groups")} state=${s}>
      <p class="detail" id="reach-pages">${t("users.reachPages")}</p>
      <ul class="plain">${groups.map((g) => html`<li data-id=${g.id}><strong>${groupName(g.id)}</strong> <span class="detail reach">${groupReach(g.id)}${g.builtin || !g.description ? "" : " · "}${g.builtin || !g.description ? null : html`<${Name} text=${g.description} />`}</span>
        ${g.builtin ? null : html`<button type="button" onClick=${() => rename(g.id)}>${t("files.rename")}</button>
          <button type="button" onClick=${() => s.act(() => api("/api/groups", { method: "DELETE", body: { id: g.id } }), t("admin.done"))}>${t("files.delete")}</button>`}</li>`)}</ul>
      <form class="toolbar" id="new-group" onSubmit=${create}>
        <label>${t("users.groupName")}<input name="id" required autocomplete="off" aria-describedby="group-id-hint"
          onInput=${(e) => setTypedGroup(e.target.value)} /></label>
        <label>${t("users.description")}<input name="description" /></label>
        <button type="submit" disabled=${taken}>${t("users.createGroup")}</button>
        <p id="group-id-hint" class=${taken ? "error" : "detail"} role="status">${!wanted ? t("users.groupHint")
          : taken ? t("users.groupTaken", { id: groupName(wanted) }) : t("users.groupWillBe", { id: groupName(wanted) })}</p>
      </form>
    <//>
    <${Dialog} ask=${ask} />`;
}
