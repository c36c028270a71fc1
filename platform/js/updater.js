// Script interface of the updater plugin: __OSTREL__.updater.
(function () {
  'use strict';
  var o = window.__OSTREL__;
  if (!o || o.updater) return;
  o.updater = Object.freeze({
    check: function (args) { return o.invoke('plugin:updater|check', args || {}); },
    download: function (args) { return o.invoke('plugin:updater|download', args || {}); },
    install: function (args) { return o.invoke('plugin:updater|install', args || {}); }
  });
})();
