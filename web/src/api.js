// The one client of the REST API. The session token lives in localStorage so that new tabs and
// reloads keep it; a 401 anywhere ends the session and returns to the sign-in page.
const TOKEN_KEY = "kova.token";
const USER_KEY = "kova.user";

export const session = {
  token: () => localStorage.getItem(TOKEN_KEY) || "",
  user() {
    try { return JSON.parse(localStorage.getItem(USER_KEY) || "null"); } catch { return null; }
  },
  save(token, user) {
    localStorage.setItem(TOKEN_KEY, token);
    localStorage.setItem(USER_KEY, JSON.stringify(user));
  },
  update(fields) { localStorage.setItem(USER_KEY, JSON.stringify({ ...this.user(), ...fields })); },
  clear() { localStorage.removeItem(TOKEN_KEY); localStorage.removeItem(USER_KEY); },
  isAdmin() { return (this.user()?.group || "") === "kova_administrators"; },
};

export class ApiError extends Error {
  // retryAfter: the seconds a refusal asks to wait (its Retry-After), when it says.
  constructor(code, status, data, retryAfter = 0) {
    super(code);
    this.code = code;
    this.status = status;
    this.data = data;
    this.retryAfter = retryAfter;
  }
}

export function signInAddress(reason) {
  const next = location.pathname.startsWith("/web/login") ? "" : location.pathname + location.search;
  const query = new URLSearchParams();
  if (reason) query.set("reason", reason);
  if (next) query.set("next", next);
  return "/web/login/" + (query.size ? "?" + query : "");
}

// Several requests may meet the ended session at once: the first one decides where to go.
let ending = false;
function endSession() {
  if (ending) return;
  ending = true;
  const hadSession = !!session.token();
  session.clear();
  location.assign(signInAddress(hadSession ? "expired" : ""));
}

// A file name that is not UTF-8 comes from the server with each stray byte as U+DC80..U+DCFF:
// in an address that byte goes back as itself ("%E9"), where encodeURIComponent would throw.
export function encodeKept(text) {
  return String(text).replace(/[\udc80-\udcff]|[^\udc80-\udcff]+/g, (part) => {
    const code = part.charCodeAt(0);
    return part.length === 1 && code >= 0xdc80 && code <= 0xdcff ? "%" + (code - 0xdc00).toString(16).toUpperCase()
      : encodeURIComponent(part);
  });
}

// One character of UTF-8 starting at `at`: its length, or 0 for a stray byte.
function utf8Length(bytes, at) {
  for (let length = 1; length <= 4 && at + length <= bytes.length; length++) {
    try {
      const text = new TextDecoder("utf-8", { fatal: true }).decode(bytes.slice(at, at + length));
      if ([...text].length === 1) return length;
    } catch { /* not yet, or never, a character */ }
  }
  return 0;
}

// The query item `name` of this page's address, read as encodeKept wrote it.
export function queryItem(name) {
  for (const item of location.search.replace(/^\?/, "").split("&")) {
    const equals = item.indexOf("=");
    if (equals < 0 || item.slice(0, equals) !== name) continue;
    const encoded = item.slice(equals + 1);
    try {
      return decodeURIComponent(encoded);
    } catch {
      const bytes = new Uint8Array(unescape(encoded).split("").map((c) => c.charCodeAt(0) & 0xff));
      let text = "";
      for (let at = 0; at < bytes.length;) {
        const length = utf8Length(bytes, at);
        text += length ? new TextDecoder().decode(bytes.slice(at, at + length)) : String.fromCharCode(0xdc00 + bytes[at]);
        at += length || 1;
      }
      return text;
    }
  }
  return null;
}

// Query items are percent-encoded (the server reads "+" as itself, not as a space).
function withQuery(path, query) {
  if (!query) return path;
  const items = Object.entries(query).filter(([, v]) => v !== undefined && v !== null)
    .map(([k, v]) => encodeURIComponent(k) + "=" + encodeKept(v));
  return items.length ? path + "?" + items.join("&") : path;
}

// options: method, body (sent as JSON), query, partial (a 2xx answer with ok false is returned, not thrown).
export async function api(path, options = {}) {
  const headers = {};
  const token = session.token();
  if (token) headers.Authorization = "Bearer " + token;
  const init = { method: options.method || (options.body !== undefined ? "POST" : "GET"), headers };
  if (options.body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(options.body);
  }
  let reply;
  try {
    reply = await fetch(withQuery(path, options.query), init);
  } catch {
    throw new ApiError("network", 0);
  }
  let data = null;
  try { data = await reply.json(); } catch { /* not JSON */ }
  if (reply.status === 401 && path !== "/api/auth/login") {
    endSession();
    throw new ApiError("unauthorized", 401, data);
  }
  if (!reply.ok || !data || (data.ok === false && !options.partial))
    throw new ApiError((data && (data.error || data.errors?.[0]?.error)) || "http_" + reply.status, reply.status, data,
                       Number(reply.headers.get("Retry-After")) || 0);
  return data;
}

// Only an address that a media element or an HLS player fetches by itself carries the token:
// nothing a person can see, copy or bookmark does. Everything else sends the Authorization header.
export function tokenUrl(path, query = {}) {
  return withQuery(path, { ...query, access_token: session.token() });
}

export const rawUrl = (path, extra) => tokenUrl("/api/files/raw", { path, ...extra });
// Addresses without the token, fetched through `authFetch`.
export const rawPath = (path, extra) => withQuery("/api/files/raw", { path, ...extra });
export const thumbPath = (path, max = 320) => withQuery("/api/files/thumb", { path, max });

export function authFetch(url, init = {}) {
  const headers = { ...(init.headers || {}) };
  const token = session.token();
  if (token) headers.Authorization = "Bearer " + token;
  return fetch(url, { ...init, headers }).then((reply) => {
    if (reply.status === 401) { endSession(); throw new ApiError("unauthorized", 401); }
    return reply;
  });
}

async function blobOf(url, signal) {
  const reply = await authFetch(url, { signal });
  if (!reply.ok) throw new ApiError("http_" + reply.status, reply.status);
  return reply.blob();
}

// Hands one file to the browser's own download, which streams it to disk with its progress and
// its cancel: the API gives a short-lived address of that file alone, always an attachment, so
// the session token never goes into an address.
export async function downloadFile(path) {
  const { url } = await api("/api/files/download-link", { body: { path } });
  const link = document.createElement("a");
  link.href = url;
  link.download = "";
  document.body.append(link);
  link.click();
  link.remove();
}

// Images shown from the API (thumbnails, avatars, photos): fetched with the header, shown from
// an object address. At most IMAGE_SLOTS are in flight; the newest asked for goes first, and one
// whose tile has left (its signal aborted) is dropped from the queue. A kept image already on the
// wire is let finish, kept for a return: cancelling it would close its connection, and the next
// ask would wait for a new TLS handshake. A photo not kept is cancelled on the wire.
const IMAGE_SLOTS = 6;
const KEPT_IMAGES = 600;
const kept = new Map(); // url -> object address, oldest first
const waiting = [];
let inFlight = 0;

export const keptImage = (url) => kept.get(url);

function keep(url, address) {
  kept.set(url, address);
  while (kept.size > KEPT_IMAGES) {
    const [oldest, old] = kept.entries().next().value;
    kept.delete(oldest);
    URL.revokeObjectURL(old);
  }
}

function pump() {
  while (inFlight < IMAGE_SLOTS && waiting.length) {
    const job = waiting.pop();
    if (job.signal.aborted) { job.reject(new ApiError("cancelled", 0)); continue; }
    inFlight++;
    job.run().then(job.resolve, job.reject).finally(() => { inFlight--; pump(); });
  }
}

// An SVG becomes a data: address, which no tab opens as a page of this origin.
function addressOf(blob) {
  if (!/svg/i.test(blob.type)) return Promise.resolve(URL.createObjectURL(blob));
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(new ApiError("read_failed", 0));
    reader.readAsDataURL(blob);
  });
}

// Resolves to an address for <img src>. With `remember`, the address is kept for the next ask;
// without, the caller revokes it (forgetImage) when done.
export function imageUrl(url, signal, remember = true) {
  const known = kept.get(url);
  if (known) { kept.delete(url); kept.set(url, known); return Promise.resolve(known); }
  return new Promise((resolve, reject) => {
    const run = async () => {
      const address = await addressOf(await blobOf(url, remember ? undefined : signal));
      if (remember) keep(url, address);
      return address;
    };
    waiting.push({ run, signal, resolve, reject });
    signal.addEventListener("abort", () => {
      const at = waiting.findIndex((j) => j.run === run);
      if (at >= 0) { waiting.splice(at, 1); reject(new ApiError("cancelled", 0)); }
    }, { once: true });
    pump();
  });
}

export function forgetImage(address) {
  if (address && address.startsWith("blob:")) URL.revokeObjectURL(address);
}

// Streams one file to the logical path; onProgress(sent, total). Returns { done, cancel }.
// A replacement sent under a hidden name names the file it replaces (`replaces`), so that the
// service finishes the swap at its next start should the page not get to it.
export function upload(path, file, onProgress, replaces) {
  const xhr = new XMLHttpRequest();
  const done = new Promise((resolve, reject) => {
    xhr.open("POST", withQuery("/api/files/upload", replaces ? { path, replaces } : { path }));
    xhr.setRequestHeader("Authorization", "Bearer " + session.token());
    xhr.setRequestHeader("Content-Type", "application/octet-stream");
    xhr.upload.onprogress = (event) => onProgress(event.loaded, event.total || file.size);
    xhr.onload = () => {
      let data = null;
      try { data = JSON.parse(xhr.responseText); } catch { /* not JSON */ }
      if (xhr.status === 401) { endSession(); reject(new ApiError("unauthorized", 401)); return; }
      if (xhr.status >= 200 && xhr.status < 300 && data && data.ok) resolve(data);
      else reject(new ApiError((data && data.error) || "http_" + xhr.status, xhr.status, data));
    };
    xhr.onerror = () => reject(new ApiError("network", 0));
    xhr.onabort = () => reject(new ApiError("cancelled", 0));
    xhr.send(file);
  });
  return { done, cancel: () => xhr.abort() };
}

export async function signOut() {
  try { await api("/api/auth/logout", { body: {} }); } catch { /* the session ends here anyway */ }
  session.clear();
  location.assign("/web/login/");
}
