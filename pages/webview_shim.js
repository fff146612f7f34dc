// window.chrome.webview for pages in the desktop window, as the page expects it from WebView2:
// postMessage(value) reaches the host as JSON.stringify(value); the "sharedbufferreceived" event
// carries getBuffer() (an ArrayBuffer over the host's shared memory) and additionalData (the
// parsed descriptor). The host injects this into every top-level document before the page's own
// scripts run; the web-process extension hands the buffer over through deliverSharedBuffer.
(function () {
  'use strict';
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.krvnWebview;
  if (!channel) {
    return;
  }
  // Captured now, so a page that replaces JSON later cannot change what the host receives.
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var events = new EventTarget();

  var webview = {
    postMessage: function (message) {
      var json = stringify(message);
      channel.postMessage(json === undefined ? 'null' : json);
    },
    addEventListener: function (type, listener, options) {
      events.addEventListener(type, listener, options);
    },
    removeEventListener: function (type, listener, options) {
      events.removeEventListener(type, listener, options);
    }
  };

  // Called by the web-process extension, never by the page.
  Object.defineProperty(webview, 'deliverSharedBuffer', {
    value: function (buffer, descriptorJson) {
      var event = new Event('sharedbufferreceived');
      var data = parse(descriptorJson);
      Object.defineProperty(event, 'additionalData', { value: data, enumerable: true });
      Object.defineProperty(event, 'getBuffer', { value: function () { return buffer; } });
      events.dispatchEvent(event);
    }
  });

  if (!window.chrome) {
    window.chrome = {};
  }
  Object.defineProperty(window.chrome, 'webview', { value: webview, enumerable: true });
})();
