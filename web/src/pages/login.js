// Sign-in. An administrator who signs in with the built-in first password must change it next.
import { useState } from "preact/hooks";
import { html, ErrorBox } from "../components/ui.js";
import { api, session } from "../api.js";
import { t, lang, setLang } from "../i18n/index.js";

const BUILTIN_ADMIN_PASSWORD = "maple735";

function nextAddress() {
  const next = new URLSearchParams(location.search).get("next") || "";
  return next.startsWith("/web/") && !next.startsWith("/web/login") ? next : "/web/dashboard/";
}

export default function Login({ relabel }) {
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const reason = new URLSearchParams(location.search).get("reason");
  const submit = async (event) => {
    event.preventDefault();
    const form = event.target;
    setError(null);
    setBusy(true);
    try {
      const reply = await api("/api/auth/login", { body: {
        username: form.username.value.trim(), password: form.password.value, terminalName: "Web", platform: "web", accessWay: "Web" } });
      const admin = reply.group === "kova_administrators";
      session.save(reply.token, { username: reply.username, group: reply.group,
                                  mustChangePassword: admin && form.password.value === BUILTIN_ADMIN_PASSWORD });
      location.assign(nextAddress());
    } catch (e) {
      setError(e);
      setBusy(false);
    }
  };
  return html`<main id="main" class="signin">
    <form class="card stack" id="login" onSubmit=${submit}>
      <h1>${t("login.title")}</h1>
      ${reason === "expired" ? html`<p class="notice" role="status" id="reason">${t("login.expired")}</p>` : null}
      <label>${t("login.username")}<input name="username" autocomplete="username" required /></label>
      <label>${t("login.password")}<input name="password" type="password" autocomplete="current-password" required /></label>
      <button type="submit" class="primary" disabled=${busy}>${t("login.submit")}</button>
      <div id="error"><${ErrorBox} error=${error} /></div>
      <button type="button" class="link" id="lang" lang=${lang() === "en" ? "zh-CN" : "en"} onClick=${() => { setLang(lang() === "en" ? "zh" : "en"); relabel(); }}>${t("lang.other")}</button>
    </form>
  </main>`;
}
