// jsdom has no playing media: play, pause and load are stubbed on the element's prototype, with a
// paused flag and a length the test sets, and the test drives the element's events itself.
import { vi } from 'vitest';

export function install_fake_media() {
  const proto = HTMLMediaElement.prototype;
  const saved = {
    paused: Object.getOwnPropertyDescriptor(proto, 'paused'),
    duration: Object.getOwnPropertyDescriptor(proto, 'duration'),
    error: Object.getOwnPropertyDescriptor(proto, 'error'),
    buffered: Object.getOwnPropertyDescriptor(proto, 'buffered'),
    play: proto.play,
    pause: proto.pause,
    load: proto.load,
    scrollTo: HTMLElement.prototype.scrollTo,
  };
  const media = {
    // The next play() refuses when set.
    refuse: false,
  };
  Object.defineProperty(proto, 'paused', { configurable: true, get() { return this.__paused ?? true; } });
  Object.defineProperty(proto, 'duration', { configurable: true, get() { return this.__duration ?? NaN; } });
  Object.defineProperty(proto, 'error', { configurable: true, get() { return this.__error ?? null; } });
  // Buffered ranges as [start, end] pairs.
  Object.defineProperty(proto, 'buffered', {
    configurable: true,
    get() {
      const ranges = this.__buffered ?? [];
      return { length: ranges.length, start: (i) => ranges[i][0], end: (i) => ranges[i][1] };
    },
  });
  proto.play = vi.fn(function play() {
    if (media.refuse) return Promise.reject(new DOMException('refused', 'NotAllowedError'));
    if (this.__paused !== false) {
      this.__paused = false;
      this.dispatchEvent(new Event('play'));
    }
    return Promise.resolve();
  });
  proto.pause = vi.fn(function pause() {
    if (this.__paused === false) {
      this.__paused = true;
      this.dispatchEvent(new Event('pause'));
    }
  });
  // As in the browser, a load forgets the last error.
  proto.load = vi.fn(function load() {
    this.__paused = true;
    this.__error = null;
  });
  HTMLElement.prototype.scrollTo = vi.fn(function scrollTo(options) {
    this.scrollTop = options?.top ?? 0;
  });

  Object.assign(media, {
    element: () => document.querySelector('audio'),
    emit(name) {
      media.element().dispatchEvent(new Event(name));
    },
    // The element reaches a position: its time update.
    at(seconds) {
      media.element().currentTime = seconds;
      media.emit('timeupdate');
    },
    set_duration(seconds) {
      media.element().__duration = seconds;
      media.emit('durationchange');
    },
    set_buffered(ranges) {
      media.element().__buffered = ranges;
    },
    fail(code) {
      media.element().__error = { code };
      media.emit('error');
    },
    end() {
      const el = media.element();
      el.__paused = true;
      media.emit('pause');
      media.emit('ended');
    },
    restore() {
      for (const key of ['paused', 'duration', 'error', 'buffered']) {
        if (saved[key]) Object.defineProperty(proto, key, saved[key]);
        else delete proto[key];
      }
      proto.play = saved.play;
      proto.pause = saved.pause;
      proto.load = saved.load;
      HTMLElement.prototype.scrollTo = saved.scrollTo;
    },
  });
  return media;
}
