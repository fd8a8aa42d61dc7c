// The QR-code dialog: the client's configuration as an image to scan with the WireGuard app.

import * as api from '../api.js';
import {$, h, icon} from '../dom.js';
import {explain} from '../messages.js';

import {downloadConfig} from './actions.js';

// Each opening counts up, so that an image that arrives late for an earlier opening is
// dropped.
let qrRequest = 0;
let qrUrl = '';

export async function showQrCode(_, client) {
  const dialog = $('#qr-dialog');
  const image = $('#qr-image');
  const frame = $('#qr-frame');
  const banner = $('#qr-error');
  const request = ++qrRequest;
  $('#qr-dialog-title').textContent = `QR code for ${client.name}`;
  image.hidden = true;
  image.removeAttribute('src');
  image.alt = '';
  banner.hidden = true;
  frame.hidden = false;
  frame.setAttribute('aria-busy', 'true');
  $('#qr-download').onclick = (event) => downloadConfig(event.currentTarget, client);
  const ownKey = client.privateKey === '' && Boolean(client.publicKey);
  $('#qr-own-key').hidden = !ownKey;
  $('#qr-dialog-holds').textContent = ownKey ?
      'The code holds the client’s configuration without a private key: its owner adds their ' +
          'own private key in the app after scanning, and only then does the tunnel connect.' :
      'The code holds the client’s private key: show it only to its owner.';
  dialog.showModal();
  try {
    const blob = await api.clientQrCode(client.id);
    if (request !== qrRequest || !dialog.open) return;
    URL.revokeObjectURL(qrUrl);
    qrUrl = URL.createObjectURL(blob);
    image.src = qrUrl;
    image.alt = `QR code of the WireGuard configuration of ${client.name}`;
    image.hidden = false;
  } catch (error) {
    if (request !== qrRequest) return;
    frame.hidden = true;
    banner.replaceChildren(icon('alert'), h('span', {text: explain(error, 'clientQrCode')}));
    banner.hidden = false;
  } finally {
    if (request === qrRequest) frame.setAttribute('aria-busy', 'false');
  }
}

export function initQrDialog() {
  const qr = $('#qr-dialog');
  for (const button of qr.querySelectorAll('[data-close]'))
    button.addEventListener('click', () => qr.close());
  qr.addEventListener('close', () => {
    qrRequest++;
    URL.revokeObjectURL(qrUrl);
    qrUrl = '';
    $('#qr-image').removeAttribute('src');
  });
}
