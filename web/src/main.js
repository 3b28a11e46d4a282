// Every page under /web/ is this one script: the address picks the page, loaded on demand.
import { render } from "preact";
import { useState, useEffect } from "preact/hooks";
import { html } from "./components/ui.js";
import { session, signInAddress } from "./api.js";
import { Layout } from "./components/layout.js";
import { showLang, t } from "./i18n/index.js";

const pages = {
  login: () => import("./pages/login.js"),
  dashboard: () => import("./pages/dashboard.js"),
  files: () => import("./pages/files.js"),
  trash: () => import("./pages/trash.js"),
  favorites: () => import("./pages/favorites.js"),
  search: () => import("./pages/search.js"),
  photos: () => import("./pages/photos.js"),
  media: () => import("./pages/media.js"),
  settings: () => import("./pages/settings.js"),
  users: () => import("./pages/users.js"),
  shares: () => import("./pages/shares.js"),
  admin: () => import("./pages/admin.js"),
};
export const adminPages = new Set(["users", "shares", "admin"]);

const name = (location.pathname.match(/^\/web\/([a-z]+)\/?/) || [])[1] || "dashboard";

function App() {
  const [, setVersion] = useState(0);
  const [page, setPage] = useState(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    (pages[name] || pages.dashboard)().then((module) => setPage(() => module.default), () => setFailed(true));
  }, []);
  const relabel = () => setVersion((v) => v + 1);
  if (failed) return html`<p class="error" role="alert">${t("err.network")}</p>`;
  if (!page) return html`<p class="loading" aria-busy="true">${t("loading")}</p>`;
  const Page = page;
  if (name === "login") return html`<${Page} relabel=${relabel} />`;
  return html`<${Layout} page=${name} relabel=${relabel}><${Page} /><//>`;
}

showLang();
if (name !== "login" && !session.token()) location.replace(signInAddress(""));
else render(html`<${App} />`, document.getElementById("app"));
