// Reports what goes wrong in the page, and how long it takes to load, to the update plugin's
// "reportWebViewError": script errors, resources that fail to load, unhandled promise rejections,
// content-security-policy violations, the DOM and page load times, and a restart after the previous
// page ended without a clean unload. At most 20 distinct reports per page load. Runs once per page
// and never throws into it.
(function () {
  'use strict';
  if (window.__drovikWebViewErrorReporterInstalled) return;
  window.__drovikWebViewErrorReporterInstalled = true;

  var MAX_REPORTS = 20;
  var MAX_RETRIES = 40;
  var RETRY_MS = 250;
  var HEARTBEAT_MS = 15000;
  var SESSION_KEY = 'HalvioUpdater.webViewSession';

  var queue = [];
  var seen = {};
  var reported = 0;
  var retries = 0;
  var sessionId = String(Date.now()) + '-' + Math.random().toString(36).slice(2);

  function s(value) {
    try {
      if (value === undefined) return '';
      if (value === null) return 'null';
      if (typeof value === 'string') return value;
      if (typeof value === 'object' && typeof value.message === 'string') return value.message;
      return String(value);
    } catch (e) {
      return '';
    }
  }

  function stack(value) {
    try {
      return value && value.stack ? String(value.stack) : '';
    } catch (e) {
      return '';
    }
  }

  function plugin() {
    var bridge = window.Halvio;
    return bridge && bridge.Plugins ? bridge.Plugins.HalvioUpdater || null : null;
  }

  function flush() {
    var updater = plugin();
    if (!updater || typeof updater.reportWebViewError !== 'function') return false;
    while (queue.length) {
      var payload = queue.shift();
      try {
        var answer = updater.reportWebViewError(payload);
        if (answer && typeof answer.catch === 'function') answer.catch(function () {});
      } catch (e) {}
    }
    return true;
  }

  function scheduleFlush() {
    if (flush()) return;
    if (retries < MAX_RETRIES) {
      retries++;
      setTimeout(scheduleFlush, RETRY_MS);
    }
  }

  function send(payload) {
    try {
      if (reported >= MAX_REPORTS) return;
      payload.href = payload.href || (window.location && window.location.href) || '';
      payload.user_agent = (window.navigator && window.navigator.userAgent) || '';
      payload.session_id = sessionId;
      var key = ['type', 'message', 'source', 'line', 'column', 'tag_name']
        .map(function (name) { return payload[name] === undefined ? '' : String(payload[name]); })
        .join('|');
      if (Object.prototype.hasOwnProperty.call(seen, key)) return;
      seen[key] = true;
      reported++;
      queue.push(payload);
      scheduleFlush();
    } catch (e) {}
  }

  function sinceStart() {
    var start = Number(window.__drovikWebViewSessionStartedAt);
    var now = Date.now();
    return String(Math.max(0, now - (isNaN(start) ? now : start)));
  }

  window.__drovikWebViewSessionStartedAt = String(Date.now());

  function writeSession(active) {
    try {
      window.localStorage.setItem(SESSION_KEY, JSON.stringify({
        id: sessionId,
        active: active,
        href: (window.location && window.location.href) || '',
        started_at: window.__drovikWebViewSessionStartedAt,
        updated_at: String(Date.now())
      }));
    } catch (e) {}
  }

  var previous = null;
  try {
    var text = window.localStorage.getItem(SESSION_KEY);
    previous = text ? JSON.parse(text) : null;
  } catch (e) {
    previous = null;
  }
  if (previous && previous.active) {
    send({
      type: 'webview_unclean_restart',
      message: 'WebView restarted without a clean page unload',
      previous_session_id: s(previous.id),
      previous_href: s(previous.href),
      previous_started_at: s(previous.started_at),
      previous_updated_at: s(previous.updated_at)
    });
  }
  writeSession(true);
  setInterval(function () { writeSession(true); }, HEARTBEAT_MS);
  window.addEventListener('pagehide', function () { writeSession(false); }, true);
  window.addEventListener('beforeunload', function () { writeSession(false); }, true);

  window.addEventListener('error', function (event) {
    var target = event && event.target;
    if (target && target !== window && (target.src || target.href)) {
      send({
        type: 'resource_error',
        message: 'Resource failed to load',
        source: s(target.src || target.href),
        tag_name: s(target.tagName)
      });
      return;
    }
    send({
      type: 'javascript_error',
      message: s(event.message) || s(event.error),
      source: s(event.filename),
      line: s(event.lineno),
      column: s(event.colno),
      stack: stack(event.error)
    });
  }, true);

  window.addEventListener('unhandledrejection', function (event) {
    send({ type: 'unhandled_rejection', message: s(event.reason), stack: stack(event.reason) });
  }, true);

  document.addEventListener('securitypolicyviolation', function (event) {
    send({ type: 'security_policy_violation', message: s(event.violatedDirective), source: s(event.blockedURI) });
  }, true);

  document.addEventListener('DOMContentLoaded', function () {
    send({
      type: 'webview_dom_content_loaded',
      message: 'WebView DOM content loaded',
      duration_ms: sinceStart(),
      page_started_at: window.__drovikWebViewSessionStartedAt
    });
  }, true);

  window.addEventListener('load', function (event) {
    // Seen in the capture phase, an image's own load comes here too; only the page's counts.
    if (event && event.target !== document && event.target !== window) return;
    send({
      type: 'webview_page_loaded',
      message: 'WebView page loaded',
      duration_ms: sinceStart(),
      page_started_at: window.__drovikWebViewSessionStartedAt
    });
  }, true);

  document.addEventListener('deviceready', scheduleFlush, false);
  setTimeout(scheduleFlush, 0);
})();
