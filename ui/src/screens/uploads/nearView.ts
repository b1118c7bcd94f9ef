/**
 * Tells list items whether they lie within reach of the visible part of their scroll container,
 * so a long list draws only those and keeps a stand-in of the same height for the rest. One
 * IntersectionObserver serves every item of a list.
 */
export class NearView {
  private observer: IntersectionObserver | null = null;
  private root: Element | null = null;
  private readonly callbacks = new Map<Element, (near: boolean) => void>();
  /** The height last measured of a drawn item: the stand-in's height for items never drawn. */
  typicalHeight = 150;

  /** `margin` px above and below the visible part count as near. */
  constructor(private readonly margin = 1000) {}

  /** Calls `onChange` with the item's state now and whenever it changes; returns the stop. */
  observe(el: Element, onChange: (near: boolean) => void): () => void {
    if (typeof IntersectionObserver === 'undefined') {
      onChange(true);
      return () => {};
    }
    if (!this.observer) {
      this.root = scrollParent(el);
      this.observer = new IntersectionObserver(
        (entries) => {
          for (const e of entries) this.callbacks.get(e.target)?.(e.isIntersecting);
        },
        { root: this.root, rootMargin: `${this.margin}px 0px` },
      );
    }
    // Answered at once, so the first paint already shows the visible items.
    onChange(isNear(el, this.root, this.margin));
    this.callbacks.set(el, onChange);
    this.observer.observe(el);
    return () => {
      this.observer?.unobserve(el);
      this.callbacks.delete(el);
    };
  }

  disconnect() {
    this.observer?.disconnect();
    this.observer = null;
    this.callbacks.clear();
  }
}

/** The nearest ancestor that scrolls vertically; null (the viewport) when there is none. */
export function scrollParent(el: Element): Element | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const overflow = getComputedStyle(p).overflowY;
    if (overflow === 'auto' || overflow === 'scroll') return p;
  }
  return null;
}

function isNear(el: Element, root: Element | null, margin: number): boolean {
  const r = el.getBoundingClientRect();
  const view = root ? root.getBoundingClientRect() : { top: 0, bottom: window.innerHeight };
  return r.bottom >= view.top - margin && r.top <= view.bottom + margin;
}
