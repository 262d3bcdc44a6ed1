import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { useTheme } from '../../theme/ThemeProvider.jsx';
import { TagChip, useModalFocus } from '../ui/index.js';
import { groups_matching, resolve_tag_color } from '../../tags/tag_state.js';
import { place_popup } from './popup.js';
import { TagSearchPanel } from '../tags/TagGroups.jsx';
import { cn } from '../../lib/cn.js';

const same_members = (a, b) => a.length === b.length && a.every((id) => b.includes(id));

// The "+" pop-up of a row: edits a working copy of the track's tags and hands it over when closed by
// a press outside it (or Escape), only when the members changed. Once placed it is a modal layer of
// its own: focus goes to its search field and stays inside it, and returns to "+" when it closes.
export function RowTagPicker({ anchor, trackTags, tagState, onCommit, onClose, restart }) {
  const { config } = useTheme();
  const [working, setWorking] = useState(() => [...trackTags]);
  const [search, setSearch] = useState('');
  const [place, setPlace] = useState(null);
  const box = useRef(null);

  // "+" while open starts over from the track's current tags.
  useEffect(() => {
    setWorking([...trackTags]);
    // Only a new restart count, not every new list of the same tags.
  }, [restart]);

  const latest = useRef({});
  latest.current = { working, trackTags, onCommit, onClose };
  const close = () => {
    const { working: w, trackTags: t, onCommit: commit, onClose: done } = latest.current;
    if (!same_members(w, t)) commit(w);
    done();
  };

  useLayoutEffect(() => {
    if (anchor) setPlace(place_popup(anchor.getBoundingClientRect(), 480));
  }, [anchor]);
  // Focus can only enter it once it is placed: until then it is not visible.
  useModalFocus(box, { open: place != null, onEscape: close, returnTo: () => anchor });

  useEffect(() => {
    const onDown = (e) => {
      if (box.current?.contains(e.target) || anchor?.contains(e.target)) return;
      close();
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [anchor]);

  const groups = useMemo(() => groups_matching(tagState, search), [tagState, search]);
  const toggle = (id) => setWorking((w) => (w.includes(id) ? w.filter((x) => x !== id) : [...w, id]));

  return createPortal(
    <div
      ref={box}
      role="dialog"
      aria-label="添加或编辑标签"
      data-testid="row-tag-picker"
      tabIndex={-1}
      className={cn('fixed z-40 flex flex-col overflow-hidden rounded-xl border p-3 shadow-xl outline-none', config.cardBg, config.border, config.text)}
      style={place ? { left: place.left, top: place.top, bottom: place.bottom, width: place.width, maxHeight: place.maxHeight } : { visibility: 'hidden' }}
    >
      <TagSearchPanel
        search={search}
        onSearch={setSearch}
        groups={groups}
        renderTag={(t, group) => (
          <TagChip
            key={t.id}
            color={resolve_tag_color(t.color, group.color)}
            active={working.includes(t.id)}
            aria-pressed={working.includes(t.id)}
            onClick={() => toggle(t.id)}
          >
            {t.name}
          </TagChip>
        )}
      />
    </div>,
    document.body,
  );
}
