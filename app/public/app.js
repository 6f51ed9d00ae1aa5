// The demo client of the update engine: shows the running bundle and every installed one with its
// status, follows the automatic update (its progress, its outcome), and keeps a button for each
// step by hand: check the local update service, download, use a bundle, reset to the builtin one.
(function () {
  'use strict';

  var updater = window.Halvio && window.Halvio.Plugins.HalvioUpdater;
  var offered = null;
  var running = 'builtin';

  function byId(id) { return document.getElementById(id); }
  function text(id, value) { byId(id).textContent = value; }
  function failed(where) {
    return function (error) { text('service', where + ': ' + (error && error.message ? error.message : error)); };
  }

  function showPlugins() {
    var list = byId('plugins');
    var names = window.Halvio ? Object.keys(window.Halvio.Plugins).sort() : [];
    list.innerHTML = '';
    if (names.length === 0) {
      list.innerHTML = '<li class="muted">No native bridge: open this page in the application.</li>';
      return;
    }
    names.forEach(function (name) {
      var item = document.createElement('li');
      item.textContent = name;
      list.appendChild(item);
    });
  }

  function bundleRow(label, isRunning, action) {
    var item = document.createElement('li');
    var span = document.createElement('span');
    span.textContent = label + (isRunning ? ' · running' : '');
    item.appendChild(span);
    if (isRunning) item.className = 'running';
    if (action) item.appendChild(action);
    return item;
  }

  // The builtin bundle first, then every installed one with its status; "Use" on the others.
  function showBundles() {
    if (!updater) return Promise.resolve();
    return Promise.all([updater.current(), updater.list()]).then(function (answers) {
      var current = answers[0] || {};
      var bundle = current.bundle || {};
      running = bundle.id || 'builtin';
      text('bundle', running);
      text('version', (bundle.version || 'builtin') + ' (native ' + current.native + ')');
      byId('reset').disabled = running === 'builtin';
      var list = byId('bundles');
      list.innerHTML = '';
      list.appendChild(bundleRow('builtin · ' + current.native, running === 'builtin', null));
      ((answers[1] && answers[1].bundles) || []).forEach(function (b) {
        var use = null;
        if (b.id !== running) {
          use = document.createElement('button');
          use.className = 'quiet';
          use.textContent = 'Use';
          use.onclick = function () { updater.set({ id: b.id }).catch(failed('set')); };
        }
        list.appendChild(bundleRow(b.version + ' · ' + b.id + ' · ' + b.status, b.id === running, use));
      });
    }).catch(failed('list'));
  }

  function showProgress(percent, version) {
    var progress = byId('progress');
    progress.hidden = false;
    progress.value = percent;
    if (percent < 100) text('service', 'Downloading ' + (version || 'the update') + '… ' + percent + ' %');
  }

  function check() {
    text('service', 'Asking the update service…');
    updater.getLatest().then(function (latest) {
      offered = latest;
      var newer = latest.url && latest.kind !== 'up_to_date';
      text('service', newer ? 'Version ' + latest.version + ' is available.'
                            : 'Up to date (' + (latest.message || latest.kind || 'no newer version') + ').');
      byId('download').disabled = !newer;
    }).catch(failed('The update service did not answer'));
  }

  function download() {
    if (!offered) return;
    showProgress(0, offered.version);
    byId('download').disabled = true;
    var options = { url: offered.url, version: offered.version, checksum: offered.checksum || '' };
    if (offered.session_key || offered.sessionKey) options.sessionKey = offered.session_key || offered.sessionKey;
    if (offered.manifest && offered.manifest.length) options.manifest = offered.manifest;
    updater.download(options).then(function (bundle) {
      byId('progress').value = 100;
      text('service', 'Downloaded ' + bundle.version + ': choose "Use" to switch to it.');
      showBundles();
    }).catch(failed('download'));
  }

  function reset() {
    text('service', 'Going back to the builtin bundle…');
    updater.reset().catch(failed('reset'));
  }

  showPlugins();
  text('origin', location.href);
  if (updater) {
    updater.addListener('download', function (event) {
      showProgress(event.percent, event.bundle && event.bundle.version);
    });
    updater.addListener('downloadComplete', function (event) {
      byId('progress').value = 100;
      text('service', 'Version ' + event.bundle.version + ' is downloaded. It is applied when the window is ' +
                      'iconified and restored.');
      showBundles();
    });
    updater.addListener('noNeedUpdate', function () { text('service', 'Up to date: the service offers nothing newer.'); });
    updater.addListener('downloadFailed', function (event) {
      text('service', 'The download of ' + (event.version || 'the update') + ' failed.');
    });
    updater.addListener('updateFailed', function (event) {
      text('service', 'Version ' + (event.bundle && event.bundle.version) + ' failed and was rolled back.');
      showBundles();
    });
    updater.addListener('appReady', function () { showBundles(); });
    byId('check').onclick = check;
    byId('download').onclick = download;
    byId('reset').onclick = reset;
    // This page works: tell the engine, so it keeps this bundle; the list then shows it confirmed.
    updater.notifyAppReady().catch(function () {}).then(showBundles);
  } else {
    byId('check').disabled = true;
    byId('reset').disabled = true;
  }
})();
