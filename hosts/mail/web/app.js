// The mail view's page. Everything that comes from a message is put in as text (textContent),
// never as markup.
'use strict';

const pageSize = 25;
// The most rows the server displays at once.
const maxWindow = 100;
const heartbeatMilliseconds = 5000;
const pageId = crypto.randomUUID();

const state = {
  accounts: [],
  mailbox: null,
  // Rows loaded so far (the list grows as its end comes into view), and how many there are.
  loaded: 0,
  total: 0,
  conversations: false,
  loading: null,
  // Counts the reloads of the list, so a window asked for before one is dropped.
  generation: 0,
  messageId: null,
  notificationCount: -1,
  vibrationCount: -1,
};

const $ = (id) => document.getElementById(id);

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = text;
  return node;
}

async function getJson(path) {
  const response = await fetch(path, { credentials: 'same-origin' });
  if (!response.ok) throw new Error(`${path}: ${response.status}`);
  return response.json();
}

async function postJson(path, body) {
  const response = await fetch(path, {
    method: 'POST',
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`${path}: ${response.status}`);
  return response.json();
}

function formatDate(seconds, long) {
  if (seconds === null || seconds === undefined) return '';
  const date = new Date(seconds * 1000);
  const today = new Date();
  if (!long && date.toDateString() === today.toDateString()) {
    return date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  }
  return long
    ? date.toLocaleString([], { dateStyle: 'medium', timeStyle: 'short' })
    : date.toLocaleDateString([], { day: 'numeric', month: 'short', year: 'numeric' });
}

// Which pane shows on a narrow screen; wide screens show the mail panes side by side.
function show(pane) {
  $('panes').dataset.show = pane;
  $('back').hidden = pane === 'mailboxes' || pane === 'notifications';
  $('tab-mail').classList.toggle('current', pane !== 'notifications');
  $('tab-notifications').classList.toggle('current', pane === 'notifications');
}

// Mailboxes.

async function loadAccounts() {
  const { accounts } = await getJson('/api/accounts');
  state.accounts = accounts;
  const holder = $('accounts');
  holder.replaceChildren();
  for (const account of accounts) {
    const group = element('div', 'account');
    group.append(element('h2', 'account-name', account.name));
    const list = element('ul', 'mailbox-list');
    for (const mailbox of account.mailboxes) {
      const item = element('li');
      const link = element('a', 'mailbox', mailbox.name);
      link.href = `#/mailbox/${encodeURIComponent(mailbox.url)}`;
      link.dataset.url = mailbox.url;
      item.append(link);
      list.append(item);
    }
    group.append(list);
    holder.append(group);
  }
  markCurrentMailbox();
}

function mailboxName(url) {
  for (const account of state.accounts) {
    for (const mailbox of account.mailboxes) {
      if (mailbox.url === url) return `${mailbox.name} · ${account.name}`;
    }
  }
  return url;
}

function markCurrentMailbox() {
  for (const link of document.querySelectorAll('.mailbox')) {
    link.classList.toggle('current', link.dataset.url === state.mailbox);
  }
}

// The message list.

function rowElement(row) {
  const item = element('li', 'row');
  item.dataset.cell = row.cell;
  if (row.id !== null) item.dataset.id = row.id;
  if (!row.read) item.classList.add('unread');
  if (row.id === state.messageId) item.classList.add('selected');

  // What the cell held after the list prepared it: its strips and its picture.
  for (const strip of row.strips) {
    const bar = element('span', 'strip');
    bar.style.backgroundColor = strip.colour;
    bar.style.width = `${Math.max(strip.width, 4)}px`;
    bar.dataset.colour = strip.colour;
    item.append(bar);
  }
  const picture = element('span', 'picture');
  if (row.picture) {
    const image = element('img', 'flag');
    image.src = row.picture;
    image.alt = 'Flagged';
    picture.append(image);
  }
  item.append(picture);

  const text = element('div', 'row-text');
  const top = element('div', 'row-top');
  top.append(element('span', 'sender', row.sender ?? '(no sender)'));
  if (row.count > 1) {
    const count = element('span', 'count', String(row.count));
    count.title = `${row.count} messages in this conversation`;
    top.append(count);
  }
  top.append(element('span', 'date', formatDate(row.date, false)));
  text.append(top);
  text.append(element('div', 'subject', row.subject ?? '(no subject)'));
  item.append(text);

  const link = element('a', 'row-link');
  link.href = `#/message/${row.id}`;
  link.setAttribute('aria-label', row.subject ?? '(no subject)');
  item.append(link);
  return item;
}

// Whether a mailbox is shown as conversations: a choice kept per mailbox in this browser.
function conversationsKey(url) {
  return `quillsort.conversations:${url}`;
}

function wantsConversations(url) {
  try {
    return localStorage.getItem(conversationsKey(url)) === '1';
  } catch {
    return false;
  }
}

function keepConversations(url, on) {
  try {
    if (on) localStorage.setItem(conversationsKey(url), '1');
    else localStorage.removeItem(conversationsKey(url));
  } catch {
    // A browser that keeps nothing shows the choice until the page closes.
  }
}

async function fetchRows(offset, limit) {
  const query = new URLSearchParams({
    mailbox: state.mailbox,
    offset: String(offset),
    limit: String(limit),
    page: pageId,
  });
  if (state.conversations) query.set('conversations', '1');
  return getJson(`/api/messages?${query}`);
}

function showRange() {
  const noun = state.conversations ? 'conversation' : 'message';
  $('list-range').textContent =
    state.total === 0 ? `No ${noun}s` : `${state.total} ${noun}${state.total === 1 ? '' : 's'}`;
  const more = state.loaded < state.total;
  $('more').hidden = !more;
  $('list-end').textContent = `No more ${noun}s`;
  $('list-end').hidden = more || state.total <= pageSize;
}

// Loads the list again from its top, as many rows as were shown (at most the server's window),
// so new mail shows without losing the place.
async function loadRows() {
  if (!state.mailbox) return;
  const limit = Math.min(maxWindow, Math.max(pageSize, state.loaded));
  const generation = ++state.generation;
  const answer = await fetchRows(0, limit);
  if (generation !== state.generation) return;
  state.total = answer.total;
  state.loaded = answer.rows.length;
  $('list-title').textContent = mailboxName(state.mailbox);
  $('rows').replaceChildren(...answer.rows.map(rowElement));
  showRange();
}

// Appends the next window when the end of the list comes into view. The list reuses the cells
// of the rows shown before, as a table does for rows that scrolled away.
function loadMore() {
  if (state.loading || !state.mailbox || state.loaded >= state.total) return state.loading;
  const generation = state.generation;
  state.loading = fetchRows(state.loaded, pageSize)
    .then((answer) => {
      state.loading = null;
      if (generation !== state.generation || answer.offset !== state.loaded) return;
      state.total = answer.total;
      state.loaded += answer.rows.length;
      $('rows').append(...answer.rows.map(rowElement));
      showRange();
      // Still at the end (a tall screen): keep going.
      if (endInView && answer.rows.length > 0) loadMore();
    })
    .catch((error) => {
      // The button below the list tries again.
      state.loading = null;
      console.warn(error);
    });
  return state.loading;
}

let endInView = false;
new IntersectionObserver((entries) => {
  endInView = entries.some((entry) => entry.isIntersecting);
  if (endInView) loadMore();
}, { rootMargin: '200px' }).observe($('more'));

// A list shown afresh starts at its top: the list pane scrolls on wide screens, the page on
// narrow ones.
function scrollListToTop() {
  $('list').scrollTop = 0;
  if ($('panes').dataset.show === 'list') window.scrollTo(0, 0);
}

async function openMailbox(url) {
  const fresh = state.mailbox !== url;
  if (fresh) {
    state.mailbox = url;
    state.loaded = 0;
    state.conversations = wantsConversations(url);
    $('conversations').checked = state.conversations;
    $('rows').replaceChildren();
  }
  markCurrentMailbox();
  show('list');
  if (fresh) scrollListToTop();
  await loadRows();
}

// A message.

async function openMessage(id) {
  const message = await postJson('/api/messages/open', { id });
  state.messageId = message.id;
  $('message-empty').hidden = true;
  $('message-view').hidden = false;
  $('message-subject').textContent = message.subject ?? '(no subject)';
  $('message-from').textContent = message.from;
  $('message-to').textContent = message.to;
  $('message-cc').textContent = message.cc;
  $('message-cc').hidden = $('message-cc-label').hidden = !message.cc;
  $('message-date').textContent = formatDate(message.date, true);
  let body = message.body ?? '(This message has no plain-text part.)';
  if (message.truncated) body += '\n\n[The rest of this message is not shown.]';
  $('message-body').textContent = body;
  $('message-view').dataset.id = message.id;
  for (const row of document.querySelectorAll('.row')) {
    row.classList.toggle('selected', Number(row.dataset.id) === message.id);
  }
  show('message');
}

// Notifications and vibrations.

async function loadNotifications() {
  const { notifications } = await getJson('/api/notifications');
  const list = $('notification-list');
  list.replaceChildren();
  for (const notification of notifications) {
    const item = element('li', 'notification');
    if (!notification.presented) item.classList.add('withdrawn');
    item.dataset.index = notification.index;
    const button = element('button', 'notification-open');
    button.type = 'button';
    button.append(element('span', 'notification-app', 'Mail'));
    button.append(element('span', 'notification-body', notification.body));
    button.addEventListener('click', () => openNotification(notification.index));
    item.append(button);
    list.append(item);
  }
  $('notifications-empty').hidden = notifications.length > 0;
  const presented = notifications.filter((n) => n.presented).length;
  $('notification-count').textContent = presented;
  $('notification-count').hidden = presented === 0;
}

async function openNotification(index) {
  const { libraryID } = await postJson('/api/notifications/open', { index });
  const target = `#/message/${libraryID}`;
  if (location.hash === target) await route();
  else location.hash = target;
}

async function poll() {
  try {
    const status = await getJson('/api/status');
    if (status.notifications !== state.notificationCount) {
      state.notificationCount = status.notifications;
      await loadNotifications();
      if (state.mailbox) await loadRows();
    }
    if (status.vibrations !== state.vibrationCount) {
      const first = state.vibrationCount < 0;
      state.vibrationCount = status.vibrations;
      $('vibration-count').textContent = status.vibrations;
      if (!first) {
        $('vibrations').classList.remove('buzz');
        void $('vibrations').offsetWidth;
        $('vibrations').classList.add('buzz');
      }
    }
  } catch (error) {
    console.warn(error);
  }
}

// Presence: the application is in the foreground while this page is visible.

function reportPresence() {
  const visible = document.visibilityState === 'visible';
  return postJson('/api/presence', { page: pageId, visible }).catch((error) => console.warn(error));
}

document.addEventListener('visibilitychange', reportPresence);
window.addEventListener('pagehide', () => {
  navigator.sendBeacon('/api/presence', JSON.stringify({ page: pageId, visible: false }));
});
setInterval(() => {
  if (document.visibilityState === 'visible') reportPresence();
  poll();
}, heartbeatMilliseconds);

// Navigation.

async function route() {
  const hash = location.hash || '#/';
  try {
    if (hash.startsWith('#/mailbox/')) {
      await openMailbox(decodeURIComponent(hash.slice('#/mailbox/'.length)));
    } else if (hash.startsWith('#/message/')) {
      await openMessage(Number(hash.slice('#/message/'.length)));
    } else if (hash === '#/notifications') {
      show('notifications');
      await loadNotifications();
    } else {
      show('mailboxes');
    }
  } catch (error) {
    console.warn(error);
  }
}

$('back').addEventListener('click', () => {
  const pane = $('panes').dataset.show;
  if (pane === 'message' && state.mailbox) {
    location.hash = `#/mailbox/${encodeURIComponent(state.mailbox)}`;
  } else {
    location.hash = '#/';
  }
});
$('conversations').addEventListener('change', () => {
  if (!state.mailbox) return;
  state.conversations = $('conversations').checked;
  keepConversations(state.mailbox, state.conversations);
  state.loaded = 0;
  scrollListToTop();
  loadRows().catch((error) => console.warn(error));
});
$('load-more').addEventListener('click', () => loadMore());
window.addEventListener('hashchange', route);

(async () => {
  await reportPresence();
  await loadAccounts();
  await poll();
  if (!location.hash && state.accounts.length > 0 && state.accounts[0].mailboxes.length > 0) {
    const wide = window.matchMedia('(min-width: 900px)').matches;
    if (wide) location.hash = `#/mailbox/${encodeURIComponent(state.accounts[0].mailboxes[0].url)}`;
  }
  await route();
  document.body.dataset.ready = 'true';
})();
