// The server settings form and the download of the interface file.

import {isNearlyFull, serverRangeUse} from './address-pool.js';
import * as api from './api.js';
import {allClients, loaded, onRecords} from './clients/records.js';
import {$, busy, copyText, downloadBlob, formatTime, h, icon, showFieldErrors, toast} from './dom.js';
import {FormState, sameValues, storedAnyway} from './form-state.js';
import {explain, reasonsByField} from './messages.js';
import {fetchServer, setServer} from './state.js';
import {statusAfterChange} from './status.js';
import {joinList, parseInteger, parseList, serverWarnings, validateServer} from './validate.js';

// Form field name -> how it is shown and read back.
const LIST = 'list';
const NUMBER = 'number';
const TEXT = 'text';
const FIELDS = {
  address: LIST,
  listenPort: NUMBER,
  mtu: NUMBER,
  endpoint: TEXT,
  persistentKeepalive: NUMBER,
  dns: LIST,
  preUp: TEXT,
  postUp: TEXT,
  preDown: TEXT,
  postDown: TEXT,
};

let original = null;  // the record as last read or saved

const form = () => $('#server-form');

function show(kind, value) {
  if (kind === LIST) return joinList(value);
  if (kind === NUMBER) return typeof value === 'number' ? String(value) : '';
  return typeof value === 'string' ? value : '';
}

// Values that are stored but make configurations fail: said beside the field, never a
// reason to refuse the save (stored records may rely on them).
function showWarnings(record) {
  const byField = new Map();
  for (const {field, message} of serverWarnings(record)) byField.set(field, message);
  for (const box of form().querySelectorAll('.field-warning')) {
    const message = byField.get(box.dataset.warnFor);
    box.hidden = !message;
    box.replaceChildren(...(message ? [icon('alert'), h('span', {text: message})] : []));
  }
}

const count = (value) => value.toLocaleString('en');

// How many of each range's addresses the server and the clients hold, from the client list
// as last read; a range nine tenths full or more is warned about.
function showUse(record) {
  const box = $('#server-address-use');
  const uses = loaded() ? serverRangeUse(record, allClients()) : [];
  box.hidden = uses.length === 0;
  box.replaceChildren(...uses.map((use) => {
    const {range, used, total} = use;
    const full = used >= total;
    const warn = isNearlyFull(use);
    const text = full ?
        `${range.text}: all ${count(total)} addresses in use; new clients get none from it. ` +
            'Widen the range.' :
        `${range.text}: ${count(used)} of ${count(total)} addresses in use` +
            (warn ? '; nearly full, widen the range soon.' : '.');
    return h('li', {class: warn ? 'is-warning' : '', dataset: {range: range.text}},
             warn ? icon('alert') : null, h('span', {text}));
  }));
}

function fieldValues() {
  const values = {};
  for (const name of Object.keys(FIELDS)) values[name] = form().elements[name].value;
  return values;
}

const formState = new FormState(fieldValues);

export function serverFormDirty() {
  if (!original) return false;
  return formState.isDirty();
}

function updateDirtyState() {
  const dirty = serverFormDirty();
  $('#server-save').disabled = !original || !dirty;
  $('#server-reset').disabled = !dirty;
  form().classList.toggle('is-dirty', dirty);
}

function fill(record) {
  original = record;
  for (const [name, kind] of Object.entries(FIELDS))
    form().elements[name].value = show(kind, record[name]);
  formState.remember();
  $('#server-public-key').value = record.publicKey ?? '';
  $('#server-meta').textContent =
      `Created ${formatTime(record.created)} · last saved ${formatTime(record.updated)}`;
  formState.validated = false;
  showFieldErrors(form(), []);
  showWarnings(record);
  showUse(record);
  updateDirtyState();
}

// The record to send, or the typing errors found on the way. A field left as it was shown
// sends its stored value unchanged.
function collect() {
  const now = fieldValues();
  const record = {...original};
  const errors = [];
  for (const [name, kind] of Object.entries(FIELDS)) {
    if (formState.unchanged(now, name)) continue;
    if (kind === LIST) {
      record[name] = parseList(now[name]);
    } else if (kind === NUMBER) {
      const parsed = parseInteger(now[name]);
      if (parsed.error)
        errors.push({field: name, message: parsed.error});
      else
        record[name] = parsed.value;
    } else {
      record[name] = now[name];
    }
  }
  const typed = new Set(errors.map((error) => error.field));
  errors.push(...validateServer(record).filter((error) => !typed.has(error.field)));
  return {record, errors};
}

function setBanner(message, retry) {
  const banner = $('#server-error');
  if (!message) {
    banner.hidden = true;
    banner.replaceChildren();
    return;
  }
  banner.replaceChildren(
      icon('alert'),
      h('span', {text: message}),
      retry ?
          h('button', {class: 'btn btn-small', type: 'button', text: 'Try again', onclick: retry}) :
          null,
  );
  banner.hidden = false;
}

function enableForm(enabled) {
  for (const fieldset of form().querySelectorAll('fieldset')) fieldset.disabled = !enabled;
  form().setAttribute('aria-busy', enabled ? 'false' : 'true');
}

export async function loadServer({keepEdits = true} = {}) {
  if (keepEdits && serverFormDirty()) return;
  try {
    fill(await fetchServer());
    enableForm(true);
    setBanner('');
  } catch (error) {
    setBanner(explain(error, 'readServer'), () => loadServer());
    if (!original) enableForm(false);
  }
}

// What became of a save, as the device's status read after it says (null: no device).
function savedToast(device) {
  if (!device) {
    toast('Server settings saved. Apply the interface file on the host for WireGuard to use them.');
    return;
  }
  if (device.error) {
    toast(`Server settings saved, but the running interface ${device.device} cannot be read: ` +
              `${device.error}.`,
          {kind: 'error'});
    return;
  }
  const apply = device.lastApply;
  if (apply && !apply.success) {
    toast(`Server settings saved, but applying them to the running interface ${device.device} ` +
              `failed: ${apply.error || 'no reason given'}.`,
          {kind: 'error'});
    return;
  }
  const restart = device.restartNeeded ?
      ` Restart of the interface needed: ${(device.restartReasons ?? []).join(', ')} changed.` :
      '';
  toast(`Server settings saved and applied to the running interface ${device.device}.${restart}`);
}

async function submit(event) {
  event.preventDefault();
  if (!original) return;
  const {record, errors} = collect();
  formState.validated = true;
  const first = showFieldErrors(form(), errors);
  if (first) {
    setBanner('');
    first.focus();
    return;
  }
  await busy($('#server-save'), async () => {
    setBanner('');
    form().setAttribute('aria-busy', 'true');
    try {
      const saved = await api.updateServer(record);
      setServer(saved);
      fill(saved);
      savedToast(await statusAfterChange(saved.updated));
    } catch (error) {
      // The record may be stored although the interface file could not be rewritten.
      const stored = await storedAnyway(error, async () => {
        const read = await api.readServer();
        return sameValues(read, record, Object.keys(FIELDS)) ? read : null;
      });
      if (stored) {
        setServer(stored);
        fill(stored);
        statusAfterChange(stored.updated);
        setBanner(
            'The settings were saved, but Corvane could not rewrite the interface file. ' +
                'Check that the configuration directory is writable; the next successful change rewrites it.',
        );
      } else {
        // What was typed stays in the form.
        showFieldErrors(form(), reasonsByField(error));
        setBanner(explain(error, 'updateServer'));
      }
    } finally {
      form().setAttribute('aria-busy', 'false');
    }
  });
  updateDirtyState();
}

async function downloadInterfaceFile(button) {
  await busy(button, async () => {
    try {
      const {blob, filename} = await api.serverConfig();
      downloadBlob(blob, filename);
    } catch (error) {
      toast(explain(error, 'serverConfig'), {kind: 'error'});
    }
  });
}

async function copyKey(button) {
  const key = $('#server-public-key').value;
  if (!key) return;
  const ok = await copyText(key);
  if (ok) {
    const label = button.querySelector('span');
    label.textContent = 'Copied';
    setTimeout(() => {
      label.textContent = 'Copy';
    }, 2000);
    toast('Server public key copied.');
  } else {
    $('#server-public-key').select();
    toast(
        'The key could not be copied automatically; it is selected, copy it by hand.',
        {kind: 'error'});
  }
}

export function initServer() {
  const f = form();
  f.addEventListener('submit', submit);
  f.addEventListener('input', () => {
    updateDirtyState();
    if (!original) return;
    const {record, errors} = collect();
    showWarnings(record);
    showUse(record);
    if (formState.validated) showFieldErrors(f, errors);
  });
  // The client list arrives, or changes, after the form was filled.
  onRecords(() => {
    if (original) showUse(serverFormDirty() ? collect().record : original);
  });
  $('#server-reset').addEventListener('click', () => {
    if (original) fill(original);
    setBanner('');
  });
  $('#server-download')
      .addEventListener('click', (event) => downloadInterfaceFile(event.currentTarget));
  $('#server-copy-key').addEventListener('click', (event) => copyKey(event.currentTarget));
}
