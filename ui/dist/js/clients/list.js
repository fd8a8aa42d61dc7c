// The client list: the filter, the status choice and the sort, the summary line, the reload,
// and the two layouts: one card per client (the default) or a compact table. Either layout
// puts only a part of a long list into the page, so 10,000 clients stay quick to show.

import * as api from '../api.js';
import {$, busy, h, icon, timeElement} from '../dom.js';
import {explain} from '../messages.js';
import {peerStatusSlot} from '../status.js';

import {actionButton, displayed, enableSwitch, mailButton, setActions} from './controls.js';
import {isOnline, lastHandshake, loadStatus, statusKnown, statusVersion} from './online.js';
import {fold, hasStatus, matches, sortClients} from './query.js';
import {allClients, dropClient, loaded, putClient, setClients, version} from './records.js';
import {keepSelected} from './selection.js';
import {initTable, renderTable} from './table.js';

const LAYOUT_KEY = 'corvane.clients.layout';
const LAYOUTS = ['cards', 'table'];
// Cards are tall; more than this many at once make a page of tens of thousands of pixels.
const CARD_PAGE = 60;

let layout = readLayout();
let sort = 'newest';
let cardLimit = CARD_PAGE;
let lastQuery = '';
let loadFailed = false;
const renderListeners = new Set();

function readLayout() {
  try {
    const stored = localStorage.getItem(LAYOUT_KEY);
    return LAYOUTS.includes(stored) ? stored : 'cards';
  } catch {
    return 'cards';
  }
}

// Letters tell names apart at a glance, digits hardly (laptop-01, laptop-02): the first
// letters of the first two words that start with one ("anna laptop" AL), or the first two
// letters of the only such word ("user-0942" US, not U0); digits only when there is no letter.
export function initials(name) {
  const words = name.trim().split(/[\s._@-]+/).filter(Boolean);
  const isLetter = (char) => /\p{L}/u.test(char ?? '');
  const lettered = words.filter((word) => isLetter(Array.from(word)[0]));
  let chars;
  if (lettered.length >= 2)
    chars = [Array.from(lettered[0])[0], Array.from(lettered[1])[0]];
  else if (lettered.length === 1)
    chars = Array.from(lettered[0]).filter(isLetter).slice(0, 2);
  else
    chars = Array.from(words.join('')).slice(0, 2);
  return chars.join('').toUpperCase() || '?';
}

// A hue per client so that avatars are told apart at a glance.
function hue(text) {
  let value = 0;
  for (const char of text) value = (value * 31 + char.codePointAt(0)) % 360;
  return value;
}

function chips(list, emptyText) {
  if (!list || list.length === 0) return h('span', {class: 'muted', text: emptyText});
  return h(
      'ul',
      {class: 'chips'},
      list.map((entry) => h('li', {class: 'chip mono', text: entry})),
  );
}

function cardHead(client, record) {
  const enabled = client.enable === true;
  const avatar = h('span', {class: 'avatar', 'aria-hidden': 'true'}, initials(client.name));
  avatar.style.setProperty('--hue', String(hue(client.id || client.name)));
  const email = client.email ? h('p', {class: 'client-email', text: client.email}) :
                               h('p', {class: 'client-email muted', text: 'No e-mail'});
  const title =
      h('div', {class: 'client-title'}, h('h2', {class: 'client-name', text: client.name}), email);
  const state = h('span', {class: 'switch-text', text: enabled ? 'Enabled' : 'Disabled'});
  return h(
      'div', {class: 'client-head'}, avatar, title,
      h('label', {class: 'switch-label'}, enableSwitch(client, record), state));
}

function cardFacts(client) {
  const fact = (term, value) => h('div', {}, h('dt', {text: term}), h('dd', {}, value));
  return h(
      'dl', {class: 'client-facts'}, fact('Addresses', chips(client.address, 'none')),
      fact('Allowed ranges', chips(client.allowedIPs, 'none')),
      fact('Created', timeElement(client.created)), fact('Updated', timeElement(client.updated)));
}

// A client whose owner keeps the private key gets a configuration with an empty PrivateKey
// line; that is said where the configuration is taken.
export function ownKeyNote(client) {
  if (client.privateKey !== '' || !client.publicKey) return null;
  return h('p', {
    class: 'own-key-note client-note',
    text: 'No private key: its owner keeps it, or it was imported without its configuration ' +
        'file. Its configuration has an empty “PrivateKey =” line for them to fill in.',
  });
}

function cardActions(client, record) {
  const buttons = [
    actionButton('qr', 'QR code', client, record),
    actionButton(
        'download', 'Download', client, record, {title: 'Download the configuration file'}),
    ...mailButton(client, record),
    h('span', {class: 'spacer'}),
    actionButton('edit', 'Edit', client, record, {class: 'btn-ghost btn-square'}),
    actionButton(
        'delete', 'Delete', client, record,
        {class: 'btn-ghost btn-square btn-danger-text', icon: 'trash'}),
  ];
  return h('div', {class: 'client-actions'}, buttons);
}

// `record` is what actions send back; `client` is its display form.
function card(record) {
  const client = displayed(record);
  const disabled = client.enable === true ? '' : ' is-disabled';
  return h(
      'li', {class: `client-card${disabled}`, dataset: {id: client.id}}, cardHead(client, record),
      peerStatusSlot(record), cardFacts(client), ownKeyNote(client), cardActions(client, record));
}

function summary(shownCount, filtered) {
  if (!loaded()) return loadFailed ? 'Not loaded' : 'Loading…';
  const clients = allClients();
  const total = clients.length;
  if (total === 0) return 'No clients';
  let enabled = 0;
  for (const client of clients) {
    if (client.enable === true) enabled++;
  }
  const line = `${total} client${total === 1 ? '' : 's'}, ${enabled} enabled`;
  return filtered && shownCount !== total ? `${line} · showing ${shownCount}` : line;
}

// The list sorted, kept until the records or the order change: a keystroke only filters.
// The last-seen order also changes with each status read.
let sortedCache = {version: -1, sort: '', seen: -1, list: []};

function sortedClients() {
  const seen = sort === 'seen' ? statusVersion() : -1;
  if (sortedCache.version !== version() || sortedCache.sort !== sort || sortedCache.seen !== seen) {
    sortedCache = {
      version: version(),
      sort,
      seen,
      list: sortClients(allClients(), sort, {lastSeen: lastHandshake}),
    };
  }
  return sortedCache.list;
}

function showDeviceColumns() {
  const known = statusKnown();
  for (const element of document.querySelectorAll('[data-needs-device]')) {
    if (element.hidden !== !known) element.hidden = !known;
    if ('disabled' in element && element.disabled !== !known) element.disabled = !known;
  }
  const select = $('#clients-status');
  if (!known && (select.value === 'online' || select.value === 'offline')) select.value = 'all';
  if (!known && sort === 'seen') sort = 'newest';
}

function showSort() {
  const select = $('#clients-sort');
  if (select.value !== sort) select.value = sort;
  const order = {
    name: sort === 'name' ? 'ascending' : null,
    address: sort === 'address' ? 'ascending' : null,
    created: sort === 'newest' ? 'descending' : sort === 'oldest' ? 'ascending' : null,
    seen: sort === 'seen' ? 'descending' : null,
  };
  for (const th of document.querySelectorAll('#client-table th[data-sort]')) {
    const value = order[th.dataset.sort];
    if (value && th.getAttribute('aria-sort') !== value)
      th.setAttribute('aria-sort', value);
    else if (!value && th.hasAttribute('aria-sort'))
      th.removeAttribute('aria-sort');
  }
}

function showLayout() {
  for (const button of document.querySelectorAll('[data-layout]')) {
    const pressed = String(button.dataset.layout === layout);
    if (button.getAttribute('aria-pressed') !== pressed) button.setAttribute('aria-pressed', pressed);
  }
}

// Writes only what changed: every write makes the browser lay the page out again.
function setText(selector, value) {
  const element = $(selector);
  if (element.textContent !== value) element.textContent = value;
}

function setHidden(selector, hidden) {
  const element = $(selector);
  if (element.hidden !== hidden) element.hidden = hidden;
}

function renderCards(shown) {
  const list = $('#client-list');
  // Keep the keyboard focus on the same control of the same client across a re-render.
  const active = document.activeElement;
  const focusKey = list.contains(active) ? [active.dataset.action, active.dataset.id] : null;

  const page = shown.slice(0, cardLimit);
  list.replaceChildren(...page.map(card));
  setHidden('#client-list', false);
  const more = shown.length - page.length;
  setHidden('#clients-more-box', more === 0);
  setText('#clients-more', `Show ${Math.min(more, CARD_PAGE)} more (${more} not shown yet)`);

  if (focusKey) {
    const again = list.querySelector(
        `[data-action="${focusKey[0]}"][data-id="${CSS.escape(focusKey[1] ?? '')}"]`);
    again?.focus();
  }
}

export function render() {
  const typed = $('#clients-filter').value.trim();
  const needle = fold(typed);
  const status = $('#clients-status').value;
  const query = `${needle}\u0000${status}\u0000${sort}`;
  if (query !== lastQuery) {
    cardLimit = CARD_PAGE;
    lastQuery = query;
  }

  const clients = allClients();
  const shown = sortedClients().filter(
      (client) => matches(client, needle) && hasStatus(client, status, isOnline));
  keepSelected(clients);

  const total = clients.length;
  const filtered = needle !== '' || status !== 'all';
  setText('#clients-summary', summary(shown.length, filtered));
  setHidden('#clients-empty', !loaded() || total !== 0);
  setHidden('#clients-nomatch', total === 0 || shown.length !== 0);
  setText('#clients-nomatch-text', typed || $('#clients-status').selectedOptions[0]?.textContent || '');

  showDeviceColumns();
  showSort();
  showLayout();
  const table = $('#client-table-wrap');
  if (layout === 'table') {
    if ($('#client-list').firstChild) $('#client-list').replaceChildren();
    setHidden('#client-list', true);
    setHidden('#clients-more-box', true);
    setHidden('#client-table-wrap', total === 0);
    renderTable(shown);
  } else {
    setHidden('#client-table-wrap', true);
    if (table.querySelector('#client-rows tr')) renderTable([]);
    renderCards(shown);
  }
  for (const listener of renderListeners) listener({shown, layout});
}

export function onRender(listener) {
  renderListeners.add(listener);
}

export async function loadClients() {
  const list = $('#client-list');
  const banner = $('#clients-error');
  list.setAttribute('aria-busy', 'true');
  const status = loadStatus();
  try {
    const records = await api.listClients();
    // From here to the painted first screen is what a long list costs in the page.
    performance.mark('corvane:clients-data');
    setClients(records);
    loadFailed = false;
    banner.hidden = true;
  } catch (error) {
    loadFailed = true;
    banner.replaceChildren(
        icon('alert'),
        h('span', {text: explain(error, 'listClients')}),
        h('button', {
          class: 'btn btn-small',
          type: 'button',
          text: 'Try again',
          onclick: () => loadClients()
        }),
    );
    banner.hidden = false;
  } finally {
    list.setAttribute('aria-busy', 'false');
    render();
    performance.mark('corvane:clients-rendered');
  }
  // The device state comes in its own time and only adds to what is shown.
  const knownBefore = statusKnown();
  if ((await status) || knownBefore) render();
}

// A record as the service answered it, shown in place of the one with its id.
export function replaceClient(record) {
  putClient(record);
  render();
}

export function removeClient(id) {
  dropClient(id);
  render();
}

function setLayout(next) {
  layout = next;
  try {
    localStorage.setItem(LAYOUT_KEY, next);
  } catch {
    // remembered for this page only
  }
  render();
}

function setSort(next) {
  sort = next;
  render();
}

// `handlers`: {toggle, qr, download, mail, edit, delete}, each called with the control that
// was used and the record.
export function initList(handlers) {
  setActions(handlers);
  initTable({selectionChanged: render});
  $('#clients-filter').addEventListener('input', render);
  $('#clients-status').addEventListener('change', render);
  $('#clients-sort').addEventListener('change', (event) => setSort(event.currentTarget.value));
  for (const button of document.querySelectorAll('[data-layout]'))
    button.addEventListener('click', () => setLayout(button.dataset.layout));
  for (const button of document.querySelectorAll('#client-table .sort-head')) {
    button.addEventListener('click', () => {
      const key = button.dataset.sortKey;
      setSort(key === 'created' ? (sort === 'newest' ? 'oldest' : 'newest') : key);
    });
  }
  $('#clients-more').addEventListener('click', () => {
    cardLimit += CARD_PAGE;
    render();
  });
  $('#clients-refresh')
      .addEventListener('click', (event) => busy(event.currentTarget, loadClients));
}
