// The host's end of the page bridge, in a script world of its own in the application's top
// document. The host's message handler is registered in this world only, so no frame reaches it
// (a frame of another origin cannot even see it, whatever token it was handed). The page's bridge
// script (bridge.js) reaches this relay through DOM events on the top document, which only that
// document and frames of its own origin can dispatch:
//   page -> relay: "halvio-bridge-call", cancelable, detail "<callbackId>\n<the message as JSON text>";
//                  the relay cancels the events it takes.
//   relay -> page: "halvio-bridge-ready", once the relay listens (calls made before wait for it);
//                  "halvio-bridge-answer", detail the call's answer as JSON text, as the host replied;
//                  "halvio-bridge-refusal", detail JSON text {"callbackId", "answer"}: the host's
//                  refusal of the message, or a failed delivery.
// Nothing of the page's scripts reaches this world's objects, so what the page changes cannot
// change what is posted.
(function () {
  'use strict';

  var handler = window.webkit.messageHandlers.halvio;

  function refuse(callbackId, answer) {
    document.dispatchEvent(new CustomEvent('halvio-bridge-refusal',
                                           {detail: JSON.stringify({callbackId: callbackId, answer: answer})}));
  }

  function undelivered(error) {
    return {success: false, error: {message: String(error && error.message || error), code: 'UNDELIVERED'}};
  }

  document.addEventListener('halvio-bridge-call', function (event) {
    var detail = event.detail;
    if (typeof detail !== 'string') return;
    var split = detail.indexOf('\n');
    if (split < 0) return;
    event.preventDefault();
    var callbackId = detail.slice(0, split);
    var sent;
    try {
      sent = handler.postMessage(detail.slice(split + 1));
    } catch (e) {
      refuse(callbackId, undelivered(e));
      return;
    }
    if (!sent || typeof sent.then !== 'function') return;
    sent.then(function (reply) {
      if (typeof reply === 'string') {
        document.dispatchEvent(new CustomEvent('halvio-bridge-answer', {detail: reply}));
      } else if (reply && reply.success === false) {
        refuse(callbackId, reply);
      }
    }, function (e) {
      refuse(callbackId, undelivered(e));
    });
  });
  document.dispatchEvent(new CustomEvent('halvio-bridge-ready'));
})();
