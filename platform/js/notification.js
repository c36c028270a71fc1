// Script interface of the notification plugin: __OSTREL__.notification.
(function () {
  'use strict';
  var o = window.__OSTREL__;
  if (!o || o.notification) return;
  o.notification = Object.freeze({
    notify: function (args) { return o.invoke('plugin:notification|notify', args || {}); },
    requestPermission: function (args) { return o.invoke('plugin:notification|request_permission', args || {}); },
    isPermissionGranted: function (args) { return o.invoke('plugin:notification|is_permission_granted', args || {}); }
  });
})();
