// Actions on the clients picked in the table: enable, disable, delete, and download their
// configurations as one ZIP archive made in the page.

import * as api from '../api.js';
import {$, busy, downloadBlob, toast, tunnelFileName} from '../dom.js';
import {explain} from '../messages.js';
import {zip} from '../zip.js';

import {NOT_RENDERED, storedClient} from './actions.js';
import {eachLimited} from './bulk-work.js';
import {confirmDeleteMany} from './delete-dialog.js';
import {onRender, render} from './list.js';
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

async function switchAll(button, enable) {
  const targets = picked().filter((client) => (client.enable === true) !== enable);
  const done = enable ? 'enabled' : 'disabled';
  if (targets.length === 0) {
    toast(`Every selected client is already ${done}.`, {kind: 'info'});
    return;
  }
  await busy(button, async () => {
    let switched = 0;
    const unrendered = [];
    const failed = [];
    let lastError = null;
    await eachLimited(targets, async (client) => {
      const sent = {...client, enable};
      try {
        putClient(await api.updateClient(sent));
        switched++;
      } catch (error) {
        const stored = await storedClient(error, sent);
        if (stored) {
          putClient(stored);
          unrendered.push(stored);
        } else {
          failed.push(client);
          lastError = error;
        }
      }
    });
    render();
    if (switched > 0 && unrendered.length === 0 && failed.length === 0) {
      toast(`${plural(switched, 'client')} ${switched === 1 ? 'is' : 'are'} ${done}.`);
    }
    if (unrendered.length > 0) {
      toast(`${names(unrendered)} ${unrendered.length === 1 ? 'was' : 'were'} ${done}, ${NOT_RENDERED}`,
            {kind: 'error'});
    }
    if (failed.length > 0) {
      toast(
          `${switched} of ${targets.length} clients ${done}; ${names(failed)} could not be switched. ` +
              explain(lastError, 'toggleClient'),
          {kind: 'error'});
    }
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
