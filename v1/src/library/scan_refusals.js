// What the library refuses while a scan runs, and the toast that says so.
import { is_scan_running } from '../scan/scan_panel.js';

export const SCAN_REFUSALS = Object.freeze({
  edit: '扫描期间无法编辑歌曲信息',
  delete: '扫描期间无法删除文件',
  move: '扫描期间无法移动文件',
  queue: '扫描期间无法添加到播放列表',
});

// Runs the action unless a scan is running; then only the toast shows. Answers whether it ran.
export function unless_scanning(progress, action, show_toast, run) {
  if (is_scan_running(progress)) {
    show_toast?.(SCAN_REFUSALS[action], 2000);
    return false;
  }
  run();
  return true;
}
