// Script interface of the dialog plugin: __OSTREL__.dialog.
(function () {
  'use strict';
  var o = window.__OSTREL__;
  if (!o || o.dialog) return;
  o.dialog = Object.freeze({
    open: function (args) { return o.invoke('plugin:dialog|open', args || {}); },
    save: function (args) { return o.invoke('plugin:dialog|save', args || {}); },
    message: function (args) { return o.invoke('plugin:dialog|message', args || {}); },
    ask: function (args) { return o.invoke('plugin:dialog|ask', args || {}); },
    confirm: function (args) { return o.invoke('plugin:dialog|confirm', args || {}); }
  });
})();
