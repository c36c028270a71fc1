// The page's script interface to the native side, installed as the global
// object `window.__OSTREL__` before any page script runs:
//
//   __OSTREL__.invoke(command, args)  -> Promise of the JSON reply; rejects with
//                                        the command's error (a message text)
//   __OSTREL__.listen(event, handler) -> Promise of an unlisten function; the
//                                        handler receives each event's payload
//   __OSTREL__.emit(event, payload)   -> Promise; sends an event to every window
//
// Messages travel as JSON texts over a transport: in the desktop shell the
// web view's message handler `ostrel`; elsewhere (browser tests) an object
// `window.__OSTREL_TRANSPORT__ = { send(text) }` defined before this script.
// The other end answers by calling `window.__OSTREL_IPC__.receive(message)`
// with a reply {kind:"reply", id, page, ok, value|error} (id and page as sent
// in the call {kind:"invoke", id, page, cmd, args}) or an event
// {kind:"event", event, payload}.
//
// In the desktop shell a script run before this one, in the top frame only,
// leaves the page's bridge key on the global object; it is taken off here,
// before any page script runs, and sent with every call: the shell drops
// messages without it, such as those of an earlier page. The shell's message
// handler is out of reach of every page script, a frame's too: a script of
// the shell's own, in the top frame, relays the calls that this bridge fires
// as events on the document, under a name the shell draws for the page and
// leaves on the global object beside the key (taken off the same way). The
// transport and the functions the bridge calls are taken once, here, before
// any page script runs: the key and the event's name never pass through
// anything a page script could replace (a transport object, JSON.stringify, a
// toJSON method, the event constructor, a getter on Object.prototype), and in
// the desktop shell the browser tests' transport is never looked at.
(function () {
  'use strict';
  if (window.__OSTREL__) return;

  var key = window.__OSTREL_BRIDGE_KEY__;
  try { delete window.__OSTREL_BRIDGE_KEY__; } catch (e) { /* not configurable: left as is */ }
  var channel = window.__OSTREL_BRIDGE_CHANNEL__;
  try { delete window.__OSTREL_BRIDGE_CHANNEL__; } catch (e) { /* not configurable: left as is */ }

  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var toText = String;
  var PromiseType = Promise;
  var keysOf = Object.keys;
  var later = setTimeout;

  var send = (function () {
    if (typeof channel === 'string') {
      var fire = window.EventTarget.prototype.dispatchEvent.bind(window.document);
      var CallEvent = window.CustomEvent;
      var bare = Object.create.bind(Object, null);
      return function (text) {
        // Without a prototype, the event's options ask no page script for a field.
        var init = bare();
        init.detail = text;
        fire(new CallEvent(channel, init));
      };
    }
    var mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ostrel;
    if (mh) return mh.postMessage.bind(mh);
    var t = window.__OSTREL_TRANSPORT__;
    if (t) return t.send.bind(t);
    return null;
  })();

  var nextId = 1;
  // Replies carry the token of the page that asked, so that an answer meant
  // for an earlier page of this window never settles a call of this one.
  var page = Math.random().toString(36).slice(2) + Date.now().toString(36);
  var pending = Object.create(null);
  var handlers = Object.create(null);

  // The call's text, written around the page's arguments: only they go
  // through the page's own toJSON methods, if any.
  function message(id, command, args) {
    var a = stringify(args === undefined ? {} : args);
    return '{"kind":"invoke","id":' + id + ',"page":' + stringify(page) +
      (typeof key === 'string' ? ',"key":' + stringify(key) : '') + ',"cmd":' + stringify(toText(command)) +
      (a === undefined ? '' : ',"args":' + a) + '}';
  }

  function invoke(command, args) {
    return new PromiseType(function (resolve, reject) {
      var id = nextId++;
      if (!send) {
        reject('no native transport');
        return;
      }
      pending[id] = { resolve: resolve, reject: reject };
      try {
        send(message(id, command, args));
      } catch (e) {
        delete pending[id];
        reject(toText((e && e.message) || e));
      }
    });
  }

  function dispatch(event, payload) {
    var list = handlers[event];
    if (!list) return;
    var ids = keysOf(list);
    for (var i = 0; i < ids.length; i++) {
      var fn = list[ids[i]];
      try {
        fn(payload);
      } catch (e) {
        later(rethrow(e));
      }
    }
  }

  function rethrow(e) {
    return function () { throw e; };
  }

  function receive(text) {
    var msg = typeof text === 'string' ? parse(text) : text;
    if (!msg) return;
    if (msg.kind === 'reply') {
      if (msg.page !== undefined && msg.page !== page) return;
      var p = pending[msg.id];
      if (!p) return;
      delete pending[msg.id];
      if (msg.ok) p.resolve(msg.value);
      else p.reject(msg.error);
    } else if (msg.kind === 'event') {
      dispatch(msg.event, msg.payload);
    }
  }

  function listen(event, handler) {
    var id = nextId++;
    (handlers[event] = handlers[event] || Object.create(null))[id] = handler;
    return invoke('plugin:event|listen', { event: event, handler: id }).then(
      function () {
        return function unlisten() {
          if (handlers[event]) delete handlers[event][id];
          return invoke('plugin:event|unlisten', { event: event, eventId: id });
        };
      },
      function (err) {
        if (handlers[event]) delete handlers[event][id];
        throw err;
      });
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload });
  }

  Object.defineProperty(window, '__OSTREL_IPC__', {
    value: Object.freeze({ receive: receive }), writable: false, configurable: false, enumerable: false,
  });
  Object.defineProperty(window, '__OSTREL__', {
    value: { invoke: invoke, listen: listen, emit: emit }, writable: false, configurable: false, enumerable: false,
  });
})();
