// Home: the server's name, storage and the state of every service.
import { useState, useEffect } from "preact/hooks";
import { html, ErrorBox, bytes } from "../components/ui.js";
import { api } from "../api.js";
import { t, serviceName, serverText } from "../i18n/index.js";
import { Name } from "../components/names.js";

export function serviceState(s) {
  return s.paused ? t("svc.paused") : s.running ? t("svc.running") : t("svc.stopped");
}

export default function Dashboard() {
  const [data, setData] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => { api("/api/dashboard").then(setData, setError); }, []);
  if (error) return html`<${ErrorBox} error=${error} />`;
  if (!data) return html`<p aria-busy="true">${t("loading")}</p>`;
  const s = data.storage || {};
  const used = s.bytesTotal ? Math.round((s.bytesUsed / s.bytesTotal) * 100) : 0;
  return html`<h1 id="server-name"><${Name} text=${data.serverName} /></h1>
    <section class="card" id="storage">
      <h2>${t("dash.storage")}</h2>
      ${s.missing ? html`<p class="error" role="alert" id="storage-missing">${t("err.storage_missing")}</p>` : null}
      ${s.missing ? null : html`<progress max="100" value=${used} aria-label=${t("dash.storage")}></progress>
      <p id="storage-used">${t("dash.used", { used: bytes(s.bytesUsed), total: bytes(s.bytesTotal), free: bytes(s.bytesFree) })}</p>`}
      <p class="detail"><${Name} text=${s.root} /></p>
      <p>${t("dash.terminals", { n: data.terminalsOnline })}</p>
    </section>
    <section class="card">
      <h2>${t("dash.services")}</h2>
      <table class="reflow"><thead><tr><th>${t("svc.name")}</th><th>${t("svc.state")}</th><th>${t("svc.message")}</th></tr></thead>
        <tbody id="services">${(data.services || []).map((s) => html`<tr data-id=${s.id}>
          <td class="svc-name">${serviceName(s)}</td><td class="state" data-label=${t("svc.state")}>${serviceState(s)}</td>
          <td data-label=${t("svc.message")}>${serverText(s.message)}</td></tr>`)}</tbody>
      </table>
    </section>`;
}
