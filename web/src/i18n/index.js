// Two languages, one table each; Chinese unless the visitor switched to English.
import zh from "./zh.js";
import en from "./en.js";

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

// A sentence for an error; the code itself stays for the detail line. The server's own texts
// (already sentences, in Chinese) are shown as they are.
export function errorSentence(error) {
  const code = String((error && (error.code || error.message)) || "unknown");
  const known = tables[lang()]["err." + code] ?? zh["err." + code];
  if (known) return known;
  if (/[^\x00-\x7f]/.test(code)) return code;
  if (/^http_5/.test(code)) return t("err.server");
  return t("err.unknown");
}

export const errorCode = (error) => String((error && (error.code || error.message)) || "unknown");
