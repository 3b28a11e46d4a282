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
