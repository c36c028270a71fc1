// The settings page in WebKitGTK, in a GTK window of the program's size
// under Xvfb (suite.mjs): focus rings looked for on the screen.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { RING_CONTROLS, ringPixels } from '../harness.mjs';
import { clickAll, shown, windowTests } from './suite.mjs';

const { open } = windowTests();

describe('focus rings', () => {
  for (const c of RING_CONTROLS) {
    test(`${c.name} shows a ring of at least 3:1 around it under the keyboard focus`, async () => {
      const h = await open(c.replies || {});
      await clickAll(h, c.act || []);
      await h.until(shown, c.focus, c.focus + ' shown');
      const box = await h.eval((sel) => {
        const el = document.querySelector(sel);
        el.scrollIntoView({ block: 'center' });
        if (document.activeElement) document.activeElement.blur();
        const r = el.getBoundingClientRect();
        return { x: r.left, y: r.top, width: r.width, height: r.height };
      }, c.focus);
      const rect = [box.x - 6, box.y - 6, box.width + 12, box.height + 12];
      await h.onScreen();
      const before = await h.grab(rect);
      // A key pressed first: the focus comes from the keyboard.
      await h.keys('Shift_L');
      assert.equal(await h.eval((sel) => {
        const el = document.querySelector(sel);
        el.focus();
        return el.matches(':focus-visible');
      }, c.focus), true);
      await h.onScreen();
      const ring = ringPixels(before, await h.grab(rect));
      assert.ok(ring >= 2 * (box.width + box.height), `${ring} pixels of 3:1 around a ${box.width}x${box.height} control`);
    });
  }
});
