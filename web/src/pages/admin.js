import { html } from "../components/ui.js";
import { t } from "../i18n/index.js";
export default function Page() { return html`<h1>${t("nav.admin")}</h1>`; }
