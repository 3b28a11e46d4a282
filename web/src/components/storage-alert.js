// The storage disk gone, said on the pages whose lists live in the data folder (the trash, the
// favorites) and so would not fail by themselves.
import { useState, useEffect } from "preact/hooks";
import { html } from "./ui.js";
import { api } from "../api.js";
import { t } from "../i18n/index.js";

export function StorageAlert() {
  const [missing, setMissing] = useState(false);
  useEffect(() => { api("/api/health").then((d) => setMissing(d.storage === "missing"), () => {}); }, []);
  return missing ? html`<p class="error" role="alert" id="storage-missing">${t("err.storage_missing")}</p>` : null;
}
