// The dialog that confirms the deletion of one client, or of the clients picked for a bulk
// deletion. Two clients may share a name, so the dialog also shows e-mail and addresses.

import * as api from '../api.js';
import {$, busy, h, icon, toast} from '../dom.js';
import {explain} from '../messages.js';
import {runningDevice} from '../status.js';

import {eachLimited} from './bulk-work.js';
import {loadClients, removeClient, render} from './list.js';
import {dropClients} from './records.js';
import {setSelected} from './selection.js';

const NAMED = 3;   // names in the question
const LISTED = 5;  // clients listed below it

let pending = [];  // the clients the dialog asks about

function text(value) {
  return typeof value === 'string' ? value : '';
}

function addresses(client) {
  return Array.isArray(client.address) && client.address.length ? client.address.join(', ') :
                                                                   'none';
}

function details(client) {
  const fact = (term, value) => h('div', {}, h('dt', {text: term}), h('dd', {text: value}));
  return [
    fact('E-mail', text(client.email) || 'none'),
    fact('Addresses', addresses(client)),
  ];
}

// When a deletion reaches WireGuard: at once with a running interface, else with the file.
function whenApplied(pronoun) {
  const device = runningDevice();
  return device ? `at once (the running interface ${device} drops ${pronoun})` :
                  'once the interface file is applied';
}

export function confirmDelete(client) {
  pending = [client];
  const name = text(client.name);
  $('#delete-dialog-title').textContent = `Delete ${name}?`;
  $('#delete-dialog-text').replaceChildren(
      'Delete ', h('strong', {id: 'delete-dialog-name', text: name}),
      `? Its configuration stops working ${whenApplied('it')}, and it cannot be restored.`);
  $('#delete-dialog-details').replaceChildren(...details(client));
  $('#delete-dialog-details').hidden = false;
  $('#delete-dialog-list').hidden = true;
  open();
}

function namesOf(clients) {
  const names = clients.slice(0, NAMED).map((client) => text(client.name));
  const rest = clients.length - names.length;
  return rest > 0 ? `${names.join(', ')} and ${rest} more` : names.join(', ').replace(/, ([^,]*)$/, ' and $1');
}

export function confirmDeleteMany(clients) {
  if (clients.length === 1) {
    confirmDelete(clients[0]);
    return;
  }
  pending = [...clients];
  const count = clients.length;
  $('#delete-dialog-title').textContent = `Delete ${count} clients?`;
  $('#delete-dialog-text').replaceChildren(
      'Delete ', h('strong', {text: namesOf(clients)}),
      `? Their configurations stop working ${whenApplied('them')}, and they cannot be restored.`);
  $('#delete-dialog-details').hidden = true;
  const items = clients.slice(0, LISTED).map(
      (client) => h('li', {},
                    h('strong', {text: text(client.name)}),
                    h('span', {class: 'muted', text: ` · ${text(client.email) || 'no e-mail'} · ${addresses(client)}`})));
  if (count > LISTED) items.push(h('li', {class: 'muted', text: `and ${count - LISTED} more`}));
  $('#delete-dialog-list').replaceChildren(...items);
  $('#delete-dialog-list').hidden = false;
  open();
}

function open() {
  $('#delete-error').hidden = true;
  $('#delete-dialog').showModal();
  // The safe choice has the focus.
  $('#delete-cancel').focus();
}

function showError(message) {
  const banner = $('#delete-error');
  banner.replaceChildren(icon('alert'), h('span', {text: message}));
  banner.hidden = false;
}

async function deleteOne(client) {
  try {
    await api.deleteClient(client.id);
    pending = [];
    $('#delete-dialog').close();
    removeClient(client.id);
    toast(`${client.name} was deleted.`);
    $('#clients-filter').focus();
  } catch (error) {
    showError(explain(error, 'deleteClient'));
    // Show what is really stored now.
    loadClients();
  }
}

async function deleteMany(clients) {
  const failed = [];
  let lastError = null;
  const deleted = new Set();
  await eachLimited(clients, async (client) => {
    try {
      await api.deleteClient(client.id);
      deleted.add(client.id);
      setSelected(client.id, false);
    } catch (error) {
      failed.push(client);
      lastError = error;
    }
  });
  dropClients(deleted);
  render();
  if (failed.length === 0) {
    pending = [];
    $('#delete-dialog').close();
    toast(`${deleted.size} clients were deleted.`);
    $('#clients-filter').focus();
    return;
  }
  pending = failed;
  showError(
      `${deleted.size} of ${clients.length} clients were deleted; ` +
      `${failed.length === 1 ? 'one was' : `${failed.length} were`} not ` +
      `(${namesOf(failed)}). ${explain(lastError, 'deleteClient')}`);
  loadClients();
}

async function deleteConfirmed(button) {
  const clients = pending;
  if (clients.length === 0) return;
  await busy(button, () => (clients.length === 1 && $('#delete-dialog-list').hidden ?
                                deleteOne(clients[0]) :
                                deleteMany(clients)));
}

export function initDeleteDialog() {
  const del = $('#delete-dialog');
  for (const button of del.querySelectorAll('[data-close]'))
    button.addEventListener('click', () => del.close());
  $('#delete-confirm').addEventListener('click', (event) => deleteConfirmed(event.currentTarget));
  del.addEventListener('close', () => {
    pending = [];
  });
}
