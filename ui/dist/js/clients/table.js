// The table layout of the client list: one row per client, and only the rows in view (and a
// few around them) in the page, so scrolling through 10,000 clients stays smooth.

import {$, h, timeElement} from '../dom.js';

import {actionButton, displayed, enableSwitch, mailButton} from './controls.js';
import {isOnline, lastHandshake} from './online.js';
import {isSelected, setSelected} from './selection.js';

// Every row has this height (app.css sets it), so the scroll offset tells which rows show.
const ROW_HEIGHT = 44;
const OVERSCAN = 12;

let rows = [];
let painted = {first: -1, last: -1, rows: null};
let selectionChanged = () => {};

const relative = new Intl.RelativeTimeFormat(undefined, {numeric: 'auto', style: 'short'});

function ago(time) {
  const seconds = Math.round((time - Date.now()) / 1000);
  const units = [['day', 86400], ['hour', 3600], ['minute', 60]];
  for (const [unit, size] of units) {
    if (Math.abs(seconds) >= size) return relative.format(Math.round(seconds / size), unit);
  }
  return relative.format(seconds, 'second');
}

function onlineCell(record) {
  const online = isOnline(record);
  if (online === undefined) return h('td', {class: 'col-online', hidden: true});
  return h(
      'td', {class: 'col-online'},
      h('span', {class: `presence ${online ? 'is-online' : 'is-offline'}`,
                 text: online ? 'Online' : 'Offline'}));
}

function handshakeCell(record) {
  const time = lastHandshake(record);
  if (time === undefined) return h('td', {class: 'col-handshake', hidden: true});
  if (time === null) return h('td', {class: 'col-handshake muted', text: 'never'});
  const date = new Date(time);
  return h(
      'td', {class: 'col-handshake'},
      h('time', {datetime: date.toISOString(), title: date.toLocaleString(), text: ago(time)}));
}

// IPv4 addresses first and whole; the longer IPv6 ones after, cut at the cell's end.
function addressCell(list) {
  const entries = Array.isArray(list) ? list.filter((entry) => typeof entry === 'string') : [];
  const v4 = entries.filter((entry) => !entry.includes(':'));
  const v6 = entries.filter((entry) => entry.includes(':'));
  const all = [...v4, ...v6].join(', ');
  return h(
      'td', {class: 'col-address mono', title: all},
      h('span', {class: 'address-line'},
        v4.length ? h('span', {class: 'address-v4', text: v4.join(', ')}) : null,
        v6.length ? h('span', {class: 'address-v6', text: v6.join(', ')}) : null));
}

function row(record, index) {
  const client = displayed(record);
  const selected = isSelected(client.id);
  const select = h('input', {
    type: 'checkbox',
    checked: selected,
    dataset: {action: 'select', id: client.id},
    'aria-label': `Select: ${client.name}`,
    onchange: (event) => {
      setSelected(client.id, event.currentTarget.checked);
      selectionChanged();
    },
  });
  const addresses = addressCell(client.address);
  const compact = {class: 'btn-ghost btn-square', idPrefix: 'row-'};
  return h(
      'tr',
      {
        class: `${client.enable === true ? '' : 'is-disabled'}${selected ? ' is-selected' : ''}`,
        'aria-rowindex': String(index + 2),
        dataset: {id: client.id},
      },
      h('td', {class: 'col-select'}, select),
      h('th', {scope: 'row', class: 'col-name', title: client.name},
        h('span', {class: 'client-name', text: client.name}),
        client.privateKey === '' && client.publicKey ?
            h('span', {class: 'badge', text: 'own key',
                       title: 'Its owner keeps the private key: the configuration has an empty ' +
                           'PrivateKey line for them to fill in.'}) :
            null),
      h('td', {class: `col-email${client.email ? '' : ' muted'}`, text: client.email || '—',
               title: client.email}),
      addresses,
      h('td', {class: 'col-created'}, timeElement(client.created)),
      h('td', {class: 'col-enabled'}, enableSwitch(client, record)),
      onlineCell(record),
      handshakeCell(record),
      h('td', {class: 'col-actions'},
        h('div', {class: 'row-actions'},
          actionButton('qr', 'QR code', client, record, compact),
          actionButton('download', 'Download', client, record,
                       {...compact, title: 'Download the configuration file'}),
          ...mailButton(client, record, compact),
          actionButton('edit', 'Edit', client, record, compact),
          actionButton('delete', 'Delete', client, record,
                       {...compact, class: 'btn-ghost btn-square btn-danger-text', icon: 'trash'}))),
  );
}

function spacer(height) {
  const cell = h('td', {colspan: '9'});
  // Through the style object: the page's content policy refuses style attributes.
  cell.style.height = `${height}px`;
  return h('tr', {class: 'spacer-row', 'aria-hidden': 'true'}, cell);
}

function paint({force}) {
  const wrap = $('#client-table-wrap');
  const body = $('#client-rows');
  const view = wrap.clientHeight || window.innerHeight;
  const first = Math.max(0, Math.floor(wrap.scrollTop / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(rows.length, first + Math.ceil(view / ROW_HEIGHT) + 2 * OVERSCAN);
  if (!force && painted.rows === rows && painted.first === first && painted.last === last) return;

  // The focused control of a row that stays in view keeps the focus.
  const active = document.activeElement;
  const focusKey = body.contains(active) ? [active.dataset.action, active.dataset.id] : null;
  const visible = [];
  for (let i = first; i < last; i++) visible.push(row(rows[i], i));
  body.replaceChildren(
      spacer(first * ROW_HEIGHT), ...visible, spacer((rows.length - last) * ROW_HEIGHT));
  painted = {first, last, rows};
  const count = String(rows.length + 1);
  const table = $('#client-table');
  if (table.getAttribute('aria-rowcount') !== count) table.setAttribute('aria-rowcount', count);
  if (focusKey) {
    body.querySelector(
            `[data-action="${focusKey[0]}"][data-id="${CSS.escape(focusKey[1] ?? '')}"]`)
        ?.focus();
  }
}

function showHeaderCheckbox() {
  const box = $('#select-shown');
  let count = 0;
  for (const client of rows) {
    if (isSelected(client.id)) count++;
  }
  box.checked = rows.length > 0 && count === rows.length;
  box.indeterminate = count > 0 && count < rows.length;
  box.disabled = rows.length === 0;
}

export function renderTable(shown) {
  rows = shown;
  const wrap = $('#client-table-wrap');
  // A shorter list than the scroll offset would show nothing.
  if (wrap.scrollTop > shown.length * ROW_HEIGHT) wrap.scrollTop = 0;
  paint({force: true});
  showHeaderCheckbox();
}

// `onSelection` is called after the selection changed from the table.
export function initTable({selectionChanged: onSelection}) {
  selectionChanged = onSelection;
  const wrap = $('#client-table-wrap');
  let frame = 0;
  wrap.addEventListener('scroll', () => {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      paint({force: false});
    });
  });
  $('#select-shown').addEventListener('change', (event) => {
    // Picks every client shown, or when all of them already are, none of them.
    const all = rows.every((client) => isSelected(client.id));
    for (const client of rows) setSelected(client.id, !all);
    event.currentTarget.checked = !all;
    selectionChanged();
  });
}
