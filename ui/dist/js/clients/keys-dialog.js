// The dialog that replaces a client's keys: a new key pair made by Corvane, or the owner's
// own public key so that the private key never reaches this server. Either way the old
// configuration stops working, which the dialog says before anything is sent.

import * as api from '../api.js';
import {$, busy, h, icon, showFieldErrors, toast} from '../dom.js';
import {storedAnyway} from '../form-state.js';
import {explain, reasonsByField} from '../messages.js';
import {runningDevice} from '../status.js';
import {isWireGuardKey} from '../validate.js';

import {NOT_RENDERED} from './actions.js';
import {replaceClient} from './list.js';

let target = null;  // {client, onDone}

const form = () => $('#keys-form');

function ownKey() {
  return form().elements.keySource.value === 'owner';
}

function setError(message) {
  const banner = $('#keys-error');
  banner.replaceChildren(...(message ? [icon('alert'), h('span', {text: message})] : []));
  banner.hidden = !message;
}

function showSource() {
  $('#keys-public-key-box').hidden = !ownKey();
}

export const KEY_MESSAGE =
    'Enter the public key as wg pubkey prints it: 44 characters ending in “=”.';

// Opens the dialog for `client`; `onDone(record)` gets the stored record after a change.
export function openKeysDialog(client, {onDone = () => {}, source = 'server'} = {}) {
  target = {client, onDone};
  const name = typeof client.name === 'string' ? client.name : '';
  $('#keys-dialog-title').textContent = `New keys for ${name}?`;
  const device = runningDevice();
  const when = device ? `at once (the running interface ${device} takes the new keys)` :
                        'once the interface file is applied';
  $('#keys-dialog-text').textContent =
      `The configuration ${name} uses now stops working ${when}: its device needs the new one.`;
  form().reset();
  form().elements.keySource.value = source;
  showSource();
  showFieldErrors(form(), []);
  setError('');
  $('#keys-dialog').showModal();
  // The safe choice has the focus.
  $('#keys-cancel').focus();
}

async function submit(event) {
  event.preventDefault();
  if (!target) return;
  const {client, onDone} = target;
  const publicKey = ownKey() ? form().elements.publicKey.value.trim() : undefined;
  if (publicKey !== undefined && !isWireGuardKey(publicKey)) {
    showFieldErrors(form(), [{field: 'publicKey', message: KEY_MESSAGE}])?.focus();
    return;
  }
  showFieldErrors(form(), []);
  await busy($('#keys-confirm'), async () => {
    setError('');
    let record;
    let warning = '';
    try {
      record = await api.replaceKeys(client.id, {publicKey});
    } catch (error) {
      record = await storedAnyway(error, async () => {
        const stored = await api.readClient(client.id);
        return stored.publicKey !== client.publicKey ? stored : null;
      });
      if (!record) {
        showFieldErrors(form(), reasonsByField(error))?.focus();
        setError(explain(error, 'replaceKeys'));
        return;
      }
      warning = NOT_RENDERED;
    }
    replaceClient(record);
    onDone(record);
    target = null;
    $('#keys-dialog').close();
    const name = record.name;
    const done = publicKey === undefined ?
        `${name} has new keys; hand its owner the new configuration` :
        `${name} now uses its owner’s public key; its configuration has an empty PrivateKey ` +
            'line for the owner to fill in';
    if (warning)
      toast(`${done}, ${warning}`, {kind: 'error'});
    else
      toast(`${done}.`);
  });
}

export function initKeysDialog() {
  const dialog = $('#keys-dialog');
  form().addEventListener('submit', submit);
  form().addEventListener('change', showSource);
  for (const button of dialog.querySelectorAll('[data-close]'))
    button.addEventListener('click', () => dialog.close());
  dialog.addEventListener('close', () => {
    target = null;
  });
}
