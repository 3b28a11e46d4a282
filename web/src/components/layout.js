// The frame around every signed-in page: navigation, language switch, sign-out, and the
// password change that a default password forces before anything else.
import { useState } from "preact/hooks";
import { html } from "./ui.js";
import { session, signOut } from "../api.js";
import { t, lang, setLang } from "../i18n/index.js";
import { ChangePassword } from "./password.js";
import { Name } from "./names.js";

const everyone = ["dashboard", "files", "photos", "media", "trash", "favorites", "search", "settings"];
const adminOnly = ["users", "shares", "admin"];

export function Layout({ page, relabel, children }) {
  const user = session.user() || {};
  const admin = session.isAdmin();
  const links = admin ? everyone.concat(adminOnly) : everyone;
  const switchLang = () => { setLang(lang() === "en" ? "zh" : "en"); relabel(); };
  // On a narrow screen the navigation folds behind a menu button.
  const [menu, setMenu] = useState(false);
  let body = children;
  if (user.mustChangePassword)
    body = html`<section><h1>${t("pw.forcedTitle")}</h1><p>${t("pw.forcedText")}</p>
      <${ChangePassword} forced=${true} onDone=${() => { session.update({ mustChangePassword: false }); relabel(); }} /></section>`;
  else if (adminOnly.includes(page) && !admin)
    body = html`<section><h1>${t("nav." + page)}</h1><p class="error" role="alert">${t("err.forbidden")}</p></section>`;
  return html`<a class="skip" href="#main">${t("skip")}</a>
    <header class=${"top" + (menu ? " open" : "")}>
      <span class="brand">KOVA</span>
      <button type="button" id="menu" class="menu" aria-expanded=${menu} aria-controls="main-nav" onClick=${() => setMenu(!menu)}>
        <span aria-hidden="true">☰</span> ${t("nav.menu")}</button>
      <nav id="main-nav" aria-label=${t("nav.label")}>
        ${links.map((p) => html`<a href=${"/web/" + p + "/"} aria-current=${p === page ? "page" : undefined}>${t("nav." + p)}</a>`)}
      </nav>
      <span class="who"><${Name} text=${user.username || ""} /></span>
      <button type="button" id="lang" lang=${lang() === "en" ? "zh-CN" : "en"} onClick=${switchLang}>${t("lang.other")}</button>
      <button type="button" id="logout" onClick=${signOut}>${t("signOut")}</button>
    </header>
    <main id="main">${body}</main>`;
}
