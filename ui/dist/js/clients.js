// The clients page: the list and the dialogs that act on one client, wired together.
// clients/records.js holds the records; each dialog is a module of its own.

import {downloadConfig, emailConfig, toggleClient} from './clients/actions.js';
import {initBulk} from './clients/bulk.js';
import {initChecklist} from './clients/checklist.js';
import {confirmDelete, initDeleteDialog} from './clients/delete-dialog.js';
import {clientFormDirty, initClientDialog, openClientDialog} from './clients/edit-dialog.js';
import {initKeysDialog} from './clients/keys-dialog.js';
import {initList, loadClients, render} from './clients/list.js';
import {initQrDialog, showQrCode} from './clients/qr-dialog.js';
import {$} from './dom.js';
import {onFeatures} from './features.js';

export {clientFormDirty, loadClients};

export function initClients() {
  initList({
    toggle: toggleClient,
    qr: showQrCode,
    download: downloadConfig,
    mail: emailConfig,
    edit: (_, client) => openClientDialog('edit', client),
    delete: (_, client) => confirmDelete(client),
  });
  $('#client-new').addEventListener('click', () => openClientDialog('create'));
  $('#client-new-empty').addEventListener('click', () => openClientDialog('create'));
  initClientDialog();
  initKeysDialog();
  initQrDialog();
  initDeleteDialog();
  initBulk();
  initChecklist();
  // What the service says it can do changes what the e-mail buttons offer.
  onFeatures(() => render());
  loadClients();
}
