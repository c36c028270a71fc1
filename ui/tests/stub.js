// Stands in for the native side of the page's bridge in the browser tests.
// Installed before the shell's own bridge script (platform/js/bridge.js),
// which finds it as window.__OSTREL_TRANSPORT__.
//
// window.__OSTREL_SCENARIO__.replies maps a command to its scripted reply:
//   { value: X }        resolves with X (a command without a script gets null)
//   { error: "text" }   rejects with the text
//   { queue: [r, ...] } one reply per call, the last one repeated
//   { hold: true, then: r }  kept pending until __stub.release(command)
// Every page command is logged in __stub.calls; __stub.emit pushes an event.
(function () {
  'use strict';
  const scenario = window.__OSTREL_SCENARIO__ || {};
  const replies = Object.assign({}, scenario.replies || {});
  const calls = [];
  const held = [];
  const violations = [];

  function answer(msg, spec) {
    const reply = spec && Object.prototype.hasOwnProperty.call(spec, 'error')
      ? { kind: 'reply', id: msg.id, page: msg.page, ok: false, error: spec.error }
      : { kind: 'reply', id: msg.id, page: msg.page, ok: true, value: spec && spec.value !== undefined ? spec.value : null };
    // A microtask, not a timer: the tests run the page on a fake clock.
    Promise.resolve().then(() => window.__OSTREL_IPC__.receive(reply));
  }

  window.__OSTREL_TRANSPORT__ = {
    send(text) {
      const msg = JSON.parse(text);
      if (String(msg.cmd).startsWith('plugin:')) {
        answer(msg, { value: null });
        return;
      }
      calls.push({ cmd: msg.cmd, args: msg.args });
      let spec = replies[msg.cmd];
      if (spec && spec.queue) spec = spec.queue.length > 1 ? spec.queue.shift() : spec.queue[0];
      if (spec && spec.hold) {
        held.push({ msg, spec: spec.then });
        return;
      }
      answer(msg, spec);
    },
  };

  let visible = 'visible';
  Object.defineProperty(Document.prototype, 'visibilityState', { configurable: true, get: () => visible });

  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push(e.violatedDirective + ' ' + e.blockedURI);
  });

  window.__stub = {
    calls,
    violations,
    commands: () => calls.map((c) => c.cmd),
    setReply(cmd, spec) { replies[cmd] = spec; },
    release(cmd) {
      for (let i = 0; i < held.length; i++) {
        if (held[i].msg.cmd === cmd) {
          const [h] = held.splice(i, 1);
          answer(h.msg, h.spec);
          return true;
        }
      }
      return false;
    },
    emit(event, payload) { window.__OSTREL_IPC__.receive({ kind: 'event', event, payload }); },
    setVisible(on) { visible = on ? 'visible' : 'hidden'; },
  };
})();
