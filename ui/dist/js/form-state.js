// What the two forms (a client, the server) share: knowing whether anything was typed since
// the fields were filled, and telling a failed save from one that was stored all the same.
// The service stores a change first and then rewrites the interface file; when only that
// rewrite fails it answers 500, and a lost connection may also have come after the store.

import {UNREACHABLE} from './api.js';

export class FormState {
  // `read` returns the fields' current values, {name: value}, each comparable with ===.
  constructor(read) {
    this.read = read;
    this.shown = {};         // the values the fields were filled with
    this.validated = false;  // fields are re-checked as they change once a save was tried
  }

  // Takes what the inputs really hold as filled: a text input drops line breaks from what
  // it is given, so the values passed in are not the reference.
  remember() {
    this.shown = this.read();
  }

  isDirty() {
    const now = this.read();
    return Object.keys(now).some((key) => now[key] !== this.shown[key]);
  }

  // Whether the field still holds what it was filled with, in `now` as read.
  unchanged(now, key) {
    return now[key] === this.shown[key];
  }
}

// Whether `stored` holds what was sent under each key; absent and null count alike.
export function sameValues(stored, sent, keys) {
  return keys.every(
      (key) => JSON.stringify(stored?.[key] ?? null) === JSON.stringify(sent[key] ?? null));
}

// After a failed save: the stored record when the failure may have come after the store and
// `find` reads back a record that carries what was sent (it returns null otherwise); null
// when the change is not stored or that cannot be told.
export async function storedAnyway(error, find) {
  if (error.status !== 500 && error.status !== UNREACHABLE) return null;
  try {
    return (await find()) ?? null;
  } catch {
    return null;
  }
}
