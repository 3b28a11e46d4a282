// Changing one's own password: PATCH /api/users with the current one.
import { useState } from "preact/hooks";
import { html, ErrorBox, Notice } from "./ui.js";
import { api, session } from "../api.js";
import { t } from "../i18n/index.js";

export function ChangePassword({ forced, onDone }) {
  const [error, setError] = useState(null);
  const [done, setDone] = useState("");
  const submit = async (event) => {
    event.preventDefault();
    const form = event.target;
    setError(null);
    setDone("");
    if (form.password.value !== form.repeat.value) { setError({ code: "password_mismatch" }); return; }
    if (forced && form.password.value === form.current.value) { setError({ code: "password_same" }); return; }
    try {
      const user = session.user();
      await api("/api/users", { method: "PATCH", body: {
        username: user.username, currentPassword: form.current.value, password: form.password.value } });
      // A new password ends every session of the user: this one signs in again with it.
      const again = await api("/api/auth/login", { body: { username: user.username, password: form.password.value,
                                                           terminalName: "Web", platform: "web", accessWay: "Web" } });
      session.save(again.token, { ...user, mustChangePassword: false });
      form.reset();
      setDone(t("pw.changed"));
      onDone && onDone();
    } catch (e) { setError(e); }
  };
  return html`<form class="stack" id="password-form" onSubmit=${submit}>
    <label>${t("pw.current")}<input name="current" type="password" autocomplete="current-password" required /></label>
    <label>${t("pw.new")}<input name="password" type="password" autocomplete="new-password" required /></label>
    <label>${t("pw.repeat")}<input name="repeat" type="password" autocomplete="new-password" required /></label>
    <button type="submit" class="primary">${t("pw.submit")}</button>
    <${ErrorBox} error=${error} /><${Notice} text=${done} />
  </form>`;
}
