// What this Corvane can do beyond the basic routes, as it says itself: whether it has a mail
// server configured and whether it replaces a client's keys. An older Corvane does not
// answer; its interface then offers what it always offered.

import * as api from './api.js';

let known = null;  // the answer, once read
const listeners = new Set();

export function onFeatures(listener) {
  listeners.add(listener);
}

export async function loadFeatures() {
  try {
    known = await api.features();
  } catch {
    known = null;
  }
  for (const listener of listeners) listener(known);
  return known;
}

// true or false as the service says; undefined when it does not say.
export function emailState() {
  return typeof known?.emailConfigured === 'boolean' ? known.emailConfigured : undefined;
}

export function canReplaceKeys() {
  return known?.clientKeys === true;
}
