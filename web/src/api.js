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
  constructor(code, status, data) {
    super(code);
    this.code = code;
    this.status = status;
    this.data = data;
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

// Query items are percent-encoded (the server reads "+" as itself, not as a space).
function withQuery(path, query) {
  if (!query) return path;
  const items = Object.entries(query).filter(([, v]) => v !== undefined && v !== null)
    .map(([k, v]) => encodeURIComponent(k) + "=" + encodeURIComponent(v));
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
    throw new ApiError((data && (data.error || data.errors?.[0]?.error)) || "http_" + reply.status, reply.status, data);
  return data;
}

// Addresses that a media element, an image or a download link fetches by itself carry the token.
export function tokenUrl(path, query = {}) {
  return withQuery(path, { ...query, access_token: session.token() });
}

export const rawUrl = (path, extra) => tokenUrl("/api/files/raw", { path, ...extra });
export const thumbUrl = (path, max = 320) => tokenUrl("/api/files/thumb", { path, max });

// Streams one file to the logical path; onProgress(sent, total). Returns { done, cancel }.
export function upload(path, file, onProgress) {
  const xhr = new XMLHttpRequest();
  const done = new Promise((resolve, reject) => {
    xhr.open("POST", withQuery("/api/files/upload", { path }));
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
