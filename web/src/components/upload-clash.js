// Uploads onto names already in the folder: the page asks before anything is replaced. Replace
// moves the present file into the trash first (restorable), keep both picks a free name,
// skip leaves the file out.
import { useRef } from "preact/hooks";
import { html, useModal } from "./ui.js";
import { t } from "../i18n/index.js";
import { Name, visibleName } from "./names.js";

// "name (2).ext", "name (3).ext", ...: the first not in `taken`. A leading dot is no suffix.
export function freeName(name, taken) {
  const dot = name.lastIndexOf(".");
  const [stem, suffix] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ""];
  for (let n = 2; ; n++) {
    const candidate = `${stem} (${n})${suffix}`;
    if (!taken.has(candidate)) return candidate;
  }
}

// `ask` is { name, folder (a folder holds the name), keep (the name keep both gives), rest (clashes
// after this one), onDone({ choice: "replace"|"keep"|"skip", all }) }.
export function ClashDialog({ ask }) {
  const box = useRef(null);
  const all = useRef(null);
  const escape = useRef(null);
  const finish = (choice) => ask.onDone({ choice, all: !!all.current?.checked });
  escape.current = () => finish("skip");
  useModal(box, ask, escape, () => box.current?.querySelector("#clash-keep"));
  if (!ask) return null;
  return html`<div class="overlay">
    <div class="dialog" role="dialog" aria-modal="true" aria-labelledby="clash-title" aria-describedby="clash-text" ref=${box} tabindex="-1" id="clash-dialog">
      <h2 id="clash-title">${ask.folder ? t("clash.folderTitle") : t("clash.title")}</h2>
      <p class="clash-name"><${Name} text=${ask.name} /></p>
      <p id="clash-text">${t(ask.folder ? "clash.folderText" : "clash.text", { name: visibleName(ask.keep) })}</p>
      ${ask.rest ? html`<label class="check"><input type="checkbox" id="clash-all" ref=${all} /> ${t("clash.all", { n: ask.rest })}</label>` : null}
      <div class="buttons">
        ${ask.folder ? null : html`<button type="button" id="clash-replace" onClick=${() => finish("replace")}>${t("clash.replace")}</button>`}
        <button type="button" class="primary" id="clash-keep" onClick=${() => finish("keep")}>${t("clash.keep")}</button>
        <button type="button" id="clash-skip" onClick=${() => finish("skip")}>${t("clash.skip")}</button>
      </div>
    </div>
  </div>`;
}

// The uploads to make of `files` into a folder holding `items`: [{ file, name, replace }].
// `ask(options)` answers a clash as ClashDialog does. An answer "for all" holds for the later
// clashes it can hold for (a folder is never replaced: it is kept beside instead).
export async function planUploads(files, items, ask) {
  const kinds = new Map(items.map((i) => [i.name, i.isDir ? "folder" : "file"]));
  const taken = new Set(kinds.keys());
  const clashes = new Set(files.map((f) => f.name).filter((n) => kinds.has(n))).size;
  const plan = [];
  let seen = 0;
  let standing = null;
  for (const file of files) {
    const kind = kinds.get(file.name);
    // A name new here, or one this batch already answered for: the file goes beside.
    if (!kind || plan.some((p) => p.file.name === file.name)) {
      const name = taken.has(file.name) ? freeName(file.name, taken) : file.name;
      taken.add(name);
      plan.push({ file, name, replace: false });
      continue;
    }
    seen++;
    const keep = freeName(file.name, taken);
    let choice = standing;
    if (!choice) {
      const answer = await ask({ name: file.name, folder: kind === "folder", keep, rest: clashes - seen });
      choice = answer.choice;
      if (answer.all) standing = choice;
    }
    if (choice === "replace" && kind === "folder") choice = "keep";
    if (choice === "skip") continue;
    const name = choice === "keep" ? keep : file.name;
    taken.add(name);
    plan.push({ file, name, replace: choice === "replace" });
  }
  return plan;
}
