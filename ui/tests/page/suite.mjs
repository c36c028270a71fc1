// What every file of the settings page tests in Chromium shares. Each file is
// a CTest entry of its own, run beside the others: it serves the page and
// starts a browser of its own, checks after every test that the test's pages
// ran without a script error and without anything refused by the security
// policy, and opens pages with the native side's usual replies.
import { after, afterEach, before } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, startServer, usualReplies } from '../harness.mjs';

// Installs the file's hooks; gives `open(replies, options)`, the page on a
// fresh browser context with `replies` over the usual ones (openPage).
export function pageTests() {
  let server;
  let url;
  let browser;
  let closeBrowser;
  const opened = [];

  before(async () => {
    ({ server, url } = await startServer());
    ({ browser, close: closeBrowser } = await launch());
  });

  after(async () => {
    await closeBrowser();
    server.close();
  });

  afterEach(async () => {
    while (opened.length) {
      const h = opened.pop();
      const problems = await h.problems();
      await h.context.close();
      assert.deepEqual(problems, [], 'script errors or policy violations');
    }
  });

  return async (replies, options) => {
    const h = await openPage(browser, url, usualReplies(replies), options);
    opened.push(h);
    return h;
  };
}
