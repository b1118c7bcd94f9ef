import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { NearView } from './nearView';

// A scroll container showing 0..600 px of the page; items are boxes at given offsets.
class FakeObserver {
  static last: FakeObserver | null = null;
  observed = new Set<object>();
  constructor(
    readonly callback: (entries: { target: object; isIntersecting: boolean }[]) => void,
    readonly options: { root: unknown; rootMargin: string },
  ) {
    FakeObserver.last = this;
  }
  observe(el: object) {
    this.observed.add(el);
  }
  unobserve(el: object) {
    this.observed.delete(el);
  }
  disconnect() {
    this.observed.clear();
  }
  fire(target: object, isIntersecting: boolean) {
    this.callback([{ target, isIntersecting }]);
  }
}

const scroller = { parentElement: null, overflowY: 'auto', getBoundingClientRect: () => ({ top: 0, bottom: 600 }) };
const list = { parentElement: scroller, overflowY: 'visible' };
const item = (top: number, height = 150) => ({
  parentElement: list,
  getBoundingClientRect: () => ({ top, bottom: top + height }),
});

describe('NearView', () => {
  beforeEach(() => {
    vi.stubGlobal('IntersectionObserver', FakeObserver);
    vi.stubGlobal('getComputedStyle', (el: { overflowY: string }) => ({ overflowY: el.overflowY }));
  });
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ['in view', 100, true],
    ['just below, within the margin', 600 + 900, true],
    ['far below', 600 + 1200, false],
    ['far above', -1400, false],
  ])('answers at once for an item %s', (_, top, near) => {
    const view = new NearView(1000);
    const onChange = vi.fn();
    view.observe(item(top) as unknown as Element, onChange);
    expect(onChange).toHaveBeenCalledWith(near);
  });

  it('watches every item with one observer on the scroll container, until stopped', () => {
    const view = new NearView(1000);
    const a = item(0) as unknown as Element;
    const b = item(5000) as unknown as Element;
    const onA = vi.fn();
    const onB = vi.fn();
    const stopA = view.observe(a, onA);
    view.observe(b, onB);
    const observer = FakeObserver.last!;
    expect(observer.options).toEqual({ root: scroller, rootMargin: '1000px 0px' });
    expect(observer.observed.size).toBe(2);

    observer.fire(b, true);
    expect(onB).toHaveBeenLastCalledWith(true);
    stopA();
    observer.fire(a, false);
    expect(onA).toHaveBeenCalledTimes(1);
    expect(observer.observed.has(a)).toBe(false);

    view.disconnect();
    expect(observer.observed.size).toBe(0);
    // Observing again after a disconnect starts a new observer.
    view.observe(a, onA);
    expect(FakeObserver.last).not.toBe(observer);
  });
});
