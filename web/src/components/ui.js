// Small shared pieces: the error box, a modal asking for text or a yes/no, sizes and dates.
import { h } from "preact";
import { useEffect, useRef } from "preact/hooks";
import htm from "htm";
import { t, errorSentence, errorCode, lang } from "../i18n/index.js";

export const html = htm.bind(h);

export function ErrorBox({ error }) {
  if (!error) return null;
  return html`<div class="error" role="alert">
    <p>${errorSentence(error)}</p>
    <p class="detail">${t("err.detail")}: <code>${errorCode(error)}</code></p>
  </div>`;
}

export function Notice({ text }) {
  return text ? html`<p class="notice" role="status">${text}</p>` : null;
}

export function bytes(count) {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let value = Number(count) || 0;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit++; }
  return (unit === 0 ? value : value.toFixed(1)) + " " + units[unit];
}

export function when(value) {
  if (!value) return "";
  const date = typeof value === "number" ? new Date(value < 1e12 ? value * 1000 : value) : new Date(value);
  return isNaN(date) ? String(value) : date.toLocaleString(lang() === "en" ? "en-GB" : "zh-CN");
}

// A modal: `ask` is { title, value?, confirm?, onDone(valueOrTrue|null) }.
export function Dialog({ ask }) {
  const input = useRef(null);
  const first = useRef(null);
  useEffect(() => { (input.current || first.current)?.focus(); }, [ask]);
  if (!ask) return null;
  const finish = (ok) => ask.onDone(ok ? (ask.value !== undefined ? input.current.value : true) : null);
  return html`<div class="overlay" onKeyDown=${(e) => e.key === "Escape" && finish(false)}>
    <form class="dialog" role="dialog" aria-modal="true" aria-label=${ask.title}
          onSubmit=${(e) => { e.preventDefault(); finish(true); }}>
      <h2>${ask.title}</h2>
      ${ask.text ? html`<p>${ask.text}</p>` : null}
      ${ask.value !== undefined ? html`<input ref=${input} name="value" value=${ask.value} aria-label=${ask.title} />` : null}
      <div class="buttons">
        <button type="submit" class="primary" ref=${first}>${ask.confirm || t("ok")}</button>
        <button type="button" onClick=${() => finish(false)}>${t("cancel")}</button>
      </div>
    </form>
  </div>`;
}

// Promise-style dialogs for a page that keeps `ask` in its state.
export function asker(setAsk) {
  return (options) => new Promise((resolve) => setAsk({ ...options, onDone: (v) => { setAsk(null); resolve(v); } }));
}
