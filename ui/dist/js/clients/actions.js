// What is done to one client straight from its card: switch it on or off, download its
// configuration, e-mail it. Also the read-back, shared with the edit dialog, that tells a
// failed save from one stored without a new interface file.

import * as api from '../api.js';
import {busy, downloadBlob, toast, tunnelFileName} from '../dom.js';
import {sameValues, storedAnyway} from '../form-state.js';
import {explain} from '../messages.js';

import {replaceClient} from './list.js';
import {allClients, newestFirst} from './records.js';

export const NOT_RENDERED =
    'but Corvane could not rewrite the interface file, so WireGuard does not know about it yet. ' +
    'Check that the configuration directory is writable; the next successful change rewrites the file.';

const EDITED = ['name', 'email', 'enable', 'ignorePersistentKeepalive', 'allowedIPs'];

// The stored client that carries what was sent (`sent.id` set: an update), or null. A
// creation's addresses are drawn by the service, so only the other fields tell it apart.
export function storedClient(error, sent) {
  return storedAnyway(error, async () => {
    if (sent.id !== undefined) {
      const stored = await api.readClient(sent.id);
      return sameValues(stored, sent, [...EDITED, 'address']) ? stored : null;
    }
    const known = new Set(allClients().map((client) => client.id));
    const fresh = newestFirst(await api.listClients());
    return fresh.find((client) => !known.has(client.id) && sameValues(client, sent, EDITED));
  });
}

// Switches whose change is being saved; the control stays focusable meanwhile.
const toggling = new Set();

export async function toggleClient(input, client) {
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
    const stored = await storedClient(error, sent);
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

export async function downloadConfig(button, client) {
  await busy(button, async () => {
    try {
      downloadBlob(await api.clientConfig(client.id), tunnelFileName(client.name));
    } catch (error) {
      toast(`${client.name}: ${explain(error, 'clientConfig')}`, {kind: 'error'});
    }
  });
}

export async function emailConfig(button, client) {
  await busy(button, async () => {
    try {
      await api.emailClient(client.id);
      toast(`The configuration of ${client.name} was sent to ${client.email}.`);
    } catch (error) {
      toast(`${client.name}: ${explain(error, 'emailClient')}`, {kind: 'error'});
    }
  });
}
