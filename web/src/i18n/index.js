// Two languages, one table each; Chinese unless the visitor switched to English.
import zh from "./zh.js";
import en from "./en.js";
import { serviceNames, groupDescriptions, knownServerText } from "./server.js";

const LANG_KEY = "kova.lang";
const tables = { zh, en };

export const lang = () => (localStorage.getItem(LANG_KEY) === "en" ? "en" : "zh");

export function setLang(value) {
  localStorage.setItem(LANG_KEY, value);
  document.documentElement.lang = value === "en" ? "en" : "zh-CN";
}

// t("files.count", { n: 3 }) fills {n} in the text.
export function t(key, values) {
  let text = tables[lang()][key] ?? zh[key] ?? key;
  if (values) for (const [name, value] of Object.entries(values)) text = text.split("{" + name + "}").join(String(value));
  return text;
}

// A text the server wrote (a service's message, a status line): in the chosen language when
// the table knows it, else as the server wrote it.
export function serverText(text) {
  if (text === undefined || text === null || text === "") return "";
  return knownServerText(text, lang()) ?? String(text);
}

export const serviceName = (service) => serviceNames[service.id]?.[lang()] ?? serverText(service.name || service.id);
export const groupDescription = (group) => groupDescriptions[group.id]?.[lang()] ?? group.description ?? "";

// A code names an error ("port_in_use"); anything else is already a sentence.
export const isCode = (text) => /^[A-Za-z0-9_.-]+$/.test(text);

// A sentence for an error; the code itself stays for the detail line. The server's own
// sentences are shown in the chosen language when the table knows them, else as they are.
export function errorSentence(error) {
  const code = String((error && (error.code || error.message)) || "unknown");
  const known = tables[lang()]["err." + code] ?? zh["err." + code];
  if (known) return known;
  const said = knownServerText(code, lang());
  if (said) return said;
  if (!isCode(code)) return code;
  if (/^http_5/.test(code)) return t("err.server");
  return t("err.unknown");
}

export const errorCode = (error) => String((error && (error.code || error.message)) || "unknown");
