// Personal settings (password, language); administrators also get the system settings.
import { html } from "../components/ui.js";
import { t } from "../i18n/index.js";
import { ChangePassword } from "../components/password.js";

export default function Settings() {
  return html`<h1>${t("nav.settings")}</h1>
    <section class="card"><h2>${t("pw.title")}</h2><${ChangePassword} /></section>`;
}
