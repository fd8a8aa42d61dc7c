// The controls that act on one client, shared by its card and its table row: they carry the
// same names (for example "Delete: laptop") in both layouts. What they do is given by the page
// (setActions), so the layouts only show.

import {h, icon, toast} from '../dom.js';
import {emailState} from '../features.js';

// name -> (button or switch, record): set by setActions.
let actions = {};

export function setActions(handlers) {
  actions = handlers;
}

export function runAction(name, control, record) {
  actions[name](control, record);
}

// Records from a conforming service carry every field; display never trusts that.
export function text(value) {
  return typeof value === 'string' ? value : '';
}

// The display form of a record: texts that are texts.
export function displayed(record) {
  return {...record, name: text(record.name), email: text(record.email), id: text(record.id)};
}

export function actionButton(name, label, client, record, extra = {}) {
  return h(
      'button',
      {
        class: `btn btn-small ${extra.class ?? ''}`.trim(),
        type: 'button',
        dataset: {action: name, id: client.id},
        'aria-label': `${label}: ${client.name}`,
        title: extra.title ?? label,
        'aria-disabled': extra.disabled ? 'true' : undefined,
        'aria-describedby': extra.describedby,
        onclick: (event) => {
          if (extra.disabled) {
            extra.onDisabled?.();
            return;
          }
          actions[name](event.currentTarget, record);
        },
      },
      icon(extra.icon ?? name),
      h('span', {class: 'btn-text', text: extra.text ?? label}),
  );
}

export function enableSwitch(client, record) {
  return h('input', {
    type: 'checkbox',
    class: 'switch',
    role: 'switch',
    checked: client.enable === true,
    dataset: {action: 'toggle', id: client.id},
    'aria-label': `Enabled: ${client.name}`,
    onchange: (event) => actions.toggle(event.currentTarget, record),
  });
}

// The e-mail button, with the reason it cannot send when it cannot: the client has no
// address, or the service says that no mail server is configured.
export function mailButton(client, record, extra = {}) {
  const hintId = `email-hint-${extra.idPrefix ?? ''}${client.id}`;
  const unavailable = (title, hint, message) => [
    actionButton('mail', 'E-mail', client, record, {
      ...extra,
      title,
      disabled: true,
      describedby: hintId,
      onDisabled: () => toast(message, {kind: 'info'}),
    }),
    h('span', {id: hintId, class: 'visually-hidden', text: hint}),
  ];
  if (!client.email) {
    return unavailable(
        'This client has no e-mail address', 'Unavailable: this client has no e-mail address.',
        `Add an e-mail address to ${client.name} (Edit) to send it the configuration.`);
  }
  if (emailState() === false) {
    return unavailable(
        'No mail server is configured', 'Unavailable: no mail server is configured.',
        'Corvane has no mail server configured: set SMTP_HOST, SMTP_PORT and SMTP_FROM ' +
            'in its environment to send configurations by e-mail.');
  }
  return [actionButton(
      'mail', 'E-mail', client, record,
      {...extra, title: `Send the configuration to ${client.email}`})];
}
