// Start-up of the interface: signing in where the service asks for it, routing between the
// two views, the version in the footer and the guard against leaving with unsaved input.

import * as api from './api.js';
import {initAuth} from './auth.js';
import {clientFormDirty, initClients, loadClients} from './clients.js';
import {$} from './dom.js';
import {initServer, loadServer, serverFormDirty} from './server.js';
import {loadFeatures} from './features.js';
import {fetchServer} from './state.js';
import {initStatus} from './status.js';

const ROUTES = ['clients', 'server'];
// "#/server/endpoint" opens the server form at that field (the first-run checklist links so).
const SERVER_FIELDS = {
  address: '#server-address',
  endpoint: '#server-endpoint',
  hooks: '#server-pre-up',
  dns: '#server-dns',
};

function routeParts() {
  const [name, field] = location.hash.replace(/^#\/?/, '').split('/');
  return ROUTES.includes(name) ? [name, field] : ['clients', undefined];
}

function currentRoute() {
  return routeParts()[0];
}

function route({moveFocus}) {
  const [name, field] = routeParts();
  for (const view of document.querySelectorAll('[data-view]'))
    view.hidden = view.dataset.view !== name;
  for (const tab of document.querySelectorAll('[data-route]')) {
    if (tab.dataset.route === name)
      tab.setAttribute('aria-current', 'page');
    else
      tab.removeAttribute('aria-current');
  }
  document.title = `${name === 'server' ? 'Server' : 'Clients'} · Corvane`;
  const target = name === 'server' ? SERVER_FIELDS[field] : undefined;
  if (name === 'server') {
    loadServer().then(() => {
      if (target && !$(target).matches(':disabled')) $(target).focus();
    });
  } else if (moveFocus) {
    loadClients();
  }
  if (target) return;
  // Screen readers follow the change of view when the focus moves to its heading.
  if (moveFocus) {
    const heading = $(`#${name}-title`);
    heading.setAttribute('tabindex', '-1');
    heading.focus({preventScroll: true});
  }
}

async function showVersion() {
  const target = $('#version');
  try {
    const text = await api.version();
    target.textContent = text ? `Corvane ${text}` : 'Corvane (version not set)';
  } catch {
    target.textContent = 'Corvane (version unknown)';
  }
}

function isTyping(element) {
  return element instanceof HTMLInputElement || element instanceof HTMLTextAreaElement ||
      element?.isContentEditable;
}

async function init() {
  // The version is public; everything else waits until the page may read.
  showVersion();
  await initAuth();
  initClients();
  initServer();
  initStatus();
  route({moveFocus: false});
  window.addEventListener('hashchange', () => route({moveFocus: true}));

  // The create form takes its default ranges from the server record.
  fetchServer().catch(() => {});
  loadFeatures();

  document.addEventListener('keydown', (event) => {
    if (event.key !== '/' || event.ctrlKey || event.metaKey || event.altKey) return;
    if (isTyping(document.activeElement) || document.querySelector('dialog[open]')) return;
    if (currentRoute() !== 'clients') return;
    event.preventDefault();
    $('#clients-filter').focus();
  });

  window.addEventListener('beforeunload', (event) => {
    if (serverFormDirty() || clientFormDirty()) {
      event.preventDefault();
      event.returnValue = '';
    }
  });
}

init();
