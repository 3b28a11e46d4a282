// Small shared pieces: the error box, a modal asking for text or a yes/no, sizes and dates.
import { h } from "preact";
import { useEffect, useRef } from "preact/hooks";
import htm from "htm";
import { t, errorSentence, errorCode, isCode, lang } from "../i18n/index.js";
// The server's sentences may quote a name: its hidden characters are marked there too.
import { visibleName } from "./names.js";

export const html = htm.bind(h);

export function ErrorBox({ error }) {
  if (!error) return null;
  const code = errorCode(error);
  return html`<div class="error" role="alert">
    <p>${visibleName(errorSentence(error))}</p>
    ${isCode(code) ? html`<p class="detail">${t("err.detail")}: <code>${code}</code></p>` : null}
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

const focusable = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea, [tabindex]:not([tabindex="-1"])';

// While a modal is open: focus starts inside it and Tab stays inside it, Escape closes it
// wherever focus went, and focus returns to where it was when the modal closes.
export function useModal(box, open, onEscape, initial) {
  useEffect(() => {
    if (!open) return undefined;
    const before = document.activeElement;
    const inside = () => box.current && box.current.contains(document.activeElement);
    if (!inside()) (initial?.() || box.current?.querySelector(focusable) || box.current)?.focus();
    const keys = (event) => {
      if (!box.current) return;
      if (event.key === "Escape") { event.preventDefault(); onEscape.current(); return; }
      if (event.key !== "Tab") return;
      const list = [...box.current.querySelectorAll(focusable)].filter((el) => el.offsetParent !== null || el === document.activeElement);
      if (!list.length) { event.preventDefault(); box.current.focus(); return; }
      const first = list[0];
      const last = list[list.length - 1];
      if (!inside()) { event.preventDefault(); (event.shiftKey ? last : first).focus(); }
      else if (event.shiftKey && document.activeElement === first) { event.preventDefault(); last.focus(); }
      else if (!event.shiftKey && document.activeElement === last) { event.preventDefault(); first.focus(); }
    };
    document.addEventListener("keydown", keys, true);
    return () => {
      document.removeEventListener("keydown", keys, true);
      if (before && before.isConnected && typeof before.focus === "function") before.focus();
    };
  }, [open]);   // `open` is the thing shown: a new one starts afresh
}

// A modal: `ask` is { title, text?, value?, secret?, confirm?, onDone(valueOrTrue|null) }; a
// `secret` value is typed into a password field. The value only starts the field: a page that
// renders again meanwhile (a poll) never puts it back over what the person typed.
export function Dialog({ ask }) {
  const input = useRef(null);
  const first = useRef(null);
  const box = useRef(null);
  const finish = (ok) => ask && ask.onDone(ok ? (ask.value !== undefined ? input.current.value : true) : null);
  const escape = useRef(null);
  escape.current = () => finish(false);
  useModal(box, ask, escape, () => input.current || first.current);
  if (!ask) return null;
  return html`<div class="overlay">
    <form class="dialog" role="dialog" aria-modal="true" aria-label=${ask.title} ref=${box} tabindex="-1"
          onSubmit=${(e) => { e.preventDefault(); finish(true); }}>
      <h2>${ask.title}</h2>
      ${ask.text ? html`<p>${ask.text}</p>` : null}
      ${ask.value !== undefined ? html`<input ref=${input} name="value" defaultValue=${ask.value} aria-label=${ask.title}
          type=${ask.secret ? "password" : "text"} autocomplete=${ask.secret ? "new-password" : "off"} />` : null}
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
