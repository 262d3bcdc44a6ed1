import { useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { Plus, Settings, X } from 'lucide-react';
import { useTheme } from '../../theme/ThemeProvider.jsx';
import { IconButton, useModalFocus } from '../ui/index.js';
import { TagManagerDialog } from './TagManagerDialog.jsx';
import { TrackTagSearch } from './TagGroups.jsx';
import { tags_of_track } from '../../tags/tag_state.js';
import { place_popup } from '../library/popup.js';
import { cn } from '../../lib/cn.js';

// The playing track's tags under its title, with a pop-up that toggles them one by one. The pop-up
// is a modal layer of its own (focus kept in it, Escape closes it), and the tag manager opened from it
// lies above it, also over the full-screen player.
export function TagPopover({ track, tagState, setTagState }) {
  const { config } = useTheme();
  const [open, setOpen] = useState(false);
  const [managerOpen, setManagerOpen] = useState(false);
  const [place, setPlace] = useState(null);
  const row = useRef(null);
  const popup = useRef(null);
  const trackId = track?.id;
  const tags = tags_of_track(tagState, trackId);

  const close = () => setOpen(false);
  const show = () => {
    const r = row.current.getBoundingClientRect();
    setPlace(place_popup({ left: r.left, top: r.top, bottom: r.bottom }, 384, 8));
    setOpen(true);
  };
  const shown = open && place != null;
  useModalFocus(popup, { open: shown, onEscape: close });

  return (
    <div ref={row} className="flex flex-wrap items-center gap-1.5" data-testid="tag-popover">
      {tags.length === 0 ? (
        <span className={cn('text-xs', config.textMuted)}>未添加标签</span>
      ) : (
        tags.map(({ tag }) => (
          <span key={tag.id} className={cn('rounded-full border px-2 py-0.5 text-xs', config.border)}>
            {tag.name}
          </span>
        ))
      )}
      {setTagState && trackId != null ? (
        <button
          type="button"
          title="添加标签"
          aria-label="添加标签"
          className={cn('inline-flex h-5 w-5 items-center justify-center rounded-full border', config.border, config.hoverBg)}
          onClick={show}
        >
          <Plus size={12} />
        </button>
      ) : null}
      {shown
        ? createPortal(
            <div className="fixed inset-0 z-40" data-testid="tag-popover-layer" onClick={close}>
              <div
                ref={popup}
                role="dialog"
                aria-label="设置标签"
                tabIndex={-1}
                className={cn('fixed flex flex-col overflow-hidden rounded-xl border p-3 shadow-xl outline-none', config.cardBg, config.border, config.text)}
                style={{ left: place.left, top: place.top, bottom: place.bottom, width: place.width, maxHeight: place.maxHeight }}
                onClick={(e) => e.stopPropagation()}
              >
                <div className="mb-2 flex items-center justify-between">
                  <span className="text-sm font-semibold">设置标签</span>
                  <span className="flex items-center gap-1">
                    <IconButton label="配置标签" className="p-1" onClick={() => setManagerOpen(true)}>
                      <Settings size={14} />
                    </IconButton>
                    <IconButton label="关闭" className="p-1" onClick={close}>
                      <X size={14} />
                    </IconButton>
                  </span>
                </div>
                <TrackTagSearch trackId={trackId} tagState={tagState} setTagState={setTagState} autoFocus />
              </div>
            </div>,
            document.body,
          )
        : null}
      {createPortal(
        <TagManagerDialog open={managerOpen} onClose={() => setManagerOpen(false)} state={tagState} setState={setTagState} />,
        document.body,
      )}
    </div>
  );
}
