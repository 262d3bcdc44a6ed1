// What the scan progress panel remembers between progress records, and how each record changes it.
// Pure functions, so that the step rules can be checked without rendering.

export const SCAN_STEPS = [
  { id: 'start', label: '准备扫描', description: null },
  { id: 'listing', label: '发现文件', description: '遍历目录并读取元数据' },
  { id: 'fingerprint', label: '计算文件指纹', description: '生成文件唯一标识' },
  { id: 'acoustid', label: '计算声纹', description: '识别音乐内容' },
  { id: 'complete', label: '完成', description: null },
];

export function initial_panel_memory() {
  return {
    steps: SCAN_STEPS.map((s) => ({ id: s.id, status: 'pending', startTime: null, endTime: null, message: null })),
    phaseTimes: {},
    currentPath: '',
    current: 0,
    total: 0,
  };
}

// A scan runs while its last record is there and is neither the end nor a failure.
export function is_scan_running(progress) {
  return progress != null && progress.phase !== 'complete' && progress.phase !== 'error';
}

// Ends a step at `stamp`, never before it began: the page's own first record and the native ones
// come from two clocks, so a step can end at a time a little before its start.
function end_step(step, stamp, status = 'completed') {
  step.status = status;
  step.endTime = step.startTime != null ? Math.max(stamp, step.startTime) : stamp;
}

export function reduce_panel_memory(memory, progress, now = Date.now()) {
  const phase = progress.phase;
  const current = Number(progress.current) || 0;
  const total = Number(progress.total) || 0;
  const stamp = typeof progress.timestamp === 'number' ? progress.timestamp : now;
  const steps = memory.steps.map((s) => ({ ...s }));
  const phaseTimes = { ...memory.phaseTimes };

  const index = steps.findIndex((s) => s.id === phase);
  if (index >= 0) {
    const step = steps[index];
    if (step.status !== 'running' && step.status !== 'completed') {
      phaseTimes[phase] = stamp;
    }
    step.status = 'running';
    step.startTime = phaseTimes[phase] ?? stamp;
    if (step.endTime != null && step.startTime > step.endTime) step.startTime = step.endTime;
    step.message = progress.message ? progress.message : null;
    for (let i = 0; i < index; i += 1) {
      if (steps[i].status !== 'completed') end_step(steps[i], stamp);
    }
  }
  if (phase === 'complete' || phase === 'error') {
    const own = steps.find((s) => s.id === phase);
    if (own) end_step(own, stamp, phase === 'error' ? 'error' : 'completed');
    for (let i = 0; i < steps.length - 1; i += 1) {
      if (steps[i].status === 'running') end_step(steps[i], stamp);
    }
  }

  const next = { steps, phaseTimes, currentPath: memory.currentPath, current: memory.current, total: memory.total };
  if (progress.path) next.currentPath = progress.path;
  if (total > 0) {
    next.current = current;
    next.total = total;
  }
  return next;
}

// The panel's state after one more record: the record itself and the memory it leaves. Every
// record goes through here as it arrives, so records that arrive between two renders all count. A
// null record hides the panel and forgets everything.
export function next_panel_state(state, { progress, now }) {
  if (!progress) return { progress: null, memory: initial_panel_memory() };
  return { progress, memory: reduce_panel_memory(state.memory, progress, now) };
}

export function initial_panel_state() {
  return { progress: null, memory: initial_panel_memory() };
}

export function panel_percentage(memory) {
  if (!(memory.total > 0)) return 0;
  return Math.min(100, Math.round((memory.current / memory.total) * 100));
}

// Whole seconds between two times, rounded: "59秒", "2分5秒".
export function format_duration(startMs, endMs) {
  const seconds = Math.round((endMs - startMs) / 1000);
  if (seconds < 60) return `${seconds}秒`;
  return `${Math.floor(seconds / 60)}分${seconds % 60}秒`;
}

export function format_clock(ms) {
  return new Date(ms).toLocaleTimeString('zh-CN', {
    hour12: false,
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
  });
}

// The text after the last "/", else the whole path.
export function file_name_of(path) {
  if (!path) return '';
  const i = path.lastIndexOf('/');
  return i >= 0 ? path.slice(i + 1) : path;
}
