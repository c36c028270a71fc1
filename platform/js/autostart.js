// Script interface of the autostart plugin: __OSTREL__.autostart.
(function () {
  'use strict';
  var o = window.__OSTREL__;
  if (!o || o.autostart) return;
  o.autostart = Object.freeze({
    enable: function (args) { return o.invoke('plugin:autostart|enable', args || {}); },
    disable: function (args) { return o.invoke('plugin:autostart|disable', args || {}); },
    isEnabled: function (args) { return o.invoke('plugin:autostart|is_enabled', args || {}); }
  });
})();
