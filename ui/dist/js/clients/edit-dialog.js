// The dialog that creates a client or edits one.

import * as api from '../api.js';
import {$, busy, copyText, h, icon, showFieldErrors, timeElement, toast} from '../dom.js';
import {canReplaceKeys} from '../features.js';
import {FormState} from '../form-state.js';
import {fullRanges, parseRange} from '../address-pool.js';
import {explain, isRangeFull, rangeFullText, reasonsByField} from '../messages.js';
import {cachedServer, fetchServer} from '../state.js';
import {isPlaceholderEndpoint, isWireGuardKey, joinList, NAME_MAX_BYTES, parseList, utf8Length, validateClient} from '../validate.js';

import {NOT_RENDERED, storedClient} from './actions.js';
import {KEY_MESSAGE, openKeysDialog} from './keys-dialog.js';
import {replaceClient} from './list.js';
import {showQrCode} from './qr-dialog.js';
import {allClients} from './records.js';

const DEFAULT_ALLOWED = '0.0.0.0/0, ::/0';

const form = () => $('#client-form');

let dialogMode = 'create';
let editing = null;  // the record being edited, as read

function fieldValues() {
  const f = form();
  return {
    name: f.elements.name.value,
    email: f.elements.email.value,
    address: f.elements.address.value,
    allowedIPs: f.elements.allowedIPs.value,
    enable: f.elements.enable.checked,
    ignorePersistentKeepalive: f.elements.ignorePersistentKeepalive.checked,
    ownKey: $('#client-own-key').checked,
    publicKey: f.elements.publicKey.value,
  };
}

const formState = new FormState(fieldValues);

function fill(values) {
  const f = form();
  f.elements.name.value = values.name;
  f.elements.email.value = values.email;
  f.elements.address.value = values.address;
  f.elements.allowedIPs.value = values.allowedIPs;
  f.elements.enable.checked = values.enable;
  f.elements.ignorePersistentKeepalive.checked = values.ignorePersistentKeepalive;
  $('#client-own-key').checked = false;
  f.elements.publicKey.value = '';
  showOwnKey();
  formState.remember();
  updateCounter();
}

// The record to send. A field left as it was shown sends its stored value unchanged, so
// opening and saving never alters what was not edited.
function collect() {
  const now = fieldValues();
  const original = editing ?? {};
  const pick = (key, parse) =>
      (editing && formState.unchanged(now, key) ? original[key] : parse(now[key]));
  return {
    name: pick('name', (text) => text),
    email: pick('email', (text) => text),
    enable: now.enable,
    ignorePersistentKeepalive: now.ignorePersistentKeepalive,
    allowedIPs: pick('allowedIPs', parseList),
    address: pick('address', parseList),
  };
}

// The owner's public key, when the owner made their own keys; undefined otherwise.
function ownPublicKey() {
  return $('#client-own-key').checked ? form().elements.publicKey.value.trim() : undefined;
}

function showOwnKey() {
  $('#client-public-key-box').hidden = !$('#client-own-key').checked;
}

function checkFields(record) {
  const errors = validateClient(record, dialogMode);
  const key = dialogMode === 'create' ? ownPublicKey() : undefined;
  if (key !== undefined && !isWireGuardKey(key)) errors.push({field: 'publicKey', message: KEY_MESSAGE});
  return errors;
}

// A new client's configuration carries the server's endpoint; a placeholder there is said
// before the client is made.
function showPlaceholder(server) {
  const box = $('#client-placeholder-warning');
  const placeholder = dialogMode === 'create' && isPlaceholderEndpoint(server?.endpoint);
  box.hidden = !placeholder;
  if (!placeholder) return;
  box.replaceChildren(
      icon('alert'),
      h('span', {},
        `Its configuration will point at ${server.endpoint}, the placeholder endpoint, and ` +
            'cannot connect until the server’s endpoint is set. ',
        h('a', {href: '#/server/endpoint', text: 'Set the endpoint'}),
        ' (then hand the client its configuration).'));
}

function placeholderNote() {
  const server = cachedServer();
  return isPlaceholderEndpoint(server?.endpoint) ?
      ` Its configuration points at the placeholder endpoint ${server.endpoint}: set the ` +
          'server’s endpoint before handing it out.' :
      '';
}

// The room the name has left, in the limit's own measure (a plain letter takes one, most
// accented letters two), said as the name is typed.
function updateCounter() {
  const bytes = utf8Length(form().elements.name.value);
  const counter = $('#client-name-count');
  const left = NAME_MAX_BYTES - bytes;
  const text = left < 0 ? `${-left} too long` : bytes === 0 ? '' :
      left === 0 ? 'no room left' : `room for ${left} more`;
  if (counter.textContent !== text) counter.textContent = text;
  counter.classList.toggle('is-over', left < 0);
}

// `message`: a text, or the nodes of one (a text with a link).
function setFormError(message) {
  const banner = $('#client-form-error');
  if (!message || message.length === 0) {
    banner.hidden = true;
    banner.replaceChildren();
    return;
  }
  const text = typeof message === 'string' ? h('span', {text: message}) : h('span', {}, ...message);
  banner.replaceChildren(icon('alert'), text);
  banner.hidden = false;
}

// Which of the server's ranges among those sent ran out, as far as the records known here
// tell (all of them sent when they do not: another window may have taken the last address);
// null when none of them is the server's, and widening the server's range would not help.
function rangeFullMessage(ranges) {
  const server = cachedServer();
  const own = new Set((server?.address ?? []).map((entry) => parseRange(entry)?.text));
  const sent = ranges.map((entry) => parseRange(entry)?.text ?? entry).filter((text) => own.has(text));
  const full = fullRanges(ranges, server, allClients()).filter((text) => own.has(text));
  const named = full.length ? full : sent;
  if (named.length === 0) return null;
  const link = h('a', {href: '#/server/address', text: 'Widen the address range'});
  // The server form is behind this dialog; what was typed here goes with it.
  link.addEventListener('click', () => closeClientDialog({force: true}));
  return [`${rangeFullText(named)} `, link];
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
  formState.validated = false;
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
    $('#client-keys').hidden = !canReplaceKeys();
    $('#client-own-key-field').hidden = true;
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
    $('#client-keys').hidden = true;
    $('#client-own-key-field').hidden = !canReplaceKeys();
    fill({
      name: '',
      email: '',
      address: joinList(cachedServer()?.address),
      allowedIPs: DEFAULT_ALLOWED,
      enable: true,
      ignorePersistentKeepalive: false,
    });
  }
  showPlaceholder(cachedServer());
  dialog.showModal();
  form().elements.name.focus();

  if (mode === 'create') {
    // Take the ranges from the server record as it is now, unless they were typed over.
    const before = formState.shown.address;
    try {
      const server = await fetchServer();
      if (dialog.open) showPlaceholder(server);
      const input = form().elements.address;
      if (dialog.open && dialogMode === 'create' && input.value === before) {
        input.value = joinList(server.address);
        formState.shown.address = input.value;
      }
    } catch (error) {
      if (dialog.open && form().elements.address.value === '') {
        setFormError(`${explain(error, 'readServer')} Type the address ranges by hand.`);
      }
    }
  }
}

function closeClientDialog({force = false} = {}) {
  if (!force && formState.isDirty()) {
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
  const errors = checkFields(record);
  formState.validated = true;
  const first = showFieldErrors(f, errors);
  if (first) {
    setFormError('');
    first.focus();
    return;
  }
  const submit = $('#client-submit');
  const wasEditing = editing;
  const publicKey = wasEditing ? undefined : ownPublicKey();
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
        let created = await api.createClient(record);
        replaceClient(created);
        const made = `${created.name} was created with ${joinList(created.address) || 'no address'}`;
        if (publicKey !== undefined) {
          try {
            created = await api.replaceKeys(created.id, {publicKey});
            replaceClient(created);
          } catch (error) {
            closeClientDialog({force: true});
            toast(
                `${made}, but with keys made by Corvane: its owner’s public key was not taken. ` +
                    `${explain(error, 'replaceKeys')} Use Edit, then New keys, to try again.`,
                {kind: 'error'});
            return;
          }
        }
        const ownKey = publicKey === undefined ? '' :
            ' Its configuration has an empty PrivateKey line for the owner to fill in.';
        toast(`${made}.${ownKey}${placeholderNote()}`, {
          action: {label: 'Show QR code', run: () => showQrCode(null, created)},
        });
      }
      closeClientDialog({force: true});
    } catch (error) {
      const stored = await storedClient(error, sent);
      if (stored) {
        replaceClient(stored);
        closeClientDialog({force: true});
        toast(
            `${stored.name} was ${wasEditing ? 'saved' : 'created'}, ${NOT_RENDERED}`,
            {kind: 'error'});
        return;
      }
      // Everything typed stays in the form so that it can be corrected and sent again.
      showFieldErrors(f, reasonsByField(error));
      const full = !wasEditing && isRangeFull(error) ? rangeFullMessage(record.address) : null;
      setFormError(full ?? explain(error, wasEditing ? 'updateClient' : 'createClient'));
      $('#client-form-error').scrollIntoView({block: 'nearest'});
    } finally {
      f.removeAttribute('aria-busy');
    }
  });
}

export function initClientDialog() {
  const f = form();
  f.addEventListener('submit', submitClient);
  f.addEventListener('input', () => {
    updateCounter();
    $('#client-discard').hidden = true;
    if (formState.validated) showFieldErrors(f, checkFields(collect()));
  });
  $('#client-own-key').addEventListener('change', () => {
    showOwnKey();
    if ($('#client-own-key').checked) f.elements.publicKey.focus();
  });
  $('#client-new-keys').addEventListener('click', () => {
    if (!editing) return;
    openKeysDialog(editing, {
      onDone: (record) => {
        // A later save sends the record as now stored, new preshared key included.
        editing = record;
        $('#client-facts').replaceChildren(...facts(record));
      },
    });
  });
  const dialog = $('#client-dialog');
  for (const button of dialog.querySelectorAll('[data-close]')) {
    button.addEventListener('click', () => closeClientDialog());
  }
  // Escape asks before throwing away what was typed.
  dialog.addEventListener('cancel', (event) => {
    if (formState.isDirty() && $('#client-discard').hidden) {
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
}

// Whether leaving the page would throw away typed input.
export function clientFormDirty() {
  return $('#client-dialog').open && formState.isDirty();
}
