// First-run guidance: while the server record still holds what a new one comes with (the
// placeholder endpoint, the sample hooks), the client page says what to set first and links
// to it. Nothing here stops creating a client.

import {$, h} from '../dom.js';
import {cachedServer, onServer} from '../state.js';
import {hasSampleHooks, isPlaceholderEndpoint} from '../validate.js';

// The steps still to take: [{key, text, link, href}].
export function pendingSteps(server) {
  if (!server) return [];
  const steps = [];
  if (isPlaceholderEndpoint(server.endpoint)) {
    steps.push({
      key: 'endpoint',
      text: `Set the endpoint clients connect to: it is still the placeholder ${server.endpoint}, ` +
          'so configurations handed out now cannot connect.',
      link: 'Set the endpoint',
      href: '#/server/endpoint',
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
