// The dialog that confirms the deletion of a client.

import * as api from '../api.js';
import {$, busy, h, icon, toast} from '../dom.js';
import {explain} from '../messages.js';

import {loadClients, removeClient} from './list.js';

let pendingDelete = null;

export function confirmDelete(client) {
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
      pendingDelete = null;
      $('#delete-dialog').close();
      removeClient(client.id);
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

export function initDeleteDialog() {
  const del = $('#delete-dialog');
  for (const button of del.querySelectorAll('[data-close]'))
    button.addEventListener('click', () => del.close());
  $('#delete-confirm').addEventListener('click', (event) => deleteConfirmed(event.currentTarget));
  del.addEventListener('close', () => {
    pendingDelete = null;
  });
}
