// An <img> whose bytes come from the API with the Authorization header (see imageUrl): the
// address in the page never holds the token. With `wait`, the fetch starts only once the image
// has stayed on screen that long, so tiles flying past while scrolling never ask at all; a tile
// that leaves cancels its request.
import { useState, useEffect } from "preact/hooks";
import { html } from "./ui.js";
import { imageUrl, keptImage, forgetImage } from "../api.js";

export function AuthImg({ src, wait = 0, remember = true, ...rest }) {
  const [address, setAddress] = useState(() => (remember ? keptImage(src) : undefined) || "");
  useEffect(() => {
    const known = remember && keptImage(src);
    if (known) { setAddress(known); return undefined; }
    setAddress("");
    const stop = new AbortController();
    let own = "";
    const timer = setTimeout(() => {
      imageUrl(src, stop.signal, remember).then((a) => {
        if (stop.signal.aborted) { if (!remember) forgetImage(a); return; }
        own = remember ? "" : a;
        setAddress(a);
      }, () => {});
    }, wait);
    return () => { clearTimeout(timer); stop.abort(); forgetImage(own); };
  }, [src]);
  return html`<img ...${rest} src=${address || undefined} data-loaded=${address ? "1" : undefined} />`;
}
