// The running WireGuard device as Corvane reports it (GET /api/v1.0/status): on each client
// card whether the client is online, its last handshake and its transfer; on the server view
// the device, the last apply and whether the interface needs a restart. One request refreshes
// all of it, every few seconds while the page is visible and never in a hidden tab. Without a
// device the interface looks as it always did.

import * as api from './api.js';
import {$, formatTime, h, icon} from './dom.js';

const REFRESH_MS = 5000;
const ONLINE_MS = 3 * 60 * 1000;  // a handshake this recent means the client is connected

let status = null;      // the last answer, or null when there is none to show
let peers = new Map();  // public key -> peer of the last answer
let timer = 0;
let inFlight = null;
let statusReadAt = 0;  // when `status` was read
let offered = true;     // false once the service turned out not to have the route
let footerText = null;  // the footer's own words, put back when the device goes away

const relative = new Intl.RelativeTimeFormat('en', {numeric: 'auto'});

// Minutes at the finest: the text then stays put between most refreshes, and a connected
// client shakes hands every two minutes anyway.
function ago(time, now) {
  const minutes = Math.floor((now - time) / 60_000);
  if (minutes < 1) return 'less than a minute ago';
  const steps = [[60, 'minute'], [24, 'hour'], [7, 'day'], [Infinity, 'week']];
  let value = minutes;
  for (const [size, unit] of steps) {
    if (value < size) return relative.format(-value, unit);
    value = Math.floor(value / size);
  }
  return relative.format(-value, 'week');
}

export function humanBytes(count) {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
  let value = Number(count) || 0;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  const digits = unit === 0 || value >= 100 ? 0 : value >= 10 ? 1 : 2;
  const text = value.toFixed(digits);
  return `${digits ? text.replace(/\.?0+$/, '') : text} ${units[unit]}`;
}

function deviceShown() {
  return status !== null && typeof status.device === 'string' && status.device !== '';
}

// The running interface that changes reach at once, as last read; '' without one (changes
// then wait for the interface file to be applied on the host).
export function runningDevice() {
  return deviceShown() && !status.error ? status.device : '';
}

// What a card shows for its client: [state, texts], or null for nothing at all.
function describe(key, enabled, now) {
  if (!deviceShown() || status.error) return null;
  const peer = peers.get(key);
  if (!peer) return enabled ? ['absent', ['Not on the running interface']] : null;
  const handshake = peer.latestHandshake ? Date.parse(peer.latestHandshake) : NaN;
  const online = !Number.isNaN(handshake) && now - handshake < ONLINE_MS;
  return [
    online ? 'online' : 'offline',
    [
      online ? 'Online' : 'Offline',
      Number.isNaN(handshake) ? 'never connected' : `last handshake ${ago(handshake, now)}`,
      `↓ ${humanBytes(peer.bytesReceived)} received · ↑ ${humanBytes(peer.bytesSent)} sent`,
    ],
  ];
}

// Only the texts that changed are written, so that a refresh of a thousand cards touches
// the few that moved.
function fill(slot, now) {
  const shown = describe(slot.dataset.peer, slot.dataset.enabled === 'true', now);
  // Even an unchanged value written to an attribute counts as a change of the page.
  if (slot.hidden !== (shown === null)) slot.hidden = shown === null;
  if (!shown) return;
  const [state, texts] = shown;
  const className = `peer-status is-${state}`;
  if (slot.className !== className) slot.className = className;
  if (!slot.firstChild) {
    slot.append(h('span', {class: 'status-dot', 'aria-hidden': 'true'}),
                h('strong', {class: 'peer-state'}), h('span', {class: 'peer-detail'}),
                h('span', {class: 'peer-detail'}));
  }
  const [, ...parts] = slot.children;
  parts.forEach((part, i) => {
    const text = texts[i] ?? '';
    if (part.textContent !== text) part.textContent = text;
    if (part.hidden !== (text === '')) part.hidden = text === '';
  });
}

// The slot a client card gives its live state; filled at once from the last answer.
export function peerStatusSlot(record) {
  const slot = h('div', {
    class: 'peer-status',
    dataset: {peer: typeof record.publicKey === 'string' ? record.publicKey : ''},
    hidden: true,
  });
  slot.dataset.enabled = record.enable === true ? 'true' : 'false';
  fill(slot, Date.now());
  return slot;
}

function panel() {
  let section = $('#device-panel');
  if (!section) {
    section = h('section', {
      id: 'device-panel',
      class: 'card device-panel',
      'aria-labelledby': 'device-panel-title',
      hidden: true,
    });
    $('#server-form').before(section);
  }
  return section;
}

function renderPanel() {
  const section = panel();
  if (!deviceShown()) {
    section.hidden = true;
    return;
  }
  const row = (term, ...value) => h('div', {}, h('dt', {text: term}), h('dd', {}, ...value));
  const apply = status.lastApply;
  const facts = h(
      'dl', {class: 'device-facts'},
      row('Public key', h('span', {class: 'mono', text: status.publicKey ?? 'unknown'})),
      row('Listen port', h('span', {class: 'mono', text: status.listenPort ?? 'unknown'})),
      row('Last apply',
          apply ? `${formatTime(apply.time)} · ${apply.success ? 'applied' : 'failed'}` :
                  'none yet'));
  const notes = [];
  const note = (kind, text) =>
      notes.push(h('p', {class: `device-note is-${kind}`}, icon('alert'), h('span', {text})));
  if (status.error) note('error', `The device cannot be read: ${status.error}`);
  if (apply && !apply.success && apply.error && apply.error !== status.error) {
    note('error', `The last apply failed: ${apply.error}`);
  }
  if (status.restartNeeded) {
    const reasons = (status.restartReasons ?? []).join(', ');
    note('warning',
         `Restart of the interface needed: ${reasons} changed, which only wg-quick applies ` +
             '(down, then up; its tunnels drop meanwhile).');
  }
  if (status.interfaceDiffers) {
    const names = {publicKey: 'public key', listenPort: 'listen port'};
    const which = (status.interfaceDifferences ?? []).map((key) => names[key] ?? key);
    note('warning', `The running interface differs from the file: ${which.join(', ')}.`);
  }
  section.replaceChildren(
      h('h2', {id: 'device-panel-title', class: 'device-title'},
        'Running interface ', h('span', {class: 'mono', text: status.device})),
      facts, ...notes);
  section.hidden = false;
}

function renderFooter() {
  const span = $('#footer-apply');
  if (!span) return;
  footerText ??= span.textContent;
  span.textContent = deviceShown() ?
      `Changes are applied to the running interface ${status.device} at once.` :
      footerText;
}

function renderAll() {
  const now = Date.now();
  for (const slot of document.querySelectorAll('.peer-status')) fill(slot, now);
  renderPanel();
  renderFooter();
}

function schedule() {
  clearTimeout(timer);
  if (!offered || document.hidden) return;
  timer = setTimeout(refreshStatus, REFRESH_MS);
}

// One request at a time; callers meanwhile share it.
export function refreshStatus() {
  inFlight ??= (async () => {
    try {
      const answer = await api.readStatus();
      status = answer && typeof answer === 'object' ? answer : null;
      statusReadAt = Date.now();
      peers = new Map((Array.isArray(status?.peers) ? status.peers : [])
                          .filter((peer) => typeof peer?.publicKey === 'string')
                          .map((peer) => [peer.publicKey, peer]));
    } catch (error) {
      // Nothing stale is shown; a service without the route is not asked again.
      status = null;
      peers = new Map();
      if (error.status === api.NOT_OFFERED) offered = false;
    }
    renderAll();
  })().finally(() => {
    inFlight = null;
    schedule();
  });
  return inFlight;
}

// Whole seconds since the epoch of an RFC 3339 text; NaN when it is none. The fraction is
// dropped: the two times compared come from different writers, one may give whole seconds.
function seconds(text) {
  const time = Date.parse(String(text ?? '').replace(/(:\d\d)\.\d+/, '$1'));
  return Math.floor(time / 1000);
}

const SETTLE_TRIES = 6;
const SETTLE_MS = 400;

// The status read again after a change, which the service applies to the device on its own
// time: read until its last apply is no older than `since` (the changed record's `updated`),
// a few times at most. Without a device, one read.
export async function statusAfterChange(since) {
  if (!offered) return null;
  const changed = seconds(since);
  for (let attempt = 0; attempt < SETTLE_TRIES; attempt++) {
    if (attempt > 0) await new Promise((resolve) => setTimeout(resolve, SETTLE_MS));
    // A request already under way may have been answered before the change.
    if (inFlight) await inFlight;
    await refreshStatus();
    if (!deviceShown() || Number.isNaN(changed)) break;
    if (seconds(status.lastApply?.time) >= changed) break;
  }
  return deviceShown() ? status : null;
}

// The device's status as last read, read again when older than one refresh period (the
// periodic refresh keeps it no older than that while the page is shown); the list's online
// filter and the cards share it, so one request serves the whole page.
export async function latestStatus() {
  if (!offered) return null;
  if (inFlight) await inFlight;
  else if (!status || Date.now() - statusReadAt > REFRESH_MS) await refreshStatus();
  return status;
}

export function initStatus() {
  document.addEventListener('visibilitychange', () => {
    if (document.hidden)
      clearTimeout(timer);
    else if (!inFlight && (!status || Date.now() - statusReadAt > REFRESH_MS))
      refreshStatus();
    else
      schedule();
  });
  $('#clients-refresh')?.addEventListener('click', () => refreshStatus());
  refreshStatus();
}
