import { useMemo, useRef } from 'react';
import {
  delete_track_to_trash,
  move_track_to_directory,
  open_file_properties,
  scan_library_v2_command,
  update_track_metadata,
} from '../bridge.js';
import { failure_message } from '../lib/failure_message.js';
import { drop_track_tags, move_track_tags } from '../tags/tag_transfers.js';
import {
  apply_edited_track,
  apply_moved_track,
  batch_move_toast,
  edited_record,
  target_dir,
  without_track,
} from './track_updates.js';

// The tag writer's text for a file whose type it cannot tell; the system's dialog can still edit it.
export const NO_FORMAT_TEXT = 'No format could be determined from the provided file';
export const NO_FORMAT_TOAST = 'Metadata write failed (format not detectable). Opening Windows file properties...';

// The page's operations on track files and the list updates they make. `tracks` is the page's list
// and `set_tracks` its setter; `change_track_id` and `forget_deleted_track` are the player's.
export function useTrackActions({
  desktop,
  libraryRoot,
  tracks,
  set_tracks,
  set_tag_state,
  change_track_id,
  forget_deleted_track,
  show_toast,
}) {
  // Answers arrive after later renders: they act on what is current then.
  const latest = useRef({});
  latest.current = { desktop, libraryRoot, tracks, set_tracks, set_tag_state, change_track_id, forget_deleted_track, show_toast };

  return useMemo(() => {
    const now = () => latest.current;

    async function save_track_metadata(id, absPath, title, artist, album, fileName) {
      if (!now().desktop) {
        now().show_toast('仅桌面版支持编辑元数据');
        return;
      }
      let answer;
      try {
        answer = await update_track_metadata(absPath, title, artist, album, fileName);
      } catch (e) {
        const message = failure_message('edit', e);
        if (message.includes(NO_FORMAT_TEXT)) {
          now().show_toast(NO_FORMAT_TOAST, 6000);
          open_file_properties(absPath).catch(() => {});
        } else {
          now().show_toast(message, 3000);
        }
        return;
      }
      const record = edited_record(now().tracks.find((t) => t.id === id), answer);
      now().set_tracks((list) => apply_edited_track(list, id, record));
      // The library keeps a renamed track's id with its tags; a new id comes only for a track it
      // holds no record of, whose tags then have no other way to follow it.
      if (record.id !== id) {
        now().set_tag_state((s) => move_track_tags(s, id, record.id));
        now().change_track_id?.(id, record.id);
      }
      now().show_toast('已更新元数据');
    }

    async function delete_track_file(id, absPath, deleteLyric) {
      if (!now().desktop) {
        now().show_toast('仅桌面版支持删除文件');
        return;
      }
      try {
        await delete_track_to_trash(absPath, deleteLyric);
      } catch (e) {
        now().show_toast(failure_message('delete', e), 3000);
        return;
      }
      now().set_tracks((list) => without_track(list, id));
      now().set_tag_state((s) => drop_track_tags(s, id));
      now().forget_deleted_track?.(id);
      now().show_toast('已删除到回收站');
    }

    const replace_moved_track = (oldId, answer) => now().set_tracks((list) => apply_moved_track(list, oldId, answer));

    // The selected tracks of the filtered list, in list order, one move at a time. Each moved track
    // takes its new place in the list; the rest stay as they were.
    async function move_selected_tracks({ filteredTracks, selectedIds, path, clear_selection, close }) {
      const chosen = filteredTracks.filter((t) => selectedIds.has(t.id));
      if (chosen.length === 0) return;
      const target = target_dir(now().libraryRoot, path);
      const moved = [];
      let failures = 0;
      for (const track of chosen) {
        try {
          moved.push([track.id, await move_track_to_directory(track.absPath, target)]);
        } catch (e) {
          console.error(e);
          failures += 1;
        }
      }
      if (moved.length > 0) {
        now().set_tracks((list) => moved.reduce((acc, [oldId, answer]) => apply_moved_track(acc, oldId, answer), list));
      }
      now().show_toast(batch_move_toast(moved.length, failures), 2000);
      clear_selection?.();
      close?.();
    }

    // The quiet rescan: no progress, no panel. Answers the new list, or null when nothing was read.
    async function refresh_library_tracks() {
      const { desktop: inHost, libraryRoot: root } = now();
      if (!inHost || !root) return null;
      try {
        const { tracks: fresh } = await scan_library_v2_command(root);
        if (now().libraryRoot !== root) return null;
        now().set_tracks(fresh);
        return fresh;
      } catch (e) {
        console.error('刷新曲库失败:', e);
        return null;
      }
    }

    return { save_track_metadata, delete_track_file, replace_moved_track, move_selected_tracks, refresh_library_tracks };
  }, []);
}
