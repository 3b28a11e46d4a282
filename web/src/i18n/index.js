// Two languages, one table each: the one the visitor picked, else the one their browser prefers.
import zh from "./zh.js";
import en from "./en.js";
import { serviceNames, groupDescriptions, knownServerText } from "./server.js";

const LANG_KEY = "kova.language";
// Earlier pages stored "zh" on every visit, picked or not: only an "en" there was a pick.
const OLD_LANG_KEY = "kova.lang";
const tables = { zh, en };

// Chinese when the browser lists Chinese before English, else English.
export function browserLang(languages) {
  for (const tag of languages || []) {
    const primary = String(tag).toLowerCase().split(/[-_]/)[0];
    if (primary === "zh") return "zh";
    if (primary === "en") return "en";
  }
  return "en";
}

function pickedLang() {
  const picked = localStorage.getItem(LANG_KEY);
  if (picked === "zh" || picked === "en") return picked;
  return localStorage.getItem(OLD_LANG_KEY) === "en" ? "en" : "";
}

export const lang = () => pickedLang() || browserLang(navigator.languages?.length ? navigator.languages : [navigator.language]);

// Marks the document with the language it is shown in.
export function showLang() {
  document.documentElement.lang = lang() === "en" ? "en" : "zh-CN";
}

// The person's pick, remembered in this browser.
export function setLang(value) {
  localStorage.setItem(LANG_KEY, value === "en" ? "en" : "zh");
  localStorage.removeItem(OLD_LANG_KEY);
  showLang();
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
// A group as the household names it ("family"); the API's id ("kova_family") stays the value sent.
export const groupName = (id) => String(id ?? "").replace(/^kova_/, "");
export const groupDescription = (group) => groupDescriptions[group.id]?.[lang()] ?? group.description ?? "";

// A code names an error ("port_in_use"); anything else is already a sentence.
export const isCode = (text) => /^[A-Za-z0-9_.-]+$/.test(text);

// A sentence for an error; the code itself stays for the detail line. The server's own
// sentences are shown in the chosen language when the table knows them, else as they are.
export function errorSentence(error) {
  const sentence = plainErrorSentence(error);
  // A refusal that says when to come back (Retry-After) tells that time too.
  return error?.retryAfter > 0 ? sentence + " " + t("err.retryAfter", { n: error.retryAfter }) : sentence;
}

function plainErrorSentence(error) {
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
