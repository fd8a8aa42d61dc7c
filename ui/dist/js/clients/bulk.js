// Actions on the clients picked in the table: enable, disable, delete, and download their
// configurations as one ZIP archive made in the page.

import * as api from '../api.js';
import {$, busy, downloadBlob, toast, tunnelFileName} from '../dom.js';
import {explain} from '../messages.js';
import {zip} from '../zip.js';

import {NOT_RENDERED} from './actions.js';
import {eachLimited, failureList, failuresOf} from './bulk-work.js';
import {confirmDeleteMany} from './delete-dialog.js';
import {loadClients, onRender, render} from './list.js';
import {allClients, putClient} from './records.js';
import {clearSelection, keepSelected} from './selection.js';

function picked() {
  return keepSelected(allClients());
}

function names(clients) {
  const shown = clients.slice(0, 3).map((client) => client.name);
  return clients.length > 3 ? `${shown.join(', ')} and ${clients.length - 3} more` :
                              shown.join(', ');
}

function plural(count, word) {
  return `${count} ${word}${count === 1 ? '' : 's'}`;
}

// One request switches every target, so the interface file is rewritten and applied once.
async function switchAll(button, enable) {
  const targets = picked().filter((client) => (client.enable === true) !== enable);
  const done = enable ? 'enabled' : 'disabled';
  if (targets.length === 0) {
    toast(`Every selected client is already ${done}.`, {kind: 'info'});
    return;
  }
  await busy(button, async () => {
    let answer;
    try {
      answer = await api.bulkClients(enable ? 'enable' : 'disable', targets.map((client) => client.id));
    } catch (error) {
      if (error?.kind === 'not-rendered') {
        toast(`${names(targets)} ${targets.length === 1 ? 'was' : 'were'} ${done}, ${NOT_RENDERED}`,
              {kind: 'error'});
      } else {
        toast(`No client was ${done}. ${explain(error, 'toggleClient')}`, {kind: 'error'});
      }
      // Show what is really stored now.
      await loadClients();
      return;
    }
    const failed = new Set(answer.results.filter((result) => result.ok !== true).map((result) => result.id));
    for (const client of targets) {
      if (!failed.has(client.id)) putClient({...client, enable});
    }
    render();
    const failures = failuresOf(answer, targets);
    const switched = targets.length - failures.length;
    if (failures.length === 0) {
      toast(`${plural(switched, 'client')} ${switched === 1 ? 'is' : 'are'} ${done}.`);
      return;
    }
    toast(`${switched} of ${targets.length} clients ${done}; ${failureList(failures)} ` +
              `could not be switched.`,
          {kind: 'error'});
    await loadClients();
  });
}

// Tunnel names are file names in the archive; two clients of one name get a number.
function uniqueNames(clients) {
  const used = new Set();
  return clients.map((client) => {
    const base = tunnelFileName(client.name ?? '').replace(/\.conf$/, '');
    let name = base;
    for (let n = 2; used.has(name.toLowerCase()); n++) {
      const suffix = `-${n}`;
      name = base.slice(0, 15 - suffix.length) + suffix;
    }
    used.add(name.toLowerCase());
    return `${name}.conf`;
  });
}

async function downloadAll(button) {
  const clients = picked();
  if (clients.length === 0) return;
  await busy(button, async () => {
    const files = uniqueNames(clients).map((name) => ({name, data: null}));
    const failed = [];
    let lastError = null;
    await eachLimited(clients.map((client, index) => ({client, index})), async ({client, index}) => {
      try {
        const blob = await api.clientConfig(client.id);
        files[index].data = new Uint8Array(await blob.arrayBuffer());
      } catch (error) {
        failed.push(client);
        lastError = error;
      }
    });
    const ready = files.filter((file) => file.data !== null);
    if (ready.length > 0) {
      const archive = zip(ready);
      downloadBlob(new Blob([archive], {type: 'application/zip'}), 'wireguard-configurations.zip');
    }
    if (failed.length > 0) {
      toast(
          `${ready.length > 0 ? `The archive holds ${plural(ready.length, 'configuration')}; ` : ''}` +
              `${names(failed)}: ${explain(lastError, 'clientConfig')}`,
          {kind: 'error'});
    } else {
      toast(`${plural(ready.length, 'configuration')} downloaded as one archive.`);
    }
  });
}

function showBar({shown, layout}) {
  const selection = picked();
  const bar = $('#bulk-bar');
  bar.hidden = layout !== 'table' || selection.length === 0;
  if (bar.hidden) return;
  const visible = new Set(shown.map((client) => client.id));
  const hidden = selection.filter((client) => !visible.has(client.id)).length;
  $('#bulk-count').textContent = `${selection.length} selected` +
      (hidden > 0 ? `, ${hidden} of them hidden by the filter` : '');
}

export function initBulk() {
  onRender(showBar);
  $('#bulk-enable').addEventListener('click', (event) => switchAll(event.currentTarget, true));
  $('#bulk-disable').addEventListener('click', (event) => switchAll(event.currentTarget, false));
  $('#bulk-download').addEventListener('click', (event) => downloadAll(event.currentTarget));
  $('#bulk-delete').addEventListener('click', () => {
    const clients = picked();
    if (clients.length > 0) confirmDeleteMany(clients);
  });
  $('#bulk-clear').addEventListener('click', () => {
    clearSelection();
    render();
    $('#select-shown').focus();
  });
}
