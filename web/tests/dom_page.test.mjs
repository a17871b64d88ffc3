// The element helpers in the page itself: hiding only by the class, text
// always as text, and avatars.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import { serveFolder } from './support/static_server.mjs';
import { REPO } from './support/paths.mjs';

let server;
let browser;
let page;
before(async () => {
  // The source modules as they are, on the page's own document.
  server = await serveFolder(REPO);
  browser = await launchBrowser();
  page = await browser.context.newPage();
  await page.goto(server.url + '/web/tests/support/blank.html');
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const run = (fn, ...args) =>
  page.evaluate(
    async ([src, a]) => {
      const dom = await import('/web/src/dom.js');
      return new Function('dom', 'args', `return (${src})(dom, ...args)`)(dom, a);
    },
    [fn.toString(), args],
  );

test('setVisible shows by default and hides only with the class', async () => {
  const got = await run((dom) => {
    document.body.innerHTML = '<div id="x" class="card hidden"></div>';
    const seen = [];
    dom.setVisible('x');
    seen.push(document.getElementById('x').className);
    dom.setVisible('x', false);
    seen.push(document.getElementById('x').className);
    dom.setVisible('x', true);
    seen.push(document.getElementById('x').className);
    return seen;
  });
  assert.deepEqual(got, ['card', 'card hidden', 'card']);
});

test('makeEl and setText put text in as text', async () => {
  const evil = '<img src=x onerror="window.hit=1">';
  const got = await run((dom, evil) => {
    const cases = [
      dom.makeEl('span', 'kind pess', evil),
      dom.makeEl('div', '', 'x'),
      dom.makeEl('p'),
      dom.makeEl('b', undefined, 0),
    ];
    document.body.innerHTML = '<p id="t"></p>';
    dom.setText('t', evil);
    const t = document.getElementById('t');
    return {
      els: cases.map((e) => [e.tagName, e.getAttribute('class'), e.textContent, e.children.length]),
      t: [t.textContent, t.children.length],
      nulled: (dom.setText('t', null), t.textContent),
    };
  }, evil);
  assert.deepEqual(got.els, [
    ['SPAN', 'kind pess', evil, 0],
    ['DIV', null, 'x', 0],
    ['P', null, '', 0],
    ['B', null, '0', 0],
  ]);
  assert.deepEqual(got.t, [evil, 0]);
  assert.equal(got.nulled, '');
  assert.equal(await page.evaluate(() => window.hit), undefined);
});

test('avatar: initial, colour and the name as its tooltip', async () => {
  const got = await run((dom) =>
    [' ana', 'Maria', '😀 festa', undefined].map((n) => {
      const a = dom.avatar(n);
      return [a.className, a.textContent, a.style.background, a.title];
    }),
  );
  assert.deepEqual(got, [
    ['av', 'A', 'rgb(79, 209, 197)', ' ana'],
    ['av', 'M', 'rgb(224, 128, 128)', 'Maria'],
    ['av', '😀', 'rgb(79, 209, 197)', '😀 festa'],
    ['av', '?', 'rgb(79, 209, 197)', ''],
  ]);
});
