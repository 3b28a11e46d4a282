// Administration: services, storage root, devices and TV pairing, updates, custom sites and
// leftover Windows accounts.
import { useState } from "preact/hooks";
import { html, Dialog, asker, bytes, when } from "../components/ui.js";
import { api } from "../api.js";
import { t, serviceName, serverText, errorSentence } from "../i18n/index.js";
import { useLoad, Card } from "../components/section.js";
import { serviceState } from "./dashboard.js";
import { Name } from "../components/names.js";

function Services() {
  const s = useLoad(() => api("/api/services"));
  const control = (body) => s.act(async () => {
    const reply = await api("/api/services", { body, partial: true });
    if (reply.ok === false) throw { code: reply.error || "unknown", message: reply.message };
  }, t("admin.done"));
  return html`<${Card} id="services" title=${t("dash.services")} state=${s}>
    <table class="reflow"><thead><tr><th>${t("svc.name")}</th><th>${t("svc.state")}</th><th>${t("svc.autostart")}</th><th></th></tr></thead>
    <tbody>${(s.data?.items || []).map((v) => html`<tr data-id=${v.id}>
      <td><span class="svc-name">${serviceName(v)}</span><div class="detail">${serverText(v.message)}</div></td>
      <td class="state" data-label=${t("svc.state")}>${serviceState(v)}</td>
      <td data-label=${t("svc.autostart")}><input type="checkbox" class="autostart" checked=${!!v.autostart} disabled=${v.id === "api"} aria-label=${t("svc.autostart") + " " + serviceName(v)}
            onChange=${(e) => control({ id: v.id, autostart: e.target.checked })} /></td>
      <td>${v.id === "api" ? null : v.running
        ? html`<button type="button" class="stop" onClick=${() => control({ id: v.id, action: "stop" })}>${t("svc.stop")}</button>
               <button type="button" class="pause" onClick=${() => control({ id: v.id, action: "pause" })}>${t("svc.pause")}</button>`
        : html`<button type="button" class="start" onClick=${() => control({ id: v.id, action: "start" })}>${t("svc.start")}</button>`}</td>
    </tr>`)}</tbody></table>
  <//>`;
}

function FolderPicker({ onPick }) {
  const s = useLoad(() => api("/api/settings/browse", { query: { path: "" } }));
  const [listing, setListing] = useState(null);
  const go = (p) => api("/api/settings/browse", { query: { path: p } }).then(setListing, s.setError);
  const data = listing || s.data;
  return html`<div class="picker" id="folder-picker">
    <p class="detail">${t("admin.hostFolder")}: <code>${data?.path ? html`<${Name} text=${data.path} />` : "—"}</code></p>
    ${data?.parent !== undefined && data?.path ? html`<button type="button" onClick=${() => go(data.parent || "")}>${t("files.up")}</button>` : null}
    ${data?.path ? html`<button type="button" class="primary" onClick=${() => onPick(data.path)}>${t("admin.pickThis")}</button>` : null}
    <ul class="plain">${(data?.items || []).map((i) => html`<li><button type="button" class="link" onClick=${() => go(i.path)}>📁 <${Name} text=${i.name} /></button></li>`)}</ul>
  </div>`;
}

function Storage() {
  const s = useLoad(() => api("/api/settings"));
  const [ask, setAsk] = useState(null);
  const [picking, setPicking] = useState(false);
  const [report, setReport] = useState(null);
  const [rootText, setRootText] = useState(null);
  const dialog = asker(setAsk);
  const change = async (event) => {
    event.preventDefault();
    const root = event.target.root.value.trim();
    s.setError(null);
    s.setNotice("");
    try {
      const reply = await api("/api/settings", { method: "PATCH", body: { storageRoot: root } });
      setReport(reply.storageMigrate);
      s.setNotice(t("admin.rootChanged"));
    } catch (e) {
      if (e.code === "needs_confirm") {
        setReport(e.data?.storageMigrate);
        if (await dialog({ title: t("admin.rootConfirmTitle"), text: t("admin.rootConfirm"), confirm: t("admin.rootMove") })) {
          try {
            const reply = await api("/api/settings", { method: "PATCH", body: { storageRoot: root, confirmStorageMigrate: true } });
            setReport(reply.storageMigrate);
            s.setNotice(t("admin.rootChanged"));
          } catch (e2) { s.setError(e2); setReport(e2.data?.storageMigrate); }
        }
      } else { s.setError(e); setReport(e.data?.storageMigrate); }
    }
    s.reload();
  };
  const st = s.data?.storage || {};
  return html`<${Card} id="storage-root" title=${t("admin.storage")} state=${s}>
    ${st.missing ? html`<p class="error" role="alert" id="storage-missing">${t("err.storage_missing")}</p>` : null}
    ${st.missing ? null : html`<p>${t("dash.used", { used: bytes(st.bytesUsed), total: bytes(st.bytesTotal), free: bytes(st.bytesFree) })}</p>`}
    <p class="detail">${t("admin.currentRoot")}: <code id="current-root"><${Name} text=${st.root} /></code></p>
    <form class="toolbar" onSubmit=${change}>
      <label>${t("admin.newRoot")}<input name="root" id="root-input" size="40" value=${rootText ?? (st.configuredRoot || st.root || "")}
        onInput=${(e) => setRootText(e.target.value)} /></label>
      <button type="button" onClick=${() => setPicking(!picking)}>${t("admin.browse")}</button>
      <button type="submit" class="primary">${t("admin.changeRoot")}</button>
    </form>
    ${picking ? html`<${FolderPicker} onPick=${(p) => { setRootText(p); setPicking(false); }} />` : null}
    ${report && report.status ? html`<div id="root-report" role="status">
      <p>${t("root.status." + report.status)}</p>
      <p class="detail"><${Name} text=${report.oldRoot} /> → <${Name} text=${report.newRoot} />${report.filesCopied ? " · " + t("root.files", { n: report.filesCopied }) : ""}${report.sharesRemapped ? " · " + t("root.shares", { n: report.sharesRemapped }) : ""}</p>
      ${report.status === "needs_confirm" && report.message ? html`<p class="detail">${serverText(report.message)}</p>` : null}
      ${report.warning ? html`<p class="detail">${serverText(report.warning)}</p>` : null}</div>` : null}
    <${Dialog} ask=${ask} />
  <//>`;
}

function Terminals() {
  const s = useLoad(() => api("/api/terminals"));
  const act = (id, action) => s.act(() => api("/api/terminals/" + encodeURIComponent(id), { body: { action } }), t("admin.done"));
  const pair = (event) => {
    event.preventDefault();
    const code = event.target.code.value.trim();
    s.act(() => api("/api/auth/tv-pair/complete", { body: { code } }), t("admin.paired"));
  };
  return html`<${Card} id="terminals" title=${t("admin.terminals")} state=${s}>
    <p>${t("dash.terminals", { n: s.data?.online ?? 0 })}</p>
    <table class="reflow"><thead><tr><th>${t("admin.device")}</th><th>${t("admin.user")}</th><th>${t("admin.trust")}</th><th class="wide">${t("admin.lastSeen")}</th><th></th></tr></thead>
    <tbody>${(s.data?.items || []).map((d) => html`<tr data-id=${d.id}><td><${Name} text=${d.name} /><div class="detail"><${Name} text=${d.platform} /> · <${Name} text=${d.accessWay} /></div></td>
      <td data-label=${t("admin.user")}><${Name} text=${d.username} /></td><td class="trust" data-label=${t("admin.trust")}>${t("trust." + d.trust)}</td><td class="wide">${when(d.lastSeen)}</td>
      <td><button type="button" class="approve" onClick=${() => act(d.id, "approve")}>${t("admin.approve")}</button>
          <button type="button" class="revoke" onClick=${() => act(d.id, "revoke")}>${t("admin.revoke")}</button></td></tr>`)}</tbody></table>
    <form class="toolbar" id="tv-pair" onSubmit=${pair}>
      <label>${t("admin.tvCode")}<input name="code" inputmode="numeric" autocomplete="off" required /></label>
      <button type="submit" class="primary">${t("admin.tvApprove")}</button>
    </form>
  <//>`;
}

// Only what is known: "up to date" after a check that found nothing newer, never after a
// failed check or none at all.
function updateState(d) {
  if (d.checking) return t("admin.checking");
  const checked = when(d.checkedAt);
  let state;
  if (d.available) state = t("admin.updateAvailable");
  else if (/^asset_/.test(d.error || "")) state = t("admin.newerIncomplete", { version: d.latest });
  else if (d.error) state = t("admin.checkFailed", { when: checked || "—" });
  else if (!d.checkedAt) state = t("admin.notChecked");
  else state = t("admin.upToDate", { when: checked });
  const notes = [state];
  if (d.error && !/^asset_/.test(d.error)) notes.push(errorSentence({ code: d.error }));
  if (d.enabled === false) notes.push(t("admin.checksOff"));
  return notes.join(" · ");
}

function Update() {
  const s = useLoad(() => api("/api/update"));
  const d = s.data || {};
  return html`<${Card} id="update" title=${t("admin.update")} state=${s}>
    <dl class="facts">
      <dt>${t("admin.version")}</dt><dd>${d.current || "—"}</dd>
      <dt>${t("admin.latest")}</dt><dd>${d.latest || d.version || "—"}</dd>
      <dt>${t("admin.updateState")}</dt><dd id="update-state">${updateState(d)}</dd>
      <dt>${t("admin.applyRequested")}</dt><dd id="apply-requested">${d.applyRequested ? t("yes") : t("no")}</dd>
    </dl>
    <div class="toolbar">
      <button type="button" id="update-check" onClick=${() => s.act(() => api("/api/update/check", { body: {} }), t("admin.checking"))}>${t("admin.check")}</button>
      <button type="button" id="update-apply" onClick=${() => s.act(() => api("/api/update/apply", { body: { requested: !d.applyRequested } }), t("admin.done"))}>
        ${d.applyRequested ? t("admin.applyWithdraw") : t("admin.applyRequest")}</button>
    </div>
  <//>`;
}

// A site the server accepted may still fail to listen (its port taken): the answer's entry for
// it says so, and that is a failure, told with the server's reason.
function siteFailure(reply, id) {
  const site = (reply?.items || []).find((x) => x.id === id);
  if (site && site.enabled !== false && reply.masterEnabled !== false && !site.running)
    return { code: site.message || "site_not_running" };
  return null;
}

function Sites() {
  const s = useLoad(() => api("/api/http-sites"));
  const control = (body) => s.act(async () => {
    const reply = await api("/api/http-sites", { body });
    const failed = body.action === "start" && siteFailure(reply, body.id);
    if (failed) throw failed;
  }, t("admin.done"));
  const add = (event) => {
    event.preventDefault();
    const f = event.target;
    const id = f.siteId.value.trim();
    const items = (s.data?.items || []).map(({ running, message, url, ...keep }) => keep);
    items.push({ id, name: f.siteName.value.trim(), enabled: true, port: Number(f.port.value), root: f.root.value.trim() });
    s.act(async () => {
      const reply = await api("/api/http-sites", { method: "PUT", body: { items } });
      const failed = siteFailure(reply, id);
      if (failed) throw failed;
    }, t("admin.siteAdded"));
  };
  return html`<${Card} id="sites" title=${t("admin.sites")} state=${s}>
    <ul class="plain">${(s.data?.items || []).map((site) => html`<li data-id=${site.id}>
      <strong><${Name} text=${site.name || site.id} /></strong> · ${site.port} · <code><${Name} text=${site.root} /></code> · ${site.running ? t("svc.running") : t("svc.stopped")}
      ${site.message ? html` <span class="detail">${serverText(site.message)}</span>` : null}
      ${site.running ? html`<button type="button" onClick=${() => control({ action: "stop", id: site.id })}>${t("svc.stop")}</button>`
                     : html`<button type="button" onClick=${() => control({ action: "start", id: site.id })}>${t("svc.start")}</button>`}</li>`)}</ul>
    <form class="toolbar" onSubmit=${add}>
      <label>ID<input name="siteId" required pattern=${SITE_ID_PATTERN} /></label>
      <label>${t("files.name")}<input name="siteName" /></label>
      <label>${t("admin.port")}<input name="port" type="number" min="1" max="65535" value="8080" /></label>
      <label>${t("admin.siteRoot")}<input name="root" required /></label>
      <button type="submit">${t("admin.addSite")}</button>
    </form>
  <//>`;
}

// Browsers read a pattern with the "v" flag, where a "-" in a class must be escaped.
const SITE_ID_PATTERN = "[A-Za-z0-9_\\-]+";

function Orphans() {
  const s = useLoad(() => api("/api/windows-orphans"));
  const remove = (users, groups) => s.act(() => api("/api/windows-orphans", { body: { users, groups } }), t("admin.done"));
  const d = s.data || {};
  const none = !(d.users || []).length && !(d.groups || []).length;
  return html`<${Card} id="orphans" title=${t("admin.orphans")} state=${s}>
    ${none ? html`<p class="empty">${t("admin.noOrphans")}</p>` : null}
    <ul class="plain">${(d.users || []).map((u) => html`<li>👤 <${Name} text=${u.name} /> <button type="button" onClick=${() => remove([u.name], [])}>${t("files.delete")}</button></li>`)}
      ${(d.groups || []).map((g) => html`<li>👥 <${Name} text=${g.id} /> (${g.memberCount}) <button type="button" onClick=${() => remove([], [g.id])}>${t("files.delete")}</button></li>`)}</ul>
  <//>`;
}

export default function Admin() {
  return html`<h1>${t("nav.admin")}</h1>
    <${Services} /><${Storage} /><${Terminals} /><${Update} /><${Sites} /><${Orphans} />`;
}
