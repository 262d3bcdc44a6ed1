// The library list as a laid-out page has it, 300 px high, for the tests of the rows in sight: jsdom
// lays nothing out and has no ResizeObserver, so without this every row is drawn at once.
import { afterEach, beforeEach, vi } from 'vitest';

export function use_laid_out_list() {
  let height = null;
  beforeEach(() => {
    vi.stubGlobal(
      'ResizeObserver',
      class {
        observe() {}
        disconnect() {}
      },
    );
    height = vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockImplementation(function list_height() {
      return this.dataset.testid === 'track-list' ? 300 : 0;
    });
  });
  afterEach(() => {
    height?.mockRestore();
    vi.unstubAllGlobals();
  });
}
