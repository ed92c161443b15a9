// Drives the mail host's web view in headless Chromium: a small Maildir with rules, the test
// host (browser_test_host) serving it, and checks of what a person sees. Takes screenshots at
// phone and desktop widths on the way.
//
// Usage: node web_view_browser.mjs <host> <pages> <plug-in> <preference bundles> <screenshots>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const skip = (why) => {
  console.log(`SKIPPED: ${why}`);
  process.exit(77);
};

const [hostBinary, pagesFolder, plugin, bundles, screenshots] = process.argv.slice(2);
if (!screenshots) {
  console.error('usage: web_view_browser.mjs <host> <pages> <plug-in> <bundles> <screenshots>');
  process.exit(2);
}

let chromiumPath;
try {
  chromiumPath = execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'])
    .toString().trim();
} catch {
  skip('no chromium on PATH (apt-get install chromium)');
}
let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  skip('playwright-core is not installed (npm ci in hosts/mail/browser_test)');
}

// The Maildir: 30 messages in cur/ (two of them a conversation), one arrival in new/ that the
// rules alert, and an empty Archive folder.
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillsort-web-'));
const maildir = path.join(root, 'mail');
for (const folder of ['', '.Archive']) {
  for (const sub of ['cur', 'new', 'tmp']) {
    fs.mkdirSync(path.join(maildir, folder, sub), { recursive: true });
  }
}
fs.mkdirSync(path.join(root, 'home'));
fs.mkdirSync(path.join(root, 'run'), { mode: 0o700 });

const hostileSubject = '<script>window.__pwned = 1</script>Hello <b>there</b>';
const hostileSender = '<img src=x onerror=window.__pwned=2>';

function message({ from, subject, body, day, inReplyTo }) {
  return [
    `From: ${from}`,
    'To: Me <me@example.com>',
    `Subject: ${subject}`,
    `Date: ${new Date(Date.UTC(2024, 4, day, 9, 30)).toUTCString()}`,
    `Message-ID: <${day}@example.com>`,
    ...(inReplyTo ? [`In-Reply-To: <${inReplyTo}@example.com>`] : []),
    'Content-Type: text/plain; charset=utf-8',
    '',
    body,
    '',
  ].join('\r\n');
}

const people = ['Ann Lee <ann@example.com>', 'Bob Stone <bob@example.com>', 'Cat Ray <cat@example.com>'];
for (let i = 1; i <= 30; i++) {
  let spec = { from: people[i % 3], subject: `Note ${i}`, body: `Note number ${i}.`, flags: 'S' };
  if (i === 30) {
    spec = {
      from: `"${hostileSender}" <evil@example.com>`,
      subject: hostileSubject,
      body: '</pre><script>window.__pwned = 3</script>',
      flags: '',
    };
  }
  if (i === 29) spec = { ...spec, subject: 'Flagged report', body: 'The quarterly report.\nSee the figures.', flags: 'FS' };
  if (i === 28) spec = { ...spec, subject: 'Quiet newsletter', body: 'Nothing much happened.' };
  if (i === 5) spec = { ...spec, subject: 'Urgent follow-up', body: 'Still urgent.' };
  // An urgent question and its answer under another subject: one conversation.
  if (i === 8) spec = { ...spec, subject: 'Urgent: budget', body: 'Can we afford it?' };
  if (i === 12) spec = { ...spec, subject: 'Budget figures', body: 'Yes.', inReplyTo: 8 };
  const name = `${1700000000 + i}.M${i}P1.test:2,${spec.flags}`;
  fs.writeFileSync(path.join(maildir, 'cur', name), message({ ...spec, day: i }));
}
fs.writeFileSync(
  path.join(maildir, 'new', '1800000000.M99P1.test'),
  message({ from: 'Ops <ops@example.com>', subject: 'Urgent: server down', body: 'The mail server is down.', day: 31 }),
);

// The host.
const host = spawn(hostBinary, [maildir, pagesFolder, plugin, bundles], {
  env: { ...process.env, HOME: path.join(root, 'home'), XDG_RUNTIME_DIR: path.join(root, 'run') },
  stdio: ['pipe', 'pipe', 'inherit'],
});
const lines = readline.createInterface({ input: host.stdout });
const waiting = [];
const seen = [];
function nextLine(prefix, timeoutMs = 15000) {
  const earlier = seen.findIndex((line) => line.startsWith(prefix));
  if (earlier >= 0) return Promise.resolve(seen.splice(earlier, 1)[0].slice(prefix.length));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no "${prefix}" from the host`)), timeoutMs);
    waiting.push({ prefix, resolve: (rest) => { clearTimeout(timer); resolve(rest); } });
  });
}
lines.on('line', (line) => {
  const index = waiting.findIndex((w) => line.startsWith(w.prefix));
  if (index < 0) return seen.push(line);
  const [entry] = waiting.splice(index, 1);
  entry.resolve(line.slice(entry.prefix.length));
});
async function ask(request, prefix) {
  host.stdin.write(`${request}\n`);
  return nextLine(prefix);
}

let browser;
let failed = false;
try {
  const openingURL = await nextLine('URL ');
  assert.equal(await nextLine('BATCH '), '1');
  fs.mkdirSync(screenshots, { recursive: true });

  browser = await chromium.launch({ executablePath: chromiumPath, headless: true });
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  page.on('dialog', (dialog) => { problems.push(`dialog: ${dialog.message()}`); dialog.dismiss(); });
  page.on('console', (entry) => {
    if (entry.type() === 'error') problems.push(`${entry.text()} ${entry.location().url}`);
  });

  await page.goto(openingURL);
  await page.waitForSelector('body[data-ready="true"]');
  await page.waitForSelector('.row');

  const row = (subject) => page.locator('.row', { has: page.locator('.subject', { hasText: subject }) });
  const stripsOf = async (subject) =>
    row(subject).locator('.strip').evaluateAll((strips) =>
      strips.map((strip) => [strip.dataset.colour, getComputedStyle(strip).backgroundColor]));

  // Highlighted rows show their strip; others none.
  assert.deepEqual(await stripsOf('Urgent: server down'), [['#FF0000', 'rgb(255, 0, 0)']]);
  assert.deepEqual(await stripsOf('Quiet newsletter'), [['#2060FF', 'rgb(32, 96, 255)']]);
  assert.deepEqual(await stripsOf('Note 27'), []);
  const stripBox = await row('Urgent: server down').locator('.strip').boundingBox();
  assert.ok(stripBox.width >= 6 && stripBox.height > 40, `strip box ${JSON.stringify(stripBox)}`);

  // A flagged row shows the flag picture (the host runs the older generation).
  const flag = row('Flagged report').locator('img.flag');
  assert.equal(await flag.count(), 1);
  assert.match(await flag.getAttribute('src'), /^data:image\/png;base64,/);
  assert.ok(await flag.evaluate((img) => img.complete && img.naturalWidth > 0), 'the flag picture loads');
  assert.equal(await row('Note 27').locator('img.flag').count(), 0);

  // The hostile subject and sender are shown as text and run nothing.
  const hostileRow = page.locator('.row').nth(1);
  assert.equal(await hostileRow.locator('.subject').textContent(), hostileSubject);
  assert.equal(await hostileRow.locator('.sender').textContent(), hostileSender);
  assert.equal(await hostileRow.locator('script, img:not(.flag), b').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  await page.screenshot({ path: path.join(screenshots, 'desktop-list.png') });

  // Scrolling to the end of the list loads the rest into cells the first rows used before,
  // and leaves no strip or picture behind in them.
  const rowsNow = () => page.locator('.row').evaluateAll((rows) =>
    rows.map((r) => ({ cell: r.dataset.cell, subject: r.querySelector('.subject').textContent,
      strips: r.querySelectorAll('.strip').length, flags: r.querySelectorAll('img.flag').length,
      count: r.querySelector('.count')?.textContent ?? null })));
  const firstPage = await rowsNow();
  assert.equal(firstPage.length, 25);
  assert.equal(await page.textContent('#list-range'), '31 messages');
  await page.locator('#more').scrollIntoViewIfNeeded();
  await page.waitForSelector('.row .subject:text-is("Note 1")');
  const secondPage = (await rowsNow()).slice(firstPage.length);
  assert.deepEqual(secondPage.map((r) => r.subject),
    ['Note 6', 'Urgent follow-up', 'Note 4', 'Note 3', 'Note 2', 'Note 1']);
  assert.deepEqual(secondPage.map((r) => r.cell), firstPage.slice(0, secondPage.length).map((r) => r.cell),
    'the rows that came into view take the first rows\' cells again');
  for (const r of secondPage) {
    assert.equal(r.strips, r.subject === 'Urgent follow-up' ? 1 : 0, `strips of ${r.subject}`);
    assert.equal(r.flags, 0, `flag of ${r.subject}`);
  }
  assert.ok(await page.isHidden('#more'), 'nothing more to load');
  await page.locator('#list-end', { hasText: 'No more messages' }).waitFor();

  // Conversations, chosen per mailbox: the answer's row stands for the urgent question too and
  // takes its strip; back to one row per message, each row shows its own again.
  await page.click('.switch');
  await page.locator('#list-range', { hasText: '30 conversations' }).waitFor();
  const grouped = await rowsNow();
  const budget = grouped.find((r) => r.subject === 'Budget figures');
  assert.equal(budget.strips, 1);
  assert.equal(budget.count, '2');
  assert.equal(grouped.find((r) => r.subject === 'Urgent: budget'), undefined);
  assert.deepEqual(await stripsOf('Budget figures'), [['#FF0000', 'rgb(255, 0, 0)']]);
  await row('Budget figures').scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(screenshots, 'desktop-conversations.png') });
  await page.click('#mailboxes .mailbox:text-is("Archive")');
  await page.locator('#list-range', { hasText: 'No messages' }).waitFor();
  assert.equal(await page.isChecked('#conversations'), false, 'another mailbox keeps its own choice');
  await page.click('#mailboxes .mailbox:text-is("Inbox")');
  await page.locator('#list-range', { hasText: '30 conversations' }).waitFor();
  assert.equal(await page.isChecked('#conversations'), true);
  await page.click('.switch');
  await page.locator('#list-range', { hasText: '31 messages' }).waitFor();
  assert.deepEqual(await stripsOf('Budget figures'), []);
  assert.deepEqual(await stripsOf('Urgent: budget'), [['#FF0000', 'rgb(255, 0, 0)']]);
  assert.deepEqual(await stripsOf('Urgent: server down'), [['#FF0000', 'rgb(255, 0, 0)']]);
  assert.equal(await row('Flagged report').locator('img.flag').count(), 1);

  // Opening a message shows it and makes it the relevant message.
  await row('Flagged report').locator('.row-link').click();
  await page.waitForSelector('#message-view:not([hidden])');
  assert.equal(await page.textContent('#message-subject'), 'Flagged report');
  assert.equal(await page.textContent('#message-body'), 'The quarterly report.\nSee the figures.\n');
  assert.equal(await ask('relevant', 'RELEVANT '), 'Flagged report');
  await page.screenshot({ path: path.join(screenshots, 'desktop-message.png') });

  // The hostile message's body is text too.
  await hostileRow.locator('.row-link').click();
  // (waitForFunction would need eval, which the page's policy forbids.)
  await page.locator('#message-body', { hasText: '__pwned = 3' }).waitFor();
  assert.equal(await page.locator('#message-view script').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  // Opening the notification leads to its message, which becomes the relevant one.
  assert.equal(await ask('foreground', 'FOREGROUND '), 'yes');
  await page.click('#tab-notifications');
  const notification = page.locator('.notification').first();
  await notification.waitFor();
  assert.equal(await notification.locator('.notification-body').textContent(), 'Ops:\nUrgent: server down');
  await page.screenshot({ path: path.join(screenshots, 'desktop-notifications.png') });
  await notification.locator('button').click();
  await page.locator('#message-subject', { hasText: /^Urgent: server down$/ }).waitFor();
  assert.equal(await ask('relevant', 'RELEVANT '), 'Urgent: server down');
  assert.equal(await ask('foreground', 'FOREGROUND '), 'yes');

  // Phone width: one pane at a time.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.evaluate(() => { location.hash = '#/'; });
  await page.waitForSelector('#mailboxes .mailbox');
  await page.screenshot({ path: path.join(screenshots, 'phone-mailboxes.png') });
  await page.click('#mailboxes .mailbox');
  await page.waitForSelector('.row .subject:text-is("Urgent: server down")');
  await page.screenshot({ path: path.join(screenshots, 'phone-list.png') });
  // The page scrolls here, not the pane; its end loads the rest too.
  await page.locator('#more').scrollIntoViewIfNeeded();
  await page.locator('#list-end').waitFor();
  await page.locator('#list-end').scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(screenshots, 'phone-list-end.png') });
  await row('Flagged report').locator('.row-link').click();
  await page.waitForSelector('#message-view:not([hidden])');
  await page.screenshot({ path: path.join(screenshots, 'phone-message.png') });
  await page.click('#tab-notifications');
  await page.locator('.notification').first().waitFor();
  await page.screenshot({ path: path.join(screenshots, 'phone-notifications.png') });

  assert.deepEqual(problems, []);

  // Closing the page puts the application in the background.
  await page.close({ runBeforeUnload: true });
  let foreground = 'yes';
  for (let i = 0; i < 50 && foreground === 'yes'; i++) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    foreground = await ask('foreground', 'FOREGROUND ');
  }
  assert.equal(foreground, 'no');

  // A reminder started while no page is visible repeats (it vibrates every second) until a
  // page becomes visible, which makes the application active.
  const address = new URL(openingURL).origin;
  const vibrations = async () => (await context.request.get(`${address}/api/vibrations`)).json();
  const waitFor = async (what, test, timeoutMs = 10000) => {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const value = await what();
      if (test(value)) return value;
      if (Date.now() > deadline) throw new Error(`timed out; last ${JSON.stringify(value)}`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  };
  const before = (await vibrations()).count;
  fs.writeFileSync(
    path.join(maildir, 'new', '1800000100.M100P1.test'),
    message({ from: 'Dee <dee@example.com>', subject: 'Call back please', body: 'Ring me.', day: 40 }),
  );
  assert.equal(await ask('deliver', 'BATCH '), '1');
  // Once at the batch, then at each repetition, a second apart.
  const repeating = await waitFor(vibrations, (v) => v.count >= before + 3);
  const [third, second, first] = repeating.recent;
  assert.ok(third - second >= 700 && second - first >= 0, `vibrated at ${[first, second, third]}`);

  // A page that opens hidden leaves the application in the background, and the reminder on.
  const later = await context.newPage();
  later.on('pageerror', (error) => problems.push(error.message));
  await later.addInitScript(() => {
    window.__visibility = 'hidden';
    Object.defineProperty(document, 'visibilityState', { get: () => window.__visibility });
  });
  await later.goto(`${address}/`);
  await later.waitForSelector('body[data-ready="true"]');
  assert.equal(await ask('foreground', 'FOREGROUND '), 'no');
  const whileHidden = (await vibrations()).count;
  await waitFor(vibrations, (v) => v.count >= whileHidden + 1);

  // Shown: the application comes to the front and the reminder stops for good.
  await later.evaluate(() => {
    window.__visibility = 'visible';
    document.dispatchEvent(new Event('visibilitychange'));
  });
  // At once, not at the page's next beat five seconds on.
  await waitFor(() => ask('foreground', 'FOREGROUND '), (answer) => answer === 'yes', 3000);
  // A repetition already under way may still land; none comes after it.
  await new Promise((resolve) => setTimeout(resolve, 300));
  const stopped = (await vibrations()).count;
  await new Promise((resolve) => setTimeout(resolve, 2500));
  assert.equal((await vibrations()).count, stopped, 'no vibration once a page is visible');
  assert.deepEqual(problems, []);
  console.log(`web view browser test passed; screenshots in ${screenshots}`);
} catch (error) {
  failed = true;
  console.error(error);
} finally {
  if (browser) await browser.close();
  host.stdin.write('quit\n');
  await new Promise((resolve) => {
    const timer = setTimeout(() => { host.kill('SIGKILL'); resolve(); }, 5000);
    host.on('exit', () => { clearTimeout(timer); resolve(); });
  });
  fs.rmSync(root, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
