// The settings page's behaviour. The page keeps nothing beyond its lifetime:
// it draws every view snapshot and update state the native side sends (as
// command replies and as the events `view` and `update-state`) and turns every
// action into a named command of the bridge `window.__OSTREL__`.
//
// Server and user texts (paths, names, messages) always go in as text nodes;
// only icon drawings and fixed texts are written as markup. No handler is
// inline and no style attribute is written, so the page runs under the
// shell's content security policy however strict its style sources are.
(function () {
  'use strict';

  // ---- page state ----

  let current = null;           // the last view rendered
  let serverAsked = false;      // the first main-view render scheduled the server figures
  let signInShown = false;      // the sign-in view is up
  let defaultDevice = '';       // the computer's name, for a form without a saved one
  let perms = {};               // last permission reply, plus loaded
  let upd = { phase: 'idle', current: '', later: false };
  let firstLoc = null;          // first-run: parent of the product folder
  let firstDest = null;         // first-run: where chosen server folders arrive
  let wiz = { dir: null, local: null, localStats: null, remote: null, remoteStats: null, parent: '', existing: null };

  const BIG_FILES = 10000;
  const BIG_BYTES = 5 * 1024 * 1024 * 1024;

  const $ = (id) => document.getElementById(id);

  // ---- the bridge ----

  function invoke(command, args) {
    const bridge = window.__OSTREL__;
    if (!bridge) return Promise.reject('no native bridge');
    return bridge.invoke(command, args === undefined ? {} : args);
  }

  function listen(event, handler) {
    const bridge = window.__OSTREL__;
    if (!bridge) return;
    Promise.resolve(bridge.listen(event, handler)).catch(() => {});
  }

  // Sends a command whose reply may be a view. A view reply is rendered; a
  // rejection goes into errorEl (or an alert box) and gives undefined, which
  // callers take as failure.
  async function call(command, args, errorEl) {
    let reply;
    try {
      reply = await invoke(command, args);
    } catch (e) {
      const text = String(e);
      if (errorEl) errorEl.textContent = text;
      else window.alert(text);
      return undefined;
    }
    if (reply && typeof reply === 'object' && !Array.isArray(reply) && 'connected' in reply) render(reply);
    if (errorEl) errorEl.textContent = '';
    return reply;
  }

  // ---- shared helpers ----

  function icon(name, size, extra) {
    const px = size || 16;
    const cls = extra ? 'ic ' + extra : 'ic';
    const body = Object.prototype.hasOwnProperty.call(ICON_SET, name) ? ICON_SET[name] : '';
    return '<svg class="' + cls + '" width="' + px + '" height="' + px + '" viewBox="0 0 24 24" fill="none"' +
      ' stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"' +
      ' aria-hidden="true">' + body + '</svg>';
  }

  // Replaces el's content by an icon followed by a text (as a text node).
  function setIconText(el, name, size, extra, text) {
    el.innerHTML = icon(name, size, extra);
    el.append(text);
  }

  function make(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = text;
    return e;
  }

  function withIcon(node, name, size, extra) {
    node.insertAdjacentHTML('afterbegin', icon(name, size, extra));
    return node;
  }

  function ago(ts) {
    if (!ts) return 'jamais';
    const s = Math.max(0, Math.floor(Date.now() / 1000 - ts));
    if (s < 60) return "à l'instant";
    if (s < 3600) return 'il y a ' + Math.floor(s / 60) + ' min';
    if (s < 86400) return 'il y a ' + Math.floor(s / 3600) + ' h';
    return 'il y a ' + Math.floor(s / 86400) + ' j';
  }

  const UNITS = ['o', 'Ko', 'Mo', 'Go', 'To'];

  function humanSize(b) {
    let v = Number(b);
    let unit = 0;
    while (v >= 1024 && unit < UNITS.length - 1) {
      v /= 1024;
      unit += 1;
    }
    const digits = v < 10 && unit > 0 ? 1 : 0;
    return v.toLocaleString('fr-FR', { minimumFractionDigits: 0, maximumFractionDigits: digits }) + ' ' + UNITS[unit];
  }

  function size(b) {
    return b === null || b === undefined ? '—' : humanSize(b);
  }

  function mb(n) {
    return (Number(n) / 1048576).toFixed(1).replace('.', ',') + ' Mo';
  }

  function duration(s) {
    const secs = Number(s) || 0;
    if (secs < 3600) return Math.max(1, Math.floor(secs / 60)) + ' min';
    if (secs < 86400) return Math.floor(secs / 3600) + ' h';
    return Math.floor(secs / 86400) + ' j';
  }

  function withoutScheme(server) {
    return String(server || '').replace(/^https?:\/\//, '');
  }

  function baseName(path) {
    const parts = String(path || '').split(/[\\/]/).filter((p) => p !== '');
    return parts.length ? parts[parts.length - 1] : '';
  }

  function lastSegment(remote) {
    return remote.slice(remote.lastIndexOf('/') + 1);
  }

  function radioValue(name) {
    const checked = document.querySelector('input[name="' + name + '"]:checked');
    return checked ? checked.value : null;
  }

  function selectRadio(name, value) {
    const input = document.querySelector('input[name="' + name + '"][value="' + value + '"]');
    if (input) input.checked = true;
  }

  function statsText(stats) {
    return stats[0] + ' fichier(s), ' + humanSize(stats[1]);
  }

  function setBar(bar, ratio) {
    let r = Number(ratio);
    if (!Number.isFinite(r)) r = 0;
    r = Math.min(1, Math.max(0, r));
    bar.querySelector('.fill').style.width = (r * 100).toFixed(1) + '%';
    bar.classList.toggle('warn', r >= 0.8 && r < 0.95);
    bar.classList.toggle('err', r >= 0.95);
  }

  // Rebuilds a list drawn anew on every render. Its buttons carry a data-key
  // naming what they act on, so that a keyboard focus on one of them moves to
  // the new button with the same key; when that is gone the focus stays in the
  // list itself, never on another item's action.
  function rebuild(list, fill) {
    const active = document.activeElement;
    const key = active && active !== list && list.contains(active) ? active.dataset.key : undefined;
    list.replaceChildren();
    fill();
    if (key === undefined) return;
    const again = byKey(list, key);
    if (again) again.focus();
    else list.focus();
  }

  function byKey(list, key) {
    return Array.from(list.querySelectorAll('[data-key]')).find((el) => el.dataset.key === key);
  }

  // An action that changes something runs once at a time: its buttons are
  // disabled from the click until the reply, through the redraws in between
  // (each drawing of such a button names its action in data-busy).
  const running = new Set();

  function busyWith(button, action) {
    button.dataset.busy = action;
    button.disabled = running.has(action);
    return button;
  }

  function showBusy() {
    document.querySelectorAll('[data-busy]').forEach((el) => {
      el.disabled = running.has(el.dataset.busy);
    });
  }

  // Runs act(), which gives the command's promise, unless `action` runs
  // already. A disabled button loses the keyboard focus: meanwhile it waits on
  // the list or guide around the button, and afterwards comes back to the
  // button drawn for the same thing, if there is one.
  async function once(action, act) {
    if (running.has(action)) return undefined;
    running.add(action);
    const active = document.activeElement;
    const waiting = active && active.dataset && active.dataset.busy === action ? active.dataset.key : undefined;
    const holder = waiting === undefined ? null : active.parentElement.closest('[tabindex="-1"]');
    if (holder) holder.focus();
    showBusy();
    try {
      return await act();
    } finally {
      running.delete(action);
      showBusy();
      const now = document.activeElement;
      if (waiting !== undefined && (now === holder || now === null || now === document.body)) {
        const again = byKey(document, waiting);
        if (again && !again.disabled) again.focus();
      }
    }
  }

  // Tab, with or without Shift. WebKitGTK names Shift+Tab (ISO_Left_Tab)
  // "Unidentified" in `key`; its `code` still names the Tab key.
  function isTab(e) {
    return e.key === 'Tab' || e.code === 'Tab';
  }

  function keyed(node, ...parts) {
    node.dataset.key = JSON.stringify(parts);
    return node;
  }

  function applyTheme(t) {
    if (t === 'light' || t === 'dark') document.documentElement.setAttribute('data-theme', t);
    else document.documentElement.removeAttribute('data-theme');
    const active = t || 'system';
    document.querySelectorAll('[data-theme-opt]').forEach((b) => {
      b.classList.toggle('active', b.dataset.themeOpt === active);
    });
  }

  // ---- the render cycle ----

  function render(v) {
    current = v;
    $('version').textContent = 'v' + (v.version || '');

    $('login-view').hidden = !!v.connected;
    $('main-view').hidden = !v.connected;
    // After the views are shown: a hidden field cannot take the focus.
    prefill(v);
    if (!v.connected) return;

    renderStatus(v);
    renderFolders(v);
    renderPrefs(v);
    renderFooter(v);
    if (!serverAsked) {
      serverAsked = true;
      setTimeout(refreshServer, 0);
    }
    upd.current = v.version || '';
    renderUpdate();
    renderPerms(v);
    renderIssues(v);
    renderRecent(v);
  }

  // ---- sign-in ----

  // Each time the sign-in view comes up (at start, after a sign-out) its form
  // shows what is saved now and the focus goes to the first field left to
  // fill. While it stays up, the views that follow change only the password's
  // placeholder, shown while a password is saved: what the user types is kept.
  function prefill(v) {
    const coming = !v.connected && !signInShown;
    signInShown = !v.connected;
    if (!signInShown) return;
    $('password').placeholder = v.has_password ? '••••••••  (mot de passe mémorisé)' : '';
    if (!coming) return;
    const saved = v.saved;
    if (saved) {
      $('server').value = saved.server || '';
      $('login').value = saved.login || '';
      $('device').value = saved.device || defaultDevice;
      $('remember').checked = !!saved.remember;
    }
    $('password').value = '';
    const next = ['server', 'login', 'password'].map($).find((field) => field.value === '');
    if (next) next.focus();
  }

  async function submitLogin(e) {
    e.preventDefault();
    const btn = $('login-btn');
    btn.disabled = true;
    btn.textContent = 'Connexion…';
    try {
      await call('login', {
        server: $('server').value.trim(),
        login: $('login').value.trim(),
        password: $('password').value,
        device: $('device').value.trim(),
        remember: $('remember').checked,
      }, $('login-error'));
    } finally {
      $('password').value = '';
      btn.disabled = false;
      btn.textContent = 'Se connecter';
    }
  }

  // ---- status, problems, recent activity ----

  const LABELS = {
    up_to_date: ['ok', 'À jour'],
    syncing: ['sync', 'Synchronisation…'],
    blocked: ['warn', 'Problème de synchronisation'],
    stopped: ['', 'Arrêté'],
    paused: ['', 'En pause'],
    sleeping: ['', 'En veille'],
  };

  const ICONS = { up: 'up', down: 'down', del_remote: 'trash', del_local: 'trash', conflict: 'alert', error: 'xcircle' };

  function isPaused(v) {
    return v.paused_since !== null && v.paused_since !== undefined;
  }

  function renderStatus(v) {
    const s = v.snapshot;
    const paused = isPaused(v);
    const noFolder = v.local === null || v.local === undefined;
    let dot = '';
    let text = "En attente d'un dossier";
    if (s) {
      const label = LABELS[s.state];
      dot = label ? label[0] : '';
      text = label ? label[1] : String(s.state);
      if (s.needs_login) {
        dot = 'err';
        text = 'Reconnexion nécessaire';
      }
    }
    if (paused) {
      const at = new Date(v.paused_since * 1000);
      text = 'En pause depuis ' + at.getHours() + 'h' + String(at.getMinutes()).padStart(2, '0');
    }
    const dotEl = $('status-dot');
    dotEl.className = dot ? 'dot ' + dot : 'dot';
    dotEl.hidden = paused;
    $('status-text').textContent = text;

    if (paused) $('status-meta').textContent = 'Les modifications seront envoyées à la reprise.';
    else if (s) {
      $('status-meta').textContent = 'Dernière synchro réussie : ' + ago(s.last_sync_ok_at) +
        ' · temps réel ' + (s.realtime ? 'actif' : 'inactif');
    } else $('status-meta').textContent = '';

    const pause = $('pause-btn');
    setIconText(pause, paused ? 'play' : 'pause', 15, '', paused ? ' Reprendre' : ' Pause');
    pause.disabled = noFolder;
    $('sync-now').hidden = paused;
    $('sync-now').disabled = noFolder;
    $('open-folder').disabled = noFolder;

    const err = s && s.last_error ? String(s.last_error) : '';
    $('status-error').textContent = err;
    $('status-error').hidden = !err;
  }

  function problemEntries(v) {
    const list = [];
    if (v.device_question_at) list.push({ kind: 'device_question', at: v.device_question_at });
    for (const issue of (v.snapshot && v.snapshot.issues) || []) list.push(issue);
    for (const p of permIssues(v)) list.push(p);
    return list;
  }

  // An answer of a problem: its text, what it does (giving the command's
  // promise) and its icon; fillIssue draws it.
  function actionButton(text, act, iconName) {
    return { text, act, iconName };
  }

  function describeIssue(it) {
    const folder = it.folder || null;
    switch (it.kind) {
      case 'device_question': {
        const when = new Date(it.at * 1000).toLocaleString('fr-FR', {
          weekday: 'long', day: 'numeric', month: 'long', hour: '2-digit', minute: '2-digit',
        });
        const answer = (a) => () => call('answer_device', { answer: a });
        return {
          icon: ['alert', 'warn'], name: "Cet ordinateur s'est arrêté brutalement",
          message: 'Le ' + when + ', il a cessé de répondre sans passer par la veille ou l\'arrêt ' +
            '(coupure de courant, batterie vide, plantage ou réseau coupé). C\'était voulu ?',
          buttons: [
            actionButton("Oui, c'était voulu", answer('intended')),
            actionButton("Non, ce n'était pas voulu", answer('not_intended')),
            actionButton('Me demander plus tard', answer('later')),
          ],
        };
      }
      case 'mass_delete':
        return {
          icon: ['alert', 'warn'], name: 'Fichiers disparus de ' + it.path, tip: it.path, message: it.message,
          buttons: [
            actionButton('Les récupérer depuis le serveur', () => call('mass_delete', { folder, confirm: false })),
            actionButton('Les supprimer aussi du serveur', () => {
              if (!window.confirm('Supprimer aussi ces fichiers du serveur et de vos autres appareils ?\n\n' +
                'Ils iront dans la corbeille Ostrel (récupérables 30 jours).')) return undefined;
              return call('mass_delete', { folder, confirm: true });
            }),
          ],
        };
      case 'conflict': {
        const resolve = (choice) => () =>
          call('resolve_conflict', { folder, copy: it.path, original: it.original, choice });
        return {
          icon: ['alert', 'warn'], name: it.original, tip: it.original,
          message: 'Modifié ici et sur le serveur. Votre version : « ' + it.path + ' »',
          buttons: [
            actionButton('Garder la mienne', resolve('mine')),
            actionButton('Garder celle du serveur', resolve('server')),
            actionButton('Garder les deux', resolve('both')),
            actionButton('Comparer…', () => call('compare_conflict', { folder, copy: it.path, original: it.original })),
          ],
        };
      }
      case 'perm':
        return {
          icon: ['shield', 'warn'], name: it.name, message: it.message,
          buttons: [actionButton(it.ask ? 'Autoriser' : 'Ouvrir les Réglages', () => openPerm(it.key), 'settings')],
        };
      default:
        return {
          icon: ['xcircle', 'err'], name: it.path, tip: it.path, message: it.message,
          buttons: [actionButton('Réessayer', () => call('sync_now'), 'refresh')],
        };
    }
  }

  function renderIssues(v) {
    const entries = problemEntries(v);
    const card = $('issues-card');
    card.hidden = entries.length === 0;
    $('issues-title').textContent = 'À régler (' + entries.length + ')';
    $('retry-all-row').hidden = !entries.some((e) => e.kind === 'error' || e.kind === 'conflict');
    const list = $('issues');
    rebuild(list, () => {
      for (const entry of entries) fillIssue(list, entry);
    });
  }

  // One problem: its name, message and answer buttons. While one answer runs,
  // all of the problem's buttons are disabled.
  function fillIssue(list, entry) {
    const d = describeIssue(entry);
    const li = make('li', 'issue');
    const head = make('div', 'issue-head');
    head.innerHTML = icon(d.icon[0], 15, d.icon[1]);
    const name = make('span', 'ellipsis', d.name === undefined || d.name === null ? '' : String(d.name));
    if (d.tip !== undefined && d.tip !== null) name.title = String(d.tip);
    head.append(name);
    const body = make('div', 'issue-body');
    body.append(make('div', 'issue-msg', d.message === undefined || d.message === null ? '' : String(d.message)));
    const actions = make('div', 'issue-actions');
    const problem = JSON.stringify([entry.kind, entry.folder, entry.path, entry.original, entry.key]);
    d.buttons.forEach((spec, i) => {
      const b = make('button', i === 0 ? 'small first' : 'small', spec.text);
      if (spec.iconName) withIcon(b, spec.iconName, 15);
      b.addEventListener('click', () => once(problem, spec.act));
      actions.append(busyWith(keyed(b, entry.kind, entry.folder, entry.path, entry.original, entry.key, i), problem));
    });
    body.append(actions);
    li.append(head, body);
    list.append(li);
  }

  function renderRecent(v) {
    const list = $('recent');
    list.replaceChildren();
    const events = (v.snapshot && v.snapshot.recent) || [];
    if (events.length === 0) {
      list.append(make('li', 'muted', "Rien pour l'instant."));
      return;
    }
    for (const ev of events) {
      const li = make('li');
      const name = ICONS[ev.kind];
      if (name) li.innerHTML = icon(name, 13);
      else li.append(make('span', 'kind-dot', '·'));
      const path = make('span', 'ellipsis', String(ev.path));
      path.title = String(ev.path);
      li.append(path, make('span', 'when', ago(ev.ts)));
      list.append(li);
    }
  }

  // ---- account and server card, footer ----

  async function refreshServer() {
    if (!current || !current.connected) return;
    let info;
    try {
      info = await invoke('get_server_info');
    } catch (e) {
      $('srv-state').textContent = '● injoignable';
      return;
    }
    if (!info || typeof info !== 'object') return;
    const admin = info.role === 'admin';
    $('acct-name').textContent = info.display_name ? info.display_name + ' (' + info.login + ')' : String(info.login);
    const role = $('acct-role');
    role.textContent = admin ? 'Administrateur' : 'Utilisateur';
    role.classList.toggle('admin', admin);
    $('acct-server').textContent = withoutScheme(current.server);

    const quota = info.quota_bytes;
    $('acct-used').textContent = quota ? size(info.used_bytes) + ' / ' + size(quota) : size(info.used_bytes) + ' · illimité';
    $('acct-bar').hidden = !quota;
    if (quota) setBar($('acct-bar'), info.used_bytes / quota);
    $('acct-trash').textContent = size(info.trash_bytes);

    const srv = info.server;
    if (!srv) {
      $('srv-block').hidden = true;
      return;
    }
    $('srv-block').hidden = false;
    const state = $('srv-state');
    state.replaceChildren(make('span', 'dot-ok', '●'), ' En ligne');
    $('srv-version').textContent = info.version + ' · en marche depuis ' + duration(srv.uptime_secs);
    const total = srv.disk_total_bytes;
    $('srv-disk').textContent = total ? size(srv.disk_free_bytes) + ' libres / ' + size(total) : '—';
    setBar($('srv-bar'), total ? 1 - srv.disk_free_bytes / total : 0);
    $('srv-users').textContent = srv.users_active + ' actifs / ' + srv.users_total;
    const devices = $('srv-devices');
    devices.textContent = String(srv.devices);
    if (srv.devices_alert) {
      devices.append(' · ');
      devices.insertAdjacentHTML('beforeend', icon('alert', 13, 'warn'));
      devices.append(' ' + srv.devices_alert + ' en alerte');
    }
    $('srv-storage').textContent = size(srv.used_bytes) + ' · corbeille ' + size(srv.trash_bytes);
  }

  function renderFooter(v) {
    $('footer-text').textContent = v.login + ' · ' + v.device_name + ' · ' + withoutScheme(v.server);
  }

  function signOut() {
    if (!window.confirm("Déconnecter cet ordinateur d'Ostrel ? Les fichiers locaux sont conservés.")) return;
    call('logout');
  }

  // ---- synced folders and first-run choice ----

  const STATE_WORDS = {
    up_to_date: ['check', 'ok', 'À jour'],
    syncing: ['refresh', '', 'Synchro…'],
    blocked: ['alert', 'warn', 'Problème'],
    paused: ['pause', '', 'En pause'],
    stopped: ['pause', '', 'Arrêté'],
    sleeping: ['pause', '', 'En veille'],
  };
  const UNKNOWN_STATE = ['refresh', '', '…'];

  function where(remote) {
    return remote ? '☁ ' + remote : '☁ Tout mon espace';
  }

  function renderFolders(v) {
    const none = v.local === null || v.local === undefined;
    $('folder-setup').hidden = !none;
    $('folder-set').hidden = none;
    if (firstLoc === null) $('first-path').textContent = v.suggested;
    if (firstDest === null) $('first-dest').textContent = v.suggested;

    const list = $('folders');
    rebuild(list, () => {
      for (const row of v.folders || []) list.append(folderRow(row, v.is_mac));
    });
    $('mac-tip').hidden = !v.is_mac;
  }

  function folderRow(row, isMac) {
    const li = make('li', 'folder-row');
    li.innerHTML = icon('folder', 16);
    const main = make('div', 'folder-main');
    const local = make('div', 'mono ellipsis', row.local);
    local.title = row.local;
    main.append(local, make('div', 'folder-where muted', where(row.remote)));
    const word = Object.prototype.hasOwnProperty.call(STATE_WORDS, row.state) ? STATE_WORDS[row.state] : UNKNOWN_STATE;
    const state = make('span', 'folder-state');
    state.innerHTML = icon(word[0], 13, word[1]);
    state.append(' ' + (row.pending ? word[2] + ' · ' + row.pending : word[2]));
    state.title = row.last_error || '';
    const more = keyed(make('button', 'icon-btn'), 'folder', row.id);
    more.innerHTML = icon('more', 16);
    more.title = 'Actions';
    more.setAttribute('aria-haspopup', 'menu');
    more.addEventListener('click', (e) => openFolderMenu(e, row, isMac));
    li.append(main, state, more);
    return li;
  }

  // The folder "…" menu. Opened by the pointer it stands at the pointer;
  // opened from the keyboard it stands beside its button with the focus on its
  // first item, and when it closes the focus goes back to that button (the one
  // drawn for the same folder now, as renders replace the list).
  let menuOwner = null;  // data-key of the button that opened the menu

  function closeMenu() {
    const menu = $('folder-menu');
    const hadFocus = menu.contains(document.activeElement);
    menu.hidden = true;
    menu.replaceChildren();
    const owner = menuOwner === null ? undefined : byKey($('folders'), menuOwner);
    menuOwner = null;
    if (hadFocus && owner) owner.focus();
  }

  function onMenuKey(e) {
    const menu = $('folder-menu');
    if (menu.hidden) return;
    if (e.key === 'Escape' || isTab(e)) {
      // Tab goes on from the menu's button, as if the menu had not been there.
      if (e.key === 'Escape') e.preventDefault();
      closeMenu();
      return;
    }
    const items = Array.from(menu.querySelectorAll('button:not(:disabled)'));
    const at = items.indexOf(document.activeElement);
    if (at < 0) return;
    const to = { ArrowDown: (at + 1) % items.length, ArrowUp: (at + items.length - 1) % items.length, Home: 0, End: items.length - 1 }[e.key];
    if (to === undefined) return;
    e.preventDefault();
    items[to].focus();
  }

  function placeMenu(menu, e) {
    const w = menu.offsetWidth;
    const h = menu.offsetHeight;
    let x = e.clientX;
    let y = e.clientY;
    if (e.detail === 0) {
      // A click from the keyboard has no pointer position: below the button,
      // or above it when the window ends first.
      const r = e.currentTarget.getBoundingClientRect();
      x = r.right - w;
      y = r.bottom + 4 + h <= window.innerHeight - 8 ? r.bottom + 4 : r.top - 4 - h;
    }
    menu.style.left = Math.max(8, Math.min(x, window.innerWidth - w - 8)) + 'px';
    menu.style.top = Math.max(8, Math.min(y, window.innerHeight - h - 8)) + 'px';
  }

  function openFolderMenu(e, row, isMac) {
    e.stopPropagation();
    closeMenu();
    const menu = $('folder-menu');
    // An item whose command still runs (chosen in an earlier opening) is
    // shown disabled until its reply.
    const item = (text, action, act, cls) => {
      const b = busyWith(make('button', cls || '', text), JSON.stringify(action));
      b.setAttribute('role', 'menuitem');
      b.addEventListener('click', (ev) => {
        ev.stopPropagation();
        closeMenu();
        once(b.dataset.busy, act);
      });
      menu.append(b);
    };
    item('Ouvrir le dossier', ['open_folder', row.id], () => call('open_folder', { folder: row.id }));
    item(isMac ? 'Afficher dans le Finder' : "Afficher dans l'Explorateur", ['reveal_folder', row.id],
      () => call('reveal_folder', { folder: row.id }));
    item("Voir dans l'explorateur Ostrel", ['open_mirror'], () => call('open_mirror'));
    item('Ne plus synchroniser ce dossier…', ['remove_folder', row.id], () => {
      const text = 'Ne plus synchroniser « ' + row.local + ' » ?\n\n' +
        "Rien n'est supprimé : le dossier reste sur cet ordinateur et son contenu reste sur le serveur (" +
        where(row.remote) + '). Ils ne sont simplement plus synchronisés.';
      return window.confirm(text) ? call('remove_folder', { id: row.id }) : undefined;
    }, 'danger');
    menu.hidden = false;
    menuOwner = e.currentTarget.dataset.key;
    placeMenu(menu, e);
    const first = menu.querySelector('button:not(:disabled)');
    if (e.detail === 0 && first) first.focus();
  }

  async function loadFirstList() {
    const list = $('first-list');
    list.textContent = 'Chargement…';
    let dirs;
    try {
      dirs = await invoke('server_dirs', { path: '' });
    } catch (e) {
      list.replaceChildren(make('div', 'err-text', String(e)));
      return;
    }
    list.replaceChildren();
    if (!dirs || dirs.length === 0) {
      list.append(make('div', 'muted', "Aucun dossier sur le serveur pour l'instant."));
      return;
    }
    for (const d of dirs) {
      const label = make('label');
      const box = make('input');
      box.type = 'checkbox';
      box.value = d.path;
      label.append(box, d.shared_by ? d.name + ' (partagé par ' + d.shared_by + ')' : String(d.name));
      list.append(label);
    }
  }

  function onFirstChoice() {
    const server = radioValue('first') === 'server';
    $('first-server-block').hidden = !server;
    if (server) loadFirstList();
  }

  async function pickFirstLoc() {
    const p = await call('pick_folder');
    if (!p) return;
    firstLoc = p;
    $('first-path').textContent = p;
  }

  async function pickFirstDest() {
    const p = await call('pick_folder');
    if (!p) return;
    firstDest = p;
    $('first-dest').textContent = p;
  }

  async function firstContinue() {
    const error = $('first-error');
    error.textContent = '';
    const choice = radioValue('first');
    if (choice === 'ostrel') {
      await call('setup_folder', { parent: firstLoc }, error);
    } else if (choice === 'local') {
      await openAdd('up');
    } else if (choice === 'server') {
      const paths = Array.from($('first-list').querySelectorAll('input[type="checkbox"]:checked'), (b) => b.value);
      if (paths.length === 0) {
        error.textContent = 'Cochez au moins un dossier.';
        return;
      }
      const base = String(firstDest !== null ? firstDest : (current && current.suggested) || '').replace(/[\\/]+$/, '');
      const sep = base.includes('\\') ? '\\' : '/';
      for (const p of paths) {
        const reply = await call('add_folder', { local: base + sep + lastSegment(p), makeOstrel: false, remote: p, createRemote: false }, error);
        if (reply === undefined) break;
      }
    }
  }

  // ---- preferences, ignored files, platform permissions ----

  function renderPrefs(v) {
    $('autostart').checked = !!v.autostart;
    $('dock').checked = !!v.show_in_dock;
    $('notifications').checked = !!v.notifications;
    $('auto-update').checked = !!v.auto_update;
    applyTheme(v.theme);
    $('dock-row').hidden = !v.is_mac;
    renderRules(v);
  }

  function savePrefs(theme) {
    return call('set_app_prefs', {
      showInDock: $('dock').checked,
      notifications: $('notifications').checked,
      autoUpdate: $('auto-update').checked,
      theme: theme || (current && current.theme) || 'system',
    });
  }

  function renderRules(v) {
    const list = $('rules');
    const patterns = v.excludes || [];
    const labels = v.exclude_labels || [];
    rebuild(list, () => {
      if (patterns.length === 0) {
        list.append(make('li', 'muted', 'Aucune règle : tout est synchronisé (sauf les fichiers système).'));
        return;
      }
      patterns.forEach((pattern, i) => {
        const li = make('li');
        const remove = keyed(make('button', 'icon-btn'), 'rule', pattern);
        remove.innerHTML = icon('x', 14);
        remove.title = 'Ne plus ignorer';
        remove.addEventListener('click', () => removeRule(pattern));
        li.append(make('span', 'label', labels[i] ? labels[i] : pattern), make('span', 'mono pattern', pattern), remove);
        list.append(li);
      });
    });
  }

  async function removeRule(pattern) {
    try {
      await invoke('remove_exclude', { pattern });
      render(await invoke('get_view'));
    } catch (e) {
      $('rule-error').textContent = String(e);
    }
  }

  async function addRule(e) {
    e.preventDefault();
    const input = $('rule-input');
    const pattern = input.value.trim();
    if (!pattern) return;
    const reply = await once($('rule-add').dataset.busy, () => call('add_exclude', { pattern }, $('rule-error')));
    if (reply !== undefined) input.value = '';
  }

  function resetRules() {
    if (!window.confirm("Rétablir la liste d'origine des fichiers ignorés ? Vos règles personnelles seront retirées.")) return;
    call('set_excludes', { excludes: null });
  }

  // Gives true once a reply arrived, false when the request failed.
  async function refreshPerms() {
    let reply;
    try {
      reply = await invoke('get_permissions');
    } catch (e) {
      return false;
    }
    perms = Object.assign({}, reply, { loaded: true });
    if (current) render(current);
    return true;
  }

  async function openPerm(key) {
    if (key === 'login' && current && !current.autostart) {
      await call('set_autostart', { enabled: true });
    } else {
      try {
        const reply = await invoke('open_permission', { what: key });
        perms = Object.assign({}, reply, { loaded: true });
      } catch (e) {
        // left as it was; the next refresh asks again
      }
    }
    if (current) render(current);
  }

  const PERM_ROWS = [
    ['finder', 'Pastilles dans le Finder', "Extension Finder d'Ostrel"],
    ['notifications', 'Notifications', 'Conflits, erreurs, partages reçus'],
    ['login', "Lancement à l'ouverture de session", 'Synchro dès le démarrage du Mac'],
  ];
  const PERM_LABELS = {
    finder: 'Pastilles Finder désactivées',
    notifications: 'Notifications non autorisées',
    login: "Ostrel ne se lance pas à l'ouverture de session",
  };
  const PERM_MESSAGE = 'Ouvrez les Réglages pour l\'autoriser : Ostrel fonctionnera mieux.';
  const PERM_ASK_MESSAGE = 'macOS va vous demander l\'autorisation : répondez « Autoriser ».';

  function permState(v, key) {
    if (key === 'login') return !!v.autostart;
    const s = perms[key];
    return s === undefined ? null : s;
  }

  function permIssues(v) {
    if (!v.is_mac) return [];
    const out = [];
    for (const key of ['finder', 'notifications', 'login']) {
      const s = permState(v, key);
      const unknownNotifications = key === 'notifications' && v.notifications && s === null && perms.loaded;
      if (s === false || unknownNotifications) {
        const ask = key === 'notifications' && s === null;
        out.push({ kind: 'perm', key, name: PERM_LABELS[key], message: ask ? PERM_ASK_MESSAGE : PERM_MESSAGE, ask });
      }
    }
    return out;
  }

  function renderPerms(v) {
    $('perms-card').hidden = !v.is_mac;
    const list = $('perms');
    rebuild(list, () => {
      if (v.is_mac) for (const [key, title, line] of PERM_ROWS) list.append(permRow(v, key, title, line));
    });
  }

  function permRow(v, key, title, line) {
    const s = permState(v, key);
    const li = make('li');
    li.innerHTML = s === true ? icon('check', 16, 'ok') : s === false ? icon('xcircle', 16, 'err') : icon('alert', 16, 'warn');
    const text = make('div', 'folder-main');
    text.append(make('div', '', title), make('div', 'muted', line));
    const b = keyed(make('button', 'small', key === 'notifications' && s === null ? 'Autoriser' : 'Réglages'), 'perm', key);
    b.addEventListener('click', () => openPerm(key));
    li.append(text, b);
    return li;
  }

  // ---- update bar ----

  function renderUpdate() {
    const bar = $('update-bar');
    bar.classList.remove('available', 'uptodate', 'error');
    let iconHtml = icon('check', 16, 'ok');
    let text = 'Ostrel ' + (upd.current || '') + ' est à jour';
    let sub = '';
    let button = 'Rechercher';
    let buttonShown = true;
    let accent = false;
    let later = false;
    let progress = null;  // null: none; 'running': indeterminate; else a ratio
    const spinner = '<span class="spinner"></span>';
    switch (upd.phase) {
      case 'checking':
        iconHtml = spinner;
        text = 'Recherche de mises à jour…';
        buttonShown = false;
        break;
      case 'uptodate':
        bar.classList.add('uptodate');
        text = 'Ostrel ' + (upd.version || '') + ' est à jour';
        sub = 'Vous avez la dernière version.';
        break;
      case 'available':
        bar.classList.add('available');
        iconHtml = icon('download', 16);
        text = 'Nouvelle version ' + (upd.version || '') + ' disponible';
        sub = upd.notes || '';
        button = 'Télécharger';
        accent = true;
        break;
      case 'downloading':
        bar.classList.add('available');
        iconHtml = spinner;
        text = 'Téléchargement de la version ' + (upd.version || '') + '…';
        if (upd.total) {
          sub = Math.floor((upd.downloaded * 100) / upd.total) + ' % · ' + mb(upd.downloaded) + ' sur ' + mb(upd.total);
          progress = upd.downloaded / upd.total;
        } else {
          sub = mb(upd.downloaded || 0);
          progress = 'running';
        }
        buttonShown = false;
        break;
      case 'ready':
        bar.classList.add('available');
        accent = true;
        if (upd.later) {
          text = 'Version ' + (upd.version || '') + ' prête à installer';
          button = 'Installer';
        } else {
          text = 'Version ' + (upd.version || '') + ' téléchargée et vérifiée';
          sub = "L'installation redémarre Ostrel quelques secondes. Vos fichiers ne sont pas touchés.";
          button = 'Installer maintenant';
          later = true;
        }
        break;
      case 'waiting':
      case 'installing':
        bar.classList.add('available');
        iconHtml = spinner;
        text = upd.message || 'Installation…';
        buttonShown = false;
        progress = upd.countdown !== null && upd.countdown !== undefined ? (5 - upd.countdown + 1) / 5 : 'running';
        break;
      case 'error':
        bar.classList.add('error');
        iconHtml = icon('refresh', 16);
        text = upd.message || 'Mise à jour impossible';
        sub = 'Vérifiez votre connexion puis réessayez.';
        button = 'Réessayer';
        break;
      default:
        break;
    }
    $('update-icon').innerHTML = iconHtml;
    $('update-text').textContent = text;
    $('update-sub').textContent = sub;
    const btn = $('update-btn');
    btn.textContent = button;
    btn.hidden = !buttonShown;
    btn.classList.toggle('primary', accent);
    $('update-later').hidden = !later;
    const bar6 = $('update-progress');
    bar6.hidden = progress === null;
    bar6.classList.toggle('running', progress === 'running');
    const fill = bar6.querySelector('.fill');
    if (progress === 'running') fill.style.width = '';
    else if (progress !== null) fill.style.width = Math.round(Math.min(1, Math.max(0, progress)) * 100) + '%';
  }

  function onUpdateState(state) {
    const later = upd.later && state && state.phase === 'ready';
    upd = Object.assign({}, state, { current: upd.current, later });
    renderUpdate();
  }

  function onUpdateButton() {
    const command = upd.phase === 'available' ? 'update_download' : upd.phase === 'ready' ? 'update_install' : 'update_check';
    invoke(command).catch(() => {});
  }

  // ---- add-folder guide ----

  // The guide is a modal layer: while it is shown the page behind is inert,
  // Tab and Shift+Tab go round the guide's own controls, Escape cancels, and
  // the focus goes back where it was when the guide closes.
  let guideOpener = null;  // the element focused when the guide opened
  let inerted = [];

  function showGuide() {
    guideOpener = document.activeElement;
    closeMenu();
    inerted = Array.from(document.body.children).filter((el) => el !== $('add-dialog') && !el.inert);
    for (const el of inerted) el.inert = true;
    $('add-dialog').hidden = false;
  }

  function closeGuide() {
    $('add-dialog').hidden = true;
    for (const el of inerted) el.inert = false;
    inerted = [];
    const shown = (el) => el && el.isConnected && el.getClientRects().length > 0;
    // The opener may be gone with the first-run choice it sat in.
    const back = shown(guideOpener) ? guideOpener : $('add-folder');
    guideOpener = null;
    if (shown(back)) back.focus();
  }

  // The guide's controls that Tab stops at, in order; of a radio group, the
  // checked button stands for the group.
  function guideStops() {
    return Array.from($('add-dialog').querySelectorAll('button, input, select, textarea'))
      .filter((el) => !el.disabled && el.getClientRects().length > 0)
      .map((el) => (el.type === 'radio' && el.name ? document.querySelector('input[name="' + el.name + '"]:checked') || el : el))
      .filter((el, i, all) => all.indexOf(el) === i);
  }

  // Brings the focus into the guide when it is not there: at its opening, and
  // when a step hides the focused control.
  function focusGuide() {
    const active = document.activeElement;
    if ($('add-dialog').contains(active) && active.getClientRects().length > 0) return;
    const stops = guideStops();
    if (stops.length) stops[0].focus();
  }

  function onGuideKey(e) {
    if ($('add-dialog').hidden) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      closeGuide();
      return;
    }
    if (!isTab(e)) return;
    const stops = guideStops();
    if (stops.length === 0) return;
    const active = document.activeElement;
    const group = (el) => (el && el.type === 'radio' && el.name ? 'radio:' + el.name : el);
    const edge = e.shiftKey ? stops[0] : stops[stops.length - 1];
    if (!$('add-dialog').contains(active) || group(active) === group(edge)) {
      e.preventDefault();
      (e.shiftKey ? stops[stops.length - 1] : stops[0]).focus();
    }
  }

  async function openAdd(dir) {
    let home = '';
    try {
      home = await invoke('home_dir');
    } catch (e) {
      home = '';
    }
    wiz = { dir: null, local: null, localStats: null, remote: null, remoteStats: null, parent: String(home || ''), existing: null };
    $('w-local').textContent = 'Aucun dossier choisi';
    $('w-local').title = '';
    $('w-local-stats').textContent = '';
    $('w-name').value = '';
    $('w-existing').textContent = '—';
    $('w-parent').textContent = wiz.parent;
    $('w-down-name').textContent = '';
    $('w-remote-stats').textContent = '';
    $('add-error').textContent = '';
    $('w-dir').hidden = false;
    $('w-upflow').hidden = true;
    $('w-downflow').hidden = true;
    $('add-back').hidden = true;
    $('add-go').hidden = true;
    recap();
    if ($('add-dialog').hidden) showGuide();
    if (dir) await start(dir);
    else focusGuide();
  }

  async function start(dir) {
    wiz.dir = dir;
    $('w-dir').hidden = true;
    $('w-upflow').hidden = dir !== 'up';
    $('w-downflow').hidden = dir !== 'down';
    $('add-back').hidden = false;
    $('add-go').hidden = false;
    $('add-go').textContent = dir === 'up' ? 'Envoyer et synchroniser' : 'Recevoir et synchroniser';
    $('add-error').textContent = '';
    recap();
    if (dir === 'down') $('w-remote-list').textContent = 'Chargement…';
    focusGuide();

    let dirs = [];
    try {
      dirs = (await invoke('server_dirs', { path: '' })) || [];
    } catch (e) {
      $('add-error').textContent = String(e);
      dirs = [];
    }
    if (wiz.dir !== dir) return;
    if (dir === 'up') {
      const select = $('w-remote-select');
      select.replaceChildren();
      for (const d of dirs) {
        const opt = make('option', '', String(d.name));
        opt.value = d.path;
        select.append(opt);
      }
      if (dirs.length === 0) {
        const opt = make('option', '', 'Aucun dossier sur le serveur');
        opt.value = '';
        select.append(opt);
      }
    } else {
      const list = $('w-remote-list');
      list.replaceChildren();
      const line = (text, value) => {
        const label = make('label');
        const radio = make('input');
        radio.type = 'radio';
        radio.name = 'w-remote';
        radio.value = value;
        radio.addEventListener('change', () => chooseRemote(value));
        label.append(radio, text);
        list.append(label);
      };
      for (const d of dirs) {
        line(d.shared_by ? '📁 ' + d.name + ' (partagé par ' + d.shared_by + ')' : '📁 ' + d.name, d.path);
      }
      line('☁ Tout mon espace', '');
    }
    recap();
  }

  async function pickLocal() {
    const p = await call('pick_folder');
    if (!p) return;
    wiz.local = p;
    wiz.localStats = null;
    $('w-local').textContent = p;
    $('w-local').title = p;
    if (!$('w-name').value) $('w-name').value = baseName(p);
    $('w-local-stats').textContent = '(calcul…)';
    recap();
    try {
      const stats = await invoke('local_stats', { local: p });
      if (wiz.local !== p) return;  // another folder was chosen meanwhile
      wiz.localStats = stats;
      $('w-local-stats').textContent = statsText(stats);
    } catch (e) {
      // "(calcul…)" stays and no statistics are known
    }
    recap();
  }

  async function chooseRemote(p) {
    wiz.remote = p;
    wiz.remoteStats = null;
    $('w-down-name').textContent = p ? '« ' + baseName(p) + ' »' : '« Ostrel »';
    $('w-remote-stats').textContent = '(calcul…)';
    recap();
    try {
      const stats = await invoke('server_stats', { path: p });
      if (wiz.remote !== p) return;  // another folder was chosen meanwhile
      wiz.remoteStats = stats;
      $('w-remote-stats').textContent = statsText(stats);
    } catch (e) {
      if (wiz.remote !== p) return;
      $('w-remote-stats').textContent = '';
    }
    recap();
  }

  async function pickParent() {
    const p = await call('pick_folder');
    if (!p) return;
    wiz.parent = p;
    $('w-parent').textContent = p;
    selectRadio('down-dest', 'create');
    recap();
  }

  async function pickExisting() {
    const p = await call('pick_folder');
    if (!p) return;
    wiz.existing = p;
    $('w-existing').textContent = p;
    selectRadio('down-dest', 'existing');
    recap();
  }

  // The arguments of add_folder for the current choices, or null.
  function plan() {
    if (wiz.dir === 'up') {
      if (!wiz.local) return null;
      const remote = radioValue('up-dest') === 'root'
        ? $('w-name').value.trim()
        : $('w-remote-select').value + '/' + baseName(wiz.local);
      return { local: wiz.local, makeOstrel: false, remote, createRemote: true };
    }
    if (wiz.dir === 'down') {
      if (wiz.remote === null) return null;
      let local;
      if (radioValue('down-dest') === 'existing') {
        if (!wiz.existing) return null;
        local = wiz.existing;
      } else {
        const parent = wiz.parent;
        const sep = parent.includes('\\') ? '\\' : '/';
        local = parent.replace(/[\\/]+$/, '') + sep + (wiz.remote ? baseName(wiz.remote) : 'Ostrel');
      }
      return { local, makeOstrel: false, remote: wiz.remote, createRemote: false };
    }
    return null;
  }

  function recap() {
    const box = $('w-recap');
    const p = wiz.dir ? plan() : null;
    if (!p) {
      box.textContent = '';
      return;
    }
    const to = p.remote ? '☁ ' + p.remote : '☁ tout votre espace';
    if (wiz.dir === 'up') {
      const s = wiz.localStats;
      const n = s ? s[0] + ' fichier(s) (' + humanSize(s[1]) + ') seront envoyés' : 'Son contenu sera envoyé';
      box.textContent = p.local + '  →  ' + to + '. ' + n +
        ". Le dossier reste à sa place sur cet ordinateur et reste synchronisé ensuite. Rien n'est supprimé.";
    } else {
      const s = wiz.remoteStats;
      const n = s ? s[0] + ' fichier(s) (' + humanSize(s[1]) + ') vont arriver sur cet ordinateur'
        : 'Son contenu va arriver sur cet ordinateur';
      box.textContent = to + '  →  ' + p.local + '. ' + n + '. ' +
        (radioValue('down-dest') === 'existing' ? "Le contenu de ce dossier s'ajoute à celui du serveur. " : '') +
        "Rien n'est supprimé.";
    }
  }

  async function addGo() {
    const error = $('add-error');
    error.textContent = '';
    const p = plan();
    if (!p) {
      error.textContent = wiz.dir === 'up' ? 'Choisissez le dossier de cet ordinateur.'
        : 'Choisissez le dossier du serveur et sa place sur cet ordinateur.';
      return;
    }
    if (wiz.dir === 'up' && radioValue('up-dest') === 'root' && !p.remote) {
      error.textContent = 'Indiquez le nom du dossier sur le serveur.';
      return;
    }
    if (lastSegment(p.remote).includes('\\')) {
      error.textContent = 'Nom de dossier invalide.';
      return;
    }
    const stats = wiz.dir === 'up' ? wiz.localStats : wiz.remoteStats;
    if (stats && (stats[0] >= BIG_FILES || stats[1] >= BIG_BYTES)) {
      const verb = wiz.dir === 'up' ? 'envoyer sur le serveur' : 'recevoir sur cet ordinateur';
      if (!window.confirm("C'est un gros dossier : " + stats[0] + ' fichier(s), ' + humanSize(stats[1]) + ' à ' + verb +
        '.\n\nContinuer ?')) return;
    }
    const reply = await once($('add-go').dataset.busy, () => call('add_folder', p, error));
    if (reply !== undefined) closeGuide();
  }

  // ---- events ----

  function focusSection(name) {
    const card = $(name === 'ignored' ? 'ignored-card' : 'perms-card');
    if (!card || card.getClientRects().length === 0) return;  // not shown: nothing to bring into view
    card.scrollIntoView({ behavior: 'smooth', block: 'center' });
    card.classList.remove('flash');
    void card.offsetWidth;  // restarts a flash still running
    card.classList.add('flash');
  }

  // ---- start-up ----

  function decorate() {
    document.querySelectorAll('[data-icon]').forEach((el) => {
      el.insertAdjacentHTML('afterbegin', icon(el.dataset.icon, 15) + ' ');
    });
    $('logo').innerHTML = icon('cloud', 18);
    $('acct-user-icon').innerHTML = icon('user', 15);
    $('acct-server-icon').innerHTML = icon('server', 15);
    $('mac-tip-icon').innerHTML = icon('bulb', 14);
    keyed(busyWith($('add-go'), 'add_folder'), 'add-go');
    keyed(busyWith($('rule-add'), 'add_exclude'), 'rule-add');
  }

  function on(id, event, handler) {
    $(id).addEventListener(event, handler);
  }

  function attachHandlers() {
    on('login-form', 'submit', submitLogin);

    on('open-web', 'click', () => call('open_web'));
    on('open-browser', 'click', () => call('open_browser'));
    on('open-folder', 'click', () => call('open_folder'));  // no folder: the only configured one
    on('sync-now', 'click', () => call('sync_now'));
    on('retry-all', 'click', () => call('sync_now'));
    on('pause-btn', 'click', () => call(current && isPaused(current) ? 'resume' : 'pause'));

    on('open-admin', 'click', () => call('open_admin'));
    on('logout-btn', 'click', signOut);

    document.querySelectorAll('input[name="first"]').forEach((r) => r.addEventListener('change', onFirstChoice));
    on('first-change', 'click', pickFirstLoc);
    on('first-dest-change', 'click', pickFirstDest);
    on('first-go', 'click', firstContinue);
    on('add-folder', 'click', () => openAdd());
    on('open-mirror', 'click', () => call('open_mirror'));
    document.addEventListener('click', () => closeMenu());
    document.addEventListener('keydown', onMenuKey);

    on('autostart', 'change', () => call('set_autostart', { enabled: $('autostart').checked }));
    on('dock', 'change', () => savePrefs());
    on('notifications', 'change', () => savePrefs());
    on('auto-update', 'change', () => savePrefs());
    document.querySelectorAll('[data-theme-opt]').forEach((b) => b.addEventListener('click', () => {
      applyTheme(b.dataset.themeOpt);
      savePrefs(b.dataset.themeOpt);
    }));
    on('rule-form', 'submit', addRule);
    on('rules-reset', 'click', resetRules);

    on('update-btn', 'click', onUpdateButton);
    on('update-later', 'click', () => {
      upd.later = true;
      renderUpdate();
    });

    on('w-up', 'click', () => start('up'));
    on('w-down', 'click', () => start('down'));
    on('w-local-pick', 'click', pickLocal);
    on('w-name', 'input', () => {
      selectRadio('up-dest', 'root');
      recap();
    });
    on('w-remote-select', 'change', () => {
      selectRadio('up-dest', 'in');
      recap();
    });
    document.querySelectorAll('input[name="up-dest"], input[name="down-dest"]').forEach((r) => r.addEventListener('change', recap));
    on('w-parent-change', 'click', pickParent);
    on('w-existing-pick', 'click', pickExisting);
    on('add-cancel', 'click', closeGuide);
    document.addEventListener('keydown', onGuideKey);
    on('add-back', 'click', () => openAdd());
    on('add-go', 'click', addGo);
  }

  function startTimers() {
    const visible = () => document.visibilityState === 'visible';
    setInterval(() => {
      if (current) render(current);
    }, 30000);
    setInterval(() => {
      if (visible()) refreshPerms();
    }, 15000);
    setInterval(() => {
      if (visible()) refreshServer();
    }, 60000);
    window.addEventListener('focus', async () => {
      await refreshServer();
      await refreshPerms();
    });
  }

  // The first calls, one after the other; the first failure ends the sequence
  // (a later `view` event brings the page up to date in any case).
  async function firstCalls() {
    try {
      const device = await invoke('default_device');
      defaultDevice = device === null || device === undefined ? '' : String(device);
      $('device').value = defaultDevice;
      render(await invoke('get_view'));
      if (!(await refreshPerms())) return;
      await refreshServer();
    } catch (e) {
      // see above
    }
  }

  decorate();
  attachHandlers();
  listen('update-state', onUpdateState);
  listen('focus-section', focusSection);
  listen('view', render);
  startTimers();
  invoke('update_state').then((state) => {
    upd = Object.assign({}, state, { current: upd.current, later: false });
    renderUpdate();
  }, () => {});
  firstCalls();
})();
