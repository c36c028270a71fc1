// Script interface of the opener plugin: __OSTREL__.opener.
(function () {
  'use strict';
  var o = window.__OSTREL__;
  if (!o || o.opener) return;
  o.opener = Object.freeze({
    openUrl: function (args) { return o.invoke('plugin:opener|open_url', args || {}); },
    openPath: function (args) { return o.invoke('plugin:opener|open_path', args || {}); },
    revealItemInDir: function (args) { return o.invoke('plugin:opener|reveal_item_in_dir', args || {}); }
  });
})();
