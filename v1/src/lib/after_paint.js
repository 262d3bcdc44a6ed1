// Runs `run` in a task once the next frame has been painted and the one after it has begun, so that
// the frame showing what was just committed, and whatever its own tasks do, come first. Answers the
// cancellation.
export function after_paint(run) {
  if (typeof requestAnimationFrame !== 'function') {
    const timer = setTimeout(run, 0);
    return () => clearTimeout(timer);
  }
  let timer = null;
  let frame = requestAnimationFrame(() => {
    frame = requestAnimationFrame(() => {
      timer = setTimeout(run, 0);
    });
  });
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}
