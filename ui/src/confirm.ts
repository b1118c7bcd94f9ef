import type { ModalFuncProps } from 'antd';

/** The part of a window (or a stand-in) that key events reach. */
export interface KeyEventTarget {
  addEventListener(type: string, listener: (e: Event) => void, options: { capture: boolean }): void;
  removeEventListener(type: string, listener: (e: Event) => void, options: { capture: boolean }): void;
}

// Before any element's own listener: the window's capture phase.
const CAPTURE = { capture: true };

const browserWindow = (): KeyEventTarget | undefined => (typeof window === 'undefined' ? undefined : window);

/**
 * Holds back the rest of a key press that is under way while a question opens: the web view
 * activates a focused button on the keypress that follows a keydown (Enter) and on the keydowns
 * and keypresses that a held key repeats, so an Enter that opened the question (from a menu
 * item, which acts on keydown) would otherwise answer it at once. Every keypress and repeated
 * keydown is dropped until a key is released or a new one pressed; returns the function that
 * stops holding earlier.
 */
export function holdKeyPressUnderWay(target: KeyEventTarget | undefined = browserWindow()): () => void {
  if (!target) return () => {};
  let holding = true;
  const drop = (e: Event) => {
    e.preventDefault();
    e.stopImmediatePropagation();
  };
  // A fresh press began after the question opened (one opened by the mouse, say): it is the
  // operator's answer, and its keypress must reach the focused button.
  const onKeyDown = (e: Event) => {
    if ((e as KeyboardEvent).repeat) drop(e);
    else release();
  };
  const listeners: [string, (e: Event) => void][] = [
    ['keydown', onKeyDown],
    ['keypress', drop],
    ['keyup', () => release()],
    // The window losing the focus (its key releases go elsewhere); an element's blur passes by
    // the window's capture phase too and ends nothing.
    ['blur', (e) => e.target === target && release()],
  ];
  function release() {
    if (!holding) return;
    holding = false;
    for (const [type, l] of listeners) target!.removeEventListener(type, l, CAPTURE);
  }
  for (const [type, l] of listeners) target.addEventListener(type, l, CAPTURE);
  return release;
}

/** What a question asks with: the hook API's `confirm` of the component kit (`App.useApp().modal`). */
export interface Asker {
  confirm(config: ModalFuncProps): unknown;
}

/**
 * Asks a question whose Confirm cannot be taken back: it opens with the focus on the button that
 * does nothing (Cancel), and the key press that opened it never reaches it, so an Enter meant for
 * something else changes nothing. Every confirmation of the page goes through here.
 */
export function askFirst(asker: Asker, config: ModalFuncProps, keys?: KeyEventTarget) {
  const release = holdKeyPressUnderWay(keys ?? browserWindow());
  return asker.confirm({
    ...config,
    focusable: { ...config.focusable, autoFocusButton: 'cancel' },
    afterClose: () => {
      release();
      config.afterClose?.();
    },
  });
}
