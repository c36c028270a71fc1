/*
 * Holds one self-contained HTML page whose script does all the work in the browser, so the server
 * sends the same text for each request. The script first looks for the window's bridge object and
 * stops with a message when there is none. Otherwise it asks for the listing of the folder named
 * by the `path` query value, fills the table, and sends a sync request on each click.
 */
#include "server/web_pages.hpp"

namespace ostrel::test_server {

// The raw string lets the script's quotes stand unescaped. Names and refusal reasons are written
// through textContent, so markup in them shows as plain text. `view=mirror` changes only the
// heading. A refused listing disables the button, while a refused sync changes the state line and
// leaves the title alone.
std::string files_page() {
  return R"html(<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Ostrel — fichiers</title>
<style>
body { font-family: sans-serif; margin: 16px; color: #1d2330; }
table { border-collapse: collapse; width: 100%; margin-top: 12px; }
th, td { padding: 4px 8px; border-bottom: 1px solid #dde1e8; text-align: left; }
button { padding: 6px 12px; }
</style></head>
<body>
<h1 id="heading">Fichiers</h1>
<p id="state">Chargement…</p>
<button id="sync" type="button">Synchroniser maintenant</button>
<table class="mirror"><thead><tr><th>Nom</th><th>État</th></tr></thead><tbody id="rows"></tbody></table>
<script>
(function () {
  var bridge = window.__OSTREL__;
  var query = new URLSearchParams(location.search);
  var state = document.getElementById('state');
  var button = document.getElementById('sync');
  if (query.get('view') === 'mirror') document.getElementById('heading').textContent = 'Miroir du dossier';
  if (!bridge) {
    state.textContent = "Cette page s'ouvre depuis l'application Ostrel.";
    button.disabled = true;
    document.title = "Ostrel — hors de l'application";
    return;
  }
  bridge.invoke('mirror_list', { path: query.get('path') || '' }).then(function (listing) {
    var rows = document.getElementById('rows');
    listing.items.forEach(function (item) {
      var tr = document.createElement('tr');
      [item.name + (item.is_dir ? '/' : ''), item.status || ''].forEach(function (text) {
        var td = document.createElement('td');
        td.textContent = text;
        tr.appendChild(td);
      });
      rows.appendChild(tr);
    });
    state.textContent = listing.items.length + ' élément(s)';
    document.title = 'Ostrel — ' + listing.items.length + ' élément(s)';
  }, function (reason) {
    state.textContent = 'Liste refusée : ' + reason;
    button.disabled = true;
    document.title = 'Ostrel — refusé: ' + reason;
  });
  button.addEventListener('click', function () {
    bridge.invoke('sync_now', {}).then(function () { state.textContent = 'Synchronisation demandée'; },
                                       function (reason) { state.textContent = 'Refusé : ' + reason; });
  });
})();
</script>
</body></html>
)html";
}

}  // namespace ostrel::test_server
