// What each caller shows for a failed command. A native command rejects with its plain error text;
// some callers show that text, others only an error object's message and a fixed text otherwise.
export const FAILURE_RULES = Object.freeze({
  // The metadata editor's toast: the text itself, so the tag writer's message reaches the user.
  edit: { texts: true, fallback: '更新失败' },
  delete: { texts: false, fallback: '删除失败' },
  move: { texts: false, fallback: '移动文件失败' },
  check: { texts: false, fallback: '检测失败' },
  // The duplicate deletion's confirmation: the command lists which files failed and why.
  batchDelete: { texts: true, fallback: '删除失败' },
});

export function failure_message(caller, e) {
  const rule = FAILURE_RULES[caller];
  if (e instanceof Error) return e.message;
  if (rule.texts && typeof e === 'string') return e;
  return rule.fallback;
}

// A failure's text: an error's message, a text as it is, else the value as JSON or as text.
export function failure_text(e) {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  try {
    const json = JSON.stringify(e);
    if (json !== undefined) return json;
  } catch {
    // fall through to the plain conversion
  }
  return String(e);
}
