// Builds the front end into a web root: one minified, hashed script set and style sheet under
// /web/assets/, and an index.html per page folder that loads them.
import { build } from "esbuild";
import { mkdirSync, rmSync, writeFileSync, readFileSync } from "node:fs";
import { dirname, join, basename, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const outFlag = process.argv.indexOf("--out");
const out = resolve(outFlag > 0 ? process.argv[outFlag + 1] : join(here, "..", "build", "web-root"));
export const pages = ["login", "dashboard", "files", "photos", "media", "trash", "favorites", "search",
                      "settings", "users", "shares", "admin"];

// The characters names may not hide, listed by the service's own rule (hidden_characters_table.cpp).
const tableFlag = process.argv.indexOf("--hidden-characters");
if (tableFlag < 0) {
  console.error("build.mjs: --hidden-characters <table> is required");
  process.exit(2);
}
const hiddenCharacters = readFileSync(process.argv[tableFlag + 1], "utf8").trim();
if (!/^(\\u\{[0-9a-f]+\}-?)+$/.test(hiddenCharacters)) {
  console.error("build.mjs: the hidden-character table is malformed");
  process.exit(2);
}

rmSync(join(out, "web"), { recursive: true, force: true });
const assets = join(out, "web", "assets");
const result = await build({
  entryPoints: { app: join(here, "src", "main.js"), style: join(here, "src", "style.css") },
  bundle: true,
  splitting: true,
  format: "esm",
  minify: true,
  target: ["chrome100", "firefox100", "safari15"],
  entryNames: "[name]-[hash]",
  chunkNames: "chunk-[hash]",
  outdir: assets,
  metafile: true,
  legalComments: "none",
  logLevel: "warning",
  define: { KOVA_HIDDEN_CHARACTERS: JSON.stringify(hiddenCharacters) },
});

const outputs = Object.entries(result.metafile.outputs);
const find = (entry) => basename(outputs.find(([, o]) => o.entryPoint && o.entryPoint.endsWith(entry))[0]);
const script = find("src/main.js");
const style = find("src/style.css");
const template = readFileSync(join(here, "src", "page.html"), "utf8")
  .replaceAll("{{script}}", "/web/assets/" + script)
  .replaceAll("{{style}}", "/web/assets/" + style);
for (const page of pages) {
  mkdirSync(join(out, "web", page), { recursive: true });
  writeFileSync(join(out, "web", page, "index.html"), template.replaceAll("{{page}}", page));
}
writeFileSync(join(out, "web", "index.html"), template.replaceAll("{{page}}", "dashboard"));
console.log("web root: " + out + " (" + script + ", " + style + ")");
