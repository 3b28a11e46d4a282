// What the file pages share: path helpers, kinds of files, and links to open a folder.
import { encodeKept } from "../api.js";
export const join = (folder, name) => folder.replace(/\/+$/, "") + "/" + name;
export const parentOf = (path) => path.replace(/\/+$/, "").replace(/\/[^/]*$/, "") || "/";
export const baseName = (path) => path.replace(/\/+$/, "").split("/").pop();
export const folderLink = (path) => "/web/files/?path=" + encodeKept(path);

const kinds = {
  image: ["jpg", "jpeg", "png", "gif", "webp", "bmp", "svg", "heic", "heif"],
  video: ["mp4", "m4v", "mkv", "webm", "mov", "avi", "3gp", "ts"],
  audio: ["mp3", "m4a", "aac", "flac", "wav", "ogg", "oga", "opus"],
  text: ["txt", "log", "text", "md", "csv", "json", "xml", "yml", "yaml", "ini", "conf"],
};

export function kindOf(name) {
  const suffix = (name.match(/\.([^.]+)$/) || [])[1]?.toLowerCase() || "";
  for (const [kind, list] of Object.entries(kinds)) if (list.includes(suffix)) return kind;
  return "other";
}
