// An <img> whose bytes come from the API with the Authorization header (see imageUrl): the
// address in the page never holds the token. An image that leaves the page cancels its request.
import { useState, useEffect } from "preact/hooks";
import { html } from "./ui.js";
import { imageUrl, keptImage, forgetImage } from "../api.js";

export function AuthImg({ src, remember = true, ...rest }) {
  const [loaded, setLoaded] = useState({ src: "", address: "" });
  useEffect(() => {
    if (remember && keptImage(src)) return undefined;
    const stop = new AbortController();
    let own = "";
    imageUrl(src, stop.signal, remember).then((address) => {
      if (stop.signal.aborted) { if (!remember) forgetImage(address); return; }
      if (!remember) own = address;
      setLoaded({ src, address });
    }, () => {});
    return () => { stop.abort(); forgetImage(own); };
  }, [src]);
  // Only the address of this very source is shown, never the last one's while the next loads.
  const address = (loaded.src === src && loaded.address) || (remember && keptImage(src)) || "";
  return html`<img ...${rest} src=${address || undefined} data-loaded=${address ? "1" : undefined} />`;
}
