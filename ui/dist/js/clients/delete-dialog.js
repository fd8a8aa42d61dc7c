// The dialog that confirms the deletion of one client, or of the clients picked for a bulk
// deletion. Two clients may share a name, so the dialog also shows e-mail and addresses.

import * as api from '../api.js';
import {$, busy, h, icon, toast} from '../dom.js';
import {explain} from '../messages.js';
import {runningDevice} from '../status.js';

import {NOT_RENDERED} from './actions.js';
import {failureList, failuresOf} from './bulk-work.js';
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

// One request deletes them all, so the interface file is rewritten and applied once.
async function deleteMany(clients) {
  let answer;
  try {
    answer = await api.bulkClients('delete', clients.map((client) => client.id));
  } catch (error) {
    showError(error?.kind === 'not-rendered' ?
                  `The clients were deleted, ${NOT_RENDERED}` :
                  `No client was deleted. ${explain(error, 'deleteClient')}`);
    loadClients();
    return;
  }
  const failures = failuresOf(answer, clients);
  const failedIds = new Set(failures.map(({client}) => client.id));
  const deleted = new Set(clients.map((client) => client.id).filter((id) => !failedIds.has(id)));
  for (const id of deleted) setSelected(id, false);
  dropClients(deleted);
  render();
  if (failures.length === 0) {
    pending = [];
    $('#delete-dialog').close();
    toast(`${deleted.size} clients were deleted.`);
    $('#clients-filter').focus();
    return;
  }
  pending = failures.map(({client}) => client);
  // One reason shared by all is said once; different ones stand beside each name.
  const reasons = new Set(failures.map(({reason}) => reason));
  const which = reasons.size === 1 ?
      `(${namesOf(pending)}). ${explain(new api.ApiError(500, '', {reason: [...reasons][0]}), 'deleteClient')}` :
      `(${failureList(failures)}).`;
  showError(
      `${deleted.size} of ${clients.length} clients were deleted; ` +
      `${failures.length === 1 ? 'one was' : `${failures.length} were`} not ${which}`);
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
