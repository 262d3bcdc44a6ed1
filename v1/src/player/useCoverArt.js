import { useEffect, useState } from 'react';
import { get_cover_art } from '../bridge.js';

// The embedded picture of a track as an object URL, or null. The URL is released when the path
// changes or the view goes away; an answer for a path that is no longer asked for is dropped.
export function useCoverArt(absPath) {
  const [cover, setCover] = useState({ path: null, url: null });

  useEffect(() => {
    if (!absPath) return undefined;
    let current = true;
    let url = null;
    get_cover_art(absPath).then(
      (art) => {
        if (!current || !art) return;
        url = URL.createObjectURL(new Blob([new Uint8Array(art.data)], { type: art.mime }));
        setCover({ path: absPath, url });
      },
      () => {},
    );
    return () => {
      current = false;
      if (url) {
        URL.revokeObjectURL(url);
        // Never hand out a released URL, also when the same path is asked for again.
        setCover({ path: null, url: null });
      }
    };
  }, [absPath]);

  return absPath && cover.path === absPath ? cover.url : null;
}
