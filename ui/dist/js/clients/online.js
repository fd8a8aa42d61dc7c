// Whether each client is online, from the live device as Corvane reads it. A Corvane without
// that route, or one that runs no device, gives nothing, and the list then shows no online
// state at all rather than a guess.

import {latestStatus} from '../status.js';

// A peer whose last handshake is older than this has no session left: WireGuard drops
// session keys after 180 seconds without a new handshake.
const SESSION_SECONDS = 180;

let peers = null;  // client id -> latest handshake (ms since the epoch, or null for never)
let readAt = 0;
let reads = 0;  // counts the answers taken, so that an order derived from them can be kept

export function statusVersion() {
  return reads;
}

export async function loadStatus() {
  let answer;
  try {
    answer = await latestStatus();
  } catch {
    answer = null;
  }
  if (!answer || typeof answer.device !== 'string' || !Array.isArray(answer.peers) ||
      answer.error) {
    if (peers !== null) reads++;
    peers = null;
    return false;
  }
  peers = new Map();
  for (const peer of answer.peers) {
    const id = peer?.client?.id;
    if (typeof id !== 'string') continue;
    const time = typeof peer.latestHandshake === 'string' ? Date.parse(peer.latestHandshake) : NaN;
    peers.set(id, Number.isNaN(time) ? null : time);
  }
  readAt = Date.now();
  reads++;
  return true;
}

export function statusKnown() {
  return peers !== null;
}

// The latest handshake in ms, null for never, undefined when the device state is not known.
export function lastHandshake(client) {
  if (!peers) return undefined;
  return peers.get(client.id) ?? null;
}

// true, false, or undefined when the device state is not known.
export function isOnline(client) {
  const time = lastHandshake(client);
  if (time === undefined) return undefined;
  return time !== null && readAt - time < SESSION_SECONDS * 1000;
}
