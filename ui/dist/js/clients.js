// The client list and everything done to one client: create, edit, enable or disable,
// delete, and hand out its configuration (file, QR code, e-mail).

import * as api from './api.js';
import {busy, copyText, downloadBlob, h, icon, showFieldErrors, timeElement, toast, tunnelFileName} from './dom.js';
import {explain} from './messages.js';
import {cachedServer, fetchServer} from './state.js';
import {peerStatusSlot} from './status.js';
import {joinList, NAME_MAX_BYTES, parseList, utf8Length, validateClient} from './validate.js';

const DEFAULT_ALLOWED = '0.0.0.0/0, ::/0';

const $ = (selector) => document.querySelector(selector);

let clients = [];  // newest first
let loadedOnce = false;

// ---------------------------------------------------------------------------------------
// List

function createdTime(client) {
  const time = Date.parse(client.created);
  return Number.isNaN(time) ? -Infinity : time;
}

// The server already lists newest first; sorting again (stable) keeps that true for any
// conforming server and keeps its order among equal times.
function newestFirst(list) {
  return list.map((client, index) => ({client, index}))
      .sort((a, b) => createdTime(b.client) - createdTime(a.client) || a.index - b.index)
      .map(({client}) => client);
}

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

function actionButton(name, label, client, record, handler, extra = {}) {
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
          handler(event.currentTarget, record);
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
    onchange: (event) => toggleClient(event.currentTarget, record),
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
    actionButton('qr', 'QR code', client, record, showQrCode),
    actionButton(
        'download', 'Download', client, record, downloadConfig,
        {title: 'Download the configuration file'}),
  ];
  if (client.email) {
    buttons.push(actionButton(
        'mail', 'E-mail', client, record, emailConfig,
        {title: `Send the configuration to ${client.email}`}));
  } else {
    const hintId = `email-hint-${client.id}`;
    buttons.push(
        actionButton('mail', 'E-mail', client, record, emailConfig, {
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
      actionButton(
          'edit', 'Edit', client, record, (_, c) => openClientDialog('edit', c),
          {class: 'btn-ghost btn-square'}),
      actionButton(
          'delete', 'Delete', client, record, (_, c) => confirmDelete(c),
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
      peerStatusSlot(record), cardFacts(client), cardActions(client, record));
}

function summary(shownCount, needle) {
  if (!loadedOnce) return 'Loading…';
  const total = clients.length;
  if (total === 0) return 'No clients';
  const enabled = clients.filter((client) => client.enable).length;
  const line = `${total} client${total === 1 ? '' : 's'}, ${enabled} enabled`;
  return needle && shownCount !== total ? `${line} · showing ${shownCount}` : line;
}

function render() {
  const list = $('#client-list');
  const needle = $('#clients-filter').value.trim().toLowerCase();
  // Keep the keyboard focus on the same control of the same client across a re-render.
  const active = document.activeElement;
  const focusKey = list.contains(active) ? [active.dataset.action, active.dataset.id] : null;

  const shown = clients.filter((client) => matches(client, needle));
  list.replaceChildren(...shown.map(card));

  const total = clients.length;
  $('#clients-summary').textContent = summary(shown.length, needle);
  $('#clients-empty').hidden = !loadedOnce || total !== 0;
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
    const result = await api.listClients();
    clients = newestFirst(Array.isArray(result) ? result : []);
    loadedOnce = true;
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

function replaceClient(record) {
  const index = clients.findIndex((client) => client.id === record.id);
  if (index >= 0)
    clients[index] = record;
  else
    clients = newestFirst([record, ...clients]);
  render();
}

// ---------------------------------------------------------------------------------------
// Actions on one client

// Whether the stored client carries the edited fields: an update or a creation can be
// stored and still answered as a failure when only re-writing the interface file failed.
function sameFields(stored, sent) {
  const keys = ['name', 'email', 'enable', 'ignorePersistentKeepalive', 'allowedIPs', 'address'];
  return keys.filter((key) => key !== 'address' || sent.id !== undefined)
      .every((key) => JSON.stringify(stored?.[key] ?? null) === JSON.stringify(sent[key] ?? null));
}

const NOT_RENDERED =
    'but Corvane could not rewrite the interface file, so WireGuard does not know about it yet. ' +
    'Check that the configuration directory is writable; the next successful change rewrites the file.';

async function storedAnyway(error, sent) {
  if (error.status !== 500 && error.status !== api.UNREACHABLE) return null;
  try {
    if (sent.id !== undefined) {
      const stored = await api.readClient(sent.id);
      return sameFields(stored, sent) ? stored : null;
    }
    const known = new Set(clients.map((client) => client.id));
    const fresh = newestFirst(await api.listClients());
    return fresh.find((client) => !known.has(client.id) && sameFields(client, sent)) ?? null;
  } catch {
    return null;
  }
}

// Switches whose change is being saved; the control stays focusable meanwhile.
const toggling = new Set();

async function toggleClient(input, client) {
  if (toggling.has(client.id)) {
    input.checked = !input.checked;
    return;
  }
  const enable = input.checked;
  const sent = {...client, enable};
  toggling.add(client.id);
  input.setAttribute('aria-disabled', 'true');
  input.closest('.client-card')?.setAttribute('aria-busy', 'true');
  try {
    const updated = await api.updateClient(sent);
    replaceClient(updated);
    toast(`${updated.name} is ${updated.enable ? 'enabled' : 'disabled'}.`);
  } catch (error) {
    const stored = await storedAnyway(error, sent);
    if (stored) {
      replaceClient(stored);
      toast(
          `${stored.name} was ${stored.enable ? 'enabled' : 'disabled'}, ${NOT_RENDERED}`,
          {kind: 'error'});
    } else {
      input.checked = !enable;
      input.removeAttribute('aria-disabled');
      input.closest('.client-card')?.removeAttribute('aria-busy');
      toast(`${client.name}: ${explain(error, 'toggleClient')}`, {kind: 'error'});
    }
  } finally {
    toggling.delete(client.id);
  }
}

async function downloadConfig(button, client) {
  await busy(button, async () => {
    try {
      downloadBlob(await api.clientConfig(client.id), tunnelFileName(client.name));
    } catch (error) {
      toast(`${client.name}: ${explain(error, 'clientConfig')}`, {kind: 'error'});
    }
  });
}

async function emailConfig(button, client) {
  await busy(button, async () => {
    try {
      await api.emailClient(client.id);
      toast(`The configuration of ${client.name} was sent to ${client.email}.`);
    } catch (error) {
      toast(`${client.name}: ${explain(error, 'emailClient')}`, {kind: 'error'});
    }
  });
}

// ---------------------------------------------------------------------------------------
// QR code dialog

let qrRequest = 0;
let qrUrl = '';

async function showQrCode(_, client) {
  const dialog = $('#qr-dialog');
  const image = $('#qr-image');
  const frame = $('#qr-frame');
  const banner = $('#qr-error');
  const request = ++qrRequest;
  $('#qr-dialog-title').textContent = `QR code for ${client.name}`;
  image.hidden = true;
  image.removeAttribute('src');
  image.alt = '';
  banner.hidden = true;
  frame.hidden = false;
  frame.setAttribute('aria-busy', 'true');
  $('#qr-download').onclick = (event) => downloadConfig(event.currentTarget, client);
  dialog.showModal();
  try {
    const blob = await api.clientQrCode(client.id);
    if (request !== qrRequest || !dialog.open) return;
    URL.revokeObjectURL(qrUrl);
    qrUrl = URL.createObjectURL(blob);
    image.src = qrUrl;
    image.alt = `QR code of the WireGuard configuration of ${client.name}`;
    image.hidden = false;
  } catch (error) {
    if (request !== qrRequest) return;
    frame.hidden = true;
    banner.replaceChildren(icon('alert'), h('span', {text: explain(error, 'clientQrCode')}));
    banner.hidden = false;
  } finally {
    if (request === qrRequest) frame.setAttribute('aria-busy', 'false');
  }
}

// ---------------------------------------------------------------------------------------
// Delete dialog

let pendingDelete = null;

function confirmDelete(client) {
  pendingDelete = client;
  $('#delete-dialog-name').textContent = client.name;
  $('#delete-dialog-title').textContent = `Delete ${client.name}?`;
  $('#delete-error').hidden = true;
  const dialog = $('#delete-dialog');
  dialog.showModal();
  // The safe choice has the focus.
  $('#delete-cancel').focus();
}

async function deleteConfirmed(button) {
  const client = pendingDelete;
  if (!client) return;
  await busy(button, async () => {
    try {
      await api.deleteClient(client.id);
      clients = clients.filter((other) => other.id !== client.id);
      pendingDelete = null;
      $('#delete-dialog').close();
      render();
      toast(`${client.name} was deleted.`);
      $('#clients-filter').focus();
    } catch (error) {
      const banner = $('#delete-error');
      banner.replaceChildren(icon('alert'), h('span', {text: explain(error, 'deleteClient')}));
      banner.hidden = false;
      // Show what is really stored now.
      loadClients();
    }
  });
}

// ---------------------------------------------------------------------------------------
// Create and edit dialog

const form = () => $('#client-form');

let dialogMode = 'create';
let editing = null;     // the record being edited, as read
let shownValues = {};   // the texts the fields were filled with
let validated = false;  // fields are re-checked as they change once a save was tried

function fieldValues() {
  const f = form();
  return {
    name: f.elements.name.value,
    email: f.elements.email.value,
    address: f.elements.address.value,
    allowedIPs: f.elements.allowedIPs.value,
    enable: f.elements.enable.checked,
    ignorePersistentKeepalive: f.elements.ignorePersistentKeepalive.checked,
  };
}

function isDirty() {
  const now = fieldValues();
  return Object.keys(now).some((key) => now[key] !== shownValues[key]);
}

function fill(values) {
  const f = form();
  f.elements.name.value = values.name;
  f.elements.email.value = values.email;
  f.elements.address.value = values.address;
  f.elements.allowedIPs.value = values.allowedIPs;
  f.elements.enable.checked = values.enable;
  f.elements.ignorePersistentKeepalive.checked = values.ignorePersistentKeepalive;
  // What the inputs really hold: a text input drops line breaks from what it is given.
  shownValues = fieldValues();
  updateCounter();
}

// The record to send. A field left as it was shown sends its stored value unchanged, so
// opening and saving never alters what was not edited.
function collect() {
  const now = fieldValues();
  const original = editing ?? {};
  const pick = (key, parse) =>
      (editing && now[key] === shownValues[key] ? original[key] : parse(now[key]));
  return {
    name: pick('name', (text) => text),
    email: pick('email', (text) => text),
    enable: now.enable,
    ignorePersistentKeepalive: now.ignorePersistentKeepalive,
    allowedIPs: pick('allowedIPs', parseList),
    address: pick('address', parseList),
  };
}

function updateCounter() {
  const bytes = utf8Length(form().elements.name.value);
  const counter = $('#client-name-count');
  counter.textContent = `${bytes}/${NAME_MAX_BYTES}`;
  counter.classList.toggle('is-over', bytes > NAME_MAX_BYTES);
}

function setFormError(message) {
  const banner = $('#client-form-error');
  if (!message) {
    banner.hidden = true;
    banner.replaceChildren();
    return;
  }
  banner.replaceChildren(icon('alert'), h('span', {text: message}));
  banner.hidden = false;
}

function facts(client) {
  const key = h('code', {class: 'mono key', text: client.publicKey || '—'});
  const copy = h(
      'button',
      {
        class: 'btn btn-small btn-ghost',
        type: 'button',
        'aria-label': 'Copy the client’s public key',
        onclick: async () => {
          const ok = await copyText(client.publicKey ?? '');
          toast(
              ok ? 'Public key copied.' :
                   'The key could not be copied; select it and copy it by hand.',
              {kind: ok ? 'success' : 'error'});
        },
      },
      icon('copy'),
      h('span', {class: 'btn-text', text: 'Copy'}),
  );
  return [
    h('div', {class: 'fact-wide'}, h('dt', {text: 'Public key'}),
      h('dd', {class: 'key-row'}, key, client.publicKey ? copy : null)),
    h('div', {}, h('dt', {text: 'Created'}), h('dd', {}, timeElement(client.created))),
    h('div', {}, h('dt', {text: 'Updated'}), h('dd', {}, timeElement(client.updated))),
  ];
}

export async function openClientDialog(mode, client = null) {
  const dialog = $('#client-dialog');
  dialogMode = mode;
  editing = mode === 'edit' ? client : null;
  validated = false;
  showFieldErrors(form(), []);
  setFormError('');
  $('#client-discard').hidden = true;

  const factsBox = $('#client-facts');
  if (mode === 'edit') {
    $('#client-dialog-title').textContent = `Edit ${client.name}`;
    $('#client-submit-label').textContent = 'Save changes';
    $('#client-address-label').textContent = 'Tunnel addresses';
    $('#client-address-hint').textContent =
        'The client’s own addresses, separated by commas, each with a full-length prefix (/32 or /128).';
    factsBox.replaceChildren(...facts(client));
    factsBox.hidden = false;
    fill({
      name: client.name ?? '',
      email: client.email ?? '',
      address: joinList(client.address),
      allowedIPs: joinList(client.allowedIPs),
      enable: client.enable === true,
      ignorePersistentKeepalive: client.ignorePersistentKeepalive === true,
    });
  } else {
    $('#client-dialog-title').textContent = 'New client';
    $('#client-submit-label').textContent = 'Create client';
    $('#client-address-label').textContent = 'Address ranges';
    $('#client-address-hint').textContent =
        'The client gets the first free address of each range, separated by commas. Filled in from the server’s addresses.';
    factsBox.replaceChildren();
    factsBox.hidden = true;
    fill({
      name: '',
      email: '',
      address: joinList(cachedServer()?.address),
      allowedIPs: DEFAULT_ALLOWED,
      enable: true,
      ignorePersistentKeepalive: false,
    });
  }
  dialog.showModal();
  form().elements.name.focus();

  if (mode === 'create') {
    // Take the ranges from the server record as it is now, unless they were typed over.
    const before = shownValues.address;
    try {
      const server = await fetchServer();
      const input = form().elements.address;
      if (dialog.open && dialogMode === 'create' && input.value === before) {
        input.value = joinList(server.address);
        shownValues.address = input.value;
      }
    } catch (error) {
      if (dialog.open && form().elements.address.value === '') {
        setFormError(`${explain(error, 'readServer')} Type the address ranges by hand.`);
      }
    }
  }
}

function closeClientDialog({force = false} = {}) {
  if (!force && isDirty()) {
    $('#client-discard').hidden = false;
    $('#client-discard-keep').focus();
    return;
  }
  $('#client-dialog').close();
}

async function submitClient(event) {
  event.preventDefault();
  const f = form();
  const record = collect();
  const errors = validateClient(record, dialogMode);
  validated = true;
  const first = showFieldErrors(f, errors);
  if (first) {
    setFormError('');
    first.focus();
    return;
  }
  const submit = $('#client-submit');
  const wasEditing = editing;
  await busy(submit, async () => {
    setFormError('');
    f.setAttribute('aria-busy', 'true');
    const sent = wasEditing ? {...wasEditing, ...record} : record;
    try {
      if (wasEditing) {
        const updated = await api.updateClient(sent);
        replaceClient(updated);
        toast(`${updated.name} was saved.`);
      } else {
        const created = await api.createClient(record);
        replaceClient(created);
        toast(`${created.name} was created with ${joinList(created.address) || 'no address'}.`, {
          action: {label: 'Show QR code', run: () => showQrCode(null, created)},
        });
      }
      closeClientDialog({force: true});
    } catch (error) {
      const stored = await storedAnyway(error, sent);
      if (stored) {
        replaceClient(stored);
        closeClientDialog({force: true});
        toast(
            `${stored.name} was ${wasEditing ? 'saved' : 'created'}, ${NOT_RENDERED}`,
            {kind: 'error'});
        return;
      }
      // Everything typed stays in the form so that it can be corrected and sent again.
      setFormError(explain(error, wasEditing ? 'updateClient' : 'createClient'));
      $('#client-form-error').scrollIntoView({block: 'nearest'});
    } finally {
      f.removeAttribute('aria-busy');
    }
  });
}

// ---------------------------------------------------------------------------------------

export function initClients() {
  $('#clients-filter').addEventListener('input', render);
  $('#clients-refresh')
      .addEventListener('click', (event) => busy(event.currentTarget, loadClients));
  $('#client-new').addEventListener('click', () => openClientDialog('create'));
  $('#client-new-empty').addEventListener('click', () => openClientDialog('create'));

  const f = form();
  f.addEventListener('submit', submitClient);
  f.addEventListener('input', () => {
    updateCounter();
    $('#client-discard').hidden = true;
    if (validated) showFieldErrors(f, validateClient(collect(), dialogMode));
  });
  const dialog = $('#client-dialog');
  for (const button of dialog.querySelectorAll('[data-close]')) {
    button.addEventListener('click', () => closeClientDialog());
  }
  // Escape asks before throwing away what was typed.
  dialog.addEventListener('cancel', (event) => {
    if (isDirty() && $('#client-discard').hidden) {
      event.preventDefault();
      closeClientDialog();
    }
  });
  dialog.addEventListener('close', () => {
    editing = null;
  });
  $('#client-discard-keep').addEventListener('click', () => {
    $('#client-discard').hidden = true;
    f.elements.name.focus();
  });
  $('#client-discard-yes').addEventListener('click', () => closeClientDialog({force: true}));

  const qr = $('#qr-dialog');
  for (const button of qr.querySelectorAll('[data-close]'))
    button.addEventListener('click', () => qr.close());
  qr.addEventListener('close', () => {
    qrRequest++;
    URL.revokeObjectURL(qrUrl);
    qrUrl = '';
    $('#qr-image').removeAttribute('src');
  });

  const del = $('#delete-dialog');
  for (const button of del.querySelectorAll('[data-close]'))
    button.addEventListener('click', () => del.close());
  $('#delete-confirm').addEventListener('click', (event) => deleteConfirmed(event.currentTarget));
  del.addEventListener('close', () => {
    pendingDelete = null;
  });

  loadClients();
}

// Whether leaving the page would throw away typed input.
export function clientFormDirty() {
  return $('#client-dialog').open && isDirty();
}
