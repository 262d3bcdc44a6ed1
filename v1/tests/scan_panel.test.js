import { describe, expect, it } from 'vitest';
import {
  file_name_of,
  format_duration,
  initial_panel_memory,
  is_scan_running,
  panel_percentage,
  reduce_panel_memory,
} from '../src/scan/scan_panel.js';

const run = (records, now = 1_000) =>
  records.reduce((m, r, i) => reduce_panel_memory(m, r, now + i), initial_panel_memory());
const statuses = (m) => m.steps.map((s) => s.status[0]).join('');

describe('scan panel memory', () => {
  // p = pending, r = running, c = completed
  it.each([
    ['the page\'s own first record', [{ phase: 'listing', current: 0 }], 'crppp'],
    ['a native start', [{ phase: 'start', timestamp: 5 }], 'rpppp'],
    ['start, then listing', [{ phase: 'start' }, { phase: 'listing' }], 'crppp'],
    ['straight to acoustid', [{ phase: 'listing' }, { phase: 'acoustid' }], 'cccrp'],
    ['all five phases', ['start', 'listing', 'fingerprint', 'acoustid', 'complete'].map((phase) => ({ phase })), 'ccccc'],
    ['an unchanged library: no fingerprint records', ['start', 'listing', 'complete'].map((phase) => ({ phase })), 'ccccc'],
    ['a failure before any native record', [{ phase: 'listing' }, { phase: 'error', message: 'x' }], 'ccppp'],
    ['a failure during fingerprints', [{ phase: 'listing' }, { phase: 'fingerprint' }, { phase: 'error' }], 'cccpp'],
  ])('%s', (_, records, expected) => {
    expect(statuses(run(records))).toBe(expected);
  });

  it('keeps the first time of a phase, ends earlier steps at the record time and keeps the message', () => {
    const m = run([
      { phase: 'start', timestamp: 100 },
      { phase: 'listing', timestamp: 200, message: '' },
      { phase: 'listing', timestamp: 300, message: 'found 3' },
      { phase: 'fingerprint', timestamp: 900 },
      { phase: 'complete', timestamp: 1500, message: 'Added 3 tracks, modified 0, removed 0' },
    ]);
    const [start, listing, fingerprint, acoustid, complete] = m.steps;
    expect(start).toMatchObject({ status: 'completed', startTime: 100, endTime: 200 });
    expect(listing).toMatchObject({ status: 'completed', startTime: 200, endTime: 900, message: 'found 3' });
    expect(fingerprint).toMatchObject({ startTime: 900, endTime: 1500 });
    expect(acoustid).toMatchObject({ status: 'completed', startTime: null, endTime: 1500 });
    expect(complete).toMatchObject({ status: 'completed', startTime: 1500, endTime: 1500 });
    expect(complete.message).toBe('Added 3 tracks, modified 0, removed 0');
  });

  it.each([
    ['a step that ends at a time before its start', [
      { phase: 'listing', timestamp: 5_000 },
      { phase: 'fingerprint', timestamp: 3_000 },
    ]],
    ['a late record of a step already ended', [
      { phase: 'start', timestamp: 1_000 },
      { phase: 'fingerprint', timestamp: 2_000 },
      { phase: 'listing', timestamp: 4_000 },
    ]],
  ])('never shows a negative duration: %s', (_, records) => {
    for (const step of run(records).steps) {
      if (step.startTime != null && step.endTime != null) expect(step.endTime).toBeGreaterThanOrEqual(step.startTime);
    }
  });

  it('uses the current time for records without a timestamp', () => {
    const m = reduce_panel_memory(initial_panel_memory(), { phase: 'start' }, 4242);
    expect(m.steps[0].startTime).toBe(4242);
  });

  it('keeps the counts of the last record with a total, and the last non-empty path', () => {
    const m = run([
      { phase: 'fingerprint', current: 10, total: 40, path: '/m/a.mp3' },
      { phase: 'fingerprint', current: 11, total: 0, path: null },
      { phase: 'fingerprint', current: 3, path: '' },
    ]);
    expect([m.current, m.total, m.currentPath]).toEqual([10, 40, '/m/a.mp3']);
    expect(panel_percentage(m)).toBe(25);
  });

  it.each([
    [0, 0, 0],
    [10, 40, 25],
    [1, 3, 33],
    [2, 3, 67],
    [41, 40, 100],
  ])('%i of %i is %i %%', (current, total, percent) => {
    expect(panel_percentage({ current, total })).toBe(percent);
  });

  it('does not change the memory it is given', () => {
    const m0 = initial_panel_memory();
    const copy = structuredClone(m0);
    reduce_panel_memory(m0, { phase: 'acoustid', current: 1, total: 2, path: '/x' });
    expect(m0).toEqual(copy);
  });
});

describe('texts of the panel', () => {
  it.each([
    [0, '0秒'],
    [59_400, '59秒'],
    [59_600, '1分0秒'],
    [60_000, '1分0秒'],
    [125_000, '2分5秒'],
    [3_725_000, '62分5秒'],
  ])('a step of %i ms reads %s', (ms, text) => {
    expect(format_duration(1_000, 1_000 + ms)).toBe(text);
  });

  it.each([
    ['/music/a/b.flac', 'b.flac'],
    ['C:\\Music\\a.mp3', 'C:\\Music\\a.mp3'],
    ['a.mp3', 'a.mp3'],
    ['', ''],
    [null, ''],
  ])('the file name of %j is %j', (path, name) => {
    expect(file_name_of(path)).toBe(name);
  });

  it.each([
    [null, false],
    [{ phase: 'listing' }, true],
    [{ phase: 'acoustid' }, true],
    [{ phase: 'complete' }, false],
    [{ phase: 'error' }, false],
  ])('a scan with %j is running: %s', (progress, running) => {
    expect(is_scan_running(progress)).toBe(running);
  });
});
