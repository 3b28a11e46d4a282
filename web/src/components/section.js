// A titled card that loads its data and offers a reload to the actions inside it.
import { useState, useEffect, useCallback } from "preact/hooks";
import { html, ErrorBox, Notice } from "./ui.js";
import { t } from "../i18n/index.js";

export function useLoad(load) {
  const [data, setData] = useState(null);
  const [error, setError] = useState(null);
  const [notice, setNotice] = useState("");
  const reload = useCallback(() => load().then((d) => setData(d), setError), []);
  useEffect(() => { reload(); }, [reload]);
  // Runs one change; its error stays on screen, the data are reloaded either way.
  const act = async (work, message) => {
    setError(null);
    setNotice("");
    try {
      const reply = await work();
      if (message) setNotice(typeof message === "function" ? message(reply) : message);
    } catch (e) { setError(e); }
    await reload();
  };
  return { data, error, notice, reload, act, setError, setNotice };
}

export function Card({ id, title, state, children }) {
  return html`<section class="card" id=${id} aria-labelledby=${id + "-title"}>
    <h2 id=${id + "-title"}>${title}</h2>
    <${ErrorBox} error=${state.error} /><${Notice} text=${state.notice} />
    ${state.data === null && !state.error ? html`<p aria-busy="true">${t("loading")}</p>` : state.data ? children : null}
  </section>`;
}
