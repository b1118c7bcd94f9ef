import { describe, expect, it, vi } from 'vitest';

import { askFirst, holdKeyPressUnderWay } from './confirm';

/** A key event as the web view sends it; `repeat` when a held key repeats. */
function key(type: string, repeat = false) {
  const e = new Event(type, { cancelable: true });
  Object.defineProperty(e, 'repeat', { value: repeat });
  return e;
}

/**
 * What reaches the page behind the guard: `guard` listens first (as the window's capture phase
 * does in the web view), the page's own listeners after it.
 */
function page(guard: (target: EventTarget) => void) {
  const target = new EventTarget();
  guard(target);
  const reached: string[] = [];
  for (const type of ['keydown', 'keypress', 'keyup'])
    target.addEventListener(type, (e) => reached.push(`${type}${(e as KeyboardEvent).repeat ? '*' : ''}`));
  const send = (e: Event) => {
    target.dispatchEvent(e);
    return e.defaultPrevented;
  };
  return { reached, send };
}

describe('the key press under way when a question opens', () => {
  it('never reaches the question: its keypress and repeats are dropped until a key is released', () => {
    const { reached, send } = page((target) => holdKeyPressUnderWay(target));
    // The Enter that opened the question: its keypress would click the focused button.
    expect(send(key('keypress'))).toBe(true);
    // Held: the repeats.
    expect(send(key('keydown', true))).toBe(true);
    expect(send(key('keypress', true))).toBe(true);
    expect(reached).toEqual([]);
    // Released; the next Enter is the operator's answer.
    send(key('keyup'));
    expect(send(key('keydown'))).toBe(false);
    expect(send(key('keypress'))).toBe(false);
    expect(reached).toEqual(['keyup', 'keydown', 'keypress']);
  });

  it("holds on while the focus moves into the question, and stops when the window loses it", () => {
    let target!: EventTarget;
    const { send } = page((t) => {
      target = t;
      holdKeyPressUnderWay(t);
    });
    // An element's blur reaches the window's capture listeners with that element as its target.
    target.dispatchEvent(Object.defineProperty(new Event('blur'), 'target', { value: {} }));
    expect(send(key('keypress'))).toBe(true);
    target.dispatchEvent(new Event('blur'));
    expect(send(key('keypress'))).toBe(false);
  });

  it('lets a new press through at once when nothing was held (a question opened by the mouse)', () => {
    const { reached, send } = page((target) => holdKeyPressUnderWay(target));
    // A new press (Escape, or Enter on the focused Cancel): its keydown is no repeat, so it
    // passes and ends the hold, and its keypress reaches the button.
    expect(send(key('keydown'))).toBe(false);
    expect(send(key('keypress'))).toBe(false);
    expect(reached).toEqual(['keydown', 'keypress']);
  });
});

describe('askFirst', () => {
  it('opens the question on Cancel and stops holding keys when it has closed', () => {
    const confirm = vi.fn();
    const afterClose = vi.fn();
    const onOk = vi.fn();
    const { send } = page((target) =>
      askFirst({ confirm }, { title: 'Delete local files', onOk, afterClose, okButtonProps: { danger: true } }, target),
    );
    const config = confirm.mock.calls[0][0];
    expect(config).toMatchObject({ title: 'Delete local files', onOk, okButtonProps: { danger: true } });
    expect(config.focusable.autoFocusButton).toBe('cancel');
    expect(onOk).not.toHaveBeenCalled();
    expect(send(key('keypress'))).toBe(true);
    config.afterClose();
    expect(afterClose).toHaveBeenCalledTimes(1);
    expect(send(key('keypress'))).toBe(false);
  });
});
