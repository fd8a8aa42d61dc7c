// The server record as last read, shared by the views: the client form draws its default
// address ranges from it.

import * as api from './api.js';

let server = null;
let pending = null;
const listeners = new Set();

export function cachedServer() {
  return server;
}

export function setServer(record) {
  server = record;
  for (const listener of listeners) listener(record);
}

// Reads the record afresh; concurrent callers share one request.
export function fetchServer() {
  pending ??= api.readServer()
                  .then((record) => {
                    setServer(record);
                    return record;
                  })
                  .finally(() => {
                    pending = null;
                  });
  return pending;
}

export function onServer(listener) {
  listeners.add(listener);
}
