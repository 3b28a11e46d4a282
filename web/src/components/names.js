// File, folder, account and share names as people typed them, shown so that they cannot disguise
// themselves or what stands beside them: each name is isolated from the text around it, and
// characters that act instead of showing (a right-to-left override turning "fdp.exe" into
// "exe.pdf", a zero-width space making "pass\u200Bwords.txt" look like "passwords.txt", a
// control character) are shown as visible markers instead.
import { h } from "preact";

// The characters the service refuses in new names, put in when the front end is built from the
// service's own rule (server/accounts/name_characters): controls, format characters, default
// ignorable ones, white space but the plain space, separators, variation selectors, blanks.
/* global KOVA_HIDDEN_CHARACTERS */
const hidden = KOVA_HIDDEN_CHARACTERS;
const hiddenChars = new RegExp("[" + hidden + "]", "gu");
const hiddenChar = new RegExp("^[" + hidden + "]$", "u");

const markerOf = (c) => "⟨U+" + c.codePointAt(0).toString(16).toUpperCase().padStart(4, "0") + "⟩";

export const visibleName = (text) => String(text ?? "").replace(hiddenChars, markerOf);

const marker = /⟨U\+([0-9A-F]{4,6})⟩/g;

// The character a marker stands for; a marker of a character that shows stays as typed.
function unmark(typed, hex) {
  const code = parseInt(hex, 16);
  const c = code <= 0x10FFFF ? String.fromCodePoint(code) : "";
  return hiddenChar.test(c) ? c : typed;
}

// A name as typed into a box that was given visibleName(original): the markers left in it stand
// for their characters again, so a rename that keeps them keeps the name as it was. The box left
// as it was given answers the original itself.
export function typedName(typed, original = "") {
  if (typed === null || typed === undefined) return typed;
  if (typed === visibleName(original)) return String(original);
  return String(typed).replace(marker, unmark);
}

export function Name({ text, className }) {
  return h("bdi", { class: className || undefined, dir: "auto" }, visibleName(text));
}
