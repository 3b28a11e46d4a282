// File, folder and share names as people typed them, shown so that they cannot disguise
// themselves or what stands beside them: each name is isolated from the text around it, and
// bidirectional control characters (an override turning "fdp.exe" into "exe.pdf") are shown
// as visible markers instead of acting.
import { html } from "./ui.js";

const controls = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

export const visibleName = (text) =>
  String(text ?? "").replace(controls, (c) => "⟨U+" + c.charCodeAt(0).toString(16).toUpperCase().padStart(4, "0") + "⟩");

const marker = /⟨U\+(061C|200E|200F|202[A-E]|206[6-9])⟩/g;

// A name as typed into a box that was given visibleName(original): the markers left in it stand
// for their characters again, so a rename that keeps them keeps the name as it was. The box left
// as it was given answers the original itself.
export function typedName(typed, original = "") {
  if (typed === null || typed === undefined) return typed;
  if (typed === visibleName(original)) return String(original);
  return String(typed).replace(marker, (_, hex) => String.fromCharCode(parseInt(hex, 16)));
}

export function Name({ text, className }) {
  return html`<bdi class=${className || undefined} dir="auto">${visibleName(text)}</bdi>`;
}
