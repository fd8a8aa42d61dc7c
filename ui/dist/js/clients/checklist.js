// First-run guidance: while the server record still holds what a new one comes with (the
// placeholder endpoint, the sample DNS servers, the sample hooks), or an endpoint at a name
// reserved for tests, the client page says what to set first and links to it. Nothing here
// stops creating a client.

import {$, h} from '../dom.js';
import {cachedServer, onServer} from '../state.js';
import {hasSampleHooks, isPlaceholderEndpoint, SAMPLE_ENDPOINT, sampleDns} from '../validate.js';

// The steps still to take: [{key, text, link, href}].
export function pendingSteps(server) {
  if (!server) return [];
  const steps = [];
  if (isPlaceholderEndpoint(server.endpoint)) {
    // Only the record's own sample is "still" there; anything else was typed.
    const what = server.endpoint === SAMPLE_ENDPOINT ?
        `it is still the placeholder ${server.endpoint}` :
        `${server.endpoint} points at a reserved test domain`;
    steps.push({
      key: 'endpoint',
      text: `Set the endpoint clients connect to: ${what}, so configurations handed out now ` +
          'cannot connect.',
      link: 'Set the endpoint',
      href: '#/server/endpoint',
    });
  }
  const dns = sampleDns(server);
  if (dns.length) {
    steps.push({
      key: 'dns',
      text: `Replace the sample DNS servers (${dns.join(', ')}) with ones the clients can reach, ` +
          'or empty the field: a configuration with a DNS line also makes wg-quick up fail on ' +
          'client hosts without resolvconf.',
      link: 'Set the DNS servers',
      href: '#/server/dns',
    });
  }
  if (hasSampleHooks(server)) {
    steps.push({
      key: 'hooks',
      text: 'Replace the sample hooks (echo WireGuard PreUp, …) with the commands this host ' +
          'needs, for example its firewall rules, or empty them.',
      link: 'Edit the hooks',
      href: '#/server/hooks',
    });
  }
  return steps;
}

function show(server) {
  const steps = pendingSteps(server);
  const box = $('#clients-checklist');
  box.hidden = steps.length === 0;
  $('#clients-checklist-items').replaceChildren(...steps.map(
      (step) => h('li', {dataset: {step: step.key}}, h('span', {text: step.text}), ' ',
                  h('a', {href: step.href, text: step.link}))));
}

export function initChecklist() {
  onServer(show);
  show(cachedServer());
}
