// Small DOM helpers shared by the views. Record texts are only ever set as text, never
// parsed as HTML.

export const $ = (selector) => document.querySelector(selector);

// h('button', {class: 'btn', onclick: fn, 'aria-label': 'x'}, child, 'text', ...)
export function h(tag, props = {}, ...children) {
  const element = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') {
      element.className = value;
    } else if (key === 'text') {
      element.textContent = value;
    } else if (key === 'dataset') {
      Object.assign(element.dataset, value);
    } else if (key.startsWith('on') && typeof value === 'function') {
      element.addEventListener(key.slice(2), value);
    } else if (key in element && typeof value !== 'string') {
      element[key] = value;
    } else {
      element.setAttribute(key, value === true ? '' : value);
    }
  }
  element.append(...children.flat().filter(
      (child) => child !== null && child !== undefined && child !== false));
  return element;
}

const SVG_NS = 'http://www.w3.org/2000/svg';

export function icon(name, className = 'icon') {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', className);
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  const use = document.createElementNS(SVG_NS, 'use');
  use.setAttribute('href', `#i-${name}`);
  svg.append(use);
  return svg;
}

const busyButtons = new WeakSet();

// Marks a button busy for the duration of `work`; pressing it again meanwhile does nothing.
// It stays focusable (no `disabled`), so the keyboard focus is not lost.
export async function busy(button, work) {
  if (busyButtons.has(button)) return undefined;
  busyButtons.add(button);
  button.setAttribute('aria-disabled', 'true');
  button.setAttribute('aria-busy', 'true');
  button.classList.add('is-busy');
  try {
    return await work();
  } finally {
    busyButtons.delete(button);
    button.removeAttribute('aria-disabled');
    button.removeAttribute('aria-busy');
    button.classList.remove('is-busy');
  }
}

// At most this many toasts of a kind at once: more would cover the page's own buttons.
const TOASTS_PER_REGION = 3;

// The page keeps room below its content for the toasts shown, so that whatever they cover
// can be scrolled above them.
let toastRoom = null;

function keepToastRoom() {
  if (toastRoom || typeof ResizeObserver === 'undefined') return;
  const stack = document.querySelector('.toasts');
  if (!stack) return;
  toastRoom = new ResizeObserver(() => {
    const height = stack.getBoundingClientRect().height;
    document.body.style.setProperty('--toast-room', `${Math.ceil(height)}px`);
  });
  toastRoom.observe(stack);
}

// Toasts: short confirmations (polite) and failures (assertive, kept until dismissed). The
// same text again replaces the one shown; beyond a few, the oldest gives way.
export function toast(message, {kind = 'success', action} = {}) {
  keepToastRoom();
  const region = document.getElementById(kind === 'error' ? 'toasts-alert' : 'toasts-status');
  for (const shown of region.querySelectorAll('.toast')) {
    if (shown.querySelector('.toast-text')?.textContent === message) shown.remove();
  }
  const excess = region.querySelectorAll('.toast').length - (TOASTS_PER_REGION - 1);
  for (const old of Array.from(region.querySelectorAll('.toast')).slice(0, Math.max(0, excess)))
    old.remove();
  const close =
      h('button', {class: 'toast-close', type: 'button', 'aria-label': 'Dismiss'}, icon('x'));
  const run = action && h('button', {
                class: 'btn btn-small btn-ghost',
                type: 'button',
                text: action.label,
                onclick: () => {
                  remove();
                  action.run();
                },
              });
  const item =
      h('div', {class: `toast toast-${kind}`},
        icon(kind === 'error' ? 'alert' : 'check', 'icon toast-icon'),
        h('p', {class: 'toast-text', text: message}), run, close);
  let timer = 0;
  const remove = () => {
    clearTimeout(timer);
    item.remove();
  };
  close.addEventListener('click', remove);
  region.append(item);
  // Failures stay until dismissed so that they can be read in full.
  if (kind !== 'error') timer = setTimeout(remove, 6000);
  return remove;
}

export function downloadBlob(blob, filename) {
  const url = URL.createObjectURL(blob);
  const link = h('a', {href: url, download: filename, hidden: true});
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// A file name WireGuard apps accept as a tunnel name: at most 15 of [A-Za-z0-9_=+.-].
export function tunnelFileName(name) {
  const base = name.replace(/[^A-Za-z0-9_=+.-]+/g, '-').replace(/^[-.]+|-+$/g, '').slice(0, 15);
  return `${base || 'wg0'}.conf`;
}

export async function copyText(text) {
  if (navigator.clipboard && window.isSecureContext) {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch {
      // fall through to the older way, e.g. when permission is refused
    }
  }
  const area = h('textarea', {class: 'visually-hidden', readonly: true});
  area.value = text;
  document.body.append(area);
  area.select();
  let copied = false;
  try {
    copied = document.execCommand('copy');
  } catch {
    copied = false;
  }
  area.remove();
  return copied;
}

const ZERO_TIME = /^0001-01-01T00:00:00(\.0+)?(Z|[+-]00:00)$/;

const dateFormat = new Intl.DateTimeFormat(undefined, {dateStyle: 'medium', timeStyle: 'short'});
const fullFormat = new Intl.DateTimeFormat(undefined, {dateStyle: 'full', timeStyle: 'long'});

// A <time> in the browser's local time; the stored text stays in its datetime attribute.
export function timeElement(text) {
  const date = new Date(text);
  if (!text || ZERO_TIME.test(text) || Number.isNaN(date.getTime())) {
    return h('span', {class: 'muted', text: 'unknown'});
  }
  return h('time', {datetime: text, title: fullFormat.format(date), text: dateFormat.format(date)});
}

export function formatTime(text) {
  const date = new Date(text);
  if (!text || ZERO_TIME.test(text) || Number.isNaN(date.getTime())) return 'unknown';
  return dateFormat.format(date);
}

// Field errors: shown under the field, announced with it, and marked invalid.
export function showFieldErrors(form, errors) {
  for (const box of form.querySelectorAll('.field-error')) {
    box.replaceChildren();
    box.hidden = true;
  }
  for (const control of form.querySelectorAll('[aria-invalid]'))
    control.removeAttribute('aria-invalid');
  let first = null;
  for (const {field, message} of errors) {
    const control = form.querySelector(`[name="${field}"]`);
    const box = form.querySelector(`.field-error[data-for="${field}"]`);
    if (!control || !box) continue;
    control.setAttribute('aria-invalid', 'true');
    box.append(h('span', {text: message}));
    box.hidden = false;
    first ??= control;
  }
  return first;
}
