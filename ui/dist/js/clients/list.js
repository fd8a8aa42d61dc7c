// The client list: one card per client, the filter, the summary line, and the reload. What a
// card's buttons do is given by the page (initList), so the list only shows.

import * as api from '../api.js';
import {$, busy, h, icon, timeElement, toast} from '../dom.js';
import {explain} from '../messages.js';

import {allClients, dropClient, loaded, putClient, setClients} from './records.js';

// name -> (button or switch, record): set by initList.
let actions = {};

function matches(client, needle) {
  if (needle === '') return true;
  const haystack = [
    client.name, client.email, ...(client.address ?? []), ...(client.allowedIPs ?? [])
  ].join('\n').toLowerCase();
  return haystack.includes(needle);
}

function initials(name) {
  const words = name.trim().split(/[\s._@-]+/).filter(Boolean);
  const letters = words.length > 1 ? [words[0], words[1]] : [name.trim()];
  return (
      letters.map((word) => Array.from(word)[0] ?? '').join('').slice(0, 2).toUpperCase() || '?');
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

function actionButton(name, label, client, record, extra = {}) {
  return h(
      'button',
      {
        class: `btn btn-small ${extra.class ?? ''}`.trim(),
        type: 'button',
        dataset: {action: name, id: client.id},
        'aria-label': `${label}: ${client.name}`,
        title: extra.title ?? label,
        'aria-disabled': extra.disabled ? 'true' : undefined,
        'aria-describedby': extra.describedby,
        onclick: (event) => {
          if (extra.disabled) {
            extra.onDisabled?.();
            return;
          }
          actions[name](event.currentTarget, record);
        },
      },
      icon(extra.icon ?? name),
      h('span', {class: 'btn-text', text: extra.text ?? label}),
  );
}

// Records from a conforming service carry every field; display never trusts that.
function text(value) {
  return typeof value === 'string' ? value : '';
}

function cardHead(client, record) {
  const enabled = client.enable === true;
  const toggle = h('input', {
    type: 'checkbox',
    class: 'switch',
    role: 'switch',
    checked: enabled,
    dataset: {action: 'toggle', id: client.id},
    'aria-label': `Enabled: ${client.name}`,
    onchange: (event) => actions.toggle(event.currentTarget, record),
  });
  const avatar = h('span', {class: 'avatar', 'aria-hidden': 'true'}, initials(client.name));
  avatar.style.setProperty('--hue', String(hue(client.id || client.name)));
  const email = client.email ? h('p', {class: 'client-email', text: client.email}) :
                               h('p', {class: 'client-email muted', text: 'No e-mail'});
  const title =
      h('div', {class: 'client-title'}, h('h2', {class: 'client-name', text: client.name}), email);
  const state = h('span', {class: 'switch-text', text: enabled ? 'Enabled' : 'Disabled'});
  return h(
      'div', {class: 'client-head'}, avatar, title,
      h('label', {class: 'switch-label'}, toggle, state));
}

function cardFacts(client) {
  const fact = (term, value) => h('div', {}, h('dt', {text: term}), h('dd', {}, value));
  return h(
      'dl', {class: 'client-facts'}, fact('Addresses', chips(client.address, 'none')),
      fact('Allowed ranges', chips(client.allowedIPs, 'none')),
      fact('Created', timeElement(client.created)), fact('Updated', timeElement(client.updated)));
}

function cardActions(client, record) {
  const buttons = [
    actionButton('qr', 'QR code', client, record),
    actionButton(
        'download', 'Download', client, record, {title: 'Download the configuration file'}),
  ];
  if (client.email) {
    buttons.push(actionButton(
        'mail', 'E-mail', client, record, {title: `Send the configuration to ${client.email}`}));
  } else {
    const hintId = `email-hint-${client.id}`;
    buttons.push(
        actionButton('mail', 'E-mail', client, record, {
          title: 'This client has no e-mail address',
          disabled: true,
          describedby: hintId,
          onDisabled: () => toast(
              `Add an e-mail address to ${client.name} (Edit) to send it the configuration.`,
              {kind: 'info'}),
        }),
        h('span', {
          id: hintId,
          class: 'visually-hidden',
          text: 'Unavailable: this client has no e-mail address.'
        }));
  }
  buttons.push(
      h('span', {class: 'spacer'}),
      actionButton('edit', 'Edit', client, record, {class: 'btn-ghost btn-square'}),
      actionButton(
          'delete', 'Delete', client, record,
          {class: 'btn-ghost btn-square btn-danger-text', icon: 'trash'}));
  return h('div', {class: 'client-actions'}, buttons);
}

// `record` is what actions send back; `client` is its display form.
function card(record) {
  const client =
      {...record, name: text(record.name), email: text(record.email), id: text(record.id)};
  const disabled = client.enable === true ? '' : ' is-disabled';
  return h(
      'li', {class: `client-card${disabled}`, dataset: {id: client.id}}, cardHead(client, record),
      cardFacts(client), cardActions(client, record));
}

function summary(shownCount, needle) {
  if (!loaded()) return 'Loading…';
  const clients = allClients();
  const total = clients.length;
  if (total === 0) return 'No clients';
  const enabled = clients.filter((client) => client.enable).length;
  const line = `${total} client${total === 1 ? '' : 's'}, ${enabled} enabled`;
  return needle && shownCount !== total ? `${line} · showing ${shownCount}` : line;
}

export function render() {
  const list = $('#client-list');
  const needle = $('#clients-filter').value.trim().toLowerCase();
  // Keep the keyboard focus on the same control of the same client across a re-render.
  const active = document.activeElement;
  const focusKey = list.contains(active) ? [active.dataset.action, active.dataset.id] : null;

  const clients = allClients();
  const shown = clients.filter((client) => matches(client, needle));
  list.replaceChildren(...shown.map(card));

  const total = clients.length;
  $('#clients-summary').textContent = summary(shown.length, needle);
  $('#clients-empty').hidden = !loaded() || total !== 0;
  $('#clients-nomatch').hidden = total === 0 || shown.length !== 0;
  $('#clients-nomatch-text').textContent = needle;

  if (focusKey) {
    const again = list.querySelector(
        `[data-action="${focusKey[0]}"][data-id="${CSS.escape(focusKey[1] ?? '')}"]`);
    again?.focus();
  }
}

export async function loadClients() {
  const list = $('#client-list');
  const banner = $('#clients-error');
  list.setAttribute('aria-busy', 'true');
  try {
    setClients(await api.listClients());
    banner.hidden = true;
  } catch (error) {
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
  }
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

// `handlers`: {toggle, qr, download, mail, edit, delete}, each called with the control that
// was used and the record.
export function initList(handlers) {
  actions = handlers;
  $('#clients-filter').addEventListener('input', render);
  $('#clients-refresh')
      .addEventListener('click', (event) => busy(event.currentTarget, loadClients));
}
