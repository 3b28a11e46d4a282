// What the pages share: the session token (kept for this browser tab only), API calls with it,
// and small DOM helpers that never parse server text as HTML.
"use strict";

const kova = {
  tokenKey: "kovaToken",

  token() { return sessionStorage.getItem(this.tokenKey) || ""; },
  setToken(token) { sessionStorage.setItem(this.tokenKey, token); },
  clearToken() { sessionStorage.removeItem(this.tokenKey); },

  toLogin() { window.location.href = "/web/login/"; },

  // GET or POST with the token; a 401 ends the session and opens the login page.
  async api(path, body) {
    const options = { headers: { "Authorization": "Bearer " + this.token() } };
    if (body !== undefined) {
      options.method = "POST";
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(body);
    }
    const reply = await fetch(path, options);
    if (reply.status === 401) {
      this.clearToken();
      this.toLogin();
      throw new Error("unauthorized");
    }
    const data = await reply.json();
    if (!data.ok) throw new Error(data.error || ("HTTP " + reply.status));
    return data;
  },

  el(tag, text, attributes) {
    const node = document.createElement(tag);
    if (text !== undefined && text !== null) node.textContent = String(text);
    for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, value);
    return node;
  },

  bytes(count) {
    const units = ["B", "KB", "MB", "GB", "TB"];
    let value = Number(count) || 0;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit++; }
    return (unit === 0 ? value : value.toFixed(1)) + " " + units[unit];
  },

  showError(error) {
    const box = document.getElementById("error");
    if (box) box.textContent = "出错了：" + error.message;
  },

  async logout() {
    try { await this.api("/api/auth/logout", {}); } catch (e) { /* the session ends here anyway */ }
    this.clearToken();
    this.toLogin();
  },
};
