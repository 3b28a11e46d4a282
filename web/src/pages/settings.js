// Personal settings (password, language); administrators also change the system settings.
import { html } from "../components/ui.js";
import { api, session } from "../api.js";
import { t, lang, setLang } from "../i18n/index.js";
import { ChangePassword } from "../components/password.js";
import { useLoad, Card } from "../components/section.js";

const PROFILES = ["480p", "720p", "1080p", "4k"];

function SystemSettings() {
  const s = useLoad(() => api("/api/settings"));
  const d = s.data || {};
  const save = (event) => {
    event.preventDefault();
    const f = event.target;
    const body = {};
    const put = (key, value, old) => { if (JSON.stringify(value) !== JSON.stringify(old)) body[key] = value; };
    put("serverName", f.serverName.value.trim(), d.serverName);
    put("httpPort", Number(f.httpPort.value), d.httpPort);
    const tls = { enabled: f.tlsEnabled.checked };
    if (f.tlsRegenerate.checked) tls.regenerate = true;
    if (tls.enabled !== !!d.tls?.enabled || tls.regenerate) body.tls = tls;
    const duckdns = { enabled: f.ddnsEnabled.checked, domain: f.ddnsDomain.value.trim() };
    if (f.ddnsToken.value.trim()) duckdns.token = f.ddnsToken.value.trim();
    if (duckdns.enabled !== !!d.duckdns?.enabled || duckdns.domain !== (d.duckdns?.domain || "") || duckdns.token) body.duckdns = duckdns;
    const media = { autoScan: f.autoScan.checked, preset: f.preset.value,
                    autoProfiles: PROFILES.filter((p) => f["profile-" + p].checked), processPriority: f.priority.value };
    if (media.autoScan !== d.media?.autoScan || media.preset !== d.media?.preset || media.processPriority !== d.media?.processPriority
        || JSON.stringify(media.autoProfiles) !== JSON.stringify(d.media?.autoProfiles)) body.media = media;
    const updates = { enabled: f.updEnabled.checked, autoDownload: f.updAuto.checked, checkIntervalHours: Number(f.updHours.value) };
    if (updates.enabled !== d.updates?.enabled || updates.autoDownload !== d.updates?.autoDownload
        || updates.checkIntervalHours !== d.updates?.checkIntervalHours) body.updates = updates;
    s.act(async () => {
      const reply = await api("/api/settings", { method: "PATCH", body });
      if (reply.restartingHttp && body.httpPort) {
        // The listener comes back on the new port: follow it there.
        setTimeout(() => location.assign(location.protocol + "//" + location.hostname + ":" + body.httpPort + location.pathname), 1500);
      }
      return reply;
    }, (reply) => (reply.restartingHttp ? t("set.savedRestart") : t("set.saved")));
  };
  return html`<${Card} id="system" title=${t("set.system")} state=${s}>
    <form class="stack wide-form" id="settings-form" onSubmit=${save}>
      <label>${t("set.serverName")}<input name="serverName" value=${d.serverName} /></label>
      <fieldset><legend>${t("set.network")}</legend>
        <p class="notice" role="note">${t("set.restartWarning")}</p>
        <label>${t("set.httpPort")}<input name="httpPort" type="number" min="1" max="65535" value=${d.httpPort} /></label>
        <label class="check"><input type="checkbox" name="tlsEnabled" checked=${!!d.tls?.enabled} /> ${t("set.tls")}</label>
        <label class="check"><input type="checkbox" name="tlsRegenerate" /> ${t("set.tlsRegenerate")}</label>
        <p class="detail">${t("set.certificate")}: ${d.certificate?.subject || d.certificate?.commonName || ""} ${d.certificate?.notAfter || d.certificate?.expires || ""}</p>
      </fieldset>
      <fieldset><legend>DuckDNS</legend>
        <label class="check"><input type="checkbox" name="ddnsEnabled" checked=${!!d.duckdns?.enabled} /> ${t("set.enabled")}</label>
        <label>${t("set.domain")}<input name="ddnsDomain" value=${d.duckdns?.domain || ""} /></label>
        <label>${t("set.token")}<input name="ddnsToken" type="password" autocomplete="off" placeholder=${d.duckdns?.tokenConfigured ? t("set.tokenKept") : ""} /></label>
      </fieldset>
      <fieldset><legend>${t("nav.media")}</legend>
        <label class="check"><input type="checkbox" name="autoScan" checked=${!!d.media?.autoScan} /> ${t("set.autoScan")}</label>
        <div>${t("set.profiles")}: ${PROFILES.map((p) => html`<label class="check"><input type="checkbox" name=${"profile-" + p} checked=${(d.media?.autoProfiles || []).includes(p)} /> ${p}</label> `)}</div>
        <label>${t("set.preset")}<select name="preset" value=${d.media?.preset}>${["ultrafast", "superfast", "veryfast", "faster", "fast", "medium"].map((p) => html`<option>${p}</option>`)}</select></label>
        <label>${t("set.priority")}<select name="priority" value=${d.media?.processPriority}>${["idle", "belowNormal", "normal"].map((p) => html`<option value=${p}>${t("set.priority." + p)}</option>`)}</select></label>
      </fieldset>
      <fieldset><legend>${t("admin.update")}</legend>
        <label class="check"><input type="checkbox" name="updEnabled" checked=${!!d.updates?.enabled} /> ${t("set.enabled")}</label>
        <label class="check"><input type="checkbox" name="updAuto" checked=${!!d.updates?.autoDownload} /> ${t("set.autoDownload")}</label>
        <label>${t("set.checkHours")}<input name="updHours" type="number" min="0" value=${d.updates?.checkIntervalHours} /></label>
      </fieldset>
      <button type="submit" class="primary">${t("save")}</button>
    </form>
  <//>`;
}

export default function Settings() {
  return html`<h1>${t("nav.settings")}</h1>
    <section class="card"><h2>${t("pw.title")}</h2><${ChangePassword} /></section>
    <section class="card"><h2>${t("set.language")}</h2>
      <label>${t("set.language")}<select id="language" value=${lang()} onChange=${(e) => { setLang(e.target.value); location.reload(); }}>
        <option value="zh" lang="zh-CN">中文</option><option value="en" lang="en">English</option></select></label></section>
    ${session.isAdmin() ? html`<${SystemSettings} />` : null}`;
}
