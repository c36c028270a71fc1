// Script interface of the deep-link plugin: __OSTREL__.deepLink.
(function () {
  'use strict';
  var o = window.__OSTREL__;
  if (!o || o.deepLink) return;
  o.deepLink = Object.freeze({
    getCurrent: function (args) { return o.invoke('plugin:deep-link|get_current', args || {}); }
  });
})();
