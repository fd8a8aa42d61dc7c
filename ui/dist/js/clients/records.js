// The client records as last read from the service, newest first. Every view of the clients
// reads them here; no DOM access.

let clients = [];
let loadedOnce = false;
let changes = 0;  // counts every change, so that views can keep what they derived
const listeners = new Set();
let told = false;

// Views that follow the records hear of changes once per turn, however many came at once.
export function onRecords(listener) {
  listeners.add(listener);
}

function changed() {
  changes++;
  if (told) return;
  told = true;
  queueMicrotask(() => {
    told = false;
    for (const listener of listeners) listener(clients);
  });
}

function createdTime(client) {
  const time = Date.parse(client.created);
  return Number.isNaN(time) ? -Infinity : time;
}

// The server already lists newest first; sorting again (stable) keeps that true for any
// conforming server and keeps its order among equal times.
export function newestFirst(list) {
  return list.map((client, index) => ({client, index}))
      .sort((a, b) => createdTime(b.client) - createdTime(a.client) || a.index - b.index)
      .map(({client}) => client);
}

export function allClients() {
  return clients;
}

export function version() {
  return changes;
}

// Whether a listing has ever been read (until then there is nothing to show, not "none").
export function loaded() {
  return loadedOnce;
}

export function setClients(list) {
  clients = newestFirst(Array.isArray(list) ? list : []);
  loadedOnce = true;
  changed();
}

// A record as the service answered it: replaces the one with its id, or is added.
export function putClient(record) {
  const index = clients.findIndex((client) => client.id === record.id);
  if (index >= 0)
    clients[index] = record;
  else
    clients = newestFirst([record, ...clients]);
  changed();
}

export function dropClient(id) {
  clients = clients.filter((other) => other.id !== id);
  changed();
}

export function dropClients(ids) {
  clients = clients.filter((other) => !ids.has(other.id));
  changed();
}

export function findClient(id) {
  return clients.find((client) => client.id === id);
}
