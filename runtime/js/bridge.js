// Page side of the native bridge. The host injects it at document start, right after the line
// that declares the registered plugins:
//   window.HalvioPluginHeaders = [{"name": "Echo", "methods": [{"name": "echo", "rtype": "promise"}]}];
//
// One JSON object travels per message.
//   page -> native, as JSON text through the host's relay (bridge-relay.js, in a script world of its
//   own that only this document and frames of its origin reach, through the DOM event
//   "halvio-bridge-call"):
//     {"type": "call", "token": ..., "callbackId": id, "pluginId": jsName, "methodName": name, "options": {...}}
//   native -> page, through window.Halvio.fromNative, one message or an array of them in order (a
//   call's only answer comes as JSON text in the reply to its message, which the relay hands back
//   in the event "halvio-bridge-answer", and goes there too):
//     {"callbackId": id, "pluginId": ..., "methodName": ..., "success": true, "data": {...}, "keepAlive": bool}
//     {"callbackId": id, ..., "success": false, "error": {"message", "code", "error", "data"}, "keepAlive": bool}
//
// A promise method returns a Promise; a callback method takes (options, callback(result, error)) and
// returns its callback id. Events arrive as answers to the kept-alive "addListener" call.
(function () {
  'use strict';

  if (window.Halvio && window.Halvio.fromNative) return;  // injected twice into one page

  // Ids stay unique across reloads, so a late answer meant for an old page matches nothing here.
  var idPrefix = Date.now().toString(36) + Math.random().toString(36).slice(2, 8) + '.';
  var nextId = 0;
  var pending = {};  // callbackId -> {resolve, reject} or {callback}

  function newCallbackId() {
    nextId += 1;
    return idPrefix + nextId;
  }

  // The host may hand the page a token that proves a message comes from this script in the main
  // frame; it is taken out of reach of later scripts at once.
  var token = window.HalvioBridgeToken;
  delete window.HalvioBridgeToken;

  // What JSON carries and the native side takes: plain objects and arrays of texts (well-formed
  // UTF-16), finite numbers, booleans and null, at most 60 levels deep. Anything else would be
  // dropped or changed on the way, so the call is refused here with the reason. Undefined object
  // members are left out, as JSON does.
  var maxDepth = 60;
  var loneSurrogate = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?:^|[^\uD800-\uDBFF])[\uDC00-\uDFFF]/;

  function isPlainObject(value) {
    if (value === null || typeof value !== 'object') return false;
    var proto = Object.getPrototypeOf(value);
    return proto === Object.prototype || proto === null;
  }

  function problemWith(value, path, depth, seen) {
    switch (typeof value) {
      case 'string':
        return loneSurrogate.test(value) ? path + ' holds a lone surrogate' : null;
      case 'number':
        return isFinite(value) ? null : path + ' is not a finite number';
      case 'boolean':
        return null;
      case 'object':
        if (value === null) return null;
        break;
      default:
        return path + ' is a ' + typeof value;
    }
    if (depth > maxDepth) return path + ' nests deeper than ' + maxDepth + ' levels';
    if (seen.indexOf(value) >= 0) return path + ' refers to itself';
    var isArray = Array.isArray(value);
    if (!isArray && !isPlainObject(value)) return path + ' is not a plain object';
    seen.push(value);
    var keys = Object.keys(value);
    for (var i = 0; i < keys.length; i++) {
      var member = value[keys[i]];
      if (member === undefined && !isArray) continue;
      if (loneSurrogate.test(keys[i])) return path + ' has a key with a lone surrogate';
      var problem = problemWith(member === undefined ? null : member, path + '.' + keys[i], depth + 1, seen);
      if (problem) return problem;
    }
    seen.pop();
    return null;
  }

  function optionsProblem(options) {
    if (options === undefined || options === null) return null;
    if (!isPlainObject(options)) {
      var kind = Array.isArray(options) ? 'an array' : typeof options === 'object' ? 'not a plain object' : 'a ' + typeof options;
      return 'the options are ' + kind + ', not a plain object';
    }
    return problemWith(options, 'options', 1, []);
  }

  function refusal(reason) {
    var error = new Error('The bridge refused the call: ' + reason);
    error.code = 'INVALID_OPTIONS';
    return error;
  }

  // Posts one call through the host's relay. The host's reply to the message comes back as the
  // call's answer when it is the only one ("halvio-bridge-answer"), as a refusal or a failed
  // delivery ("halvio-bridge-refusal"), or not at all: the answers then come through fromNative.
  function post(pluginId, methodName, options, callbackId) {
    var problem = optionsProblem(options);
    if (problem) throw refusal(problem);
    var text = JSON.stringify({
      type: 'call',
      token: token,
      callbackId: callbackId,
      pluginId: pluginId,
      methodName: methodName,
      options: options || {}
    });
    var detail = callbackId + '\n' + text;
    if (waiting.length || !handOver(detail)) waiting.push(detail);
  }

  // Whether the relay took the call (it cancels the event).
  function handOver(detail) {
    return !document.dispatchEvent(new CustomEvent('halvio-bridge-call', { detail: detail, cancelable: true }));
  }

  // The scripts of two worlds start in no set order: calls made before the relay is there wait for
  // its "halvio-bridge-ready" and go then, in the order they were made.
  var waiting = [];
  document.addEventListener('halvio-bridge-ready', function () {
    while (waiting.length && handOver(waiting[0])) waiting.shift();
  });

  document.addEventListener('halvio-bridge-answer', function (event) {
    if (typeof event.detail === 'string') window.Halvio.fromNative(JSON.parse(event.detail));
  });
  document.addEventListener('halvio-bridge-refusal', function (event) {
    var refused = typeof event.detail === 'string' ? JSON.parse(event.detail) : null;
    if (refused && typeof refused.callbackId === 'string' && refused.answer) settle(refused.callbackId, refused.answer);
  });

  function toError(error) {
    error = error || {};
    var result = new Error(error.message || 'Unknown error');
    if (error.code !== undefined) result.code = error.code;
    if (error.error !== undefined) result.cause = error.error;
    if (error.data !== undefined) result.data = error.data;
    return result;
  }

  function nativePromise(pluginId, methodName, options) {
    return new Promise(function (resolve, reject) {
      var callbackId = newCallbackId();
      pending[callbackId] = { resolve: resolve, reject: reject };
      try {
        post(pluginId, methodName, options, callbackId);
      } catch (e) {
        delete pending[callbackId];
        reject(e);
      }
    });
  }

  function nativeCallback(pluginId, methodName, options, callback) {
    var callbackId = newCallbackId();
    pending[callbackId] = { callback: callback };
    try {
      post(pluginId, methodName, options, callbackId);
    } catch (e) {
      delete pending[callbackId];
      Promise.resolve().then(function () { callback(undefined, e); });
    }
    return callbackId;
  }

  // A refusal of the host for one of our calls, with the call's id put in.
  function settle(callbackId, answer) {
    answer.callbackId = callbackId;
    answer.keepAlive = false;
    fromNative(answer);
  }

  function fromNative(message) {
    if (typeof message === 'string') message = JSON.parse(message);
    if (Array.isArray(message)) {
      for (var i = 0; i < message.length; i++) deliver(message[i]);
    } else {
      deliver(message);
    }
  }

  function deliver(message) {
    var entry = message && pending[message.callbackId];
    if (!entry) return;
    if (!message.keepAlive) delete pending[message.callbackId];
    if (entry.callback) {
      try {
        if (message.success) entry.callback(message.data, undefined);
        else entry.callback(undefined, toError(message.error));
      } catch (e) {
        setTimeout(function () { throw e; });  // a listener's error must not stop the bridge
      }
    } else if (message.success) {
      entry.resolve(message.data);
    } else {
      entry.reject(toError(message.error));
    }
  }

  function makePlugin(header) {
    var name = header.name;
    var plugin = {};
    var listenerIds = [];
    (header.methods || []).forEach(function (method) {
      if (method.rtype === 'callback') {
        plugin[method.name] = function (options, callback) {
          return nativeCallback(name, method.name, options, callback);
        };
      } else {
        plugin[method.name] = function (options) {
          return nativePromise(name, method.name, options);
        };
      }
    });
    plugin.addListener = function (eventName, listener) {
      var callbackId = nativeCallback(name, 'addListener', { eventName: eventName }, function (data, error) {
        if (!error) listener(data);
      });
      listenerIds.push(callbackId);
      return Promise.resolve({
        remove: function () {
          delete pending[callbackId];
          listenerIds = listenerIds.filter(function (id) { return id !== callbackId; });
          return nativePromise(name, 'removeListener', { eventName: eventName, callbackId: callbackId });
        }
      });
    };
    plugin.removeAllListeners = function () {
      listenerIds.forEach(function (id) { delete pending[id]; });
      listenerIds = [];
      return nativePromise(name, 'removeAllListeners', {});
    };
    return plugin;
  }

  var plugins = {};
  (window.HalvioPluginHeaders || []).forEach(function (header) {
    plugins[header.name] = makePlugin(header);
  });

  window.Halvio = {
    Plugins: plugins,
    fromNative: fromNative,
    isPluginAvailable: function (name) { return Object.prototype.hasOwnProperty.call(plugins, name); }
  };

  // Page scripts wait for this event before their first plugin call.
  function announceReady() {
    document.dispatchEvent(new Event('deviceready'));
  }
  if (typeof document !== 'undefined') {
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', announceReady);
    else setTimeout(announceReady, 0);
  }
})();
